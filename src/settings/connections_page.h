#pragma once
// The Connections page of the settings view: the six outside services as cards, grouped into
// the configured ones and the rest, and an inline editor that lifts a service's connection
// form out of its dialog into the page. "Connected" means configured: nothing is contacted.
// The first probe of the credential store and the favicon downloads run off the GUI thread.

#include <QObject>
#include <QPointer>
#include <QHash>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QFrame;
class QLabel;
class QPushButton;
class QSettings;
class QVBoxLayout;
class QWidget;
class TestSettingsConnections;

namespace ostrel {

class FramelessDialog;
class SettingsDialog;
class _S5ServiceCard;
struct SettingsExtensions;

class ConnectionsPage : public QObject {
  Q_OBJECT
 public:
  struct Service {
    const char* name;
    const char* desc;
    const char* label;
    const char* image;   // fallback picture in assets/services
    const char* domain;  // favicon lookup key; null: the maker's own domain
  };
  static const std::array<Service, 6>& services();
  static constexpr int kTotal = 6;

  ConnectionsPage(SettingsDialog* view, QSettings* settings, const SettingsExtensions* ext);
  ~ConnectionsPage() override;

  QWidget* build();

  // The named card's state (what its latest probe found).
  bool _svc_connected(const QString& name) const;
  void _s5_refresh_conn_count();
  void _reorder_conn();
  // Re-probe every card, or one: each card keeps its state until the keyring has answered.
  void _refresh_conn_cards();
  void _sync_card(const QString& name);
  void _show_service_config(const std::function<FramelessDialog*()>& factory, const QString& name);
  void _conn_editor_back();
  void _on_conn_dlg_finished(int result);
  void _close_service_config();

  void _open_spotify_login();
  void _open_ha_login();
  void _open_discord_login();
  void _open_obs_login();
  void _open_printer_login();
  void _open_ostrel_login();

  // State the view and tests read.
  std::map<QString, _S5ServiceCard*> _conn_cards;
  std::vector<_S5ServiceCard*> _conn_card_order;
  QLabel* _s5_conn_count_lbl = nullptr;
  bool _other_expanded = true;
  bool _other_touched = false;
  bool built() const { return _list_host != nullptr; }
  bool editing() const;
  QString active_service() const { return _active_name; }
  FramelessDialog* active_dialog() const;
  QWidget* list_host() const { return _list_host; }
  QWidget* editor_host() const { return _editor_host; }
  QWidget* top_group() const { return _top_group; }
  QWidget* other_group() const { return _other_group; }
  QWidget* other_header() const { return _other_header; }
  QLabel* other_caret() const { return _other_caret; }
  QPushButton* editor_back() const { return _editor_back; }
  // What a sign-out could not do (hidden while there is nothing to say).
  QLabel* list_note() const { return _list_note; }
  // True once the build's probe has been applied (tests wait for it).
  bool probe_applied() const { return _probe_applied; }

 private:
  friend class ::TestSettingsConnections;

  QWidget* _build_conn_editor();
  void _start_favicon_fetch(const QStringList& names);
  void _start_probe();
  void _probe_cards(const QStringList& names);
  void _toggle_other();
  void _set_other_visible();

  SettingsDialog* _view;
  QSettings* _settings;
  const SettingsExtensions* _ext;

  QWidget* _list_host = nullptr;
  QWidget* _top_group = nullptr;
  QVBoxLayout* _top_lay = nullptr;
  QWidget* _other_header = nullptr;
  QLabel* _other_caret = nullptr;
  QLabel* _list_note = nullptr;
  QWidget* _other_group = nullptr;
  QVBoxLayout* _other_lay = nullptr;

  QWidget* _editor_host = nullptr;
  QLabel* _editor_title = nullptr;
  QFrame* _editor_body = nullptr;
  QVBoxLayout* _editor_body_lay = nullptr;
  QPushButton* _editor_back = nullptr;
  QPointer<FramelessDialog> _active_dlg;
  QPointer<QWidget> _active_form;
  QString _active_name;
  bool _probe_applied = false;
  QHash<QString, int> _card_probes;  // each card's latest probe
};

}  // namespace ostrel
