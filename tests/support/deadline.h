#pragma once
// A wait's deadline is a bound on a hang, not a speed goal: on a machine whose run queue holds
// more threads than it has cores, every step of the program takes that much longer, so the
// deadline stretches by the same factor (the load over the cores, 1 to 8). On a
// quiet machine it is the deadline given; a wait that ends in time ends as soon as it did.
// Header only: the fake deck's own tool uses it too.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <thread>

namespace ostrel::test {

inline int deadline_ms(int timeout_ms) {
  // The one-minute figure lags a burst (a test run that has just started a dozen programs), so
  // the threads runnable at this moment count too: whichever is higher.
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    double five = 0, fifteen = 0;
    int runnable = 0;
    if (std::fscanf(f, "%lf %lf %lf %d", &load, &five, &fifteen, &runnable) != 4) runnable = 0;
    load = std::max(load, static_cast<double>(runnable));
    std::fclose(f);
  }
  const double cores = std::max(1u, std::thread::hardware_concurrency());
  const double factor = std::clamp(load / cores, 1.0, 8.0);
  return static_cast<int>(std::min<double>(timeout_ms * factor, std::numeric_limits<int>::max()));
}

// A bound on a call that must not wait for a peer's hang of `hang_ms`, where only the clock can
// tell (the product's own time-out ends the hang): stretched like any deadline, but always short
// of the hang, so a call that waited for it still fails however loaded the machine.
inline int deadline_below_ms(int timeout_ms, int hang_ms) {
  return std::min(deadline_ms(timeout_ms), hang_ms - hang_ms / 5);
}

}  // namespace ostrel::test
