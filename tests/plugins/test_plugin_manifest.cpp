// The package format: every manifest reason in the order the checks run, the overlay onto a
// loaded instance, the disabled list, the folder of an id and the containment test.
#include "core/json.h"
#include "core/paths.h"
#include "plugins/plugin_manifest.h"
#include "support/plugin_package_kit.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QtTest>

#include <map>
#include <string>

// Runs the manifest reader, the overlay, the disabled list and the path helpers against real files
// in a test home that is rebuilt for each test function and each data row. init puts a package
// folder holding only main.py there, and each test adds the files its case needs. Functions ending
// in _data supply rows that the function of the same name fetches; std::string is declared as a
// metatype so that it can be a column. Warnings are checked by swapping in a message handler that
// appends to a shared list, which init clears.
Q_DECLARE_METATYPE(std::string)

using namespace ostrel;
using test::write_bytes;

namespace {

// A plugin instance as the overlay sees it.
struct FakeInstance : PluginAttributes {
  std::map<std::string, Json> attrs;
  // An attribute that was never set reads as null instead of failing, so the overlay can ask for
  // any name.
  Json attr(const char* name) const override {
    auto it = attrs.find(name);
    return it == attrs.end() ? Json() : it->second;
  }
  void set_attr(const char* name, const Json& value) override { attrs[name] = value; }
};

// Global because a Qt message handler is a plain function pointer and carries no object to store
// into.
QStringList captured;
void capture(QtMsgType, const QMessageLogContext&, const QString& msg) { captured << msg; }

}  // namespace

class TestPluginManifest : public QObject {
  Q_OBJECT
 private slots:
  void init() {
    env = std::make_unique<test::TestEnv>();
    pkg = env->home() + "/pkg";
    QDir().mkpath(pkg);
    // The entry file exists from the start, so a manifest naming main.py passes the entry check
    // and can reach the later ones.
    write_bytes(pkg + "/main.py", "pass\n");
    captured.clear();
  }
  // Qt Test calls this after failed tests too. The old environment is gone before the next init
  // builds one; assigning over it would create the new one first.
  void cleanup() { env.reset(); }

