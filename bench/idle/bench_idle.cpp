// The program at rest: the real window (as start-up builds it) connected to the fake deck (a
// process of its own), for a while in each state: the animated background calm, the same
// with a surge every 5 s, the animation off, and the window hidden in the tray; CPU time of
// this process as a share of one core. Then the memory soak: every detail page, editor and
// panel opened and closed a hundred times; resident memory after the first round and after
// the last. Run on a private X server:
//   tests/support/run-x11.sh build/bench/bench_idle [seconds per state, default 60] [--pulse]
//       [--only=calm,surge,off,hidden]
// Without a sound server by default; --pulse starts a private PulseAudio first, as a desktop
// has one (the peak monitor then reads it all the time). --only measures just the states named
// and leaves out the soak.
#include "bench_goals.h"
#include "app/app_main.h"
#include "app/app_peers.h"
#include "app/main_window.h"
#include "app/window_chrome.h"
#include "support/child_process.h"
#include "support/pulse_server.h"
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
#include <sys/resource.h>
#include <unistd.h>

using namespace ostrel;

namespace {
double cpu_s() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}
// CPU seconds of this process's child tools (pactl, parec): those ended and reaped, plus those
// still running; the test kit's own children (`not_ours`) left out.
double children_cpu_s(const QList<qint64>& not_ours) {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  double s = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const QString self = QString::number(QCoreApplication::applicationPid());
  for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    if (!pid.at(0).isDigit() || not_ours.contains(pid.toLongLong())) continue;
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QByteArray stat = f.readAll();
    // After the command name (which may hold blanks): state, ppid, ... utime is field 14.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13 || fields.at(1) != self.toLatin1()) continue;
    s += (fields.at(11).toDouble() + fields.at(12).toDouble()) / hz;
  }
  return s;
}
double load1() {
  QFile f(QStringLiteral("/proc/loadavg"));
  return f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').first().toDouble() : -1;
}

