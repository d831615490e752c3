// The macro library, slot snapshot, slot suggestions, first-run defaults, vocabularies and the
// plugin registry's step types.
#include "core/atomic_file.h"
#include "core/file_config.h"
#include "core/paths.h"
#include "core/plugin_registry.h"
#include "macro_fakes.h"
#include "macros/macro_config_manager.h"
#include "macros/macro_defaults.h"
#include "macros/macro_vocabulary.h"
#include "support/test_env.h"
#include "support/unreadable_file.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

using namespace ostrel;

namespace {
// Creates the missing parent folders and replaces an existing file. A failed QVERIFY leaves only
// this helper: the calling test is marked failed but carries on.
void write_file(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}
// Reads the file straight from disk, past the manager, so a test sees what was really written and
// not what a load makes of it.
Json read_json(const QString& path) {
  QFile f(path);
  f.open(QIODevice::ReadOnly);
  return json_parse(f.readAll().toStdString());
}
// The fraction is either absent or exactly six digits, and nothing may follow it, so a stamp with
// a zone suffix would not match.
const QRegularExpression kStamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?$"));
}  // namespace

// Every test works on real files in a fresh TestEnv: it saves through MacroConfigManager or writes
// files by hand, then checks the result through the manager, the slot store or the disk. Writing
// by hand is how the tests get contents that save_macro() would change or refuse.
class TestMacroStore : public QObject {
  Q_OBJECT

 private slots:
  // The environment has to stand before a test creates a manager, because a manager made without
  // an argument takes its folder from MACROS_DIR().
  void init() {
    env = std::make_unique<test::TestEnv>();
    PluginRegistry::instance()._clear_for_tests();
  }
  // The plugins go first, while the environment they were registered in still exists.
  void cleanup() {
    PluginRegistry::instance()._clear_for_tests();
    env.reset();
  }

  void save_round_trip_keeps_unknown_fields_and_stamps() {
    MacroConfigManager mgr;
    QCOMPARE(mgr._dir, MACROS_DIR());
    QVERIFY(QDir(mgr._dir).exists());

    // The record has no id and no stamps, so the save has to make them. future_field stands for
    // data this code knows nothing about; it must survive both saves and the load between them.
    MacroRecord rec = {{"name", "Café ✓"}, {"color", "#112233"}, {"future_field", {{"x", 1}}},
                       {"steps", Json::array({Json{{"type", "delay"}, {"duration_ms", 5}}})}};
    const QString id = mgr.save_macro(rec);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{8}$")).match(id).hasMatch());
    QCOMPARE(QString::fromStdString(rec["id"].get<std::string>()), id);  // filled into the same object
    const QString created = QString::fromStdString(rec["created"].get<std::string>());
    QVERIFY2(kStamp.match(created).hasMatch(), qPrintable(created));
    // The first save uses one stamp for both fields; only a later save makes them differ.
    QCOMPARE(rec["modified"], rec["created"]);

    const QString path = QDir(mgr._dir).filePath(id + ".json");
    QVERIFY(QFile::exists(path));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(f.readAll().contains("Café ✓"));  // non-ASCII written as itself

    auto loaded = mgr.load_macro(id);
    QVERIFY(loaded.has_value());
    QCOMPARE((*loaded)["future_field"]["x"].get<int>(), 1);

    // Without the pause both saves could carry the same stamp, and the check on modified below
    // would fail.
    QThread::msleep(2);  // the stamp carries microseconds
    // The loaded record brings its id and created stamp along, so this save goes to the same file,
    // keeps created and renews only modified.
    const QString id2 = mgr.save_macro(*loaded);
    QCOMPARE(id2, id);
    QCOMPARE(QString::fromStdString((*loaded)["created"].get<std::string>()), created);
    QVERIFY((*loaded)["modified"] != (*loaded)["created"]);
    QCOMPARE(read_json(path)["future_field"]["x"].get<int>(), 1);
  }

