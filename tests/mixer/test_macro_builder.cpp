// The macro builder offscreen: the step list's texts, the add flow and the pending step,
// reorder / duplicate / delete, saving into the macro library, the colour choice, the input
// and system step editors, plugin step types, and screenshots of the editors in both themes.
#include "builder_kit.h"
#include "core/file_config.h"
#include "core/paths.h"
#include "core/json.h"
#include "core/plugin_registry.h"
#include "macro_fakes.h"
#include "macros/macro_config_manager.h"
#include "core/off_gui.h"
#include "mixer/macro_builder_panel.h"
#include "mixer/macro_step_text.h"
#include "support/log_capture.h"
#include "support/message_box_answerer.h"
#include "support/file_dialog_answerer.h"
#include "support/test_env.h"
#include "support/animation_states.h"
#include "ui/fa_icon.h"
#include "ui/inlaid_card.h"
#include "ui/key_recorder_button.h"
#include "ui/palette.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QScrollArea>
#include <QSpinBox>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test;

namespace {

Json j(const char* text) { return json_parse(text); }

// The list draws a type's glyph in the theme's text colour.
bool same_glyph(const QIcon& shown, const QString& name) {
  // Icons have no equality operator, so both are rendered at 16 by 16 and compared pixel by pixel.
  // A wrong glyph and a wrong colour both make the images differ.
  return shown.pixmap(16, 16).toImage() == _fa(name, WHITE).pixmap(16, 16).toImage();
}

// A file that cannot be opened gives an empty array, so a comparison with the expected bytes fails
// instead of stopping the run.
QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A plugin with grouped actions, an editor hook and switches to make its hooks fail.
class EditorPlugin : public test::FakePlugin {
 public:
  using FakePlugin::FakePlugin;
  // An empty list makes the builder offer the actions in a combo box; with groups it shows cards
  // on tabs. "movie" sits in the second group, so a test can tell whether the saved action's own
  // tab is opened and not just the first.
  std::vector<PluginActionGroup> get_macro_action_groups() override {
    if (!grouped) return {};
    return {{QStringLiteral("Lights"), {{QStringLiteral("on"), QStringLiteral("Lights On")},
                                        {QStringLiteral("off"), QStringLiteral("Lights Off")}}},
            {QStringLiteral("Scenes"), {{QStringLiteral("movie"), QStringLiteral("Movie")}}}};
  }
  std::map<QString, QString> get_macro_action_icons() override { return {{QStringLiteral("on"), QStringLiteral("fa5s.sun")}}; }
  // The default for "fx_action" is filled on purpose: the builder must blank it, and an empty
  // default here would not show whether it did.
  Json get_macro_step_defaults() override {
    if (fail_defaults) throw std::runtime_error("no defaults");
    return Json{{"brightness", 80}, {"fx_action", "x"}};
  }
  void build_macro_editor(const Json& step, int row, QLayout* layout, StepUpdate upd, StepUpdate upd_refresh,
                          CaptionLabel lbl) override {
    // The call is noted before the hook may throw, so failing calls are counted too. The row is -1
    // for a pending step and the list index once the step is in the macro.
    editor_rows.push_back(row);
    editor_steps.push_back(step);
    if (fail_editor) throw std::runtime_error("editor broke");
    layout->addWidget(lbl(QStringLiteral("Brightness")));
    auto* e = new QLineEdit;
    e->setObjectName(QStringLiteral("brightness"));
    // The two callbacks and the row are captured by value, because the connection outlives this
    // call. The first write changes the step only, the second also redraws the list, so one edit
    // exercises both callbacks.
    QObject::connect(e, &QLineEdit::textChanged, [upd, upd_refresh, row](const QString& t) {
      upd(row, QStringLiteral("brightness"), to_std(t));
      upd_refresh(row, QStringLiteral("label"), to_std(t));
    });
    layout->addWidget(e);
  }
  // The switches start off, so the hooks answer normally until a test turns one on. A test sets
  // them before the builder asks the plugin, since each is read at the moment of the call.
  bool grouped = false;
  bool fail_defaults = false;
  bool fail_editor = false;
  std::vector<int> editor_rows;
  std::vector<Json> editor_steps;
};

// One row per step shape: the list text the builder must show for it.
void add_description_rows() {
  QTest::addColumn<QString>("step");
  QTest::addColumn<QString>("text");
  // The step is decoded as UTF-8 because some rows spell out emoji and accents as raw bytes. Each
  // row becomes one run of descriptions() under its own name.
  auto row = [](const char* name, const char* step, const QString& text) {
    QTest::newRow(name) << QString::fromUtf8(step) << text;
  };
  // Key names are matched without regard to case and shown capitalised: "SHIFT" becomes "Shift"
  // and "s" becomes "S".
  row("keys", R"({"type":"keyboard","keys":["ctrl","SHIFT","s"]})", "Ctrl + Shift + S");
  row("keys held", R"({"type":"keyboard","keys":["f5"],"hold_ms":250})", "F5 (hold 250ms)");
  row("keys empty", R"({"type":"keyboard","keys":[]})", "Not set");
  // Typed text is shown up to 30 characters. The 26 letters and 4 digits here fit exactly and stay
  // whole; the next row has one more, so it is cut to the same 30 and gets the dots.
  row("text 30", R"({"type":"type_text","text":"abcdefghijklmnopqrstuvwxyz0123"})",
      "\"abcdefghijklmnopqrstuvwxyz0123\"");
  row("text 31", R"({"type":"type_text","text":"abcdefghijklmnopqrstuvwxyz01234"})",
      "\"abcdefghijklmnopqrstuvwxyz0123...\"");
  row("text empty", R"({"type":"type_text","text":""})", "Empty");
  // A shortened text never ends in part of a character: a flag's first half, an emoji without
  // its skin tone, a letter without its accent.
  row("text with a flag at the cut",
      "{\"type\":\"type_text\",\"text\":\"Hello from the whole team at \xf0\x9f\x87\xab\xf0\x9f\x87\xb7!\"}",
      "\"Hello from the whole team at ...\"");
  // Commands are cut at 40 characters. Here 39 come before the accented letter, whose base letter
  // is the 40th and whose accent is the 41st, so the letter goes as a whole and 39 remain. No dots
  // are added for a command.
  row("command with an accent at the cut",
      "{\"type\":\"run_command\",\"command\":\"notify-send 'Allez la team, tout est pre\xcc\x82t'\"}",
      "notify-send 'Allez la team, tout est pr");
  // 39 characters precede the emoji, which leaves room for one more. The thumb and its skin tone
  // count as one unit that does not fit, so both are left out.
  row("url with a skin tone at the cut",
      "{\"type\":\"open_url\",\"url\":\"https://example.com/reactions/thumb/up/\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\"}",
      "https://example.com/reactions/thumb/up/");
  // The URL of an API call is cut at 30 characters. The flag is two code points after the 29th, so
  // neither half is shown.
  row("api with a flag at the cut",
      "{\"type\":\"api_call\",\"url\":\"https://example.com/our/team/\xf0\x9f\x87\xab\xf0\x9f\x87\xb7\"}",
      "GET  https://example.com/our/team/");
  // The file name is found after a backslash as well as after a slash, also on a system whose own
  // separator is the slash.
  row("app windows path", R"({"type":"open_app","path":"C:\\Program Files\\Tool\\tool.exe"})", "tool.exe");
  row("app unix path", R"({"type":"open_app","path":"/usr/bin/gedit"})", "gedit");
  row("app unset", R"({"type":"open_app","path":""})", "Not set");
  row("sound", R"({"type":"play_sound","path":"/clips/airhorn.wav"})", "airhorn.wav");
  // The first 40 characters stay, which ends this address inside "that".
  row("url long", R"({"type":"open_url","url":"https://example.com/a/very/long/path/that/goes/on"})",
      "https://example.com/a/very/long/path/tha");
  // An empty URL and an absent one differ: the empty one shows nothing, the absent one "Not set".
  // A freshly added step has the key with an empty text, so its row is blank until something is
  // typed. Paths do not make this difference: an empty path is "Not set".
  row("url empty", R"({"type":"open_url","url":""})", "");
  row("url absent", R"({"type":"open_url"})", "Not set");
  row("command", R"({"type":"run_command","command":"notify-send hi"})", "notify-send hi");
  row("command absent", R"({"type":"run_command"})", "Not set");
  row("delay", R"({"type":"delay","duration_ms":1500})", "1500 ms");
  row("delay absent", R"({"type":"delay"})", "0 ms");
  // The limit of 30 counts the URL alone, without the method and the two spaces before it.
  row("api", R"({"type":"api_call","method":"POST","url":"https://api.example.com/v1/hooks/abcdef"})",
      "POST  https://api.example.com/v1/hoo");
  // An absent method counts as GET, and here an empty URL does read "Not set", unlike in an
  // open_url step.
  row("api unset", R"({"type":"api_call","url":""})", "GET  Not set");
  row("click", R"({"type":"mouse_click","x":10,"y":20,"button":"right"})", "Right click at (10, 20)");
  // A hold time turns "click" into "hold" with its length; the absent button counts as left.
  row("click held", R"({"type":"mouse_click","x":1,"y":2,"hold_ms":300})", "Left hold 300ms at (1, 2)");
  row("key down", R"({"type":"key_down","keys":["alt"]})", "Press Alt");
  // A recorded key event without keys shows a question mark, where a keyboard step would show "Not
  // set".
  row("key up empty", R"({"type":"key_up","keys":[]})", "Release ?");
  row("mouse down", R"({"type":"mouse_down","x":5,"y":6,"button":"middle"})", "Middle press at (5, 6)");
  row("mouse up", R"({"type":"mouse_up","x":5,"y":6})", "Left release at (5, 6)");
  row("mouse move", R"({"type":"mouse_move","x":7,"y":8})", "Move to (7, 8)");
  // The duration comes from duration_ms and not from the timeline: 2345 ms become 2.3s, though the
  // last event is at 20. The event count is the number of timeline entries, here 3.
  row("replay", R"({"type":"raw_replay","duration_ms":2345,"timeline":[[0,"kd","a"],[10,"ku","a"],[20,"mm",1,1]]})",
      "Recording (2.3s, 3 events)");
  row("media", R"({"type":"media_key","action":"next"})", "Next Track");
  // An action id that the builder does not know is shown as stored, so the row still tells what
  // the file holds.
  row("media unknown", R"({"type":"media_key","action":"eject"})", "eject");
  row("ha", R"({"type":"ha_service","ha_action":"trigger","entity":"automation.night"})",
      "Run Automation: automation.night");
  // Without an ha_action the step counts as a toggle.
  row("ha unset", R"({"type":"ha_service","entity":""})", "Toggle: Not set");
  // The channel name wins over the id when both are stored; the next rows fall back to the id and
  // then to "Not set".
  row("discord join by name", R"({"type":"discord","discord_action":"join_channel","channel_name":"General","channel_id":"1"})",
      "Join Voice Channel: General");
  row("discord join by id", R"({"type":"discord","discord_action":"switch_text","channel_id":"42"})",
      "Switch Text Channel: 42");
  row("discord join unset", R"({"type":"discord","discord_action":"join_channel"})", "Join Voice Channel: Not set");
  row("discord activity", R"({"type":"discord","discord_action":"set_activity","activity_name":"Chess"})",
      "Set Rich Presence: Chess");
  row("discord screenshare", R"({"type":"discord","discord_action":"toggle_screenshare","screenshare_keys":["ctrl","f9"]})",
      "Toggle Screenshare: Ctrl + F9");
  row("discord camera unset", R"({"type":"discord","discord_action":"toggle_camera"})", "Toggle Camera: Not set");
  row("discord plain", R"({"type":"discord","discord_action":"toggle_noise"})", "Toggle Noise Suppression");
  row("obs scene", R"({"type":"obs","obs_action":"switch_scene","obs_scene":"BRB"})", "Switch Scene: BRB");
  row("obs mute unset", R"({"type":"obs","obs_action":"mute_source","obs_source":""})", "Mute Source: Not set");
  // The volume is stored as text and shown as it stands. The next row has none and falls back to 0
  // dB.
  row("obs volume", R"({"type":"obs","obs_action":"set_volume","obs_source":"Mic","obs_volume_db":"-6.5"})",
      "Set Volume: Mic (-6.5 dB)");
  row("obs volume default", R"({"type":"obs","obs_action":"set_volume","obs_source":"Mic"})", "Set Volume: Mic (0 dB)");
  row("obs visibility", R"({"type":"obs","obs_action":"source_visibility","obs_source":"Cam","obs_scene":"Live"})",
      "Toggle Source Visibility: Cam in Live");
  // Visibility needs both a source and a scene. With only one of them the whole target is "Not
  // set" instead of a half-filled text.
  row("obs visibility half", R"({"type":"obs","obs_action":"source_visibility","obs_source":"Cam"})",
      "Toggle Source Visibility: Not set");
  row("obs filter", R"({"type":"obs","obs_action":"toggle_filter","obs_filter":"Blur","obs_source":"Cam"})",
      "Toggle Filter: Blur on Cam");
  row("obs profile", R"({"type":"obs","obs_action":"switch_profile","obs_profile":"Stream"})", "Switch Profile: Stream");
  row("obs transition unset", R"({"type":"obs","obs_action":"set_transition"})", "Set Transition: Not set");
  // A screenshot without a source is a complete step, so it names the current scene and not "Not
  // set".
  row("obs screenshot", R"({"type":"obs","obs_action":"screenshot"})", "Screenshot: Current scene");
  row("obs plain", R"({"type":"obs","obs_action":"toggle_record"})", "Toggle Recording");
  row("spotify transfer", R"({"type":"spotify","spotify_action":"transfer_playback"})", "Transfer Playback");
  // Volumes are text here too, and the percent sign is added for display; without a value the next
  // row shows 50.
  row("spotify volume", R"({"type":"spotify","spotify_action":"set_volume","spotify_volume":"30"})", "Set Volume: 30%");
  row("spotify volume default", R"({"type":"spotify","spotify_action":"set_volume"})", "Set Volume: 50%");
  // A skip count of 0 stands for ending the macro, so it reads "else stop" and not "else skip 0".
  // The negation adds NOT before the condition.
  row("condition full", R"({"type":"condition","condition":"app_running","value":"valorant.exe","negate":true,"skip_count":0})",
      QStringLiteral("If NOT App is running: valorant.exe \u2014 else stop"));
  // The skip count may be stored as text and still counts as a number. A condition that needs no
  // value has no colon after its label.
  row("condition skip", R"({"type":"condition","condition":"mic_muted","skip_count":"3"})",
      QStringLiteral("If Microphone is muted \u2014 else skip 3"));
  // An absent skip count means 1, which is not the same as a stored 0.
  row("condition default skip", R"({"type":"condition","condition":"file_exists","value":"/tmp/x"})",
      QStringLiteral("If File exists: /tmp/x \u2014 else skip 1"));
  // A type with the "plugin:" prefix and no registered plugin gets its own text, apart from a type
  // that is not known at all.
  row("unknown plugin", R"({"type":"plugin:gone"})", "Unknown plugin");
  row("unknown type", R"({"type":"teleport"})", "Unknown");
}

}  // namespace