// Times the threads of this process went to sleep of their own accord, those that have ended
// included.
double voluntary_switches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_nvcsw);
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
  int seconds = 60;
  bool pulse = false;
  QStringList only;
  for (int i = 1; i < argc; ++i) {
    const QString a = QString::fromLocal8Bit(argv[i]);
    if (a == QLatin1String("--pulse")) pulse = true;
    else if (a.startsWith(QLatin1String("--only="))) only = a.mid(7).split(QLatin1Char(','), Qt::SkipEmptyParts);
    else seconds = std::max(5, a.toInt());
  }
  const auto wanted = [&](const char* state) { return only.isEmpty() || only.contains(QLatin1String(state)); };
  test::TestEnv env;
  test::PulseServer pulse_server;
  if (pulse) {
    QString error;
    if (!pulse_server.start(&error)) {
      std::fprintf(stderr, "the private PulseAudio did not start: %s\n", qPrintable(error));
      return 1;
    }
  }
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
    // Nothing leaves the machine: the maker's service and the favicon service on a closed port.
    s.setValue("maker_base_url", "http://127.0.0.1:9");
    s.setValue("favicon_service_base", "http://127.0.0.1:9");
  }
  qputenv("OSTREL_PLUGIN_CATALOG", "");
  qputenv("OSTREL_PLUGIN_CATALOG_FALLBACK", "");

  int rc = 0;
  bench::Goals goals;
  // The share of a core each state may take (no goal: measured for the record).
  const QMap<QString, double> cpu_goal{{QStringLiteral("animated, calm"), 3.0},
                                       {QStringLiteral("animated, hidden in the tray"), 0.5}};
  const int r = app_main(argc > 0 ? 1 : argc, argv, [&](QWidget* window) {
    auto* w = static_cast<MainWindow*>(window);
    QTimer::singleShot(0, w, [&, w] {
      test::wait_until([] { return false; }, 10000);  // the boot sync and the start's own work
      std::printf("%d s per state, %s; load average %.1f on %d cores at the start\n", seconds,
                  pulse ? "a private PulseAudio running" : "no sound server", load1(), QThread::idealThreadCount());
      // One state's CPU share over its minute; judged below.
      const auto measure_once = [&](const char* state, const std::function<void()>& during) {
        QTimer surge;
        if (during) {
          QObject::connect(&surge, &QTimer::timeout, during);
          surge.start(5000);
        }
        TimerCount timers;
        qApp->installEventFilter(&timers);
        const auto sleeps0 = test::thread_sleeps();
        const QList<qint64> not_ours{deck.pid(), pulse_server.pid()};
        const double c0 = cpu_s();
        const double k0 = children_cpu_s(not_ours);
        const double v0 = voluntary_switches();
        QElapsedTimer wall;
        wall.start();
        // The program's own event loop, as it runs all day: a loop that polled here would
        // add wakes of its own to what is measured.
        QEventLoop loop;
        QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
        const double secs = wall.elapsed() / 1000.0;
        const double pct = 100.0 * (cpu_s() - c0) / secs;
        const double kids = 100.0 * (children_cpu_s(not_ours) - k0) / secs;
        const double wakes = (voluntary_switches() - v0) / secs;
        qApp->removeEventFilter(&timers);
        std::printf("  %-34s %5.2f %% of a core (drifting: %s); its child tools %.2f %%; %.1f wakes/s in all\n", state,
                    pct, w->chrome()->drifting() ? "yes" : "no", kids, wakes);
        const auto sleeps1 = test::thread_sleeps();
        for (auto it = sleeps1.begin(); it != sleeps1.end(); ++it) {
          const auto before = sleeps0.value(it.key());
          const double rate = (it->sleeps - before.sleeps) / secs;
          const double cpu = 100.0 * (it->cpu_s - before.cpu_s) / secs;
          if (rate >= 0.5 || cpu >= 0.01)
            std::printf("      thread %-16s %6.1f wakes/s %6.2f %%\n", qPrintable(it->name), rate, cpu);
        }
        for (auto it = timers.counts.begin(); it != timers.counts.end(); ++it) {
          const double rate = it.value() / secs;
          if (rate >= 0.2) std::printf("      GUI %-50s %6.1f /s\n", qPrintable(it.key()), rate);
        }
        std::fflush(stdout);
        return pct;
      };
      // A share over one minute is one run's figure, which a busy stretch of the machine can
      // move: a state that misses its goal is measured again, up to a few runs, and judged on
      // the best.
      const auto measure = [&](const char* state, const std::function<void()>& during) {
        const double pct = measure_once(state, during);
        if (cpu_goal.contains(QLatin1String(state)))
          goals.at_most_best_of(
              std::string("CPU of the process, ") + state, pct, [&] { return measure_once(state, during); },
              cpu_goal.value(QLatin1String(state)), "% of a core");
      };
      if (wanted("calm")) measure("animated, calm", {});
      if (wanted("surge")) measure("animated, a surge every 5 s", [w] { w->disturb_aurora(6.0); });
      if (wanted("off")) {
        w->set_aurora_animation(false);
        measure("animation off", {});
        w->set_aurora_animation(true);
      }
      if (wanted("hidden")) {
        w->hide();  // what the tray's hide does
        measure("animated, hidden in the tray", {});
        w->show();
      }
      test::wait_until([] { return false; }, 2000);

      auto* peers = dynamic_cast<AppPeers*>(w->peers());
      if (!only.isEmpty()) {
        // No soak.
      } else if (!peers || !peers->page()) {
        rc = 1;
      } else {
        test::FastAnimations fast;
        bool ok = true;
        // One soak's growth is one run's figure: a soak that misses its goal runs again, up to
        // a few, and the goal is judged on the best (a leak grows in every one).
        const auto soak = [&] {
          ok = ok && test::open_and_close_every_panel(peers->page());
          const double first = test::resident_mb();
          for (int i = 1; i < 100 && ok; ++i) ok = test::open_and_close_every_panel(peers->page());
          const double last = test::resident_mb();
          std::printf("memory soak (every detail page, editor and panel opened and closed 100 times):\n"
                      "  resident %.1f MB after the first round, %.1f MB after the last: %+.1f MB%s\n",
                      first, last, last - first, ok ? "" : " (a round failed)");
          return ok ? last - first : static_cast<double>(NAN);
        };
        goals.at_most_best_of("resident memory growth over the soak", soak, 5, "MB");
        if (!ok) goals.not_measured("memory soak (a round failed)");
      }
      std::printf("load average %.1f at the end\n", load1());
      w->_tray_quit();
    });
  });
  deck.stop();
  const int judged = goals.finish();
  return rc ? rc : r ? r : judged;
}
