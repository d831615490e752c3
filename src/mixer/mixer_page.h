#pragma once
// The main page: four channel faders on the left, the 24 macro tiles in a sliding filmstrip
// of four pages on the right, the status line and the toolbar. It holds the widgets and hands
// the rest on: slider values to its SliderRouter, profiles to its ProfileStore, device button
// presses to the macro engine. GUI thread only.
#include "core/json.h"
#include "mixer/inline_settings_view.h"
#include "mixer/profile_store.h"
#include "mixer/slider_router.h"
#include "ui/slice_builder.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

class QFrame;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QPoint;
class QPropertyAnimation;
class QPushButton;
class QSettings;
class QSplitter;
class QStackedWidget;
class QVBoxLayout;
class TestMixerPage;
class TestProfilePanel;
class TestSettingsHost;
class TestSettingsE2E;
class TestThemeAccentInk;

namespace ostrel {

class AudioBackend;
class DetailHost;
class ElidedLabel;
class ForegroundWatcher;
class InlaidCard;
class MacroButton;
class MacroConfigManager;
class MacroExecutor;
class MeterPollWorker;
class MixerHost;
class MixerToolbar;
class ProfileSwitchOverlay;
class SettingsInlineHost;
class ToggleSwitch;
class VerticalSlider;

struct ToastEntry {
  QString key;
  QString label;
  std::function<void()> action;
  bool accent = false;
  int priority = 0;
};

class MixerPage : public QWidget, private ProfileView {
  Q_OBJECT
  Q_PROPERTY(int vpWidth READ vpWidth WRITE setVpWidth)

 public:
  // Filmstrip geometry.
  static constexpr int MAC_TILE = 110;
  static constexpr int MAC_GAP = 14;
  static constexpr int MAC_BLOCKGAP = 32;
  static constexpr int MAC_BLOCK_W = 238;
  static constexpr int MAC_PITCH = 270;
  static constexpr int MAC_STRIP_W = 1048;
  static constexpr int MAC_VP_H = 358;
  static constexpr int MAC_PAGES = 4;
  static constexpr int MAC_EDGE = 30;
  static constexpr int MAC_DWELL_MS = 650;

  MixerPage(QSettings* settings = nullptr, AudioBackend* audio = nullptr, MacroExecutor* macro_exec = nullptr,
            MacroConfigManager* config_mgr = nullptr, QWidget* parent = nullptr);
  ~MixerPage() override;

  // The window side (device state, paced queue, resync); null until the window sets it.
  void set_host(MixerHost* host) { _host = host; }
  MixerHost* host() const { return _host; }

  // --- Driven by the main window -------------------------------------------------------
  void on_cdc_slider(int index, int value);
  void on_cdc_macro(int button, bool pressed);
  void on_page_changed(const QString& direction);
  void on_pc_profile_select(const QString& name);
  void apply_default_profile();
  void _refresh_status_dashboard();
  void refresh_theme();
  void _close_midi_ports();

  // --- What the window and other pages read --------------------------------------------
  int macro_page() const { return _macro_page; }
  const QString& active_profile_name() const;
  MacroExecutor* macro_executor() const { return _macro_exec; }
  // Fader i (0-3) and tile g (0-23); null outside.
  VerticalSlider* fader(int i) const;
  // The body's split: the channels card's width and the right pane's.
  QList<int> body_split_sizes() const;
  MacroButton* tile(int g) const;
  SliderRouter& router() { return *_router; }
  ProfileStore& profiles() { return *_profiles; }

  // --- Operations other parts of the page call -----------------------------------------
  // Every change that belongs in the active profile asks for its autosave.
  void _schedule_autosave();
  void _change_macro_page(int page);
  void _swap_macros(int source, int target);
  void _delete_macro_quick(int g);
  void _refresh_tile(int g);
  QString _color_for_slider(int index, const QString& mode) const;
  static QStringList _load_ha_entity_list(QSettings* settings, int index);
  void _toggle_conn_detail();