// Drives a real builder panel through its widgets and compares the list, the steps in memory and
// the saved files. Each test starts with an empty macro folder, an empty plugin registry and a new
// manager. Panels receive a bare pointer to that manager and are created inside the tests, so they
// are gone before init() replaces it.
class TestMacroBuilder : public QObject {
  Q_OBJECT

  std::unique_ptr<MacroConfigManager> mgr;

 private slots:
  // The glyph comparisons and the screenshots draw from the icon fonts, so these are loaded once
  // before the first test.
  void initTestCase() { _load_icon_fonts(); }
  // Runs before every test and every data row. The folder is removed before the manager is
  // created, so the manager starts without macros from the test before. The registry is a single
  // instance for the whole process and must be emptied by hand.
  void init() {
    PluginRegistry::instance()._clear_for_tests();
    QDir(MACROS_DIR()).removeRecursively();
    mgr = std::make_unique<MacroConfigManager>();
  }
  // QtTest calls this after a failed test as well, so a plugin registered there does not show up
  // in the picker of the next one.
  void cleanup() {
    _stop_off_gui_work();
    PluginRegistry::instance()._clear_for_tests();
  }

  // ---- Step texts --------------------------------------------------------------------------

  void descriptions_data() { add_description_rows(); }
  void descriptions() {
    QFETCH(QString, step);
    QFETCH(QString, text);
    // The text comes from the step alone, without a panel, so a failure here points to the wording
    // and not to the list.
    QCOMPARE(_describe_step(j(step.toUtf8().constData())), text);
  }

