// How quickly the recorder captures injected input, and how well the recorded times keep the
// spacing of the input. Run on a private X server:
//   tests/support/run-x11.sh build/bench/bench_recorder_capture
#include "core/capabilities.h"
#include "macros/macro_recorder.h"
#include "support/test_env.h"

#include <QCoreApplication>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

using namespace ostrel;
using clock_type = std::chrono::steady_clock;

namespace {

// Works on its own copy, so the caller's samples keep their order. The index is floor(p * size),
// capped at the last element: 299 samples at 0.95 give index 284. The samples must not be empty.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(std::min<double>(v.size() - 1, std::floor(p * v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  test::TestEnv env;
  QCoreApplication app(argc, argv);
  _probe_capabilities();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy || !HAS_INPUT_HOOKS) {
    std::fprintf(stderr, "needs an X server with RECORD (run under run-x11.sh)\n");
    return 1;
  }
  const KeyCode kc = XKeysymToKeycode(dpy, XK_x);
  MacroRecorder rec;
  rec.start();
  // Gives the capture time to get going before the first key, as each turn of the loop below ends
  // only once its event has arrived.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const int n = 300;
  const int spacing_ms = 10;
  std::vector<double> latency_ms;
  for (int i = 0; i < n; ++i) {
    // Counted before the key is sent, so that any growth means the event came in.
    const size_t before = rec.events().size();
    const auto sent = clock_type::now();
    // Even turns press and odd turns release, so 300 events make 150 full strokes and the key ends
    // up released.
    XTestFakeKeyEvent(dpy, kc, (i % 2) == 0, CurrentTime);
    XSync(dpy, False);
    while (rec.events().size() == before) std::this_thread::sleep_for(std::chrono::microseconds(50));
    // Includes the XSync round trip and the 50 us polling step.
    latency_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - sent).count());
    // Counted from the moment of sending, so the time spent waiting for capture does not stretch
    // the 10 ms spacing unless it exceeds it.
    std::this_thread::sleep_until(sent + std::chrono::milliseconds(spacing_ms));
  }
  const std::vector<CapturedEvent> events = rec.events();
  rec.stop_recording();
  rec.wait();
  XCloseDisplay(dpy);

  std::vector<double> spacing_error_ms;
  for (size_t i = 1; i < events.size(); ++i) {
    // Recorded times are in seconds: a gap of 0.0103 gives 10.3 ms, an error of 0.3 ms. Lateness
    // of the sending loop itself counts too.
    spacing_error_ms.push_back(std::fabs((events[i].t - events[i - 1].t) * 1000.0 - spacing_ms));
  }
  std::printf("recorder capture, %d key events %d ms apart\n", n, spacing_ms);
  std::printf("  injection to captured: median %.3f ms, p95 %.3f ms, max %.3f ms\n", percentile(latency_ms, 0.5),
              percentile(latency_ms, 0.95), *std::max_element(latency_ms.begin(), latency_ms.end()));
  std::printf("  recorded spacing error: median %.3f ms, p95 %.3f ms, max %.3f ms\n",
              percentile(spacing_error_ms, 0.5), percentile(spacing_error_ms, 0.95),
              *std::max_element(spacing_error_ms.begin(), spacing_error_ms.end()));
  return 0;
}
