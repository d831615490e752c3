// Configuration root, the one-time legacy copy and the resource lookups.
#include "core/executable_file.h"
#include "core/paths.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace ostrel;

namespace {
// Creates the missing parent folders first, since opening a QFile for writing does not make them.
// An existing file is truncated, so a second call replaces its content.
void touch_file(const QString& p, const QByteArray& b = "x") {
  QDir().mkpath(QFileInfo(p).absolutePath());
  QFile f(p);
  f.open(QIODevice::WriteOnly);
  f.write(b);
}
}  // namespace

// Each test sets its environment variable or resource folder first, then calls
// _reset_paths_for_tests, and only then asks for a path or runs the copy.
class TestPaths : public QObject {
  Q_OBJECT
 private slots:
  // QtTest runs this before each test function and each data row, so no row sees files or folders
  // left by another.
  void init() { env = std::make_unique<test::TestEnv>(); }
  void cleanup() { env.reset(); }

  void config_root_follows_xdg() {
    QFETCH(QByteArray, xdg);
    QFETCH(bool, unset);
    QFETCH(QString, expected_rel);
    // Unset and set-but-empty are different states of the environment; both must lead to the
    // default under .config.
    if (unset) qunsetenv("XDG_CONFIG_HOME"); else qputenv("XDG_CONFIG_HOME", xdg);
    _reset_paths_for_tests();
    QCOMPARE(CONFIG_ROOT(), env->home() + expected_rel);
    QCOMPARE(CONFIG_DIR(), env->home() + expected_rel + "/config");
  }
  void config_root_follows_xdg_data() {
    QTest::addColumn<QByteArray>("xdg");
    QTest::addColumn<bool>("unset");
    QTest::addColumn<QString>("expected_rel");
    QTest::newRow("empty") << QByteArray("") << false << QString("/.config/Ostrel");
    QTest::newRow("unset") << QByteArray() << true << QString("/.config/Ostrel");
  }

  void config_root_with_custom_xdg() {
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(env->home() + "/elsewhere"));
    _reset_paths_for_tests();
    QCOMPARE(CONFIG_ROOT(), env->home() + "/elsewhere/Ostrel");
  }

  // The JSON text marks its source, so comparing the content proves where the copy came from; the
  // file under macros shows that subfolders are copied too.
  void legacy_copy_prefers_resource_folder_and_runs_once() {
    const QString res = env->home() + "/res";
    touch_file(res + "/config/slider_config.json", "{\"from\": \"resources\"}");
    touch_file(res + "/config/macros/m.json", "{}");
    _reset_paths_for_tests(res);
    _migrate_config();
    QFile f(CONFIG_DIR() + "/slider_config.json");
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("{\"from\": \"resources\"}"));
    QVERIFY(QFile::exists(CONFIG_DIR() + "/macros/m.json"));
    QVERIFY(QFile::exists(res + "/config/slider_config.json"));  // nothing removed at the source

    // Second start: the folder is not empty, nothing is copied again.
    touch_file(res + "/config/new.json");
    _migrate_config();
    QVERIFY(!QFile::exists(CONFIG_DIR() + "/new.json"));
  }

  // QDir listings leave out dot files unless asked for hidden ones, so a plain emptiness check
  // would miss .keep and copy over a folder already in use.
  void hidden_file_counts_as_not_empty() {
    const QString res = env->home() + "/res";
    touch_file(res + "/config/slider_config.json");
    touch_file(env->config_dir() + "/.keep");
    _reset_paths_for_tests(res);
    _migrate_config();
    QVERIFY(!QFile::exists(CONFIG_DIR() + "/slider_config.json"));
  }

  void logo_and_fav_paths() {
    _reset_paths_for_tests("/opt/ostrel");
    QCOMPARE(_logo_path(), QStringLiteral("/opt/ostrel/images/LogoWhite.png"));
    QCOMPARE(_logo_path("light"), QStringLiteral("/opt/ostrel/images/LogoBlack.png"));
    QCOMPARE(_fav_path("dark"), QStringLiteral("/opt/ostrel/images/FavWhite.png"));
    QCOMPARE(_fav_path("light"), QStringLiteral("/opt/ostrel/images/FavBlack.png"));
    // A theme name that is neither dark nor light gets the same icon as light.
    QCOMPARE(_fav_path("sepia"), QStringLiteral("/opt/ostrel/images/FavBlack.png"));
  }

  // Start-up finds the resource folder before the application object exists; the program
  // started from another working folder must still be found.
  void program_file_is_known_before_the_application() {
    const QString here = QDir::currentPath();
    QVERIFY(QDir::setCurrent(env->home()));
    const QString found = _executable_file();
    // The working folder is restored before the comparison, because a failing QCOMPARE returns at
    // once and would leave later tests in this test's home.
    QDir::setCurrent(here);
    QCOMPARE(found, QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
  }

 private:
  std::unique_ptr<test::TestEnv> env;
};

OSTREL_QTEST_CORE_MAIN(TestPaths)
#include "test_paths.moc"
