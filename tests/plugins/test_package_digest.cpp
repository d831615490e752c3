// The package digest against an independent reading of it (the system interpreter's json
// and hashlib): canonical manifest text, what is covered and what is not, line ends, and the
// per-file pins that cover what the digest leaves out.
#include "plugins/canonical_json.h"
#include "plugins/package_digest.h"
#include "support/generated_locale.h"
#include "support/plugin_package_kit.h"
#include "support/test_env.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QtTest>

#include <clocale>
#include <functional>
#include <optional>

using namespace ostrel;
using test::write_bytes;

// Lets the data tables carry functions as column values, which travel in a QVariant. It has to
// stand at global scope, ahead of the first use of the type.
Q_DECLARE_METATYPE(std::function<void(const QString&)>)

namespace {

// A package without a digest becomes the word "None", which is also what the oracle reports, so
// both results compare as plain strings.
QString digest_of(const QString& dir) { return _plugin_package_digest(dir).value_or("None"); }

// A package with something in every covered place.
void full_package(const QString& dir) {
  // The manifest mixes what a canonical form could get wrong: escaped and raw characters, keys out
  // of order, numbers of several shapes including -0 and one too long for 64 bits, and a
  // signature.
  write_bytes(dir + "/plugin.json",
              "{\"name\": \"Wetter \\u00e9t\\u00e9 \xF0\x9F\x98\x80\", \"manifest\": 1, \"id\": \"wx\",\n"
              " \"version\": \"1.0.0\", \"entry\": \"main.py\", \"n\": [1.5, 1e-05, 1.5e16, 100, -0, 12345678901234567890123],\n"
              " \"nested\": {\"b\": true, \"a\": null, \"\\u007f\": \"tab\\there/slash\"}, \"sig\": \"abc\"}");
  // The text files end their lines differently (CRLF here, LF in the schema, a lone CR in the
  // widget), so the handling of line ends is exercised by the base package itself.
  write_bytes(dir + "/main.py", "print('hi')\r\n");
  write_bytes(dir + "/settings.schema.json", "{}\n");
  write_bytes(dir + "/widgets/ab/widget.json", "{\"version\": \"1\"}\r");
  // These bytes contain a CR LF pair, so treating the picture as text would alter them. The
  // upper-case extension checks that its kind is recognised regardless of case.
  write_bytes(dir + "/widgets/ab/img/logo.PNG", QByteArray("\x89PNG\r\n\x1a\n", 8));
  write_bytes(dir + "/screen/s.txt", "screen");
  write_bytes(dir + "/icons/Cut.png", "png-bytes");
  write_bytes(dir + "/icons/é.png", "accented");
  write_bytes(dir + "/hero.jpg", "jpg");
}

}  // namespace

class TestPackageDigest : public QObject {
  Q_OBJECT
 private slots:
  // Every row gets a new environment, so files written by one change cannot leak into the next.
  void init() {
    env = std::make_unique<test::TestEnv>();
    pkg = env->home() + "/pkg";
  }
  void cleanup() { env.reset(); }

  void canonical_text_matches_the_oracle() {
    full_package(pkg);
    const QString oracle = test::oracle_canon(pkg);
    QVERIFY2(!oracle.isEmpty(), "the Python oracle did not run");
    QFile f(pkg + "/plugin.json");
    QVERIFY(f.open(QIODevice::ReadOnly));
    auto parsed = canon_parse(f.readAll());
    QVERIFY(parsed.has_value());
    CanonValue empty;
    empty.kind = CanonValue::Kind::String;
    // The oracle's text has an empty signature, so the parsed one is emptied before dumping. A
    // signature cannot be part of the text it signs.
    parsed->set_member("sig", empty);
    QCOMPARE(QString::fromStdString(canon_dump(*parsed)), oracle);
  }

  // The keys are written out of order and come out as id, manifest, name. The é goes in as raw
  // UTF-8 and comes out as an ASCII escape.
  void members_sorted_without_blanks() {
    write_bytes(pkg + "/plugin.json", "{\"name\": \"Caf\xC3\xA9\", \"manifest\": 1, \"id\": \"x\"}");
    QFile f(pkg + "/plugin.json");
    QVERIFY(f.open(QIODevice::ReadOnly));
    auto v = canon_parse(f.readAll());
    QVERIFY(v.has_value());
    QCOMPARE(QString::fromStdString(canon_dump(*v)), QString("{\"id\":\"x\",\"manifest\":1,\"name\":\"Caf\\u00e9\"}"));
  }