  // ---- A new macro -------------------------------------------------------------------------

  void new_macro_opens_empty_and_saves_untitled() {
    // Counts the "done" callback, which is how the builder tells its owner that it may close.
    int done = 0;
    MacroBuilderPanel b(std::nullopt, mgr.get(), [&] { ++done; });
    QCOMPARE(b._list->count(), 0);
    QCOMPARE(placeholder_text(b), QStringLiteral("Add a step or pick one above to edit it."));
    QCOMPARE(b._name_edit->text(), QString());
    QCOMPARE(b._color_combo->currentText(), QStringLiteral("Accent"));
    QCOMPARE(b._color_combo->count(), 5);
    // A macro without steps is not made without a word: the first Save says what it would
    // make, the second makes it.
    b._save_btn->click();
    QCOMPARE(done, 0);
    QVERIFY(b._save_note->isVisibleTo(&b));
    QCOMPARE(b._save_note->text(), QStringLiteral("This macro has no steps, so its button will do nothing. Add a step, "
                                                  "or press Save Macro again to save it empty."));
    // The first press must leave no file behind, not even an empty macro.
    QVERIFY(QDir(MACROS_DIR()).entryList(QDir::Files).isEmpty());
    b._save_btn->click();
    QCOMPARE(done, 1);
    // The note disappears once the save went through, so it cannot be read as a message about the
    // finished save.
    QVERIFY(!b._save_note->isVisibleTo(&b));
    const Json rec = b.get_macro_data();
    QCOMPARE(json_text(rec, "name"), QStringLiteral("Untitled Macro"));
    QCOMPARE(json_text(rec, "color"), QStringLiteral("#ff4d14"));
    // An empty macro is stored with an empty array and not without the key.
    QCOMPARE(rec["steps"], Json::array());
    const QString id = json_text(rec, "id");
    QCOMPARE(id.size(), 8);
    QVERIFY(!json_text(rec, "created").isEmpty());
    // The panel's record must equal the one read back from disk, including the id and the time
    // stamps added during the save.
    const auto loaded = mgr->load_macro(id);
    QVERIFY(loaded);
    QCOMPARE(*loaded, rec);
  }

  // Build a macro through the panel's own buttons, reorder, duplicate, delete and save: the
  // file holds exactly the steps as listed, in the bytes the store writes.
  void create_reorder_duplicate_delete_and_save() {
    int done = 0;
    MacroBuilderPanel b(std::nullopt, mgr.get(), [&] { ++done; });
    // The spaces around the name must be gone in the saved record, where "Stream start" is
    // expected.
    b._name_edit->setText(QStringLiteral("  Stream start  "));
    QVERIFY(add_step(b, "type_text"));
    field<QTextEdit>(b, "text")->setPlainText(QStringLiteral("gg wp"));
    QVERIFY(add_step(b, "delay"));
    field<QSpinBox>(b, "duration_ms")->setValue(750);
    // The delay's own field does not redraw: the list shows 500 until the URL, which does.
    QCOMPARE(row_text(b, 1), QStringLiteral("500 ms"));
    // The step already holds 750 while its row still shows the old text, so the row is stale but
    // no edit is lost.
    QCOMPARE(b._steps[1]["duration_ms"], Json(750));
    QVERIFY(add_step(b, "open_url"));
    field<QLineEdit>(b, "url")->setText(QStringLiteral("https://example.org"));
    // Typing the URL rebuilt the whole list, which brought the delay's row up to date as well.
    QCOMPARE(list_texts(b), (QStringList{"  1.  \"gg wp\"", "  2.  750 ms", "  3.  https://example.org"}));

    // The steps are text, delay, url. Moving row 2 up gives text, url, delay, and the selection
    // goes with the moved step to row 1, so a second press would move the same step again.
    b._list->setCurrentRow(2);
    b._up_btn->click();  // url moves up
    QCOMPARE(b._selected_step, 1);
    QCOMPARE(row_text(b, 1), QStringLiteral("https://example.org"));
    QCOMPARE(row_text(b, 2), QStringLiteral("750 ms"));
    // The first press brings the url back to row 2 and the second finds no row below. The
    // selection has to stay at 2 and not run past the end.
    b._down_btn->click();
    b._down_btn->click();  // already last: nothing
    QCOMPARE(b._selected_step, 2);
    QCOMPARE(row_text(b, 2), QStringLiteral("https://example.org"));
    b._list->setCurrentRow(0);
    b._up_btn->click();  // already first: nothing
    QCOMPARE(row_text(b, 0), QStringLiteral("\"gg wp\""));

    b._list->setCurrentRow(1);
    // The copy goes right after its original and becomes the selection: text, delay, copy, url,
    // with row 2 selected. The edit that follows therefore reaches the copy.
    b._dup_btn->click();
    QCOMPARE(b._list->count(), 4);
    QCOMPARE(b._selected_step, 2);
    QCOMPARE(b._list->currentRow(), 2);
    field<QSpinBox>(b, "duration_ms")->setValue(100);  // the copy only
    // Both steps are checked, because a copy that shared its data with the original would change
    // both to 100.
    QCOMPARE(b._steps[1]["duration_ms"], Json(750));
    QCOMPARE(b._steps[2]["duration_ms"], Json(100));

    // Deleting row 0 of four keeps the selection at index 0, which is now the step that followed
    // the deleted one.
    b._list->setCurrentRow(0);
    b._del_btn->click();  // no confirmation
    QCOMPARE(b._list->count(), 3);
    QCOMPARE(b._selected_step, 0);
    QCOMPARE(list_texts(b), (QStringList{"  1.  750 ms", "  2.  100 ms", "  3.  https://example.org"}));
    // Row 2 is the last of three. After its deletion index 2 no longer exists, so the selection
    // drops to 1.
    b._list->setCurrentRow(2);
    b._del_btn->click();  // the last: selection moves to the new last
    QCOMPARE(b._selected_step, 1);

    b._save_btn->click();
    QCOMPARE(done, 1);
    const Json rec = b.get_macro_data();
    const QString path = QDir(MACROS_DIR()).filePath(json_text(rec, "id") + QStringLiteral(".json"));
    Json expected = Json::object();
    expected["name"] = "Stream start";
    expected["color"] = "#ff4d14";
    // Only the two delays are left, each with the delay_after_ms of 0 that came from the defaults
    // of a new step and was never typed.
    expected["steps"] = j(R"([{"type":"delay","duration_ms":750,"delay_after_ms":0},)"
                                 R"({"type":"delay","duration_ms":100,"delay_after_ms":0}])");
    // The id and the two time stamps differ from run to run, so they are taken from the panel's
    // record. All other values are written out by hand.
    expected["id"] = rec["id"];
    expected["modified"] = rec["modified"];
    expected["created"] = rec["created"];
    // Compares bytes and not parsed values, so a change in indentation or number format is noticed
    // too.
    QCOMPARE(read_all(path), QByteArray::fromStdString(json_dump_pretty(expected)));
  }

