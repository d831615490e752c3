#pragma once
// The settings view: one hidden dialog whose body `_content` the mixer page lifts into its own
// detail area. The shell (header with back caret, title and device readout, the rule with its
// moving lead, the tab bar with its sliding selector, the lazily built page stack), the control
// kit every page is made of, and the General, Device and Connections pages. GUI thread only.
#include "core/idle_queue.h"
#include "mixer/inline_settings_view.h"
#include "settings/settings_host.h"
#include "ui/frameless_dialog.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAbstractButton;
class QBoxLayout;
class QButtonGroup;
class QFrame;
class QGraphicsOpacityEffect;
class QHBoxLayout;
class QLabel;
class QPropertyAnimation;
class QPushButton;
class QScrollArea;
class QScrollBar;
class QSettings;
class QStackedWidget;
class QVariantAnimation;
class QVBoxLayout;
class TestSettingsShell;
class TestSettingsPages;

namespace ostrel {

class ConnectionsPage;
class S5Toggle;
class _S5ScreenBg;

class SettingsDialog : public FramelessDialog, public InlineSettingsView {
  Q_OBJECT
 public:
  static constexpr int kPageCount = 4;
  static constexpr int kTabCount = 3;

  SettingsDialog(QSettings* settings, SettingsHost* host, SettingsExtensions extensions = {},
                 QWidget* parent = nullptr);
  ~SettingsDialog() override;

  QSettings* settings() const { return _settings; }
  SettingsHost* host() const { return _host; }

  // --- Shell -------------------------------------------------------------------------------
  void _switch_page(int idx) override;
  void _move_tab_selector(int idx, bool animate = true) override;
  void _apply_v_compact(int height) override;
  void _s5_set_plugins_only(bool on) override;
  void _s5_refresh_meta() override;
  void run_when_idle(std::function<void()> fn) override;
  void _s5_on_page_scroll(int value);
  // The vertical scroll bar of the page shown in the stack (null while it has none).
  QScrollBar* _current_page_bar() const;
  bool _is_ota_running() const;
  // The header readout's rich text for the host's current state; `whole_port` gets the port's
  // whole name where the text shortens it, else stays empty.
  QString _meta_text(QString* whole_port = nullptr) const;
  // The readout set to that text, with the whole port as its tooltip where shortened.
  void _s5_show_meta();

  // --- Control kit -------------------------------------------------------------------------
  std::pair<QWidget*, QVBoxLayout*> _s5_page();
  struct TwoCol {
    QWidget* container;
    QVBoxLayout* left;
    QVBoxLayout* right;
  };
  TwoCol _s5_twocol();
  QWidget* _s5_section(const QString& title, bool danger = false, const QString& right = QString(),
                       QLabel** right_label = nullptr);
  QWidget* _s5_collapse_header(const QString& title, QWidget* target, bool expanded = false);
  QFrame* _s5_row(const QString& label, const QString& sub = QString(), QWidget* right = nullptr,
                  bool danger = false);
  S5Toggle* _s5_toggle(bool checked, std::function<void(bool)> on_toggle);
  QWidget* _s5_stepper(int value, std::function<void(int)> on_change, int minv = 1, int maxv = 999, int step = 1,
                       const QString& suffix = QString());
  // Controls over a stored value: they read it when built and again whenever they are shown,
  // so a page built ahead (or kept) never shows what was stored before another part of the
  // program changed it. `stored` reads the settings object only: it runs on the window's
  // thread at every show.
  S5Toggle* _s5_stored_toggle(std::function<bool()> stored, std::function<void(bool)> on_toggle);
  QWidget* _s5_stored_stepper(std::function<int()> stored, std::function<void(int)> on_change, int minv = 1, int maxv = 999,
                       int step = 1, const QString& suffix = QString());
  QWidget* _s5_stepper_over(int value, std::function<int()> stored, std::function<void(int)> on_change, int minv,
                            int maxv, int step, const QString& suffix);
  // Runs `refresh` each time `w` is shown (a page switch, the view opened again).
  static void _s5_on_show(QWidget* w, std::function<void()> refresh);
  QPushButton* _s5_step_btn(const QString& glyph, std::function<void()> cb);
  QPushButton* _s5_button(const QString& text, const QString& kind = QStringLiteral("ghost"),
                          std::function<void()> cb = {});
  void _s5_restyle_button(QPushButton* btn, const QString& text, const QString& kind);
  QWidget* _s5_status(const QString& text, const QString& color = QString());
  QLabel* _s5_badge(const QString& text, bool alert = false);
  QLabel* _s5_val(const QString& text, bool accent = false);
  // A line under a row that tells what a press did or why it could not (hidden while empty),
  // and its text: a failure in red, progress in grey.
  QLabel* _s5_note(const QString& object_name);
  static void _s5_set_note(QLabel* note, const QString& text, bool failure = true);
  QPushButton* _s5_chev_btn(std::function<void()> cb);
  QWidget* _s5_compose(const QList<QWidget*>& widgets, int spacing = 10);
  QScrollArea* _s5_wrap(QWidget* inner);

