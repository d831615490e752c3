// Quit ends in time whatever hangs. The program (app_main, as the program's own main runs it)
// runs in a child process, and the test quits it from the tray and clocks the child's end:
//   - with a deck that has stopped reading (a line caught in its write) and a macro run inside
//     a plugin step that never returns: quit's waits give them up and leave them behind;
//   - with a plugin whose unload hook never returns: quit itself is held, and the watchdog
//     ends the process.
#include "app/app_main.h"
#include "app/main_window.h"
#include "core/file_config.h"
#include "core/json.h"
#include "core/plugin_registry.h"
#include "core/quit_clock.h"
#include "device/cdc_reader.h"
#include "macros/macro_config_manager.h"
#include "session/device_session.h"
#include "support/child_process.h"
#include "support/fake_deck.h"
#include "support/plugin_package_kit.h"
#include "support/test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace ostrel;

namespace {

qint64 mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* const kStuckPlugin = R"(
import os, time
class Stuck(OstrelPlugin):
    plugin_id = "stuck"
    def get_macro_actions(self):
        return [("hang", "Hang")]
    def execute_macro_step(self, step):
        open(os.path.expanduser("~/stuck.inside"), "w").close()  # its own folder is not its to write
        time.sleep(600)
)";

const char* const kStuckUnloadPlugin = R"(
import time
class Stuck(OstrelPlugin):
    plugin_id = "stuck"
    def on_unload(self):
        time.sleep(600)
)";

// The child: the program with its peers hanging, quit from the tray once they hang. `hang`:
// "step" (the deck and a macro step), "unload" (a plugin's unload hook).
int run_child(const QString& settings_file, const QString& hang) {
  _set_quit_ends_process(true);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  test::FakeDeck deck;
  if (!deck.start()) return 3;
  test::write_settings(settings_file, {{"setup_complete", "true"},
                                       {"selected_port", deck.path()},
                                       {"maker_base_url", "http://127.0.0.1:9"},
                                       {"profile_overlay_enabled", "false"}});
  std::thread line_writer;
  auto drive = [&](QWidget* window) {
    auto* w = qobject_cast<MainWindow*>(window);
    QTimer::singleShot(0, window, [&, w] {
      if (!test::wait_until([&] { return deck.count(QStringLiteral("READY")) > 0; }, 60000)) std::printf("NO READY\n");
      // Plugins load after the deck is ready: a press before the package is in finds no step.
      if (!test::wait_until(
              [&] { return PluginRegistry::instance().get_macro_plugin(QStringLiteral("plugin:stuck")) != nullptr; },
              60000))
        std::printf("NO PLUGIN LOADED\n");
      if (hang == QLatin1String("unload")) {
        std::printf("QUIT %lld\n", static_cast<long long>(mono_ns()));
        std::fflush(stdout);
        w->_tray_quit();
        return;
      }
      deck.send_line(QStringLiteral("MACRO:1:ON"));
      if (!test::wait_until([&] { return QFile::exists(QDir::homePath() + QStringLiteral("/stuck.inside")); }, 20000))
        std::printf("NO PLUGIN STEP\n");
      // The deck stops reading with a line in its write: nothing more gets through, "REBOOT"
      // included.
      deck.set_reading(false);
      const std::shared_ptr<CDCReader> reader = w->session()->_get_active_reader();
      // More than the pseudo-terminal holds, and less than the link's queue takes at most.
      auto taken = std::make_shared<std::atomic<int>>(-1);
      line_writer = std::thread([reader, taken] {
        *taken = reader && reader->write_command(QString(200000, QLatin1Char('x')) + QLatin1Char('\n'));
      });
      // Caught: the link's writer took the line and its first bytes wait in the terminal.
      if (!test::wait_until([&] { return *taken >= 0; }, 30000) || *taken != 1 ||
          !test::wait_until([&] { return reader->_lines_pending() > 0 && deck.unread_bytes() > 0; }, 30000))
        std::printf("NO LINE CAUGHT\n");
      std::printf("QUIT %lld\n", static_cast<long long>(mono_ns()));
      std::fflush(stdout);
      w->_tray_quit();
    });
  };
  char name[] = "ostrel-control";
  char* argv[] = {name, nullptr};
  const int rc = app_main(1, argv, drive);
  // Only reached when nothing was left behind.
  if (line_writer.joinable()) line_writer.join();
  return rc;
}

}  // namespace

class TestQuitHungPeers : public QObject {
  Q_OBJECT