  void save_sanitises_ids() {
    MacroConfigManager mgr;
    // The space, the "!", the slashes and the dots are stripped, which leaves "mymacrox". No path
    // separator survives, so the id cannot lead out of the macro folder.
    MacroRecord a = {{"id", "my macro!/../x"}, {"name", "A"}};
    QCOMPARE(mgr.save_macro(a), QStringLiteral("mymacrox"));
    QVERIFY(QFile::exists(QDir(mgr._dir).filePath("mymacrox.json")));

    // Only stripped characters: a fresh id, not a shared ".json" file.
    MacroRecord b = {{"id", "!!! ???"}, {"name", "B"}};
    MacroRecord c = {{"id", "/// ..."}, {"name", "C"}};
    const QString idb = mgr.save_macro(b);
    const QString idc = mgr.save_macro(c);
    // Eight characters is the length of a generated id. If both ids were stripped to nothing and
    // used as they are, B and C would share one file.
    QCOMPARE(idb.size(), 8);
    QVERIFY(idb != idc);
    QVERIFY(!QFile::exists(QDir(mgr._dir).filePath(".json")));
    QCOMPARE(QString::fromStdString(mgr.load_macro(idb)->at("name").get<std::string>()), QStringLiteral("B"));
  }

  void save_failure_reaches_the_caller() {
    // A folder that cannot exist (a file stands in its path), as unwritable as it gets.
    write_file(env->home() + "/blocker", "x");
    // Creating the manager must get through even though its folder cannot be made; the failure
    // comes out only when something is saved.
    MacroConfigManager mgr(env->home() + "/blocker/macros");
    MacroRecord r = {{"name", "x"}};
    QVERIFY_EXCEPTION_THROWN(mgr.save_macro(r), std::runtime_error);
  }