  // --- Editors: the slot editor (and the builder over it) in the macro card, the slider
  // editor in the channels card ---------------------------------------------------------
  void _edit_macro(int g);
  void _finish_macro_edit(int slot, int g, bool saved);
  void _open_macro_builder(std::optional<Json> data, std::function<void(const Json&)> result);
  void _edit_slider(int i);
  void _finish_slider_edit(int i, bool saved);
  // True when a slot other than g, or another profile, still runs `action`.
  bool _macro_used_elsewhere(int g, const QString& action) const;
  QWidget* macro_editor_panel() const { return _macro_editor_panel; }
  // The open editors' edits that no Save has written yet, in a sentence; empty when none.
  QString _unsaved_work() const;
  // Asks before an editor's back header drops work not saved yet ("<what> has unsaved
  // changes"); true to leave.
  bool _leave_unsaved(const QString& what);
  // Saves what the open editors hold (the builder first: its macro becomes the slot's), as
  // their own Save would, closing each. False when a write failed: that editor stays open
  // with its edits, the user told.
  bool _save_open_editors();
  QWidget* slider_editor_panel() const { return _slider_editor_panel; }

  // --- Detail pages and the settings view (DetailHost, SettingsInlineHost) -------------
  // The application's wiring builds the settings view through this (src/settings is above).
  void set_settings_factory(InlineSettingsFactory factory);
  void _show_detail(const QString& title, QWidget* content, bool persistent = false);
  void _close_detail();
  void _show_settings_detail(bool plugins_only = false);
  void _show_profiles_detail();
  void _show_widgets_detail();
  void _open_manage_plugins();
  void _open_plugin_discover();
  // A column of switches, one per (label, key, default) row; `empty_text` when there are none.
  QWidget* _toggle_list_widget(const std::vector<std::tuple<QString, QString, QString>>& items,
                               const QString& empty_text = QString());
  int macro_blocks_visible() const { return _mac_blocks_visible; }
  DetailHost& detail() { return *_detail; }
  SettingsInlineHost& settings_host() { return *_settings_host; }
  MixerToolbar* toolbar() const { return _toolbar; }

  // --- Toasts and the update dot -------------------------------------------------------
  void set_toast(const QString& key, const QString& label, std::function<void()> action, bool accent,
                 int priority);
  void clear_toast(const QString& key);
  void _set_update_dot(bool on);
  // The "Update" toast and the update dot together: set while an application update is
  // recorded, cleared once the check finds none.
  void _show_app_update(bool available);
  const std::vector<ToastEntry>& toasts() const { return _toasts; }
  // What the "Not Saved" and "Files Kept Aside" toasts open: which files and why.
  void _explain_write_failures();
  void _explain_files_kept_aside();
  // What the "Not Locked" toast opens: this start runs without its single-instance lock.
  void _explain_instance_lock();

  int vpWidth() const;
  void setVpWidth(int w);

  // Whether the window that holds the page can be seen; the on-screen meter bars poll only
  // while it can and the page is shown.
  void set_window_seen(bool seen);
  bool vu_running() const { return _vu_timer.isActive(); }

  struct WidgetItem {
    const char* label;
    const char* key;
    const char* def;
  };
  static const std::vector<WidgetItem>& _widget_items();

 signals:
  void profile_changed(const QString& name);
  void macro_page_changed(int page);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The layout's own test reads its geometry and widgets directly.
  friend class ::TestMixerPage;
  friend class ::TestProfilePanel;
  friend class ::TestSettingsHost;
  friend class ::TestSettingsE2E;
  friend class ::TestThemeAccentInk;

  // --- Channels ------------------------------------------------------------------------
  void _on_slider(int index, int value);
  void _poll_vu_meters();
  void _smooth_vu_meters();
  void _update_vu_timers();

  // --- Macro grid ----------------------------------------------------------------------
  // The one place the current page changes: the page and the executor move together.
  void _set_macro_page(int page);
  void _relayout_macro_grid();
  void _position_strip(bool animate);
  void _update_mac_page_dots();
  void _reflow_mac_meta();
  int _display_start() const;
  int _mac_left_peek() const;
  int _strip_offset(int start) const;
  void _sync_peek_geometry();
  void _animate_vp_width(int target);
  void _on_viewport_drag_move(int x);
  void _dwell_page_flip();
  void _write_macro_rows(const QList<int>& slot_list);