  // --- General and Device pages ------------------------------------------------------------
  QWidget* _build_general5();
  QWidget* _build_device5();
  QWidget* _build_connections5();
  QWidget* _build_plugins5();
  bool _send_serial_command(const QString& line);
  // The same, with `outcome(written)` on the window's thread once the deck took the line or it
  // was lost (not when this view has gone meanwhile).
  void _send_serial_command(const QString& line, std::function<void(bool written)> outcome);
  // The same for a press whose only effect is on the deck: `note` says when the line did not
  // go out and why (no deck connected, the link busy), and clears once one did. `kept` says
  // what was kept here all the same ("The curve is saved") and leads the note.
  void _send_and_tell(const QString& line, QLabel* note, const QString& kept = QString());
  // A deck came: what those notes said ("no deck is connected") is no longer true. A choice
  // kept here goes to the deck now; a one-off press's note goes.
  void _deck_came();
  void _on_theme_toggle(bool checked);
  void _on_aurora_anim_toggle(bool checked);
  void _on_run_startup_toggle(bool checked);
  void _on_s5_curve(int index);
  void _open_icon_manager();
  void _reset_calibration();
  void _factory_reset();
  void _on_s5_disconnect_toggle();
  void _re_setup();
  // What the Device page shows of the link; refreshed with the header readout.
  struct DeviceFacts {
    bool connected = false;
    QString port, serial, type, firmware;
  };
  DeviceFacts _device_facts() const;
  void _refresh_device_facts();

  // --- Connections page (ConnectionsPage does the work) ------------------------------------
  // As the page's card shows it (its latest probe of the stores).
  bool _svc_connected(const QString& name) const;
  void _refresh_conn_cards();
  void _sync_card(const QString& name);
  ConnectionsPage* connections() const { return _connections.get(); }

  // --- InlineSettingsView ------------------------------------------------------------------
  QWidget* view_widget() override { return this; }
  QWidget* inline_content() override { return _content; }
  void set_held(bool held) override { _held = held; }
  int plugins_page_idx() const override { return _plugins_page_idx; }
  int cur_tab() const override { return _cur_tab; }
  void check_tab_button(int idx) override;
  bool _s5_plug_show_view(int view) override;
  bool has_back_caret() const override { return _s5_back_btn != nullptr; }
  void set_back_cb(std::function<void()> cb) override { _s5_back_cb = std::move(cb); }
  QScrollArea* tab_scroll() override { return _s5_tab_scroll; }
  QWidget* _build_profiles() override;
  QWidget* _build_widgets() override;
  // Behind "Reorder Library Playlists…" of the Widgets page's Spotify section: the playlist
  // order dialog, modal over this view. Its result code.
  int _open_playlist_order_dialog();

  // The dialog form's closing rules (the view is never shown as a window by the program).
  void done(int result) override;
  void reject() override;

  // --- State the hosts and pages read ------------------------------------------------------
  int _cur_tab = 0;
  const int _plugins_page_idx = kPageCount - 1;
  std::vector<QPushButton*> _tab_buttons;
  QScrollArea* _s5_tab_scroll = nullptr;
  QPushButton* _s5_back_btn = nullptr;
  std::function<void()> _s5_back_cb;
  QLabel* _s5_title = nullptr;
  QLabel* _s5_meta = nullptr;
  bool _s5_plugins_only = false;
  bool _s5_nav_collapsed = false;
  std::optional<int> _s5_tab_h;
  int _s5_row_min = 42;
  std::vector<QPointer<QFrame>> _s5_rows;
  // Filled by the Plugins page: its view switcher and the row it sits in.
  QWidget* _s5_seg_box = nullptr;
  QBoxLayout* _s5_plug_seg_row = nullptr;

