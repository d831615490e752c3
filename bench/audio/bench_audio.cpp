// Audio timings against a private PulseAudio (null sink):
//  - set_master through pactl to the server: median and 90th percentile, beside one bare run of
//    the same pactl command (goal: the program's share beyond the bare run, median < 15 ms:
//    starting pactl is the platform's cost, and on a busy machine most of the call);
//  - the meter poller's own CPU use with four live meters while a tone plays (goal: < 2 % of
//    a core), measured as process CPU with the poller running minus process CPU without it
//    (the parec peak monitor runs in both windows).
#include "bench_goals.h"
#include "audio/linux_audio.h"
#include "audio/meter_poll_worker.h"
#include "audio/tool_process.h"
#include "core/device_host.h"
#include "core/file_config.h"
#include "core/settings.h"
#include "support/pulse_server.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace ostrel;
using namespace ostrel::test;

namespace {

class CountingHost : public DeviceHost {
 public:
  std::atomic<int> lines{0};
  bool write_device_line(const QString&) override {
    ++lines;
    return true;
  }
  bool device_connected() const override { return true; }
  bool device_frozen() const override { return false; }
  QString device_type() const override { return QStringLiteral("R5K"); }
  QString firmware_version() const override { return QString(); }
  QString device_serial() const override { return QString(); }
};

double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double cpu_share_over(double seconds) {
  QElapsedTimer wall;
  const double c0 = process_cpu_s();
  wall.start();
  QThread::msleep(static_cast<unsigned long>(seconds * 1000));
  return (process_cpu_s() - c0) / (wall.nsecsElapsed() / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  TestEnv env;
  QCoreApplication app(argc, argv);
  bench::Goals goals;
  PulseServer pulse;
  QString error;
  if (!pulse.start(&error)) {
    std::fprintf(stderr, "bench_audio: %s\n", qPrintable(error));
    goals.not_measured("set_master and the meter poller (no private PulseAudio)");
    return goals.finish();
  }

  {
    // The floor on this machine: starting and reaping a process that does nothing.
    std::vector<double> ms;
    for (int i = 0; i < 50; ++i) {
      QElapsedTimer t;
      t.start();
      run_tool(QStringLiteral("/bin/true"), {}, 1500);
      ms.push_back(t.nsecsElapsed() / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("process start floor (/bin/true): median %.2f ms\n", ms[ms.size() / 2]);
  }
  double bare_pactl_ms = 0;
  {
    // The tool alone, as the program runs it: what the platform costs before the program.
    const QString pactl = QStandardPaths::findExecutable(QStringLiteral("pactl"));
    std::vector<double> ms;
    for (int i = 0; i < 100; ++i) {
      QElapsedTimer t;
      t.start();
      run_tool(pactl, {QStringLiteral("set-sink-volume"), QStringLiteral("@DEFAULT_SINK@"),
                       QStringLiteral("%1%").arg(i % 100)},
               1500);
      ms.push_back(t.nsecsElapsed() / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    bare_pactl_ms = ms[ms.size() / 2];
    std::printf("bare pactl set-sink-volume: median %.2f ms\n", bare_pactl_ms);
  }
  {
    LinuxAudioOptions o;
    o.start_monitor = false;
    LinuxAudio audio(o);
    for (int i = 0; i < 10; ++i) audio.set_master(0.5);
    std::vector<double> ms;
    const int runs = 200;
    for (int i = 0; i < runs; ++i) {
      QElapsedTimer t;
      t.start();
      audio.set_master((i % 100) / 100.0);
      ms.push_back(t.nsecsElapsed() / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("set_master via pactl: median %.2f ms, p90 %.2f ms, max %.2f ms (%d runs)\n", ms[ms.size() / 2],
                ms[ms.size() * 9 / 10], ms.back(), runs);
    goals.at_most("set_master beyond one bare pactl run, median", ms[ms.size() / 2] - bare_pactl_ms, 15, "ms");
  }

  {
    QTemporaryDir dir;
    const QString wav = dir.path() + QStringLiteral("/tone.wav");
    write_tone_wav(wav, 60.0, 0.8);
    ToneStream tone;
    tone.start(wav, QStringLiteral("Tone"), QStringLiteral("tone.bin"));
    for (int i = 0; i < 4; ++i) _sl_set("ch_app_" + std::to_string(i), "__master__");
    LinuxAudio audio;
    QThread::msleep(2000);  // let the monitor open its stream
    auto settings = open_settings();
    // The poller's share is the difference of two 5 s windows, which one busy moment of the
    // machine can move: the best of a few runs.
    goals.at_most_best_of(
        "meter poller, four live meters",
        [&] {
          const double base = cpu_share_over(5.0);
          CountingHost host;
          MeterPollWorker worker(&audio, settings.get(), &host);
          worker.set_enabled(true);
          QThread::msleep(500);
          const int lines0 = host.lines;
          const double with = cpu_share_over(5.0);
          const int lines = host.lines - lines0;
          worker.stop_and_wait(500);
          std::printf("meter poller, four live meters: %.2f %% of a core (process %.2f %% with it, %.2f %% without; "
                      "%.1f METERS lines/s)\n",
                      (with - base) * 100.0, with * 100.0, base * 100.0, lines / 5.0);
          return (with - base) * 100.0;
        },
        2, "% of a core");
    tone.stop();
  }
  pulse.stop();
  return goals.finish();
}