  void buttons_without_a_selection_change_nothing() {
    // An existing record opens with no row selected, which is the state this test needs; no click
    // on the list may come before the buttons.
    MacroBuilderPanel b(j(R"({"name":"m","steps":[{"type":"delay","duration_ms":1},{"type":"delay","duration_ms":2}]})"));
    const Json before = steps_of(b);
    for (auto* btn : {b._up_btn, b._down_btn, b._dup_btn, b._del_btn}) btn->click();
    QCOMPARE(steps_of(b), before);
    // A pending step is no selection either.
    QVERIFY(add_step(b, "keyboard", true));
    for (auto* btn : {b._up_btn, b._down_btn, b._dup_btn, b._del_btn}) btn->click();
    QCOMPARE(steps_of(b), before);
    // The pending step has to survive the four buttons: none of them may drop it or act on it.
    QVERIFY(b._pending_step);
  }

  void deleting_the_only_step_shows_the_select_placeholder() {
    MacroBuilderPanel b(j(R"({"steps":[{"type":"media_key","action":"mute"}]})"));
    b._list->setCurrentRow(0);
    b._del_btn->click();
    QCOMPARE(b._list->count(), 0);
    // With no step left, the selection is -1 and not 0, which would point to a row that does not
    // exist. The editor shows a placeholder that differs from the one of a newly opened builder.
    QCOMPARE(b._selected_step, -1);
    QCOMPARE(placeholder_text(b), QStringLiteral("Select a step to edit, or\nchoose a step type below"));
  }

  // The pending step: its defaults, its editor, and that it belongs to the macro only once it
  // is added.
  void pending_step_stays_out_until_added() {
    int done = 0;
    MacroBuilderPanel b(j(R"({"name":"keep","steps":[{"type":"media_key","action":"mute"}]})"), mgr.get(),
                        [&] { ++done; });
    // Row 0 is selected first so that the test can see the selection being given up for the
    // pending step.
    b._list->setCurrentRow(0);
    QVERIFY(add_step(b, "delay", true));
    QVERIFY(b._steps_section->isVisibleTo(&b));
    // The panel's own index and the list's current row must both be cleared. If one stayed, an
    // edit in the new editor could be taken for one of row 0.
    QCOMPARE(b._selected_step, -1);
    QCOMPARE(b._list->currentRow(), -1);
    QCOMPARE(*b._pending_step, j(R"({"type":"delay","duration_ms":500,"delay_after_ms":0})"));
    QVERIFY(field<QPushButton>(b, "addToSteps"));
    QVERIFY(!field<QSpinBox>(b, "delay_after_ms"));  // a delay has no delay after it
    QCOMPARE(field<QSpinBox>(b, "duration_ms")->value(), 500);
    field<QSpinBox>(b, "duration_ms")->setValue(900);
    // The field writes into the pending step, since there is no row that it could belong to.
    QCOMPARE((*b._pending_step)["duration_ms"], Json(900));
    QCOMPARE(b._list->count(), 1);  // the list knows nothing of it
    // Saving would leave it out: the builder says so first, and a second Save goes ahead.
    b._save_btn->click();
    QCOMPARE(done, 0);
    QCOMPARE(b._save_note->text(), QStringLiteral("The new step is not in the macro yet: press Add to Steps to keep it, "
                                                  "or Save Macro again to save without it."));
    b._save_btn->click();
    QCOMPARE(done, 1);
    // Only the step that was there before is in the record; the pending delay of 900 was left out.
    QCOMPARE(b.get_macro_data()["steps"].size(), size_t(1));

    // Choosing another step drops it.
    QVERIFY(add_step(b, "open_url", true));
    b._list->setCurrentRow(0);
    QVERIFY(!b._pending_step);
    QCOMPARE(b._selected_step, 0);
    // The editor now belongs to row 0 again: the stored "mute" appears under its label.
    QCOMPARE(field<QComboBox>(b, "action")->currentText(), QStringLiteral("Mute Toggle"));

    // A pending open_url with an empty URL shows an empty text once added, until one is typed.
    QVERIFY(add_step(b, "open_url", true));
    field<QLineEdit>(b, "url")->setText(QStringLiteral("https://a.example"));
    // Typing a URL redraws the list for a step in it, but a pending step must not appear there
    // through that redraw.
    QCOMPARE(b._list->count(), 1);
    field<QPushButton>(b, "addToSteps")->click();
    QCOMPARE(row_text(b, 1), QStringLiteral("https://a.example"));
    // Adding selects the new row and builds its editor again, now without the add button. The
    // field for the delay after the step is there, which a delay step does not have.
    QCOMPARE(b._selected_step, 1);
    QVERIFY(!field<QPushButton>(b, "addToSteps"));
    QVERIFY(field<QSpinBox>(b, "delay_after_ms"));
  }

  void type_picker_and_its_cancel() {
    MacroBuilderPanel b;
    b._add_btn->click();
    // The picker takes the place of the step list, and cancelling has to bring the list back.
    QVERIFY(!b._steps_section->isVisibleTo(&b));
    QStringList types;
    for (const auto& t : MACRO_STEP_TYPES) {
      QPushButton* btn = picker_button(b, t.type);
      QVERIFY2(btn, qPrintable(t.type));
      // The button is found by the type stored on it and not by its label, so the two are checked
      // separately. The two spaces keep the text apart from the icon.
      QCOMPARE(btn->text(), QStringLiteral("  ") + t.label);
    }
    b._editor_content->findChild<QPushButton*>(QStringLiteral("pickerCancel"))->click();
    QVERIFY(b._steps_section->isVisibleTo(&b));
    QCOMPARE(placeholder_text(b), QStringLiteral("Add a step or pick one above to edit it."));
    // Cancelling must leave nothing behind, neither a pending step nor a row.
    QVERIFY(!b._pending_step);
    QCOMPARE(b._list->count(), 0);
  }

  // Every built-in type starts with its fields, and its editor opens on them.
  void every_type_adds_with_its_fields() {
    MacroBuilderPanel b;
    // Each round opens the picker again and replaces the pending step of the round before. None is
    // added, so the list has to be empty at the end.
    for (const auto& t : MACRO_STEP_TYPES) {
      QVERIFY(add_step(b, t.type, true));
      QCOMPARE(*b._pending_step, _new_macro_step(t.type));
      QVERIFY(field<QPushButton>(b, "addToSteps"));
    }
    QCOMPARE(b._list->count(), 0);
  }

  // ---- The record --------------------------------------------------------------------------