  // The expected texts are those of Python's repr, which the oracle's json module uses for floats.
  // The form changes with size: 1e15 is written out with ".0", while 1.5e16 takes an exponent with
  // its sign. On the small side, 0.0001 is written out and 1e-05 is not.
  void float_text() {
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(_float_repr(value)), text);
  }
  void float_text_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("1.5") << 1.5 << "1.5";
    QTest::newRow("1.0") << 1.0 << "1.0";
    QTest::newRow("1e-05") << 1e-05 << "1e-05";
    QTest::newRow("0.0001") << 0.0001 << "0.0001";
    QTest::newRow("1.5e16") << 1.5e16 << "1.5e+16";
    QTest::newRow("1e15") << 1e15 << "1000000000000000.0";
    QTest::newRow("0.1") << 0.1 << "0.1";
    QTest::newRow("-0.0") << -0.0 << "-0.0";
    QTest::newRow("1e300") << 1e300 << "1e+300";
    QTest::newRow("123.456") << 123.456 << "123.456";
  }

  void strict_reading() {
    // In turn: nothing, an unclosed object, a trailing comma, a missing comma, a leading zero, a
    // raw control character, a point without digits, a byte order mark, a cut UTF-8 sequence, a
    // surrogate encoded as UTF-8, and an unknown escape.
    for (const char* bad : {"", "{", "{\"a\":1,}", "[1 2]", "{\"a\":01}", "{\"a\":\"\x01\"}", "{\"a\":1.}", "\xEF\xBB\xBF{}",
                            "{\"a\":\"\xC3\"}", "{\"a\":\"\xED\xA0\x80\"}", "{\"a\":\"\\x\"}"})
      QVERIFY2(!canon_parse(QByteArray(bad)).has_value(), bad);
    // NaN and the infinities are not standard JSON, but Python's reader takes them, so this one
    // has to agree.
    for (const char* good : {"{}", " {\"a\": [1, -2.5e3, true, false, null, \"\\ud83d\\ude00\"]}\n", "NaN", "[-Infinity]"})
      QVERIFY2(canon_parse(QByteArray(good)).has_value(), good);
  }

  // Numbers read and print alike whatever the process's locale calls a decimal point (Qt sets
  // it from the desktop's language at start: "," in German); beyond a double's range they are
  // infinities and zeros of their sign, as the interpreter reads them.
  void numbers_in_any_locale_data() {
    QTest::addColumn<QString>("locale");
    QTest::newRow("C") << "C";
    QTest::newRow("German") << "de_DE.UTF-8";
  }
  void numbers_in_any_locale() {
    QFETCH(QString, locale);
    // Optional so that the C row sets up no locale at all; in the other row it stays alive until
    // the checks are over.
    std::optional<test::GeneratedLocale> speaks;
    if (locale != "C") {
      speaks.emplace(locale);
      if (!speaks->error().isEmpty()) {
        // A machine without the locale may skip the row, but continuous integration must fail, or
        // the check could vanish there unnoticed.
        if (test::in_ci()) QFAIL(qPrintable(speaks->error()));
        QSKIP(qPrintable(speaks->error()));
      }
      // Proves that the comma is really in force; otherwise the row would pass without testing
      // anything.
      QCOMPARE(QString(std::localeconv()->decimal_point), QString(","));
    }
    // Covers both ends of a double's range: 1e400 becomes Infinity and 1e-400 becomes 0.0, while
    // -0.0001e-399 keeps its sign as -0.0. The huge exponent of 0.0e999 does not overflow, because
    // its digits are zero.
    const QByteArray numbers = "[1.5, -2.25e3, 1e-05, 0.1, 123456789.125e-2, 1e400, -1e400, 1e-400, -0.0001e-399, 0.0e999]";
    const auto parsed = canon_parse(numbers);
    QVERIFY(parsed.has_value());
    QCOMPARE(QString::fromStdString(canon_dump(*parsed)),
             QString("[1.5,-2250.0,1e-05,0.1,1234567.89125,Infinity,-Infinity,0.0,-0.0,0.0]"));
    write_bytes(pkg + "/plugin.json", "{\"manifest\": 1, \"id\": \"n\", \"n\": " + numbers + "}");
    QCOMPARE(digest_of(pkg), test::oracle_digest(pkg));
    full_package(pkg);
    QCOMPARE(digest_of(pkg), test::oracle_digest(pkg));
  }

  void digest_matches_the_oracle() {
    full_package(pkg);
    const QString oracle = test::oracle_digest(pkg);
    // 64 hex digits are the 32 bytes of a SHA-256. Checking this first rules out two sides that
    // agree only because neither produced a digest.
    QCOMPARE(oracle.size(), 64);
    QCOMPARE(digest_of(pkg), oracle);
  }

  // Text that is not JSON and JSON that is not an object both still give a digest that follows the
  // oracle. Only a missing manifest gives none.
  void digest_without_a_manifest_object_uses_raw_bytes() {
    write_bytes(pkg + "/plugin.json", "not json at all\r\n");
    write_bytes(pkg + "/icons/a.png", "a");
    QCOMPARE(digest_of(pkg), test::oracle_digest(pkg));
    write_bytes(pkg + "/plugin.json", "[1, 2]");
    QCOMPARE(digest_of(pkg), test::oracle_digest(pkg));
    QDir(pkg).remove("plugin.json");
    QCOMPARE(digest_of(pkg), QString("None"));
    QCOMPARE(test::oracle_digest(pkg), QString("None"));
  }

  // What leaves the digest alone and what changes it, each against the same base package.
  void what_is_covered() {
    QFETCH(std::function<void(const QString&)>, change);
    QFETCH(bool, changes);
    // Each row changes a freshly written package, so the two digests differ by that one change
    // alone.
    full_package(pkg);
    const QString before = digest_of(pkg);
    change(pkg);
    const QString after = digest_of(pkg);
    QCOMPARE(after != before, changes);
    // Also compared with the oracle, so a digest that changed when it should, but to the wrong
    // value, still fails.
    QCOMPARE(after, test::oracle_digest(pkg));
  }
  void what_is_covered_data() {
    using F = std::function<void(const QString&)>;
    QTest::addColumn<F>("change");
    QTest::addColumn<bool>("changes");
    // The signature value, key order, spacing and the way é and the emoji are written all differ,
    // while the remaining values stay the same.
    QTest::newRow("reindent and reorder manifest") << F([](const QString& d) {
      write_bytes(d + "/plugin.json",
                  "{\n    \"sig\": \"other\",\n    \"nested\": {\"\\u007f\": \"tab\\there/slash\", \"a\": null, \"b\": true},\n"
                  "    \"n\": [1.5, 1e-05, 1.5e16, 100, -0, 12345678901234567890123],\n    \"entry\": \"main.py\",\n"
                  "    \"version\": \"1.0.0\", \"id\": \"wx\", \"manifest\": 1,\n"
                  "    \"name\": \"Wetter \xC3\xA9t\xC3\xA9 \\ud83d\\ude00\"\n}\n");
    }) << false;
    QTest::newRow("publisher") << F([](const QString& d) {
      write_bytes(d + "/plugin.json", "{\"manifest\":1,\"id\":\"wx\",\"publisher\":\"x\"}");
    }) << true;
    QTest::newRow("entry content") << F([](const QString& d) { write_bytes(d + "/main.py", "print('bye')\n"); }) << true;
    QTest::newRow("entry CRLF to LF") << F([](const QString& d) { write_bytes(d + "/main.py", "print('hi')\n"); }) << false;
    // Together with the row above: CRLF, LF and a lone CR count as the same line end in a text
    // file.
    QTest::newRow("entry CRLF to CR") << F([](const QString& d) { write_bytes(d + "/main.py", "print('hi')\r"); }) << false;
    // Dropping the CR leaves 7 of the 8 bytes. In a picture that is a real change, unlike in
    // main.py.
    QTest::newRow("png line ends") << F([](const QString& d) {
      write_bytes(d + "/widgets/ab/img/logo.PNG", QByteArray("\x89PNG\n\x1a\n", 7));
    }) << true;
    QTest::newRow("widget file") << F([](const QString& d) { write_bytes(d + "/widgets/ab/new.json", "1"); }) << true;
    QTest::newRow("icon bytes") << F([](const QString& d) { write_bytes(d + "/icons/Cut.png", "other"); }) << true;
    // The digest ignores this file and, further down, a sibling module. The pins catch both, as
    // the rows for the pinned package show.
    QTest::newRow("macro page") << F([](const QString& d) { write_bytes(d + "/macro_page.json", "{}"); }) << false;
    QTest::newRow("hero") << F([](const QString& d) { write_bytes(d + "/hero.jpg", "other"); }) << false;
    QTest::newRow("md in widgets") << F([](const QString& d) { write_bytes(d + "/widgets/ab/README.md", "x"); }) << false;
    QTest::newRow("dot icon") << F([](const QString& d) { write_bytes(d + "/icons/.hidden.png", "x"); }) << false;
    QTest::newRow("dot folder") << F([](const QString& d) { write_bytes(d + "/icons/.git/x.png", "x"); }) << false;
    QTest::newRow("pycache") << F([](const QString& d) { write_bytes(d + "/widgets/ab/__pycache__/m.py", "x"); }) << false;
    QTest::newRow("sibling module") << F([](const QString& d) { write_bytes(d + "/helper.py", "x = 1"); }) << false;
    QTest::newRow("schema") << F([](const QString& d) { write_bytes(d + "/settings.schema.json", "{\"a\":1}"); }) << true;
  }

  // The pins take every file the package has (pictures, the macro page, archives and native
  // libraries alike). The package still matches them when it only gained data of its own; a
  // pinned file changed or gone, or code or a macro page added, is a change.
  void pins_cover_every_file() {
    full_package(pkg);
    write_bytes(pkg + "/lib/libdep.so.1", "elf");
    write_bytes(pkg + "/macro_page.json", "{}");
    const Json pins = _package_file_pins(pkg);
    QStringList names;
    // The object yields its keys in sorted order, so the expected list is sorted by bytes too:
    // Cut.png comes before é.png.
    for (auto it = pins.begin(); it != pins.end(); ++it) names << QString::fromStdString(it.key());
    QCOMPARE(names, QStringList({"hero.jpg", "icons/Cut.png", "icons/é.png", "lib/libdep.so.1", "macro_page.json",
                                 "main.py", "plugin.json", "screen/s.txt", "settings.schema.json",
                                 "widgets/ab/img/logo.PNG", "widgets/ab/widget.json"}));
    // A pin hashes the raw bytes with the CRLF kept, so a change of line ends that leaves the
    // digest alone still breaks the pin.
    QCOMPARE(pins["main.py"], Json(QCryptographicHash::hash("print('hi')\r\n", QCryptographicHash::Sha256).toHex().toStdString()));
    QVERIFY(_package_matches_pins(pkg, pins));
  }

  void a_package_matches_its_pins_until_it_changes_data() {
    QTest::addColumn<std::function<void(const QString&)>>("change");
    QTest::addColumn<bool>("matches");
    using F = std::function<void(const QString&)>;
    // Neither file is code or a macro page, so the package may create them while it runs and still
    // match.
    QTest::newRow("data added") << F([](const QString& d) {
      write_bytes(d + "/state.json", "{}");
      write_bytes(d + "/cache/cover.png", "png");
    }) << true;
    QTest::newRow("entry changed") << F([](const QString& d) { write_bytes(d + "/main.py", "print('bye')\n"); }) << false;
    QTest::newRow("picture changed") << F([](const QString& d) { write_bytes(d + "/hero.jpg", "other"); }) << false;
    QTest::newRow("picture removed") << F([](const QString& d) { QFile::remove(d + "/hero.jpg"); }) << false;
    QTest::newRow("macro page added") << F([](const QString& d) { write_bytes(d + "/macro_page.json", "{}"); }) << false;
    QTest::newRow("module added") << F([](const QString& d) { write_bytes(d + "/helper.py", "x = 1"); }) << false;
    QTest::newRow("compiled module added")
        << F([](const QString& d) { write_bytes(d + "/__pycache__/helper.cpython-311.pyc", "bytecode"); }) << false;
    QTest::newRow("native library added")
        << F([](const QString& d) { write_bytes(d + "/lib/native.cpython-311-x86_64-linux-gnu.so", "elf"); }) << false;
  }
  void a_package_matches_its_pins_until_it_changes() {
    QFETCH(std::function<void(const QString&)>, change);
    QFETCH(bool, matches);
    full_package(pkg);
    const Json pins = _package_file_pins(pkg);
    // Makes sure the base package has no macro page, so that its row adds a file and does not
    // merely change one.
    QVERIFY(!pins.contains("macro_page.json"));
    change(pkg);
    QCOMPARE(_package_matches_pins(pkg, pins), matches);
    // Pins that are not an object must be refused outright, not read as an empty list that nothing
    // contradicts.
    QVERIFY(!_package_matches_pins(pkg, Json::array()));
  }

 private:
  std::unique_ptr<test::TestEnv> env;
  QString pkg;
};

// The class with Q_OBJECT is defined in this .cpp, so moc's output for it has to be included after
// it.
OSTREL_QTEST_MAIN(TestPackageDigest)
#include "test_package_digest.moc"
