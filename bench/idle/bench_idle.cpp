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
#include "support/thread_sleeps.h"
#include "support/window_rounds.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QSettings>
#include <QTimer>
#include <QTimerEvent>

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

// Counts the timer events, queued calls and socket events the GUI thread delivers, by
// receiver: what wakes it while nothing happens.
class TimerCount : public QObject {
 public:
  QMap<QString, qint64> counts;
  bool eventFilter(QObject* obj, QEvent* e) override {
    if (e->type() == QEvent::Timer) {
      QString name = QString::fromLatin1(obj->metaObject()->className());
      if (!obj->objectName().isEmpty()) name += QLatin1Char(' ') + obj->objectName();
      if (auto* t = qobject_cast<QTimer*>(obj)) name += QStringLiteral(" %1 ms").arg(t->interval());
      if (obj->parent()) name += QStringLiteral(" of ") + QString::fromLatin1(obj->parent()->metaObject()->className());
      ++counts[name];
    } else if (e->type() == QEvent::MetaCall || e->type() == QEvent::SockAct) {
      // Queued calls from other threads and socket notifiers (child processes, D-Bus).
      QString name = QString::fromLatin1(e->type() == QEvent::MetaCall ? "queued call to " : "socket of ") +
                     QString::fromLatin1(obj->metaObject()->className());
      if (obj->parent()) name += QStringLiteral(" of ") + QString::fromLatin1(obj->parent()->metaObject()->className());
      ++counts[name];
    }
    return false;
  }
};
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
        TimerCount timers;
        qApp->installEventFilter(&timers);
        const auto sleeps0 = test::thread_sleeps();
        const double c0 = cpu_s();
        QElapsedTimer wall;
        wall.start();
        // The program's own event loop, as it runs all day: a loop that polled here would
        // add wakes of its own to what is measured.
        QEventLoop loop;
        QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
        const double secs = wall.elapsed() / 1000.0;
        const double pct = 100.0 * (cpu_s() - c0) / secs;
        qApp->removeEventFilter(&timers);
        std::printf("  %-34s %5.2f %% of a core (drifting: %s)\n", state, pct, w->chrome()->drifting() ? "yes" : "no");
        const auto sleeps1 = test::thread_sleeps();
        for (auto it = sleeps1.begin(); it != sleeps1.end(); ++it) {
          const double rate = (it->sleeps - sleeps0.value(it.key()).sleeps) / secs;
          if (rate >= 0.5) std::printf("      thread %-16s %6.1f wakes/s\n", qPrintable(it->name), rate);
        }
        for (auto it = timers.counts.begin(); it != timers.counts.end(); ++it) {
          const double rate = it.value() / secs;
          if (rate >= 0.2) std::printf("      GUI %-50s %6.1f /s\n", qPrintable(it.key()), rate);
        }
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
