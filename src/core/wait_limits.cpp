#include "core/wait_limits.h"

#include <cmath>

namespace ostrel {

double _clamp_wait_ms(double ms) {
  if (!(ms > 0)) return 0;  // NaN too
  return ms < static_cast<double>(kMaxWaitMs) ? ms : static_cast<double>(kMaxWaitMs);
}

int _seconds_to_ms(double seconds) {
  // Clamp in seconds first: the product itself may not be representable.
  if (!(seconds > 0)) return 0;
  if (seconds >= kMaxWaitMs / 1000.0) return kMaxWaitMs;
  return static_cast<int>(_clamp_wait_ms(seconds * 1000.0));
}

std::chrono::microseconds _wait_duration(double seconds) {
  if (!(seconds > 0)) return std::chrono::microseconds(0);
  if (seconds >= kMaxWaitMs / 1000.0) return std::chrono::milliseconds(kMaxWaitMs);
  return std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

}  // namespace ostrel
