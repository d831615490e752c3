/*
 * Supplies the link's real time and sleep from the steady clock, through one shared instance.
 */
#include "device/link_clock.h"

#include "core/wait_limits.h"

#include <chrono>
#include <thread>

namespace ostrel {

double SteadyLinkClock::now() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SteadyLinkClock::sleep(double seconds) {
  if (seconds <= 0) return;
  std::this_thread::sleep_for(_wait_duration(seconds));
}

std::shared_ptr<LinkClock> steady_link_clock() {
  // Built once, on the first call, even when several threads arrive together.
  static const std::shared_ptr<LinkClock> clock = std::make_shared<SteadyLinkClock>();
  return clock;
}

}  // namespace ostrel
