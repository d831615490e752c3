/*
 * Lets one thread end a run on another: stop() sets a lasting flag and wakes a sleeper, while a
 * thread-local pointer lets code inside the run find its RunStop.
 */
#include "macros/run_stop.h"

#include <chrono>

namespace ostrel {

namespace {
thread_local RunStop* t_run_stop = nullptr;
}

void RunStop::stop() {
  std::lock_guard<std::mutex> l(_m);
  _stopped = true;
  _cancel.raise();
  _cv.notify_all();
}

bool RunStop::stopped() const {
  std::lock_guard<std::mutex> l(_m);
  return _stopped;
}

bool RunStop::sleep_ms(double ms) {
  using clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> l(_m);
  // In slices, so that an absurdly long delay cannot overflow the clock's arithmetic.
  constexpr double kSliceMs = 3600.0 * 1000.0;
  // A delay of 9,000,000 ms waits two full slices and then 1,800,000 ms. Zero or less does not
  // wait and just reports the flag.
  while (ms > 0 && !_stopped) {
    const double slice = ms < kSliceMs ? ms : kSliceMs;
    const auto until = clock::now() + std::chrono::duration_cast<clock::duration>(
                                          std::chrono::duration<double, std::milli>(slice));
    _cv.wait_until(l, until, [this] { return _stopped; });
    ms -= slice;
  }
  return _stopped;
}

RunStop* _current_run_stop() { return t_run_stop; }

bool _run_stopped() { return t_run_stop && t_run_stop->stopped(); }

// Remembers the outer stop so that nested scopes restore it when they end.
RunStopScope::RunStopScope(RunStop* stop) : _previous(t_run_stop), _cancel(stop->cancel_flag()) { t_run_stop = stop; }

RunStopScope::~RunStopScope() { t_run_stop = _previous; }

}  // namespace ostrel
