#pragma once
// The macro builder: edits one macro of the library (its name, colour and ordered steps),
// with a per-type editor for the selected step, recording of global input as a replay step,
// a test run of the current steps, and saving into the library. GUI thread only.
//
// Editors write every change at once through _upd / _upd_refresh with the row they were
// built for: a list index, or -1 for the new step still waiting for "Add to Steps".
#include "core/json.h"
#include "core/plugin_registry.h"
#include "macros/macro_config_manager.h"

#include <QPointer>
#include <QSpinBox>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QScrollArea;
class QSettings;
class QTimer;
class QVBoxLayout;

namespace ostrel {

class MacroRecorder;
class OBSWebSocketClient;
class MacroRunner;
class RecordingOverlay;
class ScreenPositionPicker;
class TestRunOverlay;
struct VocabGroup;

class MacroBuilderPanel : public QWidget {
  Q_OBJECT

 public:
  // The five colours of the colour combo: (label, stored value).
  static const std::vector<std::pair<QString, QString>> COLORS;
  static const std::map<QString, QString> _DISCORD_ACTION_ICONS;
  static const std::map<QString, QString> _OBS_ACTION_ICONS;
  static const std::map<QString, QString> _SPOTIFY_ACTION_ICONS;

  // `macro_data`: the record to edit, or nothing for a new macro. Without a manager, Save
  // writes nothing and still reports done.
  explicit MacroBuilderPanel(std::optional<MacroRecord> macro_data = std::nullopt,
                             MacroConfigManager* config_mgr = nullptr, std::function<void()> on_done = {},
                             std::function<void()> on_cancel = {}, QWidget* parent = nullptr);
  // A recording or position pick still under way is stopped and its thread waited for; a test
  // run is told to stop and handed to the process-wide owner (core/off_gui.h), so closing never
  // waits for a step. Overlays go with the builder.
  ~MacroBuilderPanel() override;

  // Called after a successful save / on Cancel; the host may replace them at any time.
  std::function<void()> on_done;
  std::function<void()> on_cancel;

  // True while the builder holds edits that Save would write, or a step still being added.
  bool has_unsaved_changes() const;

  // The record being edited; after a save it carries the id and stamps the manager set.
  const MacroRecord& get_macro_data() const { return _data; }

  // --- Field updates, for the step editors and plugin editors ---------------------------
  void _upd(int row, const QString& key, const Json& value);
  void _upd_refresh(int row, const QString& key, const Json& value);
  QLabel* _lbl(const QString& text) const;
  void _browse(QLineEdit* edit, int row);

  // --- Panel operations -------------------------------------------------------------------
  // False when the macro could not be written: the builder then stays open, the user told.
  bool _save();
  void _cancel();
  void _refresh_list(bool rebuild_editor = false);
  void _build_editor(int row);
  void _show_type_picker();
  void _hide_type_picker();
  void _begin_add_step(const QString& type);
  void _add_pending_step();
  void _select_row(int row);
  void _move_up();
  void _move_down();
  void _duplicate_step();
  void _delete_step();

  // --- Step editors (one per type) ------------------------------------------------------
  void _ed_keyboard(const Json& step, int row);
  void _ed_text(const Json& step, int row);
  void _ed_app(const Json& step, int row);
  void _ed_url(const Json& step, int row);
  void _ed_cmd(const Json& step, int row);
  void _ed_delay(const Json& step, int row);
  void _ed_media(const Json& step, int row);
  void _ed_play_sound(const Json& step, int row);
  void _ed_api(const Json& step, int row);
  void _ed_mouse(const Json& step, int row);
  void _ed_condition(const Json& step, int row);
  void _ed_raw_key(const Json& step, int row);
  void _ed_raw_mouse(const Json& step, int row);
  void _ed_raw_replay(const Json& step, int row);
  void _ed_plugin(const Json& step, int row, const PluginPtr& plugin);
  void _ed_ha_service(const Json& step, int row);
  void _ed_discord(const Json& step, int row);
  void _ed_obs(const Json& step, int row);
  void _ed_spotify(const Json& step, int row);
  void _pick_pos(int row, QSpinBox* x_field, QSpinBox* y_field);
  // The picker's thread has ended: the press (if any) goes into the fields and the step, and
  // the window comes back in every case.
  void _on_pick_done(int row, QPointer<QSpinBox> x_field, QPointer<QSpinBox> y_field);

  // The action tab grid: show-group(i), select-card(key), the group shown first, and
  // set-on-select(function).
  struct ActionGrid {
    std::function<void(int)> show_group;
    std::function<void(const QString&)> select_card;
    int first_group = 0;
    std::function<void(std::function<void()>)> set_on_select;
  };
  ActionGrid _build_action_tab_grid(const std::vector<VocabGroup>& action_groups,
                                    const std::map<QString, QString>& icon_map, const Json& step, int row,
                                    const QString& step_key, const QString& saved_act,
                                    std::function<void()> on_select = {});
  // One OBS name section; returns the section and its name entry. `api_method` names the
  // OBS client's list operation.
  std::pair<QWidget*, QLineEdit*> _make_obs_fetch_section(const Json& step, int row, const QString& step_key,
                                                          const QString& label, const QString& placeholder,
                                                          const QString& fetch_label, const QString& api_method,
                                                          const QString& item_key);

