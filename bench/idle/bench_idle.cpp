// The program at rest: the real window (as start-up builds it) connected to the fake deck (a
// process of its own), for a while in each state: the animated background calm, the same
// with a surge every 5 s, the animation off, and the window hidden in the tray; CPU time of
// this process as a share of one core. Then the memory soak: every detail page, editor and
// panel opened and closed a hundred times; resident memory after the first round and after
// the last. Run on a private X server:
//   tests/support/run-x11.sh build/bench/bench_idle [seconds per state, default 60]
#include "app/app_main.h"
#include "app/app_peers.h"
#include "app/main_window.h"
#include "app/window_chrome.h"
#include "support/child_process.h"
#include "support/test_env.h"
#include "support/window_rounds.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTimer>

#include <cstdio>
#include <ctime>

using namespace ostrel;

namespace {
double cpu_s() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}
double load1() {
  QFile f(QStringLiteral("/proc/loadavg"));
  return f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').first().toDouble() : -1;
}
}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
  test::TestEnv env;
  const QString link = QDir(env.home()).filePath(QStringLiteral("deck"));
  test::ChildProcess deck;
  if (!deck.start(QDir(test::build_dir()).filePath(QStringLiteral("tools/fake-deck/ostrel-fake-deck")),
                  {QStringLiteral("--link"), link}, {}, QDir(env.home()).filePath(QStringLiteral("deck.log"))) ||
      !deck.wait_ready([&] { return QFile::exists(link); }, 10000)) {
    std::fprintf(stderr, "the fake deck did not start\n");
    return 1;
  }
  {
    QSettings s(env.settings_file(), QSettings::IniFormat);
    s.setValue("setup_complete", true);
    s.setValue("selected_port", link);
    s.setValue("aurora_animate", "true");
    s.setValue("maker_base_url", "http://127.0.0.1:9");  // nothing leaves the machine
  }
  qputenv("OSTREL_PLUGIN_CATALOG", "");
  qputenv("OSTREL_PLUGIN_CATALOG_FALLBACK", "");

  int rc = 0;
  const int r = app_main(argc > 0 ? 1 : argc, argv, [&](QWidget* window) {
    auto* w = static_cast<MainWindow*>(window);
    QTimer::singleShot(0, w, [&, w] {
      test::wait_until([] { return false; }, 10000);  // the boot sync and the start's own work
      std::printf("%d s per state; load average %.1f on %d cores at the start\n", seconds, load1(),
                  QThread::idealThreadCount());
      const auto measure = [&](const char* state, const std::function<void()>& during) {
        QTimer surge;
        if (during) {
          QObject::connect(&surge, &QTimer::timeout, during);
          surge.start(5000);
        }
        const double c0 = cpu_s();
        QElapsedTimer wall;
        wall.start();
        test::wait_until([] { return false; }, seconds * 1000);
        const double pct = 100.0 * (cpu_s() - c0) / (wall.elapsed() / 1000.0);
        std::printf("  %-34s %5.2f %% of a core (drifting: %s)\n", state, pct, w->chrome()->drifting() ? "yes" : "no");
        std::fflush(stdout);
      };
      measure("animated, calm", {});
      measure("animated, a surge every 5 s", [w] { w->disturb_aurora(6.0); });
      w->set_aurora_animation(false);
      measure("animation off", {});
      w->set_aurora_animation(true);
      w->hide();  // what the tray's hide does
      measure("animated, hidden in the tray", {});
      w->show();
      test::wait_until([] { return false; }, 2000);

      auto* peers = dynamic_cast<AppPeers*>(w->peers());
      if (!peers || !peers->page()) {
        rc = 1;
      } else {
        test::FastAnimations fast;
        bool ok = test::open_and_close_every_panel(peers->page());
        const double first = test::resident_mb();
        for (int i = 1; i < 100 && ok; ++i) ok = test::open_and_close_every_panel(peers->page());
        const double last = test::resident_mb();
        std::printf("memory soak (every detail page, editor and panel opened and closed 100 times):\n"
                    "  resident %.1f MB after the first round, %.1f MB after the last: %+.1f MB%s\n",
                    first, last, last - first, ok ? "" : " (a round failed)");
        if (!ok) rc = 1;
      }
      std::printf("load average %.1f at the end\n", load1());
      w->_tray_quit();
    });
  });
  deck.stop();
  return rc ? rc : r;
}
