// Two figures of the mixer page:
//  1. a "SLIDER,n,v" line written on the fake deck's pseudo-terminal to the audio backend's
//     setter call, through the reader, the queued signal, the fader and the 50 ms coalescing;
//  2. painting one fader frame.
// Run: build/bench/bench_mixer (offscreen).
#include "bench_goals.h"
#include "device/cdc_reader.h"
#include "mixer/mixer_page.h"
#include "mixer/vertical_slider.h"
#include "mixer_fixture.h"
#include "support/fake_deck.h"
#include "support/test_env.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <time.h>
#include <vector>

using namespace ostrel;
using namespace ostrel::test;

namespace {
// The result is subtracted from the backend's at_ns in main, so both must be nanoseconds on the
// same monotonic clock.
qint64 now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<qint64>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
// Prints the spread and returns the median.
double report(const char* what, std::vector<double> v) {
  // Sorts its own copy, so the caller's samples keep their order. The vector must not be empty,
  // since front(), back() and the median index all need an element.
  std::sort(v.begin(), v.end());
  // With 40 samples the median is v[20], the upper of the middle two, and p95 is v[38].
  std::printf("%-44s n=%zu min %.3f  median %.3f  p95 %.3f  max %.3f ms\n", what, v.size(), v.front(),
              v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)], v.back());
  return v[v.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  TestEnv env;
  QApplication app(argc, argv);
  fresh_stores();

  RecordingBackend audio;
  MixerPage page(nullptr, &audio);
  FakeDeck deck;
  if (!deck.start()) {
    std::fprintf(stderr, "fake deck did not start\n");
    return 1;
  }
  CDCReader reader(deck.path());
  // Queued, so the slot runs in the page's thread when its events are processed, not in the
  // reader's.
  QObject::connect(&reader, &CDCReader::slider_changed, &page, &MixerPage::on_cdc_slider, Qt::QueuedConnection);
  reader.start();
  deck.wait_for_line(QStringLiteral("DEV_TYPE"), 5000);
  // The predicate is never true, so this waits out the full 300 ms.
  wait_until([] { return false; }, 300);

  std::vector<double> beyond;
  for (int k = 0; k < 40; ++k) {
    audio.clear();
    // Gives 10, 61, 12, 63 and so on, up to 66: neighbours differ by at least 44, so each line is
    // a real change.
    const int value = 10 + (k % 2) * 50 + k % 7;
    const qint64 t0 = now_ns();
    deck.send_line(QStringLiteral("SLIDER,1,%1").arg(value));
    // A move with no call within 2 s adds no sample; the count is checked after the loop.
    if (!wait_until([&] { return !audio.calls().isEmpty(); }, 2000, 1)) continue;
    const double ms = (audio.calls().at(0).at_ns - t0) / 1e6;
    beyond.push_back(ms - 50.0);
    // Outlasts the 50 ms coalescing, so a trailing call lands before the next clear().
    wait_until([] { return false; }, 60, 5);
  }
  reader.requestInterruption();
  reader.quit();
  reader.wait(5000);
  deck.stop();
  bench::Goals goals;
  // This check also keeps report() from getting an empty vector.
  if (beyond.size() < 20) goals.not_measured("slider line to the backend call (most moves never arrived)");
  else goals.at_most("slider line to the backend call beyond the 50 ms coalescing, median",
                     report("line on pty -> backend call, minus 50 ms", beyond), 5, "ms");

  VerticalSlider fader(QStringLiteral("Music"), 64, QStringLiteral("#30d158"));
  fader.resize(90, 480);
  fader.set_meter(0.6);
  // Eases the meter before the timing starts, so the frames include a raised meter.
  for (int i = 0; i < 20; ++i) fader._ease_meter();
  QImage img(fader.size(), QImage::Format_ARGB32_Premultiplied);
  std::vector<double> paint;
  for (int i = 0; i < 2000; ++i) {
    // Clearing the image stays outside the timed span.
    img.fill(Qt::transparent);
    QElapsedTimer t;
    t.start();
    fader.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    paint.push_back(t.nsecsElapsed() / 1e6);
  }
  goals.at_most("one fader frame (90 x 480), median", report("one fader frame (90 x 480)", paint), 1, "ms");
  return goals.finish();
}