 private slots:
  void quit_ends_in_time_whatever_hangs_data() {
    QTest::addColumn<QString>("hang");
    QTest::addColumn<QString>("logged");  // what the log tells of it
    QTest::newRow("a deck that stopped reading and a macro step that never returns")
        << QStringLiteral("step") << QStringLiteral("Quit: a macro run did not end in time");
    QTest::newRow("a plugin's unload hook that never returns")
        << QStringLiteral("unload") << QStringLiteral("Quit did not end within");
  }
  void quit_ends_in_time_whatever_hangs() {
    QFETCH(QString, hang);
    QFETCH(QString, logged);
    test::TestEnv env;
    const QString tmp = env.home() + QStringLiteral("/tmp");
    QDir().mkpath(tmp);
    qputenv("TMPDIR", tmp.toUtf8());

    // A signed package that hangs (in its macro step, or in its unload hook), and a macro on
    // button 1 that runs it.
    test::TestSigningKey key;
    QVERIFY(key.ok());
    const QString plugin_dir = env.config_dir() + QStringLiteral("/plugins/stuck");
    test::write_package(plugin_dir, QStringLiteral("stuck"),
                        QString::fromLatin1(hang == QLatin1String("unload") ? kStuckUnloadPlugin : kStuckPlugin));
    QVERIFY(test::sign_package(plugin_dir, key));
    test::write_publisher_keys(env.config_root(), key);
    MacroRecord macro = {{"id", "stuckmacro"},
                         {"name", "Stuck"},
                         {"steps", Json::array({{{"type", "plugin:stuck"}, {"stuck_action", "hang"}}})}};
    MacroConfigManager(env.config_dir() + QStringLiteral("/macros")).save_macro(macro);
    test::write_bytes(env.config_dir() + QStringLiteral("/macro_config.json"),
                      R"({"defaults_seeded": true, "mac_label_0": "Stuck", "mac_action_0": "macro:stuckmacro"})");

    // The child, with this test's private HOME.
    int out[2];
    QVERIFY(pipe(out) == 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const QByteArray self = QFile::encodeName(QCoreApplication::applicationFilePath());
    const QByteArray settings = QFile::encodeName(env.settings_file());
    const QByteArray hang_arg = hang.toLatin1();
    char* argv[] = {const_cast<char*>(self.constData()), const_cast<char*>("--child"),
                    const_cast<char*>(settings.constData()), const_cast<char*>(hang_arg.constData()), nullptr};
    pid_t pid = -1;
    QCOMPARE(posix_spawn(&pid, self.constData(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);

    // Its output until it ends (at most two minutes: a quit that waits for the stuck step
    // never ends by itself).
    QByteArray text;
    qint64 ended = 0;
    int status = -1;
    QElapsedTimer limit;
    limit.start();
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    for (;;) {
      pollfd p{out[0], POLLIN, 0};
      ::poll(&p, 1, 50);
      char buf[4096];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) text.append(buf, static_cast<int>(n));
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ended = mono_ns();
        break;
      }
      if (limit.elapsed() > 120000) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
    }
    ::close(out[0]);
    qint64 quit_at = -1;
    for (const QByteArray& line : text.split('\n'))
      if (line.startsWith("QUIT ")) quit_at = line.mid(5).toLongLong();
    QVERIFY2(!text.contains("NO READY") && !text.contains("NO PLUGIN STEP") && !text.contains("NO PLUGIN LOADED") &&
                 !text.contains("NO LINE CAUGHT"),
             text.constData());
    QVERIFY2(quit_at > 0, text.constData());
    QVERIFY2(ended > 0, "the program never ended after Quit");
    const qint64 quit_ms = (ended - quit_at) / 1000000;
    qInfo().noquote() << QStringLiteral("Quit to the end of the process: %1 ms").arg(quit_ms);
    // Quit's own bound is 3 s; this only tells a quit that ends from one that waits for what
    // hangs (the stuck step and the unload hook: ten minutes; the deck's write: 20 s).
    // Stretched on a loaded machine, never as far as the deck's write time-out.
    QVERIFY2(quit_ms < test::deadline_below_ms(6000, 20000), qPrintable(QStringLiteral("Quit took %1 ms").arg(quit_ms)));
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    QFile log(QDir(env.config_root()).filePath(QStringLiteral("ostrel_crash.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text_logged = QString::fromUtf8(log.readAll());
    QVERIFY2(text_logged.contains(logged), qPrintable(text_logged));
  }
};

int main(int argc, char** argv) {
  if (argc == 4 && qstrcmp(argv[1], "--child") == 0) {
    return run_child(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
  }
  ::ostrel::test::TestEnv env;
  QCoreApplication app(argc, argv);
  TestQuitHungPeers tc;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&tc, argc, argv);
}

#include "test_quit_hung_peers.moc"
