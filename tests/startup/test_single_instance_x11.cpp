// A second start while the program runs shows the running window, on a real X display with a
// window manager, as a user who clicks the launcher again meets it.
#include "support/child_process.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

using namespace ostrel;

namespace {
// Windows of `pid`, mapped or not (a minimised one is not).
int windows(qint64 pid, bool only_visible = false) {
  QStringList args{QStringLiteral("search")};
  if (only_visible) args << QStringLiteral("--onlyvisible");
  args << QStringLiteral("--pid") << QString::number(pid);
  QProcess p;
  p.start(test::find_tool(QStringLiteral("xdotool")), args);
  p.waitForFinished(ostrel::test::deadline_ms(5000));
  return QString::fromLatin1(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts).size();
}
// Windows of `pid` that are mapped (a minimised window is not).
int visible_windows(qint64 pid) { return windows(pid, true); }
}  // namespace

class TestSingleInstanceX11 : public QObject {
  Q_OBJECT
 private slots:
  void init() { env = std::make_unique<test::TestEnv>(); }
  void cleanup() { env.reset(); }

  // A second start of the same configuration shows the running window, whatever runtime folder
  // it has (none from ssh, su or sudo -u; another after a second login).
  void second_start_shows_the_running_window_data() {
    QTest::addColumn<QStringList>("second_env");  // "<home>": the test's HOME
    QTest::newRow("same runtime folder") << QStringList();
    QTest::newRow("no runtime folder") << QStringList{"XDG_RUNTIME_DIR="};
    QTest::newRow("another runtime folder") << QStringList{"XDG_RUNTIME_DIR=<home>/run-2"};
  }
  void second_start_shows_the_running_window() {
    QFETCH(QStringList, second_env);
    second_env.replaceInStrings(QStringLiteral("<home>"), env->home());
    QDir().mkpath(env->home() + "/run-2");
    OSTREL_REQUIRE_TOOL("xdotool");
    const QStringList on_x = {QStringLiteral("QT_QPA_PLATFORM=xcb")};
    test::AppProcess first;
    QVERIFY(first.start({}, on_x + QStringList{QStringLiteral("OSTREL_START_MINIMIZED=1")}));
    // Its window is built (which it does only once it holds the lock) and shown, minimised.
    QVERIFY2(first.process().wait_ready([&] { return QFile::exists(env->config_dir() + "/profiles.json"); }, 30000),
             qPrintable(first.output()));
    QVERIFY2(test::wait_until([&] { return windows(first.process().pid()) > 0; }, 10000, 200), qPrintable(first.output()));
    QCOMPARE(visible_windows(first.process().pid()), 0);  // started minimised

    test::AppProcess second;
    QVERIFY(second.start({}, on_x + second_env));
    QCOMPARE(second.process().wait_exit(20000), 0);
    QVERIFY2(test::wait_until([&] { return visible_windows(first.process().pid()) > 0; }, 10000, 200),
             "the running instance's window stayed minimised");
    QVERIFY(first.process().running());
    first.stop();
  }

 private:
  std::unique_ptr<test::TestEnv> env;
};

OSTREL_QTEST_CORE_MAIN(TestSingleInstanceX11)
#include "test_single_instance_x11.moc"