  void colour_choice_keeps_a_colour_of_its_own_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("saved");
    QTest::newRow("one of five") << "#bf5af2" << "Purple" << "#bf5af2";
    // A stored colour is matched without regard to case and written back in the spelling of the
    // builder's own list.
    QTest::newRow("upper case") << "#FF9F0A" << "Orange" << "#ff9f0a";
    QTest::newRow("own colour") << "#34d35e" << "#34d35e" << "#34d35e";
    // The empty text stands for a record without the key: the test then leaves "color" out, and
    // the first of the five is used.
    QTest::newRow("absent") << "" << "Accent" << "#ff4d14";
  }
  void colour_choice_keeps_a_colour_of_its_own() {
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    QFETCH(QString, saved);
    // The record holds one step so that the save goes through at once; without steps the first
    // save would only show its note.
    Json rec = j(R"({"id":"abc","name":"n","steps":[{"type":"delay","duration_ms":1}],"icon":"SYM:HOME","extra":{"k":1}})");
    if (!stored.isEmpty()) rec["color"] = to_std(stored);
    MacroBuilderPanel b(rec, mgr.get());
    QCOMPARE(b._color_combo->currentText(), shown);
    // Saves without touching a field, so whatever differs from the record was changed by opening
    // and saving alone.
    b._save();
    const Json out = b.get_macro_data();
    QCOMPARE(json_text(out, "color"), saved);
    QCOMPARE(out["icon"], Json("SYM:HOME"));  // keys the builder does not edit stay
    QCOMPARE(out["extra"], j(R"({"k":1})"));
    QCOMPARE(json_text(out, "id"), QStringLiteral("abc"));
    // Any of the five can still be chosen.
    b._color_combo->setCurrentIndex(3);
    // Index 3 must be the same colour in all four rows. An entry added for a colour of its own may
    // therefore not push the five out of place.
    b._save();
    QCOMPARE(json_text(b.get_macro_data(), "color"), QStringLiteral("#ff453a"));
  }

  // The colour list opens with every entry reachable: each row lies inside the popup.
  void colour_list_shows_every_entry() {
    // The second colour is not one of the five, so the list needs an entry for it and has to fit
    // this longer content too.
    for (const char* stored : {"#ff4d14", "#34d35e"}) {
      Json rec = j(R"({"name":"n","steps":[]})");
      rec["color"] = stored;
      MacroBuilderPanel b(rec, mgr.get());
      b.resize(520, 700);
      b.show();
      // The popup is placed and sized from the window, so the window has to be on screen before it
      // opens.
      QVERIFY(ostrel::test::window_exposed(&b));
      QCOMPARE(b._color_combo->itemText(0), QStringLiteral("Accent"));
      QVERIFY(!b._color_combo->itemIcon(b._color_combo->currentIndex()).isNull());  // its colour beside it
      b._color_combo->showPopup();
      QAbstractItemView* view = b._color_combo->view();
      QTRY_VERIFY(view->isVisible());
      // Item rectangles are given in the coordinates of the viewport, so its rectangle is the
      // right one to compare with. A row below the edge has a bottom larger than the viewport's.
      const QRect shown = view->viewport()->rect();
      for (int row = 0; row < b._color_combo->count(); ++row) {
        const QRect r = view->visualRect(b._color_combo->model()->index(row, 0));
        QVERIFY2(r.top() >= shown.top() && r.bottom() <= shown.bottom(),
                 qPrintable(QStringLiteral("%1: row %2 at %3..%4 of %5").arg(stored).arg(row).arg(r.top()).arg(r.bottom())
                                .arg(shown.height())));
      }
      // The popup is a window of its own, so it is closed before the panel goes away at the end of
      // the round.
      b._color_combo->hidePopup();
    }
  }

  void unsaved_changes_are_what_save_would_write() {
    // The step has its delay_after_ms and the record its colour, so nothing would be filled in on
    // save and a just opened builder equals its record.
    Json rec = j(R"({"id":"u1","name":"Mix","steps":[{"type":"delay","duration_ms":5,"delay_after_ms":0}]})");
    rec["color"] = "#30d158";
    MacroBuilderPanel b(rec, mgr.get());
    QVERIFY(!b.has_unsaved_changes());
    b._name_edit->setText(QStringLiteral("Mix 2"));
    QVERIFY(b.has_unsaved_changes());
    // Surrounding spaces are trimmed on save, so this name would write the same "Mix" and counts
    // as unchanged.
    b._name_edit->setText(QStringLiteral(" Mix "));
    QVERIFY(!b.has_unsaved_changes());
    b._color_combo->setCurrentIndex(0);
    QVERIFY(b.has_unsaved_changes());
    // Index 1 is the stored colour. Going back to it ends the unsaved state, so the check compares
    // contents and does not remember that something was once touched.
    b._color_combo->setCurrentIndex(1);
    QVERIFY(!b.has_unsaved_changes());
    // Writes straight to the step as an editor field would, without opening an editor.
    b._upd(0, QStringLiteral("duration_ms"), Json(6));
    QVERIFY(b.has_unsaved_changes());
  }

  void save_without_a_manager_only_reports_done() {
    int done = 0;
    // Without a manager there is nowhere to write. The callback still has to come, and the record
    // gets no id.
    MacroBuilderPanel b(std::nullopt, nullptr, [&] { ++done; });
    QVERIFY(add_step(b, "delay"));
    b._save_btn->click();
    QCOMPARE(done, 1);
    QVERIFY(!b.get_macro_data().contains("id"));
    QVERIFY(QDir(MACROS_DIR()).entryList(QDir::Files).isEmpty());
  }

  // A file that cannot be written keeps the builder open with its edits and does not report
  // done.
  void failed_save_keeps_the_builder_open() {
    // A plain file stands where a folder is needed, so creating "macros" below it fails whatever
    // rights the test runs with.
    const QString blocked = QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("not_a_folder"));
    QFile f(blocked);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    MacroConfigManager bad(blocked + QStringLiteral("/macros"));
    int done = 0;
    test::LogCapture log;
    // Has to exist before the click, because a message box runs its own event loop and would hold
    // the test with nobody to answer it.
    test::MessageBoxAnswerer boxes;
    MacroBuilderPanel b(std::nullopt, &bad, [&] { ++done; });
    QVERIFY(add_step(b, "delay"));
    b._save_btn->click();
    // The owner closes the builder on "done", so the callback must not come after a failed write.
    QCOMPARE(done, 0);
    QCOMPARE(b._steps.size(), size_t(1));
    QVERIFY(log.contains(QStringLiteral("The macro could not be saved")));
    // The user is told, with the file, and the edits stay.
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Not Saved"));
    QVERIFY2(boxes.seen[0].text.contains(QStringLiteral("The macro could not be saved")) &&
                 boxes.seen[0].text.contains(blocked),
             qPrintable(boxes.seen[0].text));
  }

  void cancel_writes_nothing() {
    int cancelled = 0, done = 0;
    MacroBuilderPanel b(std::nullopt, mgr.get(), [&] { ++done; }, [&] { ++cancelled; });
    QVERIFY(add_step(b, "delay"));
    // A step is in the list when cancel is pressed, so there is something that could wrongly be
    // written.
    b._cancel_btn->click();
    QCOMPARE(cancelled, 1);
    QCOMPARE(done, 0);
    QVERIFY(QDir(MACROS_DIR()).entryList(QDir::Files).isEmpty());
  }

  // Return and Enter stop at the builder: a dialog around it must not take them as "accept".
  void return_and_enter_stop_at_the_builder() {
    // Stands in for the dialog: Qt passes a key press that a child ignores on to its parent, where
    // this one counts it. The panel is a child of the host and is deleted with it.
    struct Host : QWidget {
      int keys = 0;
      void keyPressEvent(QKeyEvent*) override { ++keys; }
    } host;
    auto* b = new MacroBuilderPanel(std::nullopt, nullptr, {}, {}, &host);
    for (int key : {int(Qt::Key_Return), int(Qt::Key_Enter)}) {
      QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
      QApplication::sendEvent(b, &press);
    }
    QCOMPARE(host.keys, 0);
    // An ordinary key has to arrive. Without this check, a host that never receives anything would
    // pass the test above as well.
    QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
    QApplication::sendEvent(b, &other);
    QCOMPARE(host.keys, 1);
  }

  // ---- Input and system editors ------------------------------------------------------------

  void editors_show_their_fallbacks() {
    // The steps lack the keys that their editors show, as in a file written by hand.
    MacroBuilderPanel b(j(R"({"steps":[)"
        R"({"type":"keyboard"}, {"type":"mouse_click"}, {"type":"delay"}, {"type":"type_text"},)"
        R"({"type":"api_call"}, {"type":"media_key","action":"eject"}]})"));
    b._list->setCurrentRow(0);
    // At 0 the field explains what the value means: a tap for keys and, further down, a click for
    // the mouse.
    QCOMPARE(field<QSpinBox>(b, "hold_ms")->text(), QStringLiteral("0 ms (tap)"));
    QCOMPARE(field<KeyRecorderButton>(b, "keys")->text(), QStringLiteral("Click to record..."));
    b._list->setCurrentRow(1);
    QCOMPARE(field<QSpinBox>(b, "hold_ms")->text(), QStringLiteral("0 ms (click)"));
    QCOMPARE(field<QComboBox>(b, "button")->currentText(), QStringLiteral("Left Click"));
    QCOMPARE(field<QSpinBox>(b, "x")->value(), 0);
    b._list->setCurrentRow(2);
    QCOMPARE(field<QSpinBox>(b, "duration_ms")->value(), 500);
    QVERIFY(!b._steps[2].contains("duration_ms"));  // shown, not written
    b._list->setCurrentRow(3);
    QCOMPARE(field<QSpinBox>(b, "interval_ms")->value(), 50);
    b._list->setCurrentRow(4);
    QCOMPARE(field<QComboBox>(b, "method")->currentText(), QStringLiteral("GET"));
    QCOMPARE(field<QSpinBox>(b, "timeout")->value(), 10);
    // An unknown media id shows the first entry and stays until the user picks one.
    b._list->setCurrentRow(5);
    QComboBox* media = field<QComboBox>(b, "action");
    QCOMPARE(media->currentText(), QStringLiteral("Play / Pause"));
    QCOMPARE(b._steps[5]["action"], Json("eject"));
    // Index 2 is chosen before index 0, because 0 is already the current entry. Setting it
    // directly would be no change, and Qt would send no signal to store it.
    media->setCurrentIndex(2);
    QCOMPARE(b._steps[5]["action"], Json("prev"));
    media->setCurrentIndex(0);
    QCOMPARE(b._steps[5]["action"], Json("play_pause"));
  }

  // The command step starts the program itself, without a shell: its note says so and points
  // to a shell for pipes, redirects and variables.
  void command_note_says_no_shell() {
    // The command contains a pipe, which is just the kind of text that the note has to warn about.
    MacroBuilderPanel b(j(R"({"steps":[{"type":"run_command","command":"ls | wc -l"}]})"));
    b._list->setCurrentRow(0);
    auto* note = b._editor_content->findChild<QLabel*>(QStringLiteral("commandNote"));
    QVERIFY(note);
    QVERIFY2(!note->text().contains(QLatin1String("via system shell")), qPrintable(note->text()));
    QVERIFY(note->text().contains(QLatin1String("without a shell")));
    QVERIFY(note->text().contains(QLatin1String("no pipes, redirects or variables")));
    QVERIFY(note->text().contains(QLatin1String("sh -c '...'")));
  }

  // Which fields redraw the step list and which only change the step.
  void field_writes_and_redraws() {
    MacroBuilderPanel b(j(R"({"steps":[{"type":"type_text","text":"a"},{"type":"api_call","url":""},)"
                                        R"({"type":"keyboard","keys":["a"]}]})"));
    b._list->setCurrentRow(0);
    // The step's text and its row are checked separately: "changed" is stored at once while the
    // row still reads "a".
    field<QTextEdit>(b, "text")->setPlainText(QStringLiteral("changed"));
    QCOMPARE(b._steps[0]["text"], Json("changed"));
    QCOMPARE(row_text(b, 0), QStringLiteral("\"a\""));  // no redraw
    b._list->setCurrentRow(1);
    field<QLineEdit>(b, "url")->setText(QStringLiteral("https://h.example/x"));
    QCOMPARE(row_text(b, 1), QStringLiteral("GET  https://h.example/x"));  // redrawn at once
    QCOMPARE(row_text(b, 0), QStringLiteral("\"changed\""));               // and the rest with it
    // The redraw triggered by typing must keep the current row, or the next character would no
    // longer belong to this step.
    QCOMPARE(b._list->currentRow(), 1);
    field<QComboBox>(b, "method")->setCurrentIndex(1);
    // Headers are kept as the text that was typed, even when it is not valid JSON, so
    // half-finished input is not lost. The body likewise stays a string and is not turned into an
    // object.
    field<QTextEdit>(b, "headers")->setPlainText(QStringLiteral("{not json"));
    field<QTextEdit>(b, "body")->setPlainText(QStringLiteral("{\"a\": 1}"));
    field<QSpinBox>(b, "timeout")->setValue(30);
    const Json want = j(R"({"type":"api_call","url":"https://h.example/x","method":"POST",)"
                        "\"headers\":\"{not json\",\"body\":\"{\\\"a\\\": 1}\",\"timeout\":30}");
    QCOMPARE(b._steps[1], want);
    b._list->setCurrentRow(2);
    auto* rec = field<KeyRecorderButton>(b, "keys");
    // The signal is sent directly in place of a real recording, so the test needs no key presses
    // and checks only what the builder does with the result.
    emit rec->keyRecorded({"ctrl", "alt", "t"});
    QCOMPARE(b._steps[2]["keys"], j(R"(["ctrl","alt","t"])"));
    QCOMPARE(row_text(b, 2), QStringLiteral("Ctrl + Alt + T"));
    // The hold time is part of the row's text, so this field redraws the list, unlike the duration
    // of a delay step.
    field<QSpinBox>(b, "hold_ms")->setValue(200);
    QCOMPARE(row_text(b, 2), QStringLiteral("Ctrl + Alt + T (hold 200ms)"));
    field<QSpinBox>(b, "delay_after_ms")->setValue(1234);
    QCOMPARE(b._steps[2]["delay_after_ms"], Json(1234));
  }

  void condition_fields_follow_the_condition() {
    MacroBuilderPanel b(j(R"({"steps":[{"type":"condition","condition":"master_muted","value":"kept","value2":"also"}]})"));
    b._list->setCurrentRow(0);
    // The pointers are used through the whole test. That works because a change of condition
    // shows, hides and relabels the same fields and does not build new ones.
    auto* value = field<QLineEdit>(b, "value");
    auto* value2 = field<QLineEdit>(b, "value2");
    // The panel is never shown, so isVisible() would be false for every field. isVisibleTo() asks
    // whether the field would appear if its parent did.
    QVERIFY(!value->isVisibleTo(b._editor_content));
    QVERIFY(!value2->isVisibleTo(b._editor_content));
    QVERIFY(!has_visible_text(b, "Value"));
    auto* cond = field<QComboBox>(b, "condition");
    // Looks the entry up by its id, so the order of the list may change without touching this
    // test.
    cond->setCurrentIndex(cond->findData(QStringLiteral("time_between")));
    QVERIFY(value->isVisibleTo(b._editor_content));
    QVERIFY(value2->isVisibleTo(b._editor_content));
    QVERIFY(has_visible_text(b, "Value"));
    QVERIFY(has_visible_text(b, "End time"));
    QCOMPARE(value->placeholderText(), QStringLiteral("Start time e.g. 09:00"));
    QCOMPARE(value2->placeholderText(), QStringLiteral("End time e.g. 17:00"));
    QCOMPARE(value->text(), QStringLiteral("kept"));  // hiding never cleared it
    QCOMPARE(b._steps[0]["condition"], Json("time_between"));
    // The row names only the first value, although this condition uses two, and the missing skip
    // count is shown as 1.
    QCOMPARE(row_text(b, 0), QStringLiteral("If Time is between: kept \u2014 else skip 1"));
    cond->setCurrentIndex(cond->findData(QStringLiteral("process_count_gt")));
    QVERIFY(has_visible_text(b, "Threshold"));
    QCOMPARE(value2->placeholderText(), QStringLiteral("Threshold (e.g. 5)"));
    cond->setCurrentIndex(cond->findData(QStringLiteral("app_running")));
    QVERIFY(!value2->isVisibleTo(b._editor_content));
    QCOMPARE(value->placeholderText(), QStringLiteral("e.g. valorant.exe"));
    field<QCheckBox>(b, "negate")->setChecked(true);
    QCOMPARE(b._steps[0]["negate"], Json(true));
    // The second value was never cleared while its field was hidden, so it is there again when a
    // condition that uses it is picked.
    QCOMPARE(b._steps[0]["value2"], Json("also"));
  }

  void skip_count_text_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<qlonglong>("stored");
    QTest::newRow("3") << "3" << 3LL;
    // 0 is a valid entry with a meaning of its own and must not fall back to 1 like the unreadable
    // texts below.
    QTest::newRow("0") << "0" << 0LL;
    // Text that is not a whole number of 0 or more is stored as 1. That holds for letters, an
    // empty field, a negative number and a fraction; "2.5" is not cut to 2.
    QTest::newRow("x") << "x" << 1LL;
    QTest::newRow("empty") << "" << 1LL;
    QTest::newRow("-2") << "-2" << 1LL;
    QTest::newRow("2.5") << "2.5" << 1LL;
    // Only the digits 0 to 9 count. This character is a digit three in Unicode, yet it is stored
    // as 1 and not as 3.
    QTest::newRow("arabic-indic digit") << QStringLiteral("\u0663") << 1LL;
  }
  void skip_count_text() {
    QFETCH(QString, typed);
    QFETCH(qlonglong, stored);
    MacroBuilderPanel b(j(R"({"steps":[{"type":"condition","condition":"mic_muted","skip_count":7}]})"));
    b._list->setCurrentRow(0);
    auto* skip = field<QLineEdit>(b, "skip_count");
    QCOMPARE(skip->text(), QStringLiteral("7"));
    // Sets another valid number first. If unreadable text were just ignored, 9 would remain in the
    // step and the comparison with 1 would fail.
    skip->setText(QStringLiteral("9"));
    skip->setText(typed);
    QCOMPARE(b._steps[0]["skip_count"], Json(static_cast<long long>(stored)));
  }

  void recorded_steps_are_read_only() {
    // Together the four steps cover a key event, a mouse button event, a cursor move and a whole
    // replay. The timeline holds two entries of each kind, six in all.
    MacroBuilderPanel b(j(R"({"steps":[)"
        R"({"type":"key_down","keys":["shift"]}, {"type":"mouse_up","x":3,"y":4,"button":"right"},)"
        R"({"type":"mouse_move","x":9,"y":8},)"
        R"({"type":"raw_replay","duration_ms":4250,"timeline":[[0,"kd","a"],[5,"ku","a"],[9,"md",1,1,"left"],)"
                                                             R"([12,"mu",1,1,"left"],[20,"mm",3,0],[30,"mm",1,1]]}]})"));
    const QString note = QStringLiteral("(Recorded event \u2014 edit by deleting and re-recording)");
    b._list->setCurrentRow(0);
    QVERIFY(has_visible_text(b, QStringLiteral("Press:  Shift\n") + note));
    b._list->setCurrentRow(1);
    QVERIFY(has_visible_text(b, QStringLiteral("Release Right at (3, 4)\n") + note));
    b._list->setCurrentRow(2);
    QVERIFY(has_visible_text(b, QStringLiteral("Move cursor to (9, 8)\n") + note));
    b._list->setCurrentRow(3);
    // 4250 ms lie exactly between two steps of a tenth and are shown as 4.2s. A press and its
    // release count separately, so one key and one button give 2 each.
    QVERIFY(has_visible_text(b, QStringLiteral("Recorded gameplay replay\n\nDuration: 4.2s\nTotal events: 6\n"
                                               "Key presses/releases: 2\nMouse clicks: 2\nMouse movements: 2\n\n"
                                               "This step replays all inputs with exact timing.\n"
                                               "To re-record, delete this step and use Record again.")));
    QVERIFY(field<QSpinBox>(b, "delay_after_ms"));  // the frame still adds its field
  }

  // "Browse" puts the chosen file into the field and the step, and redraws; cancel keeps all.
  void browse_fills_the_path() {
    MacroBuilderPanel b(j(R"({"steps":[{"type":"open_app","path":"/old/app"}]})"));
    // The panel is shown so that the file dialog opens over a visible window.
    b.show();
    b._list->setCurrentRow(0);
    const QString chosen = QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("tool.sh"));
    // The file has to exist, because it is picked as an existing one in the dialog.
    QFile f(chosen);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    QString title;
    // Set up before the click, since click() returns only when the dialog has closed. For the same
    // reason the captured locals are still alive when the answer runs.
    when_modal([&](QWidget* w) {
      auto* dlg = qobject_cast<QFileDialog*>(w);
      title = w->windowTitle();
      test::choose_in_file_dialog(dlg, chosen);
    });
    test::find_button(b._editor_content, QStringLiteral("Browse"))->click();
    QCOMPARE(title, QStringLiteral("Select Application"));
    QCOMPARE(field<QLineEdit>(b, "path")->text(), chosen);
    // The field and the step are both checked: the chosen path must reach the step without any
    // typing.
    QCOMPARE(b._steps[0]["path"], Json(to_std(chosen)));
    QCOMPARE(row_text(b, 0), QStringLiteral("tool.sh"));
    // The second round rejects the dialog, and the path from the first one has to stay.
    when_modal([](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); });
    test::find_button(b._editor_content, QStringLiteral("Browse"))->click();
    QCOMPARE(b._steps[0]["path"], Json(to_std(chosen)));
  }

  // ---- Plugin step types -------------------------------------------------------------------

  void plugin_type_defaults_description_and_editor_hook() {
    // The test keeps its own share of the plugin, so it can read the recorded calls and change the
    // switches after registering it.
    auto plugin = std::make_shared<EditorPlugin>(QStringLiteral("fx"));
    plugin->name = QStringLiteral("Effects");
    plugin->description = QStringLiteral("FX: strobe");
    PluginRegistry::instance().register_plugin(plugin);
    MacroBuilderPanel b;
    b._add_btn->click();
    QPushButton* pick = picker_button(b, "plugin:fx");
    QVERIFY(pick);
    QCOMPARE(pick->text(), QStringLiteral("  Effects"));
    pick->click();
    // The plugin's defaults, and its action field last and empty even when a default set it.
    QCOMPARE(*b._pending_step, j(R"({"type":"plugin:fx","brightness":80,"fx_action":"","delay_after_ms":0})"));
    // The editor hook ran once, with -1 as the row because the step is still pending.
    QCOMPARE(plugin->editor_rows, std::vector<int>{-1});
    // Without groups the plugin's actions come as a combo box; a new step's empty action
    // leaves the first shown and the field empty.
    auto* action = field<QComboBox>(b, "fx_action");
    QVERIFY(action);
    QCOMPARE(action->currentText(), QStringLiteral("Go"));
    // The combo box shows "Go", but nothing was chosen yet, so the step must not claim that
    // action.
    QCOMPARE((*b._pending_step)["fx_action"], Json(""));
    field<QLineEdit>(b, "brightness")->setText(QStringLiteral("40"));
    // The plugin writes text, so the default number 80 is replaced by the string "40"; the builder
    // stores what it is handed.
    QCOMPARE((*b._pending_step)["brightness"], Json("40"));
    QVERIFY(has_visible_text(b, "Brightness"));
    field<QPushButton>(b, "addToSteps")->click();
    // Adding the step builds the editor a second time, now with row 0. Callbacks made for row -1
    // would not reach the step in the list.
    QCOMPARE(plugin->editor_rows, (std::vector<int>{-1, 0}));
    QCOMPARE(row_text(b, 0), QStringLiteral("FX: strobe"));
    QVERIFY(same_glyph(b._list->item(0)->icon(), QStringLiteral("fa5s.bolt")));
    field<QLineEdit>(b, "brightness")->setText(QStringLiteral("55"));
    QCOMPARE(b._steps[0]["brightness"], Json("55"));
    QCOMPARE(b._steps[0]["label"], Json("55"));  // through upd_refresh with the row
    // The list is redrawn by hand, since flipping a switch in the plugin triggers nothing. When
    // the description throws, the row falls back to the plugin's name.
    plugin->fail_describe = true;
    b._refresh_list();
    QCOMPARE(row_text(b, 0), QStringLiteral("Effects"));
  }

  void plugin_groups_and_failures() {
    auto plugin = std::make_shared<EditorPlugin>(QStringLiteral("fx"));
    // All the switches are set before the panel exists, so the first editor it opens already meets
    // the failures.
    plugin->grouped = true;
    plugin->fail_defaults = true;
    plugin->fail_editor = true;
    PluginRegistry::instance().register_plugin(plugin);
    test::LogCapture log;
    MacroBuilderPanel b(j(R"({"steps":[{"type":"plugin:fx","fx_action":"movie"},{"type":"plugin:gone"}]})"));
    b._list->setCurrentRow(0);
    // The tab of the saved action's group is shown with its card marked.
    auto* grid = b._editor_content->findChild<QWidget*>(QStringLiteral("actionGrid"));
    QStringList shown;
    // The cards of the hidden tabs are children of the grid as well, so only those visible within
    // it are collected. "movie" alone means that the Scenes tab is in front.
    for (auto* card : grid->findChildren<QPushButton*>()) {
      if (card->isVisibleTo(grid)) shown << card->property("action").toString();
    }
    QCOMPARE(shown, QStringList{"movie"});
    QCOMPARE(b._steps[0]["fx_action"], Json("movie"));
    // An exception from the plugin's editor must not take the rest with it: an error text takes
    // its place, the failure is logged and the delay field still follows.
    QVERIFY(has_visible_text(b, "Plugin editor error"));
    QVERIFY(log.contains(QStringLiteral("Plugin 'fx' editor failed")));
    QVERIFY(field<QSpinBox>(b, "delay_after_ms"));
    // A card click stores its action.
    test::find_button(grid, QStringLiteral("  Lights Off"))->click();
    // The card belongs to the other tab, yet clicking it stores its action in the same field.
    QCOMPARE(b._steps[0]["fx_action"], Json("off"));
    // A type whose plugin is gone: its text, the question icon and only the delay field.
    b._list->setCurrentRow(1);
    QCOMPARE(row_text(b, 1), QStringLiteral("Unknown plugin"));
    QVERIFY(same_glyph(b._list->item(1)->icon(), QStringLiteral("fa5s.question")));
    // A single spin box is left, the one for the delay after the step, as there is no plugin to
    // add fields.
    QCOMPARE(b._editor_content->findChildren<QSpinBox*>().size(), 1);
    // A failing defaults hook still gives the action field.
    QVERIFY(add_step(b, "plugin:fx", true));
    // "brightness" is missing because the defaults hook threw. The type, the empty action and the
    // delay come from the builder itself.
    QCOMPARE(*b._pending_step, j(R"({"type":"plugin:fx","fx_action":"","delay_after_ms":0})"));
  }

  // ---- Screenshots -------------------------------------------------------------------------

  void screenshots_data() {
    QTest::addColumn<QString>("theme");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("name");
    for (const char* theme : {"dark", "light"}) {
      // The number is the row of the step in the macro that screenshots() builds, so the two lists
      // have to be changed together.
      QTest::newRow(qPrintable(QStringLiteral("%1 keyboard").arg(theme))) << theme << 0 << "keyboard";
      QTest::newRow(qPrintable(QStringLiteral("%1 mouse").arg(theme))) << theme << 1 << "mouse";
      QTest::newRow(qPrintable(QStringLiteral("%1 condition").arg(theme))) << theme << 2 << "condition";
      QTest::newRow(qPrintable(QStringLiteral("%1 http").arg(theme))) << theme << 3 << "http";
      QTest::newRow(qPrintable(QStringLiteral("%1 obs").arg(theme))) << theme << 4 << "obs";
      QTest::newRow(qPrintable(QStringLiteral("%1 spotify").arg(theme))) << theme << 5 << "spotify";
      QTest::newRow(qPrintable(QStringLiteral("%1 delay").arg(theme))) << theme << 6 << "delay";
      // Row 7, the typed text, has no picture, so the numbers go from 6 to 8.
      QTest::newRow(qPrintable(QStringLiteral("%1 command").arg(theme))) << theme << 8 << "command";
      // -1 is no row: it makes the test open the type picker instead of an editor.
      QTest::newRow(qPrintable(QStringLiteral("%1 picker").arg(theme))) << theme << -1 << "picker";
    }
  }
  void screenshots() {
    QFETCH(QString, theme);
    QFETCH(int, row);
    QFETCH(QString, name);
    // The theme is applied before any widget is created, because the style sheet below is filled
    // with BG at that moment and would keep the colour of the theme before.
    apply_theme(theme);
    QWidget frame;
    frame.setObjectName(QStringLiteral("shotFrame"));
    frame.setStyleSheet(QStringLiteral("#shotFrame { background: %1; }").arg(BG));
    frame.resize(520, 900);
    auto* lay = new QVBoxLayout(&frame);
    lay->setContentsMargins(12, 12, 12, 12);
    auto* card = new InlaidCard;
    auto* card_lay = new QVBoxLayout(card);
    card_lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(card);
    // One step for each kind of editor that is pictured. Their order is fixed by the row numbers
    // in screenshots_data().
    auto* b = new MacroBuilderPanel(j(R"({"name":"Stream start","color":"#bf5af2","steps":[)"
        R"({"type":"keyboard","keys":["ctrl","shift","r"],"hold_ms":0,"delay_after_ms":100},)"
        R"({"type":"mouse_click","x":1280,"y":40,"button":"left","hold_ms":0},)"
        R"({"type":"condition","condition":"time_between","value":"09:00","value2":"17:00","negate":false,"skip_count":2},)"
        R"({"type":"api_call","method":"POST","url":"https://hooks.example.com/live","headers":"{\"Authorization\": \"Bearer t\"}","body":"{\"live\": true}","timeout":10},)"
        R"({"type":"obs","obs_action":"set_volume","obs_source":"Mic/Aux","obs_volume_db":"-6"},)"
        R"({"type":"spotify","spotify_action":"transfer_playback","spotify_device_id":""},)"
        R"({"type":"delay","duration_ms":2000},)"
        R"({"type":"type_text","text":"Going live in two minutes!"},)"
        R"({"type":"run_command","command":"obs --startstreaming"}]})"));
    card_lay->addWidget(b);
    frame.show();
    if (row >= 0) {
      b->_list->setCurrentRow(row);
    } else {
      b->_add_btn->click();
    }
    // Waits until the frame has settled, so that the picture does not catch it halfway through a
    // change.
    QVERIFY(settled_for_picture(&frame));
    const QImage img = frame.grab().toImage();
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots"));
    QDir().mkpath(dir);
    // The picture is written for a person to look at and is not compared with anything; the test
    // fails only if it cannot be saved.
    QVERIFY(img.save(QDir(dir).filePath(QStringLiteral("builder_%1_%2.png").arg(theme, name))));
    // Deleting a child takes it out of its parent and the layout, so the frame does not delete it
    // a second time.
    delete b;
    // The theme applies to the whole process, so dark is restored for whatever runs next.
    apply_theme(QStringLiteral("dark"));
  }
};

OSTREL_QTEST_MAIN(TestMacroBuilder)
#include "test_macro_builder.moc"
