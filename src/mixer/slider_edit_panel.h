#pragma once
// The slider editor: one channel's label, colour, icon and control source (Apps, System,
// Devices, MIDI, Home Assistant, Discord or a plugin's slider mode) with that source's own
// settings. Pages are built the first time they are shown, so a source's live query runs only
// when the user looks at it; the Home Assistant and Discord queries run off the window's thread
// and fill their page when they answer. Save writes every entry in one write of the slider
// store. GUI thread only.
#include "audio/audio_backend.h"
#include "core/cancel_flag.h"
#include "core/json.h"
#include "ui/slice_builder.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSettings;
class QSpinBox;
class QStackedWidget;
class QVBoxLayout;

namespace ostrel {

struct DiscordVoiceUser;
class EditorLook;
class _InlineColorPicker;
class S5Toggle;

class SliderEditPanel : public QWidget {
  Q_OBJECT
 public:
  enum Page { P_APPS = 0, P_SYSTEM, P_DEVICES, P_MIDI, P_HA, P_DISCORD, P_PLUGINS, P_COUNT };
  static inline const QString PLUGINS_ENTRY = QStringLiteral("__plugins__");
  static inline const QString DEV_CAT_OUTPUT = QStringLiteral("output");
  static inline const QString DEV_CAT_INPUT = QStringLiteral("input");

  SliderEditPanel(int index, QSettings* settings, std::function<void()> on_done = {},
                  std::function<void()> on_cancel = {}, QWidget* parent = nullptr);
  // Queries still out are given up; their answers go nowhere.
  ~SliderEditPanel() override;

  static QStringList _load_app_list(QSettings* settings, int index);
  static QStringList _load_ha_entity_list_static(QSettings* settings, int index);
  static QString _color_for_default(int index, const QString& mode);

  void _switch_tab(const QString& id);
  // False when the store could not be written: the editor then stays open.
  bool _save();
  // True while the editor holds choices that differ from the stored ones.
  bool has_unsaved_changes() const;
  void _cancel();
  void _toggle_icon_picker();
  QPushButton* _make_card(const QString& icon, const QString& title, const QString& subtitle, bool checked,
                          bool compact = false);

  // --- State (read by tests) --------------------------------------------------------------
  int _index;
  QString _selected_mode;
  QString _chosen_color;
  std::set<int> _built_pages;
  QLineEdit* _label_edit = nullptr;
  EditorLook* _look = nullptr;
  QPushButton* _swatch = nullptr;
  QLineEdit* _icon_edit = nullptr;
  QPushButton* _icons_btn = nullptr;
  _InlineColorPicker* _color_picker = nullptr;
  QComboBox* _source_combo = nullptr;
  QStackedWidget* _stack = nullptr;

  std::vector<std::pair<QString, S5Toggle*>> _app_toggles;
  QLabel* _apps_empty = nullptr;
  std::map<QString, QPushButton*> _sys_btns;
  std::vector<AudioDeviceEntry> _dev_cached;
  QString _dev_active_cat;
  std::map<QString, QPushButton*> _dev_card_btns;
  std::map<QString, QPushButton*> _dev_cat_btns;
  std::optional<QString> _selected_device_id;
  QPushButton* _dev_refresh = nullptr;
  QComboBox* _midi_port = nullptr;
  QSpinBox* _midi_ch = nullptr;
  QSpinBox* _midi_cc = nullptr;
  QPushButton* _midi_refresh = nullptr;
  QListWidget* _ha_list = nullptr;
  SliceBuilder _ha_slices;
  QStringList _ha_lights, _ha_stored;  // what the list shows, and was stored, as it fills
  QComboBox* _ha_control = nullptr;
  std::map<QString, QPushButton*> _discord_user_btns;
  std::map<QString, QPushButton*> _discord_switch_btns;
  QStackedWidget* _discord_stack = nullptr;
  std::optional<QString> _discord_target;
  std::vector<std::pair<QString, QString>> _plugin_modes;
  std::map<QString, int> _plugin_slider_pages;
  QComboBox* _plugin_combo = nullptr;
  QStackedWidget* _plugin_stack = nullptr;
  // A page whose choice the user changed in this editor; an untouched page keeps the stored
  // binding its live list may not show right now (an unplugged endpoint, an absent user).
  std::set<int> _touched;

 private:
  void _build();
  void _build_page(int page);
  QWidget* _build_apps();
  QWidget* _build_system();
  QWidget* _build_devices();
  QWidget* _build_midi();
  QWidget* _build_ha();
  QWidget* _build_discord();
  void _fill_ha(QVBoxLayout* lay, bool configured, const QStringList& lights);
  void _fill_discord(QVBoxLayout* lay, const Json& voice, const QList<DiscordVoiceUser>& users);
  QWidget* _build_plugins();
  void _show_dev_category(const QString& cat);
  void _fill_midi_ports(const QString& keep);
  void _select_discord(const QString& target, const QString& label);
  void _show_discord_sub(int which);
  void _restyle_cards(const std::map<QString, QPushButton*>& cards);
  void _paint_swatch();
  void _align_source_combo(const QString& entry);
  QString _stored(const char* key, const QString& def = QString()) const;
  Json _collect() const;
  Json _collect(bool ask_plugin) const;
  Json _opened_entries;

  QSettings* _settings;
  std::function<void()> _on_done;
  std::function<void()> _on_cancel;
  QVBoxLayout* _dev_list_lay = nullptr;
  bool _aligning = false;
  // Raised when the editor goes: the source queries off the window's thread stop waiting.
  CancelFlag _queries;
};

}  // namespace ostrel