  // --- Profiles ------------------------------------------------------------------------
  void _apply_profile(QListWidgetItem* item);
  void _apply_profile(const Json& record);
  // The list's rows, one per record of the store's working copy, built a slice at a time (the
  // first screenful at once).
  void _fill_profile_list();
  void _update_profile_indicators();
  // Makes `row` the list's current row, now or once it is built.
  void _select_profile_row(int row);
 public:
  // The profile panel and auto-switch.
  void _save_profile();
  void _delete_profile();
  // Delete rests while the current row is none or Default (the tooltip says which).
  void _update_profile_delete();
  // The line under the panel's buttons: what the latest Update, Delete or Edit Link could not
  // change and why (hidden while empty).
  void _set_profile_note(const QString& text);
  // After an apply from the panel: what of it could not be stored.
  void _tell_profile_apply();
  QLabel* profile_note() const { return _prof_note; }
  void _update_profile(QListWidgetItem* item);
  void _edit_profile_link(QListWidgetItem* item);
  void _profile_context_menu(const QPoint& pos);
  // The row's menu (Apply, Update, Edit Link, Delete), and what choosing an entry does.
  QMenu* _build_profile_menu(QListWidgetItem* item);
  void _on_profile_menu_choice(QListWidgetItem* item, const QString& choice);
  void _on_auto_switch_toggled(bool checked);
  void _on_foreground_app_changed(const QString& process_name);
  void _do_delayed_switch();
  ForegroundWatcher* foreground_watcher() const { return _fg_watcher; }
  ToggleSwitch* auto_switch_toggle() const { return _auto_switch_toggle; }
  QListWidget* profiles_list() const { return _profiles_list; }
  bool profile_list_building() const { return _profile_slices.running(); }
  static constexpr int kFirstProfileRows = 64;
  // Rows are cheap: a slice holds at most this many, whatever the machine's speed.
  static constexpr int kProfileRowsPerSlice = 200;
  QTimer& switch_delay_timer() { return _switch_delay_timer; }

 private:
  // ProfileView: what the store's apply and snapshot need of the page.
  int _channel_count() const override;
  QString _channel_label(int i) const override;
  int _channel_value(int i) const override;
  void _show_channel(int i, const QString& label, const QString& color, int value) override;
  void _show_first_macro_page() override;
  void _show_slot(int g) override;
  void _active_profile_changed(const QString& name) override;
  void _show_switch_overlay(const QString& name, int duration_ms) override;
  void _resync_device() override;
  bool _before_profile_switch(const QString& target) override;

  // --- Building and styling ------------------------------------------------------------
  void _build();
  QWidget* _build_macro_grid_view();
  QWidget* _build_status_card();
  void _build_profile_panel();
  void _style_page_arrows();
  void _style_section_labels();
  void _update_toolbar_compact();
  void _set_initial_split();
  void _apply_auto_split();
  void _follow_auto_split();
  void _refresh_toast_button();
  void _on_toast_clicked();
  // Configuration files that could not be opened are left as they are: a toast says so and
  // its message names them.
  void _show_held_files_toast();
  void _explain_held_files();
  // Writes that failed (which file, why), files kept aside because they could not be read,
  // and a single-instance lock that could not be taken: a toast each, whose message names
  // them (mixer_page_file_notices.cpp).
  void _watch_file_notices();
  void _show_file_notice_toasts();

  void _schedule_relayout();
  QString _device_type() const;

  // --- State ---------------------------------------------------------------------------
  QSettings* _settings;
  AudioBackend* _audio;
  MacroExecutor* _macro_exec;
  MacroConfigManager* _config_mgr;
  MixerHost* _host = nullptr;
  std::unique_ptr<SliderRouter> _router;
  std::unique_ptr<ProfileStore> _profiles;