  // --- Recording and test run -----------------------------------------------------------
  void _start_recording();
  void _stop_recording();
  void _on_recording_done(const Json& steps);
  void _on_recorder_thread_done();
  void _test_macro();
  void _stop_test();
  void _on_test_done();

  // --- State (read by tests) ------------------------------------------------------------
  MacroRecord _data;
  std::vector<Json> _steps;
  Json _edited_state() const;  // name, colour and steps as Save would write them
  Json _opened_state;
  int _selected_step = -1;
  std::optional<Json> _pending_step;
  MacroConfigManager* _config_mgr = nullptr;

  std::unique_ptr<MacroRecorder> _recorder;
  std::unique_ptr<RecordingOverlay> _overlay;
  Json _recorded_steps = Json::array();
  std::unique_ptr<MacroRunner> _runner;
  std::unique_ptr<TestRunOverlay> _test_overlay;
  std::unique_ptr<ScreenPositionPicker> _picker;
  // How long the position picker listens.
  int _pick_timeout_ms = 15000;

  // Widgets.
  QLineEdit* _name_edit = nullptr;
  QComboBox* _color_combo = nullptr;
  QPushButton* _record_btn = nullptr;
  QPushButton* _test_btn = nullptr;
  QWidget* _steps_section = nullptr;
  QListWidget* _list = nullptr;
  QPushButton* _up_btn = nullptr;
  QPushButton* _down_btn = nullptr;
  QPushButton* _dup_btn = nullptr;
  QPushButton* _del_btn = nullptr;
  QPushButton* _add_btn = nullptr;
  QScrollArea* _editor_scroll = nullptr;
  QWidget* _editor_content = nullptr;
  QVBoxLayout* _editor_layout = nullptr;
  QPushButton* _save_btn = nullptr;
  QPushButton* _cancel_btn = nullptr;
  // Above the footer: what Save would leave out or make (a step not added, a macro without
  // steps) and that a second Save goes ahead.
  QLabel* _save_note = nullptr;
  // What the note warned about, and the steps as they were then: a second Save with the same
  // steps saves; a change to them asks again.
  QString _save_warned;
  Json _save_warned_state;
  // Bumped by every editor rebuild: a late answer for an older editor is dropped.
  int _editor_generation = 0;

  // The step an editor row addresses (the pending step for -1), or null.
  Json* _step_at(int row);
  // True while a recording (from its confirmation on) or a test run is under way.
  bool _busy() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _build_ui();
  // Hides the save note once what it warned about no longer holds.
  void _update_save_note();
  void _set_placeholder(const QString& text, int point_size);
  void _fresh_editor_area();
  QLabel* _hint(const QString& text) const;
  // The line under a lookup or fetch row that tells its answer when it fills nothing (the
  // service not connected, nothing found): hidden until then, and again once a press filled in.
  QLabel* _answer_line() const;
  static void _tell(QLabel* line, const QString& text);
  QWidget* _section(bool separator);
  QComboBox* _combo(const std::vector<std::pair<QString, QString>>& entries, const QString& current);
  QSpinBox* _number(int lo, int hi, const QString& suffix, int value);
  void _add_delay_after_field(const Json& step, int row);
  void _add_pending_row();
  void _finish_recording_ui(bool widgets_alive);
  // Fills `list` with names from OBS for `entry` (see _make_obs_fetch_section). With
  // `arg_entry`, the operation takes that entry's trimmed text, and an empty one only sets
  // `missing_arg` as the entry's placeholder.
  using ObsListOp = std::function<std::vector<Json>(OBSWebSocketClient&, const QString& arg)>;
  void _obs_fetch(QLineEdit* entry, QComboBox* list, QPushButton* button, ObsListOp op, const QString& name_key,
                  QLineEdit* arg_entry = nullptr, const QString& missing_arg = QString(), QLabel* answer = nullptr);
  QWidget* _obs_name_row(QLineEdit* entry, const QString& fetch_label, int fetch_width, ObsListOp op,
                         const QString& name_key, QLineEdit* arg_entry = nullptr, const QString& missing_arg = QString());
  QSettings* _settings();
  // Runs `fetch` off the GUI thread and `deliver` on it, only while this editor is the one
  // shown.
  template <class T>
  void _fetch_for_editor(std::function<T()> fetch, std::function<void(T)> deliver);

  std::unique_ptr<QSettings> _settings_store;
  QTimer* _record_start_timer = nullptr;
  bool _record_confirming = false;
  QPointer<QWidget> _picker_window;
};

}  // namespace ostrel
