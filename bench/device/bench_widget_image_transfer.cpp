// One 307,200-byte image (320 x 480 RGB565) through send_widget_image to the fake deck,
// against the governor's ideal: the same chunks paced by a governor on a clock that only
// moves when it sleeps (writes take no time), from the same full bucket and the same time since
// the device last spoke. Goal: within 3% of that ideal, the best of up to three transfers. The plain-rate figure (burst at once,
// the rest at 56,000 B/s) is printed too: the difference is the governor's silence rule.
#include "bench_goals.h"
#include "device/cdc_reader.h"
#include "device/write_governor.h"
#include "support/fake_deck.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <cstdio>

namespace {
class ModelClock : public ostrel::LinkClock {
 public:
  double now() const override { return t; }
  void sleep(double s) override { t += s > 0 ? s : 0; }
  double t = 1000.0;
};

// The governor's own schedule for `size` bytes in chunks of `chunk`.
double governor_ideal(int size, int chunk, double silent_for) {
  auto clock = std::make_shared<ModelClock>();
  clock->t -= silent_for;
  ostrel::WriteGovernor gov(clock);
  gov.note_rx();
  clock->t += silent_for;
  ostrel::WriteGovernor* g = &gov;
  const double t0 = clock->now();
  for (int sent = 0; sent < size; sent += chunk) g->pace(std::min(chunk, size - sent));
  return clock->now() - t0;
}
}  // namespace

using namespace ostrel;

int main(int argc, char** argv) {
  ostrel::test::TestEnv env;
  QCoreApplication app(argc, argv);
  ostrel::test::FakeDeck deck;
  if (!deck.start()) {
    std::printf("no pseudo-terminal\n");
    return 1;
  }
  CDCReader reader(deck.path());
  reader.start();
  if (!deck.wait_for_line(QStringLiteral("DEV_TYPE"), 5000)) {
    std::printf("reader did not connect\n");
    return 1;
  }
  const QByteArray img(320 * 480 * 2, '\x5a');
  bench::Goals goals;
  bool all_ok = true;
  // One transfer's time is one run's figure: the best of a few transfers.
  goals.at_most_best_of(
      "widget image, whole call beyond the governor's schedule",
      [&] {
        QThread::msleep(300);  // the bucket is full again and the device has spoken recently
        deck.send_line(QStringLiteral("PONG"));
        QThread::msleep(50);
        const double silent_for = reader.clock().now() - reader._last_rx();
        QElapsedTimer t;
        t.start();
        const bool ok = reader.send_widget_image(QStringLiteral("bench.image"), img, 320, 480);
        const double secs = t.nsecsElapsed() / 1e9;
        const auto payloads = deck.payloads();
        const double plain = double(img.size() - WriteGovernor::kBurst) / WriteGovernor::kRate;
        const double ideal = governor_ideal(img.size(), reader._timings.widget_image.chunk_size, silent_for);
        double wire = 0;
        if (!payloads.isEmpty()) wire = payloads.last().t_end - payloads.last().t_start;
        std::printf("send_widget_image 307200 B: ok=%d\n  whole call %.3f s, payload on the wire %.3f s\n"
                    "  governor ideal %.3f s: payload %+.2f%%, whole call %+.2f%%\n"
                    "  plain-rate ideal %.3f s (no silence rule): payload %+.2f%%\n",
                    ok, secs, wire, ideal, (wire / ideal - 1) * 100, (secs / ideal - 1) * 100, plain,
                    (wire / plain - 1) * 100);
        if (!ok) {
          all_ok = false;
          return static_cast<double>(NAN);
        }
        return std::fabs(secs / ideal - 1) * 100;
      },
      3, "%");
  if (!all_ok) goals.not_measured("widget image transfer");
  reader.requestInterruption();
  reader.wait(3000);
  deck.stop();
  return goals.finish();
}