 signals:
  void theme_changed(const QString& mode);
  // The deck the view tells of changed (connected or not, port, serial, type, firmware): a line
  // about the one before (a firmware check's answer) is no longer true.
  void device_facts_changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  friend class ::TestSettingsShell;
  friend class ::TestSettingsPages;

  void _build_shell();
  void _apply_style();
  void _build_page(int idx);  // throws what the builder throws
  void _idle_prebuild_step();
  void _move_rule_lead(int idx, bool animate);
  void _set_nav_collapsed(bool collapsed, bool animate = true);
  // Opened again: every page back at its top and the tabs shown at once.
  void _s5_reset_scroll();
  // Shows the tab bar again when the page shown is at its top or cannot scroll.
  void _s5_nav_follow_page();
  void _apply_narrow(bool narrow);
  void _place_update_dot();
  void _place_selector_later();
  // The tab the selector stands under: the current one, or while the Plugins page (which has
  // no tab) is shown, the one it stood under before.
  int _selector_tab() const { return _cur_tab < kTabCount ? _cur_tab : _sel_tab; }
  void _warn_ota_running();
  void _close_held();
  void _dock_seg_box(bool on);
  // The answer box of a device action, parented to the view's visible window.
  QWidget* _box_parent();

  QSettings* _settings;
  SettingsHost* _host;
  SettingsExtensions _ext;
  bool _held = false;

  // Layout.
  _S5ScreenBg* _s5_bg = nullptr;
  QVBoxLayout* _root = nullptr;
  QHBoxLayout* _header_row = nullptr;
  int _dock_slot = 0;
  QFrame* _rule = nullptr;
  QFrame* _rule_lead = nullptr;
  QWidget* _tab_bar = nullptr;
  QWidget* _selector = nullptr;
  QLabel* _update_dot = nullptr;
  QButtonGroup* _tab_group = nullptr;
  QStackedWidget* _stack = nullptr;
  std::array<QWidget*, kPageCount> _placeholders{};
  std::array<bool, kPageCount> _page_loaded{};
  std::array<std::function<QWidget*()>, kPageCount> _page_builders;
  int _prebuild_idx = 0;
  IdleQueue _idle;
  // Index of the spacer items after the header, the rule and the tabs in the root layout.
  int _header_spacing_idx = -1;
  int _rule_spacing_idx = -1;
  int _tabs_spacing_idx = -1;

  // Fits.
  std::optional<std::array<int, 9>> _last_fit;
  std::optional<bool> _nav_compact;
  int _last_scroll = 0;
  int _sel_tab = 0;
  bool _seg_docked = false;
  QPointer<QPropertyAnimation> _selector_anim;
  QPointer<QPropertyAnimation> _lead_anim;
  QPointer<QVariantAnimation> _collapse_anim;
  QGraphicsOpacityEffect* _tab_opacity = nullptr;

  // Pages.
  QPushButton* _disconnect_btn = nullptr;
  QFrame* _dev_conn_row = nullptr;
  // What the last Reconnect found (reconnecting, no deck, the port's error).
  QLabel* _dev_conn_note = nullptr;
  // Whether the last curve choice reached the deck.
  QLabel* _dev_curve_note = nullptr;
  // Notes of _send_and_tell that say a line did not reach the deck.
  QList<QPointer<QLabel>> _deck_notes;
  QWidget* _dev_conn_status = nullptr;
  QFrame* _dev_fw_row = nullptr;
  QWidget* _dev_fw_status = nullptr;
  QString _facts_told;  // the facts of the latest _refresh_device_facts
  std::array<QPushButton*, 2> _curve_btns{};
  std::unique_ptr<ConnectionsPage> _connections;
};

// The accent as a link inside the settings' texts: the panels stay dark glass in both themes,
// and a link is read where the glass is lightest.
QString _link_on_panel();

}  // namespace ostrel