  // The first failing check names the problem; values are quoted as literals.
  void reasons() {
    QFETCH(QByteArray, manifest);
    QFETCH(QString, reason);
    write_bytes(pkg + "/plugin.json", manifest);
    // Bundles exist for ab and for a 24-letter id but not for cd, so the cd row gets as far as the
    // missing bundle check.
    write_bytes(pkg + "/widgets/ab/widget.json", "{\"version\":\"1.1\"}");
    write_bytes(pkg + QString("/widgets/%1/widget.json").arg(QString(24, 'x')), "{}");
    const auto [m, why] = _read_plugin_manifest(pkg);
    QVERIFY(!m.has_value());
    QCOMPARE(why, reason);
  }
  void reasons_data() {
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<QString>("reason");
    // The extra object overrides fields of an otherwise valid manifest, so a row breaks only what
    // it names.
    auto ok = [](const std::string& extra) { return test::manifest_json("wx", "main.py", extra); };
    QTest::newRow("bom") << QByteArray("\xEF\xBB\xBF{}") << "plugin.json unreadable: Unexpected UTF-8 BOM";
    QTest::newRow("array") << QByteArray("[1]") << "plugin.json is not an object";
    // Nesting the reader refuses before anything copies the document.
    const QByteArray deep = QByteArray(1000000, '[') + QByteArray(1000000, ']');
    // Both deep rows nest a million arrays, one as the whole document and one inside a member, and
    // must give the same reason.
    const QString too_deep = "plugin.json unreadable: JSON nested deeper than 512 levels";
    QTest::newRow("deep array") << deep << too_deep;
    // Written as text: the test kit's own JSON writer copies and recurses as deep as it goes.
    QByteArray deep_member = ok("{}").trimmed();
    // Drops the closing brace so another member can be appended. The text is trimmed first,
    // otherwise trailing white space could be cut instead of the brace.
    deep_member.chop(1);
    QTest::newRow("deep member") << deep_member + ", \"extra\": " + deep + "}" << too_deep;
    QTest::newRow("manifest 2") << ok("{\"manifest\":2}") << "unsupported manifest version: 2";
    // Literals follow Python: an absent value prints as None, a number bare and a text in single
    // quotes. The text '1' is not accepted for the number 1.
    QTest::newRow("manifest absent") << QByteArray("{\"id\":\"x\"}") << "unsupported manifest version: None";
    QTest::newRow("manifest text") << ok("{\"manifest\":\"1\"}") << "unsupported manifest version: '1'";
    // A text of spaces only counts as missing, and so does a value of the wrong type, as with the
    // numeric entry below.
    QTest::newRow("blank id") << ok("{\"id\":\"   \"}") << "missing required field: id";
    QTest::newRow("no name") << QByteArray("{\"manifest\":1,\"id\":\"x\"}") << "missing required field: name";
    QTest::newRow("entry not text") << ok("{\"entry\":5}") << "missing required field: entry";
    QTest::newRow("id with slash") << ok("{\"id\":\"../x\"}") << "invalid plugin id: '../x'";
    QTest::newRow("id dotdot") << ok("{\"id\":\"..\"}") << "invalid plugin id: '..'";
    QTest::newRow("id with comma") << ok("{\"id\":\"a,b\"}") << "invalid plugin id: 'a,b'";
    QTest::newRow("version one") << ok("{\"version\":\"one\"}") << "invalid semver version: 'one'";
    QTest::newRow("entry in folder") << ok("{\"entry\":\"sub/main.py\"}") << "invalid entry filename: 'sub/main.py'";
    // Refused although it has no folder part and ends in .py.
    QTest::newRow("entry dots") << ok("{\"entry\":\"..main.py\"}") << "invalid entry filename: '..main.py'";
    QTest::newRow("entry txt") << ok("{\"entry\":\"main.txt\"}") << "invalid entry filename: 'main.txt'";
    // The name is well formed, so this row passes the filename check and fails on the disk lookup.
    QTest::newRow("entry missing") << ok("{\"entry\":\"other.py\"}") << "entry file not found: other.py";
    QTest::newRow("newer app") << ok("{\"min_app_version\":\"5.2\"}") << "requires app 5.2+ (this is 5.1.0)";
    QTest::newRow("widgets object") << ok("{\"widgets\":{}}") << "widgets must be a list";
    // An entry that is not an object, or whose id is not text, is reported with an empty id.
    QTest::newRow("widget text") << ok("{\"widgets\":[\"ab\"]}") << "invalid widget id: ''";
    QTest::newRow("widget id number") << ok("{\"widgets\":[{\"id\":7}]}") << "invalid widget id: ''";
    QTest::newRow("widget Ab") << ok("{\"widgets\":[{\"id\":\"Ab\"}]}") << "invalid widget id: 'Ab'";
    // Widget ids run from 2 to 24 characters: a and 25 letters fail here, while ab and 24 letters
    // pass in valid_manifests.
    QTest::newRow("widget a") << ok("{\"widgets\":[{\"id\":\"a\"}]}") << "invalid widget id: 'a'";
    QTest::newRow("widget 25") << ok("{\"widgets\":[{\"id\":\"" + std::string(25, 'x') + "\"}]}")
                               << "invalid widget id: '" + QString(25, 'x') + "'";
    QTest::newRow("widget missing") << ok("{\"widgets\":[{\"id\":\"cd\"}]}")
                                    << "declared widget bundle missing: widgets/cd/widget.json";
  }

  void unreadable_reasons_carry_the_readers_text() {
    // plugin.json has not been written yet, so the first call covers a missing file and the second
    // a malformed one.
    auto [m, why] = _read_plugin_manifest(pkg);
    // The prefix is 24 characters long, so a larger size proves that the reader's own text follows
    // it.
    QVERIFY(why.startsWith("plugin.json unreadable: ") && why.size() > 24);
    write_bytes(pkg + "/plugin.json", "{nope");
    std::tie(m, why) = _read_plugin_manifest(pkg);
    QVERIFY(why.startsWith("plugin.json unreadable: ") && why.size() > 24);
  }

  void valid_manifests() {
    QFETCH(std::string, extra);
    write_bytes(pkg + "/widgets/ab/widget.json", "{\"version\":\"1.1\"}");
    write_bytes(pkg + QString("/widgets/%1/widget.json").arg(QString(24, 'x')), "{}");
    write_bytes(pkg + "/plugin.json", test::manifest_json("wx", "main.py", extra));
    const auto [m, why] = _read_plugin_manifest(pkg);
    QVERIFY2(m.has_value(), qPrintable(why));
    QVERIFY(!json_string(*m, "id").isEmpty());
  }
  void valid_manifests_data() {
    QTest::addColumn<std::string>("extra");
    QTest::newRow("plain") << std::string("{}");
    QTest::newRow("1.0") << std::string("{\"version\":\"1.0\"}");
    QTest::newRow("rc") << std::string("{\"version\":\"2.0.0rc1\"}");
    // The minimum is inclusive: 5.1.0 is accepted by app 5.1.0. An empty minimum, in the next row,
    // sets no requirement.
    QTest::newRow("same app") << std::string("{\"min_app_version\":\"5.1.0\"}");
    QTest::newRow("empty min") << std::string("{\"min_app_version\":\"\"}");
    QTest::newRow("widgets") << "{\"widgets\":[{\"id\":\"ab\"},{\"id\":\"" + std::string(24, 'x') + "\"}]}";
    QTest::newRow("id with dots") << std::string("{\"id\":\"com.maker-x_1\"}");
    QTest::newRow("unknown fields") << std::string("{\"future\":{\"a\":1}}");
  }