  std::vector<VerticalSlider*> _sliders;
  std::vector<MacroButton*> _macros;
  int _macro_page = 0;
  std::vector<QFrame*> _mac_page_dots;
  std::optional<Json> _pending_switch_profile;
  std::unique_ptr<MeterPollWorker> _meter_resolver;
  bool _conn_expanded = false;
  QWidget* _slider_editor_panel = nullptr;
  QWidget* _macro_editor_panel = nullptr;
  std::unique_ptr<DetailHost> _detail;
  std::unique_ptr<SettingsInlineHost> _settings_host;
  std::vector<ToastEntry> _toasts;
  int _mac_blocks_visible = 1;
  std::optional<int> _mac_prev_visible;
  std::optional<int> _mac_dwell_target_page;
  int _mac_sliver = 0;
  int _mac_vp_w = MAC_BLOCK_W;
  bool _mac_vp_animating = false;
  std::optional<bool> _mac_meta_short;

  const int _mac_tile = MAC_TILE;
  const int _mac_gap = MAC_GAP;
  const int _mac_blockgap = MAC_BLOCKGAP;
  const int _mac_block_w = MAC_BLOCK_W;
  const int _mac_strip_w = MAC_STRIP_W;
  const int _mac_vp_h = MAC_VP_H;

  // Timers.
  QTimer _switch_delay_timer;
  QTimer _vu_timer;
  QTimer _vu_smooth_timer;
  bool _window_seen = true;
  QTimer _mac_dwell_timer;
  ForegroundWatcher* _fg_watcher = nullptr;
  ProfileSwitchOverlay* _switch_overlay = nullptr;

  // Widgets.
  QSplitter* _body_split = nullptr;
  InlaidCard* _slider_card = nullptr;
  QStackedWidget* _slider_stack = nullptr;
  QWidget* _slider_grid_view = nullptr;
  QWidget* _slider_editor_holder = nullptr;
  QVBoxLayout* _slider_editor_lay = nullptr;
  QLabel* _ch_section_lbl = nullptr;
  InlaidCard* _macro_card = nullptr;
  QStackedWidget* _macro_stack = nullptr;
  QWidget* _macro_grid_view = nullptr;
  QWidget* _macro_editor_holder = nullptr;
  QWidget* _macro_detail_holder = nullptr;
  QVBoxLayout* _detail_lay = nullptr;
  QVBoxLayout* _left_col = nullptr;
  QWidget* _mac_header_w = nullptr;
  QPushButton* _mac_prev_btn = nullptr;
  QPushButton* _mac_next_btn = nullptr;
  QWidget* _mac_balance_l = nullptr;
  QWidget* _mac_viewport = nullptr;
  QWidget* _mac_holder = nullptr;
  std::vector<QWidget*> _mac_blocks;
  QWidget* _mac_meta = nullptr;
  int _mac_meta_index = -1;
  QLabel* _mac_section_lbl = nullptr;
  QHBoxLayout* _sc_row = nullptr;
  QFrame* _status_card = nullptr;
  QLabel* _dash_dot = nullptr;
  QLabel* _dash_conn = nullptr;
  ElidedLabel* _dash_profile = nullptr;
  QPushButton* _discover_toast = nullptr;
  MixerToolbar* _toolbar = nullptr;
  QWidget* _mac_toolbar = nullptr;
  std::vector<QPushButton*> _mac_tool_btns;
  QLabel* _settings_update_dot = nullptr;
  QWidget* _prof_content = nullptr;
  QWidget* _prof_head = nullptr;  // the Auto-Switch caption and switch
  QListWidget* _profiles_list = nullptr;
  SliceBuilder _profile_slices;
  int _wanted_profile_row = -1;  // the row to select once it is built
  QLabel* _auto_switch_lbl = nullptr;
  ToggleSwitch* _auto_switch_toggle = nullptr;
  QWidget* _prof_selector = nullptr;
  QPushButton* _prof_save_btn = nullptr;
  QPushButton* _prof_del_btn = nullptr;
  QLabel* _prof_note = nullptr;
  void _style_profile_note();

  bool _initial_split_done = false;
  // The initial split is kept at every size until the user drags it: a page first shown at
  // another size (the setup's narrow window, easing to the mixer's) ends with the split of a
  // page shown at the mixer's size.
  bool _auto_split = false;
  int _kept_aside_told = 0;  // files kept aside that the user has read about
  bool _lock_notice_told = false;  // the user has read that the lock could not be taken
  QPointer<QPropertyAnimation> _strip_anim;
  QPointer<QPropertyAnimation> _vp_anim;
  bool _relayout_pending = false;
};

}  // namespace ostrel
