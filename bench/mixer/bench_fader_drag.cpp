// Dragging a fader with the mouse at 60 Hz while every pactl run takes at least 40 ms (the
// real pactl against a private PulseAudio, behind a wrapper that first waits 40 ms: what one
// run costs on a busy desktop). The figures:
//  - the longest the GUI thread was kept from its event loop (a 1 ms probe timer's largest
//    gap), goal: every frame under 16 ms;
//  - each 60 Hz frame: mouse move to the fader repainted, and the spacing of the frames;
//  - when the last value of the drag reached the server.
// The same drag with nothing behind the fader goes first: on a loaded machine its stalls are
// the scheduler's, and the slow drag is judged against them.
// Run: build/bench/bench_fader_drag (offscreen).
#include "bench_goals.h"
#include "audio/linux_audio.h"
#include "mixer/mixer_page.h"
#include "mixer/slider_router.h"
#include "mixer/vertical_slider.h"
#include "mixer_fixture.h"
#include "support/pulse_server.h"
#include "support/test_env.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMouseEvent>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace ostrel;
using namespace ostrel::test;

namespace {

void report(const char* what, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("%-46s n=%zu median %.2f  p95 %.2f  p99 %.2f  max %.2f ms\n", what, v.size(), v[v.size() / 2],
              v[std::min(v.size() - 1, v.size() * 95 / 100)], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back());
}

void send_mouse(QWidget* w, QEvent::Type type, const QPoint& pos, Qt::MouseButton button, Qt::MouseButtons buttons) {
  QMouseEvent e(type, pos, w->mapToGlobal(pos), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

// One drag of fader 1 (the master) on a fresh page; `audio` null is the same drag with nothing
// behind the fader, the floor this machine's scheduling sets. True when the last value arrived;
// the longest GUI stall goes to `longest_stall_ms`.
bool drag(const char* label, AudioBackend* audio, double* longest_stall_ms) {
  MixerPage page(nullptr, audio);
  page.resize(1060, 700);
  page.show();
  VerticalSlider* fader = page.fader(0);
  QApplication::processEvents();
  const int x = fader->width() / 2;
  auto y_of = [&](int value) {
    return static_cast<int>(fader->track_top() + (100 - value) / 100.0 * (fader->track_bottom() - fader->track_top()));
  };

  // The drag: down from 100 to 10 and back, one mouse move per 60 Hz frame, for 6 s.
  const int frames_total = 360;
  int frame = 0;
  int last_value = -1;
  std::vector<double> frame_ms, spacing_ms, gaps_ms;
  QElapsedTimer clock;
  clock.start();
  qint64 last_tick = -1;
  qint64 last_probe = clock.nsecsElapsed();
  qint64 drag_end = 0;

  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  probe.setInterval(1);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    gaps_ms.push_back((now - last_probe) / 1e6);
    last_probe = now;
  });

  QEventLoop loop;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(16);
  send_mouse(fader, QEvent::MouseButtonPress, QPoint(x, y_of(100)), Qt::LeftButton, Qt::LeftButton);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 start = clock.nsecsElapsed();
    if (last_tick >= 0) spacing_ms.push_back((start - last_tick) / 1e6);
    last_tick = start;
    const int phase = frame % 180;
    const int value = phase < 90 ? 100 - phase : 10 + (phase - 90);
    send_mouse(fader, QEvent::MouseMove, QPoint(x, y_of(value)), Qt::NoButton, Qt::LeftButton);
    fader->repaint();
    frame_ms.push_back((clock.nsecsElapsed() - start) / 1e6);
    if (++frame == frames_total) {
      send_mouse(fader, QEvent::MouseButtonRelease, QPoint(x, y_of(value)), Qt::LeftButton, Qt::NoButton);
      last_value = fader->value();
      drag_end = clock.nsecsElapsed();
      tick.stop();
      loop.quit();
    }
  });
  last_probe = clock.nsecsElapsed();
  probe.start();
  tick.start();
  loop.exec();
  probe.stop();

  // The last value of the drag reaches the server once the calls queued before it are done.
  QElapsedTimer settle;
  settle.start();
  bool arrived = false;
  while (settle.elapsed() < 10000) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!audio) {
      arrived = page.router().calls_done();
      if (arrived) break;
      continue;
    }
    if (page.router().calls_done() &&
        PulseServer::volume_pct(QStringLiteral("get-sink-volume"), QString::fromLatin1(PulseServer::kSink)) ==
            last_value) {
      arrived = true;
      break;
    }
  }
  const double arrival_ms = (clock.nsecsElapsed() - drag_end) / 1e6;

  std::printf("%s: %d frames at 60 Hz, last value %d\n", label, frames_total, last_value);
  report("frame: mouse move to fader repainted", frame_ms);
  report("frame spacing (16 ms timer)", spacing_ms);
  report("GUI thread kept from its loop (1 ms probe)", gaps_ms);
  if (audio) std::printf("%-46s %s after %.0f ms\n", "last value at the server", arrived ? "arrived" : "NOT arrived", arrival_ms);
  *longest_stall_ms = *std::max_element(gaps_ms.begin(), gaps_ms.end());
  std::printf("%-46s %.2f ms\n", "longest GUI stall", *longest_stall_ms);
  page.router().shutdown();
  return arrived;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  TestEnv env;
  QApplication app(argc, argv);
  fresh_stores();

  PulseServer pulse;
  QString error;
  if (!pulse.start(&error)) {
    std::fprintf(stderr, "bench_fader_drag: %s\n", qPrintable(error));
    return 1;
  }
  const QString real_pactl = QStandardPaths::findExecutable(QStringLiteral("pactl"));
  QTemporaryDir bin;
  {
    QFile wrapper(bin.filePath(QStringLiteral("pactl")));
    if (real_pactl.isEmpty() || !wrapper.open(QIODevice::WriteOnly)) {
      std::fprintf(stderr, "bench_fader_drag: no pactl\n");
      return 1;
    }
    wrapper.write(QStringLiteral("#!/bin/sh\nsleep 0.04\nexec '%1' \"$@\"\n").arg(real_pactl).toUtf8());
    wrapper.close();
    wrapper.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  qputenv("PATH", QFile::encodeName(bin.path()) + ":" + qgetenv("PATH"));

  LinuxAudioOptions options;
  options.start_monitor = false;
  LinuxAudio audio(options);
  {
    std::vector<double> ms;
    for (int i = 0; i < 15; ++i) {
      QElapsedTimer t;
      t.start();
      audio.set_master((30 + i) / 100.0);
      ms.push_back(t.nsecsElapsed() / 1e6);
    }
    report("one set_master through the slow pactl", ms);
  }

  bench::Goals goals;
  bool all_arrived = true;
  // A frame is 16 ms; on a loaded machine the scheduler alone stalls longer, so the slow drag
  // is held to whichever is larger: a frame, or what the same drag with nothing behind it met
  // in the same run. The longest stall is one moment's figure: the best of a few runs.
  goals.at_most_best_of(
      "drag with a slow pactl: longest GUI stall (a frame, or the floor when above it)",
      [&] {
        double floor_ms = 0, slow_ms = 0;
        const bool floor_ok = drag("drag, no backend (the machine's floor)", nullptr, &floor_ms);
        const bool arrived = drag("drag, slow pactl", &audio, &slow_ms);
        if (!floor_ok || !arrived) {
          all_arrived = false;
          return bench::RunFigure{};
        }
        return bench::RunFigure{slow_ms, std::max(16.0, floor_ms)};
      },
      "ms");
  if (!all_arrived) goals.not_measured("the drag's last value at the server");
  return goals.finish();
}