  void manifest_widget_version_wins_with_a_warning() {
    write_bytes(pkg + "/widgets/ab/widget.json", "{\"version\":\"1.1\"}");
    write_bytes(pkg + "/plugin.json", test::manifest_json("wx", "main.py", "{\"widgets\":[{\"id\":\"ab\",\"version\":\"1.2\"}]}"));
    auto old = qInstallMessageHandler(capture);
    const auto [m, why] = _read_plugin_manifest(pkg);
    // The old handler goes back before any check, because a failing QVERIFY returns at once and
    // would leave capture installed.
    qInstallMessageHandler(old);
    QVERIFY(m.has_value());
    QVERIFY(captured.contains("Plugin 'wx': manifest widget ab v1.2 != widget.json v1.1 (manifest wins)"));
  }

  void overlay_applies_texts_and_host_attributes() {
    FakeInstance inst;
    // The seeds cover different cases: an id that differs, an empty version that is filled
    // silently, an icon to be emptied and an author to be kept.
    inst.attrs["plugin_id"] = "old";
    inst.attrs["plugin_version"] = "";
    inst.attrs["plugin_icon"] = "fa5s.puzzle-piece";
    inst.attrs["plugin_author"] = "class author";
    Json m = Json::parse(R"({"manifest":1,"id":"wx","name":"Weather","version":"2.0","icon":"","author":7,
                            "widgets":[{"id":"ab"}],"screen":{}})");
    auto old = qInstallMessageHandler(capture);
    _apply_manifest_to_instance(inst, m, pkg);
    qInstallMessageHandler(old);
    QCOMPARE(inst.attrs["plugin_id"], Json("wx"));
    QCOMPARE(inst.attrs["plugin_name"], Json("Weather"));
    QCOMPARE(inst.attrs["plugin_version"], Json("2.0"));
    QCOMPARE(inst.attrs["plugin_icon"], Json(""));             // empty text empties it
    QCOMPARE(inst.attrs["plugin_author"], Json("class author"));  // a number is ignored
    QCOMPARE(inst.attrs["_manifest"], m);
    QCOMPARE(inst.attrs["_manifest_widgets"], m["widgets"]);
    // Holds whether the overlay stored null or set nothing, since indexing the map creates a null
    // entry.
    QVERIFY(inst.attrs["_manifest_screen"].is_null());  // an empty screen counts as none
    QCOMPARE(inst.attrs["_pkg_dir"], Json(pkg.toStdString()));
    // Only a non-empty differing id or version is worth a warning.
    QCOMPARE(captured, QStringList{"Plugin 'wx': .py plugin_id='old' disagrees with plugin.json 'wx' (manifest wins)"});
  }

  void disabled_list() {
    QFETCH(QVariant, stored);
    QFETCH(QStringList, expected);
    QSettings s(env->settings_file(), QSettings::IniFormat);
    // The absent row holds an invalid QVariant, so the key is left out of the file altogether.
    if (stored.isValid()) s.setValue("plugins_disabled_files", stored);
    const QSet<QString> got = _plugins_disabled_files(&s);
    QCOMPARE(got, QSet<QString>(expected.begin(), expected.end()));
  }
  void disabled_list_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("absent") << QVariant() << QStringList{};
    QTest::newRow("json") << QVariant("[\"a\", \"b\"]") << QStringList{"a", "b"};
    // Text that does not parse gives an empty set, whereas in the mixed row only the number is
    // dropped.
    QTest::newRow("not json") << QVariant("a, b") << QStringList{};
    QTest::newRow("mixed") << QVariant("[\"a\", 3]") << QStringList{"a"};
    // A native string list is accepted as well as JSON text.
    QTest::newRow("a list") << QVariant(QStringList{"x", "y"}) << QStringList{"x", "y"};
  }

  void disabled_list_round_trip() {
    {
      QSettings s(env->settings_file(), QSettings::IniFormat);
      // Unsorted input with a duplicate must be stored sorted and unique, so the text does not
      // depend on set order. The inner scope ends before the reopening because the QSettings
      // destructor writes pending changes out.
      _set_plugins_disabled_files(s, {"b", "a", "a"});
      QCOMPARE(s.value("plugins_disabled_files").toString(), QString("[\"a\", \"b\"]"));
      QVERIFY(!_plugins_disabled_files(nullptr).size());
    }
    // Read back from the file, where the comma could split an unquoted array.
    QSettings s(env->settings_file(), QSettings::IniFormat);
    QCOMPARE(_plugins_disabled_files(&s), QSet<QString>({"a", "b"}));
  }

  void disable_key() {
    QDir().mkpath(env->home() + "/my-folder");
    write_bytes(env->home() + "/my-folder/plugin.json", "{}");
    write_bytes(env->home() + "/legacy/__init__.py", "");
    // The arguments are package folder, source file and id, and the id is used only when both
    // paths are empty. A package folder gives its own name, an __init__.py gives its folder's
    // name, and a single file keeps its full name with the suffix.
    QCOMPARE(_plugin_disable_key(env->home() + "/my-folder", "", "weather"), QString("my-folder"));
    QCOMPARE(_plugin_disable_key("", env->home() + "/my-folder/main.py", "weather"), QString("my-folder"));
    QCOMPARE(_plugin_disable_key("", env->home() + "/legacy/__init__.py", "x"), QString("legacy"));
    QCOMPARE(_plugin_disable_key("", env->home() + "/single.py", "x"), QString("single.py"));
    QCOMPARE(_plugin_disable_key("", "", "weather"), QString("weather"));
  }

  void package_folder_of_an_id() {
    const QString res = env->home() + "/res";
    // Redirects the resource root so that the example packages written below are the ones
    // searched.
    _reset_paths_for_tests(res);
    // A broken neighbour must not stop the search from finding clock.
    write_bytes(res + "/Plugin Examples/broken/plugin.json", "{oops");
    write_bytes(res + "/Plugin Examples/clock/plugin.json", "{\"id\":\"clock\"}");
    // This manifest has no id, so mine can only be found by its folder name.
    write_bytes(PLUGINS_DIR() + "/mine/plugin.json", "{}");
    QCOMPARE(_plugin_pkg_dir("mine"), PLUGINS_DIR() + "/mine");
    QCOMPARE(_plugin_pkg_dir("clock"), res + "/Plugin Examples/clock");
    QCOMPARE(_plugin_pkg_dir("nothing"), QString());
    QCOMPARE(_plugin_pkg_dir(""), QString());
    // Joined to the plugins folder, this would name its parent, which exists, so it has to be
    // refused as an id.
    QCOMPARE(_plugin_pkg_dir(".."), QString());
  }

  void containment() {
    const QString root = PLUGINS_DIR();
    QDir().mkpath(root + "/real");
    QDir().mkpath(env->home() + "/outside");
    // The link sits inside the plugins folder but points outside it. Comparing path text alone
    // would accept it, so links must be resolved, even when the last part, such as escape/inner,
    // does not exist.
    QVERIFY(QFile::link(env->home() + "/outside", root + "/escape"));
    QVERIFY(_is_inside_plugins_dir(root + "/abc"));  // need not exist
    QVERIFY(_is_inside_plugins_dir(root + "/real"));
    // Dots are allowed as long as the resolved path stays below the root.
    QVERIFY(_is_inside_plugins_dir(root + "/real/../real/x"));
    // The root does not count as inside itself, however it is spelled.
    QVERIFY(!_is_inside_plugins_dir(root));
    QVERIFY(!_is_inside_plugins_dir(root + "/"));
    QVERIFY(!_is_inside_plugins_dir(root + "/."));
    QVERIFY(!_is_inside_plugins_dir(root + "/.."));
    QVERIFY(!_is_inside_plugins_dir(root + "/../config"));
    QVERIFY(!_is_inside_plugins_dir(root + "/escape"));
    QVERIFY(!_is_inside_plugins_dir(root + "/escape/inner"));
    QVERIFY(!_is_inside_plugins_dir(root + "-other/x"));  // a sibling sharing the prefix
    QVERIFY(!_is_inside_plugins_dir(""));
  }

  void plugin_and_widget_id_rules() {
    // Capitals are fine in plugin ids, unlike in widget ids, where Ab is refused.
    for (const char* good : {"a", "weather", "com.maker.x", "A_b-1"}) QVERIFY(_is_valid_plugin_id(good));
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a b", "a,b", "a\nb", "é"}) QVERIFY2(!_is_valid_plugin_id(bad), bad);
  }

 private:
  // Null between cleanup and the next init, so it can be used only inside a test.
  std::unique_ptr<test::TestEnv> env;
  QString pkg;
};

OSTREL_QTEST_MAIN(TestPluginManifest)
#include "test_plugin_manifest.moc"