  // A macro file that cannot be opened is held: it is not listed, and a macro saved under its
  // id does not write over it.
  void unopenable_macro_file_is_not_written_over() {
    MacroConfigManager mgr;
    MacroRecord r = {{"id", "clip"}, {"name", "Clip"}, {"steps", Json::array()}};
    mgr.save_macro(r);
    const QString path = QDir(mgr._dir).filePath("clip.json");
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The exact bytes, so that the comparison at the end notices any rewrite, even one with the
    // same meaning.
    const QByteArray mine = f.readAll();
    f.close();
    {
      // Holds the file unreadable until the end of this block. The test opens it again afterwards
      // to compare the contents.
      test::UnreadableFile locked(path);
      QVERIFY2(locked.ok(), "the macro file can still be opened: the test proves nothing");
      QVERIFY(mgr.list_macros().empty());
      QVERIFY(!mgr.load_macro("clip"));
      MacroRecord other = {{"id", "clip"}, {"name", "Other"}};
      // The id matches a file that cannot be read, so the save has to throw: replacing it would
      // lose a macro that no listing shows.
      QVERIFY_EXCEPTION_THROWN(mgr.save_macro(other), std::runtime_error);
    }
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), mine);
  }

  // The library lists its first kMaxMacroFiles files: at that count a new macro is refused
  // with a reason that says what to remove, and nothing is written (a new file would push one
  // out of the listing); a macro already there is still saved. A macro whose text a load
  // would refuse is not written either.
  void the_library_keeps_what_it_lists() {
    MacroConfigManager mgr;
    // Writes one file fewer than the limit, which leaves room for exactly one new macro. The
    // numbers are padded to five digits, as in m00042.json, and each id matches its file name.
    for (size_t i = 0; i + 1 < kMaxMacroFiles; ++i)
      write_file(QDir(mgr._dir).filePath(QStringLiteral("m%1.json").arg(i, 5, 10, QLatin1Char('0'))),
                 QByteArray("{\"id\": \"m") + QByteArray::number(qulonglong(i)).rightJustified(5, '0') + "\"}");
    const auto files = [&] { return QDir(mgr._dir).entryList({QStringLiteral("*.json")}, QDir::Files).size(); };
    // Turns a refused save into its reason, and a save that went through into an empty text. Only
    // FileWriteError is caught; another exception would leave the test and fail it.
    const auto refused = [](const std::function<void()>& save) {
      try {
        save();
      } catch (const FileWriteError& e) {
        return e.reason();
      }
      return QString();
    };

    // One place is left: one new macro fits, two together do not.
    QCOMPARE(mgr.refusal_for_new(1), QString());
    QVERIFY(!mgr.refusal_for_new(2).isEmpty());  // two at once: neither fits with the other
    MacroRecord last = {{"name", "The last one"}};
    QCOMPARE(refused([&] { mgr.save_macro(last); }), QString());
    QCOMPARE(files(), int(kMaxMacroFiles));
    MacroRecord more = {{"name", "One more"}};
    const QString why = refused([&] { mgr.save_macro(more); });
    QVERIFY2(why.contains(QStringLiteral("10,000 macros")) && why.contains(QStringLiteral("Delete macros")),
             qPrintable(why));
    QCOMPARE(files(), int(kMaxMacroFiles));
    // A refused save may leave an id in the record or not; either way no file may stand under it.
    QVERIFY(!more.contains("id") || !QFile::exists(QDir(mgr._dir).filePath(json_text(more, "id") + ".json")));
    // The earlier save filled in the id, so this record counts as one the library already has, and
    // the full library does not refuse it.
    last["name"] = "Renamed";  // a macro the library has: saved as ever
    QCOMPARE(refused([&] { mgr.save_macro(last); }), QString());
    QCOMPARE(json_text(*mgr.load_macro(json_text(last, "id")), "name"), QStringLiteral("Renamed"));

    // The steps alone make up kJsonMaxValues values, so together with its other fields the record
    // is over that limit.
    Json steps = Json::array();
    for (size_t i = 0; i < kJsonMaxValues; ++i) steps.push_back(1);
    last["steps"] = steps;
    QVERIFY(refused([&] { mgr.save_macro(last); }).contains(QStringLiteral("longer than Ostrel Control reads back")));
    // The refusal comes before the file is touched: the macro still loads with the name from the
    // save before.
    QCOMPARE(json_text(*mgr.load_macro(json_text(last, "id")), "name"), QStringLiteral("Renamed"));
  }

  void listing_order_fallbacks_and_duplicates() {
    MacroConfigManager mgr;
    const QDir d(mgr._dir);
    // b.json is written before a.json, so a listing in order of creation would show up as "Second"
    // before "First".
    write_file(d.filePath("b.json"), R"({"id":"dup","name":"Second"})");
    write_file(d.filePath("a.json"), R"({"id":"dup","name":"First"})");
    // Both the id and the name fall back to the file name, with its ".json".
    write_file(d.filePath("Z.json"), R"({})");                  // no id, no name
    write_file(d.filePath("c.json"), R"(not json)");            // skipped, kept aside
    write_file(d.filePath("d.json"), R"([1, 2])");              // not an object: skipped, kept aside
    write_file(d.filePath("f.json"), "");                       // empty (a write cut short): the same
    write_file(d.filePath("e.txt"), R"({"id":"txt"})");         // not .json: skipped
    const auto list = mgr.list_macros();
    // Z.json, a.json and b.json are left. Two files with one id are both listed; neither hides the
    // other.
    QCOMPARE(int(list.size()), 3);
    // Plain character order: upper case sorts before lower case.
    QCOMPARE(list[0].id, QStringLiteral("Z.json"));
    QCOMPARE(list[0].name, QStringLiteral("Z.json"));
    QCOMPARE(list[1].name, QStringLiteral("First"));
    QCOMPARE(list[2].name, QStringLiteral("Second"));
    QCOMPARE(list[1].path, d.filePath("a.json"));
    // Nothing the user made goes unseen, nor can a macro saved under its id replace it.
    for (const char* name : {"c", "d", "f"}) {
      QVERIFY2(!QFile::exists(d.filePath(QString(name) + ".json")), name);
      // Listing renames each unreadable file to a corrupt-* name beside its old place, once. The
      // content stays on disk and the old name is free again.
      QCOMPARE(d.entryList({QString(name) + ".json.corrupt-*"}).size(), 1);
    }

    // For a shared id the first file in listing order is meant, both for loading and for deleting,
    // so a.json goes and b.json stays.
    QCOMPARE(QString::fromStdString(mgr.load_macro("dup")->at("name").get<std::string>()), QStringLiteral("First"));
    mgr.delete_macro("dup");
    QVERIFY(!QFile::exists(d.filePath("a.json")));
    QVERIFY(QFile::exists(d.filePath("b.json")));
    QVERIFY(!mgr.load_macro("nothing").has_value());
    mgr.delete_macro("nothing");  // no match: nothing happens

    // A missing folder reads as an empty library, not as an error.
    QDir(mgr._dir).removeRecursively();
    QVERIFY(mgr.list_macros().empty());
  }

  void slot_snapshot_uses_defaults() {
    // Three slots are touched and the rest left unset, so the snapshot has to fill the gaps: an
    // unset action reads "none", the other fields an empty text.
    _mac_set_many(Json{{"mac_label_0", "Zero"}, {"mac_action_0", "macro:abc"}, {"mac_color_23", "#ff0000"},
                       {"mac_action_5", "mute"}});
    const Json cells = _collect_macro_data();
    // The slots run from 0 to 23, so the colour set for slot 23 lands in the last cell.
    QCOMPARE(int(cells.size()), 24);
    QCOMPARE(cells[0], (Json{{"label", "Zero"}, {"action", "macro:abc"}, {"color", ""}, {"icon", ""}}));
    QCOMPARE(cells[1], (Json{{"label", ""}, {"action", "none"}, {"color", ""}, {"icon", ""}}));
    QCOMPARE(cells[23]["color"].get<std::string>(), std::string("#ff0000"));

    // Only an action that starts with "macro:" carries an id. A built-in action such as "mute", or
    // "none", gives nothing.
    QCOMPARE(_slot_macro_id("macro:abc").value(), QStringLiteral("abc"));
    QVERIFY(!_slot_macro_id("mute").has_value());
    QVERIFY(!_slot_macro_id("none").has_value());
  }

  void seeding_runs_once_and_respects_assigned_slots() {
    MacroConfigManager mgr;
    // Slot 0 is taken before seeding. It must keep its action, and the default meant for it is not
    // even written as a file, while slot 1 is free and gets def_mute.
    _mac_set("mac_action_0", "macro:mine");
    _seed_default_macros(mgr);
    QCOMPARE(_mac_cfg().get_str("defaults_seeded"), QStringLiteral("true"));
    QCOMPARE(_mac_cfg().get_str("mac_action_0"), QStringLiteral("macro:mine"));
    QCOMPARE(_mac_cfg().get_str("mac_action_1"), QStringLiteral("macro:def_mute"));
    QCOMPARE(_mac_cfg().get_str("mac_label_1"), QStringLiteral("Mute"));
    QCOMPARE(_mac_cfg().get_str("mac_color_1"), QStringLiteral("#ff9f0a"));
    QCOMPARE(_mac_cfg().get_str("mac_icon_1"), QStringLiteral("SYM:MUTE"));
    QVERIFY(!mgr.load_macro("def_playpause").has_value());
    const auto mute = mgr.load_macro("def_mute");
    QVERIFY(mute.has_value());
    QCOMPARE((*mute)["steps"], (Json::array({Json{{"type", "media_key"}, {"action", "mute"}}})));
    QCOMPARE(QString::fromStdString((*mute)["icon"].get<std::string>()), QStringLiteral("SYM:MUTE"));

    // Deleting the defaults later does not bring them back.
    mgr.delete_macro("def_mute");
    // With both the file and the slot cleared, only the defaults_seeded flag is left to tell the
    // second call that there is nothing to do.
    _mac_set("mac_action_1", "none");
    _seed_default_macros(mgr);
    QVERIFY(!mgr.load_macro("def_mute").has_value());
  }

  void seeding_fresh_store_and_failure() {
    {
      MacroConfigManager mgr;
      _seed_default_macros(mgr);
      QCOMPARE(_mac_cfg().get_str("mac_action_0"), QStringLiteral("macro:def_playpause"));
      QCOMPARE(_mac_cfg().get_str("mac_label_0"), QStringLiteral("Play / Pause"));
      QCOMPARE(_mac_cfg().get_str("mac_color_0"), QStringLiteral("#30d158"));
    }
    // A new environment, so that the defaults_seeded flag from the block above does not end this
    // seeding before it tries to write.
    env = std::make_unique<test::TestEnv>();
    write_file(env->home() + "/blocker", "x");
    MacroConfigManager mgr(env->home() + "/blocker/macros");
    test::LogCapture log;
    _seed_default_macros(mgr);
    QVERIFY(log.contains("seeding default macros failed"));
    // The flag is set even though no macro could be written, so a failed seeding counts as done.
    QCOMPARE(_mac_cfg().get_str("defaults_seeded"), QStringLiteral("true"));
  }

  // The slot store reset (deleted, or kept aside because it could not be read) is a first run
  // again, but the macros the user made of the defaults are theirs: seeding binds the slots to
  // them as they are and writes no default over them.
  void seeding_never_replaces_a_macro_file_data() {
    QTest::addColumn<QByteArray>("store");  // the slot store's content; empty: no file
    // A null byte array means that the store file is removed. The "" two rows down is empty but
    // not null, and writes a file of zero bytes; isNull() in the test tells them apart, isEmpty()
    // would not.
    QTest::newRow("store deleted") << QByteArray();
    QTest::newRow("store kept aside as corrupt") << QByteArray("{\"mac_label_0\": \"Play\",");
    QTest::newRow("store cut to nothing") << QByteArray("");
  }
  void seeding_never_replaces_a_macro_file() {
    QFETCH(QByteArray, store);
    MacroConfigManager mgr;
    // The user's Play / Pause: three steps, renamed, recoloured.
    const QByteArray mine =
        R"({"id": "def_playpause", "name": "Party Mode", "color": "#112233", "icon": "SYM:AUDIO", "steps": [)"
        R"({"type": "media_key", "action": "play_pause"}, {"type": "delay", "duration_ms": 200},)"
        R"({"type": "media_key", "action": "next"}]})";
    write_file(MACROS_DIR() + "/def_playpause.json", mine);
    const QString store_path = _mac_cfg().path();
    if (store.isNull()) QFile::remove(store_path); else write_file(store_path, store);
    // Reads the store from disk again, so that the slots in memory match the file just removed or
    // damaged and the seeding flag is gone with it.
    _mac_load();
    _seed_default_macros(mgr);

    QFile f(MACROS_DIR() + "/def_playpause.json");
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), mine);
    QCOMPARE(_mac_cfg().get_str("mac_action_0"), QStringLiteral("macro:def_playpause"));
    // The label, colour and icon come from the user's file: "Party Mode", not the default's "Play
    // / Pause".
    QCOMPARE(_mac_cfg().get_str("mac_label_0"), QStringLiteral("Party Mode"));
    QCOMPARE(_mac_cfg().get_str("mac_color_0"), QStringLiteral("#112233"));
    QCOMPARE(_mac_cfg().get_str("mac_icon_0"), QStringLiteral("SYM:AUDIO"));
    // The default the user never had is made as before.
    QCOMPARE(_mac_cfg().get_str("mac_action_1"), QStringLiteral("macro:def_mute"));
    QVERIFY(mgr.load_macro("def_mute").has_value());
    // Whatever the old store held is still beside it.
    if (!store.isNull()) QCOMPARE(QDir(env->config_dir()).entryList({"macro_config.json.corrupt-*"}).size(), 1);
  }

  void macro_defaults_data() {
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("label");  // "<none>" for nothing
    QTest::addColumn<QString>("icon");
    QTest::newRow("no steps, named") << QByteArray(R"({"id":"m","name":"Hello","steps":[]})") << "Hello" << "<none>";
    QTest::newRow("no steps, unnamed") << QByteArray(R"({"id":"m","steps":[]})") << "<none>" << "<none>";
    QTest::newRow("play_sound has no row") << QByteArray(R"({"id":"m","name":"Ding","steps":[{"type":"play_sound"}]})")
                                           << "Ding" << "<none>";
    // "Untitled Macro" counts as no name, so the label comes from the step type. In the next row
    // the real name "Copy" wins, and only the icon comes from the step.
    QTest::newRow("untitled delay") << QByteArray(R"({"id":"m","name":"Untitled Macro","steps":[{"type":"delay"}]})")
                                    << "Delay" << "SYM:PAUSE";
    QTest::newRow("named keyboard") << QByteArray(R"({"id":"m","name":"Copy","steps":[{"type":"keyboard"}]})")
                                    << "Copy" << "SYM:KEYBOARD";
    QTest::newRow("unnamed obs") << QByteArray(R"({"id":"m","steps":[{"type":"obs"}]})") << "OBS" << "obs_studio";
    // No plugin is registered under "gone", so nothing can describe the step: the macro's name is
    // the label and there is no icon.
    QTest::newRow("unknown plugin") << QByteArray(R"({"id":"m","name":"P","steps":[{"type":"plugin:gone"}]})")
                                    << "P" << "<none>";
    // The plugin's description beats the name "P". For the icon the empty x_action is passed over
    // and "on" from hue_bridge_action leads to the file hue_on.png; z_action's "off" plays no
    // part.
    QTest::newRow("plugin prefixed icon")
        << QByteArray(R"({"id":"m","name":"P","steps":[{"type":"plugin:hue_bridge","x_action":"","hue_bridge_action":"on","z_action":"off"}]})")
        << "Lights On" << "hue_on";
    // There is no hue_plainicon.png, so the action's own name is the icon. In the row below
    // neither form has a file and the icon is left out.
    QTest::newRow("plugin plain icon")
        << QByteArray(R"({"id":"m","name":"P","steps":[{"type":"plugin:hue_bridge","hue_bridge_action":"plainicon"}]})")
        << "Lights On" << "plainicon";
    QTest::newRow("plugin no icon file")
        << QByteArray(R"({"id":"m","name":"P","steps":[{"type":"plugin:hue_bridge","hue_bridge_action":"zzz"}]})")
        << "Lights On" << "<none>";
  }
  void macro_defaults() {
    QFETCH(QByteArray, record);
    QFETCH(QString, label);
    QFETCH(QString, icon);
    auto plugin = std::make_shared<test::FakePlugin>("hue_bridge");
    PluginRegistry::instance().register_plugin(plugin);
    // The files hold the text "png" and no image, which is enough because the lookup needs only a
    // file of that name.
    write_file(USER_ICONS_DIR() + "/hue_on.png", "png");
    write_file(USER_ICONS_DIR() + "/plainicon.png", "png");
    MacroConfigManager mgr;
    // Written by hand, since save_macro() would add stamps and the row's record should reach the
    // lookup exactly as it stands.
    write_file(QDir(mgr._dir).filePath("m.json"), record);
    const auto [l, i] = _get_macro_defaults("m", &mgr);
    QCOMPARE(l.value_or("<none>"), label);
    QCOMPARE(i.value_or("<none>"), icon);
  }

  void macro_defaults_edges() {
    MacroConfigManager mgr;
    // Without a manager there is nothing to look the macro up in, and the result is empty, the
    // same as for an id that does not exist.
    QVERIFY(!_get_macro_defaults("m", nullptr).first.has_value());
    QVERIFY(!_get_macro_defaults("absent", &mgr).second.has_value());
    // A failing description leaves the label to the macro's name.
    auto plugin = std::make_shared<test::FakePlugin>("p");
    // The registry holds this same object, so a change made here, or further down after it was
    // registered, shows in the next lookup.
    plugin->fail_describe = true;
    PluginRegistry::instance().register_plugin(plugin);
    write_file(QDir(mgr._dir).filePath("m.json"), R"({"id":"m","name":"Named","steps":[{"type":"plugin:p"}]})");
    QCOMPARE(_get_macro_defaults("m", &mgr).first.value_or("<none>"), QStringLiteral("Named"));
    // A description without a colon is the label as a whole.
    plugin->fail_describe = false;
    plugin->description = "Whole text";
    QCOMPARE(_get_macro_defaults("m", &mgr).first.value_or("<none>"), QStringLiteral("Whole text"));
  }

  void vocabularies() {
    // The counts are fixed on purpose: whoever adds or removes an entry has to come by here and
    // see whether the groups and icons below need the same change.
    QCOMPARE(int(MACRO_STEP_TYPES.size()), 15);
    QCOMPARE(MACRO_STEP_TYPES.front().type, QStringLiteral("keyboard"));
    QCOMPARE(MACRO_STEP_TYPES.back().label, QStringLiteral("Condition"));
    QCOMPARE(int(CONDITION_TYPES.size()), 15);
    QCOMPARE(int(DISCORD_MACRO_ACTIONS.size()), 13);
    QCOMPARE(int(OBS_MACRO_ACTIONS.size()), 24);
    QCOMPARE(int(SPOTIFY_MACRO_ACTIONS.size()), 7);
    // Every grouped action except Spotify's transfer_playback also stands in the flat list.
    auto in_flat = [](const std::vector<VocabEntry>& flat, const QString& id) {
      for (const auto& e : flat) if (e.id == id) return true;
      return false;
    };
    // Every grouped id must stand in the flat list, and the count must equal its size of 24. An
    // entry missing from the groups therefore shows up, provided no id is grouped twice.
    int grouped = 0;
    for (const auto& g : OBS_ACTION_GROUPS) for (const auto& e : g.entries) { QVERIFY(in_flat(OBS_MACRO_ACTIONS, e.id)); ++grouped; }
    QCOMPARE(grouped, 24);
    grouped = 0;
    for (const auto& g : DISCORD_ACTION_GROUPS) for (const auto& e : g.entries) { QVERIFY(in_flat(DISCORD_MACRO_ACTIONS, e.id)); ++grouped; }
    QCOMPARE(grouped, 13);
    // The one exception: the Spotify groups offer transfer_playback as their last entry, and the
    // flat list leaves it out.
    QVERIFY(!in_flat(SPOTIFY_MACRO_ACTIONS, "transfer_playback"));
    QCOMPARE(SPOTIFY_ACTION_GROUPS.back().entries.back().id, QStringLiteral("transfer_playback"));
    // play_sound is a step type with no icon of its own, which fits 14 icons beside 15 types. A
    // caller has to expect a null pointer here.
    QVERIFY(_builtin_step_icon("play_sound") == nullptr);
    QCOMPARE(int(_BUILTIN_STEP_ICONS.size()), 14);
  }

  void new_steps_start_filled() {
    QCOMPARE(_new_macro_step("delay"), (Json{{"type", "delay"}, {"duration_ms", 500}, {"delay_after_ms", 0}}));
    const Json obs = _new_macro_step("obs");
    QCOMPARE(obs["obs_action"].get<std::string>(), std::string("switch_scene"));
    QCOMPARE(obs["obs_volume_db"], Json("0"));  // text, as the editor keeps it
    QCOMPARE(_new_macro_step("spotify")["spotify_volume"], Json("50"));
    QCOMPARE(_new_macro_step("condition")["condition"], Json("app_running"));
    QCOMPARE(_new_macro_step("condition")["skip_count"], Json(1));
    QCOMPARE(_new_macro_step("discord").size(), size_t(10));
    // Every picker type has a starting step of its own.
    for (const auto& t : MACRO_STEP_TYPES) QVERIFY2(_new_macro_step(t.type).size() > 2, qPrintable(t.type));

    struct DefaultsPlugin : test::FakePlugin {
      DefaultsPlugin() : FakePlugin("hue_x") {}
      Json get_macro_step_defaults() override { return {{"brightness", 80}, {"hue_x_action", "on"}}; }
    };
    PluginRegistry::instance().register_plugin(std::make_shared<DefaultsPlugin>());
    // The plugin's brightness of 80 is taken over, but its hue_x_action of "on" comes out empty:
    // the action field named after the plugin id starts unset. The type and the delay are added on
    // top.
    QCOMPARE(_new_macro_step("plugin:hue_x"),
             (Json{{"type", "plugin:hue_x"}, {"brightness", 80}, {"hue_x_action", ""}, {"delay_after_ms", 0}}));
  }

  void registry_step_types() {
    auto& reg = PluginRegistry::instance();
    auto a = std::make_shared<test::FakePlugin>("alpha");
    auto quiet = std::make_shared<test::FakePlugin>("quiet", /*with_actions=*/false);
    auto broken = std::make_shared<test::FakePlugin>("broken");
    // This plugin fails when asked about its macro steps. The listing has to log that and go on
    // with the others.
    broken->fail_introspection = true;
    auto dup = std::make_shared<test::FakePlugin>("alpha");
    auto noid = std::make_shared<test::FakePlugin>("");
    test::LogCapture log;
    QVERIFY(reg.register_plugin(a));
    QVERIFY(reg.register_plugin(quiet));
    QVERIFY(reg.register_plugin(broken));
    // The first plugin with an id keeps it; the later one is turned away and does not replace it.
    QVERIFY(!reg.register_plugin(dup));
    QVERIFY(!reg.register_plugin(noid));
    QVERIFY(log.contains("Duplicate plugin_id 'alpha', skipping"));
    QVERIFY(log.contains("Plugin has no plugin_id, skipping"));

    const auto types = _all_macro_step_types();
    // The 15 built-in types plus alpha. quiet offers no actions and broken fails, so neither adds
    // a row.
    QCOMPARE(int(types.size()), 16);
    QCOMPARE(types.back(), (MacroStepTypeInfo{"plugin:alpha", "Fake Plugin", "fa5s.bolt"}));
    QVERIFY(log.contains("Plugin 'broken' macro introspection failed"));
    // A plugin that offers no step in the picker can still be found by its type, so registration
    // alone decides this lookup.
    QCOMPARE(reg.get_macro_plugin("plugin:quiet"), PluginPtr(quiet));
    QCOMPARE(reg.get_macro_plugin("plugin:alpha"), PluginPtr(a));
    // alpha, quiet and broken; the duplicate and the one without an id were never added.
    QCOMPARE(int(reg.plugins().size()), 3);
    reg.unregister("alpha");
    QVERIFY(!reg.get_macro_plugin("plugin:alpha"));
    // The list keeps the order of registration, so quiet moves to the front once alpha is gone.
    QCOMPARE(reg.plugins().front().first, QStringLiteral("quiet"));
  }

  void registry_slider_modes_and_senders() {
    auto& reg = PluginRegistry::instance();
    auto first = std::make_shared<test::FakePlugin>("first");
    auto second = std::make_shared<test::FakePlugin>("second");
    first->slider_mode = std::make_pair(QStringLiteral("lights"), QStringLiteral("Lights A"));
    second->slider_mode = std::make_pair(QStringLiteral("lights"), QStringLiteral("Lights B"));
    reg.register_plugin(first);
    reg.register_plugin(second);
    QCOMPARE(reg.get_slider_plugin("lights"), PluginPtr(second));  // the later plugin takes the mode
    // The second plugin's entry replaces the first one's under the same mode; it is not added
    // beside it.
    QCOMPARE(int(reg.all_slider_modes().size()), 1);
    QCOMPARE(reg.all_slider_modes().front().second, QStringLiteral("Lights B"));
    reg.unregister("second");
    // The first plugin does not get the mode back, although it is still registered. It would have
    // to be registered again.
    QVERIFY(!reg.get_slider_plugin("lights"));  // the mode is gone entirely
    QVERIFY(reg.all_slider_modes().empty());

    // No sender is set at first, so a caller has to test it before calling: calling an empty
    // std::function throws.
    QVERIFY(!reg._wdata_sender());
    QStringList lines;
    reg.set_wdata_sender([&](const QString& l) { lines.append(l); return true; });
    // The line reaches the sender unchanged, with its line end, and the sender's own result comes
    // back to the caller.
    QVERIFY(reg._wdata_sender()("WDATA,a,b\n"));
    QCOMPARE(lines, QStringList{"WDATA,a,b\n"});
  }

 private:
  // Held by pointer so that a test can swap in a fresh environment halfway, as the seeding failure
  // test does.
  std::unique_ptr<test::TestEnv> env;
};

// The .moc file has to be included below because the Q_OBJECT class is declared in a .cpp file;
// without it the class's meta-object code would be missing at link time.
OSTREL_QTEST_CORE_MAIN(TestMacroStore)
#include "test_macro_store.moc"
