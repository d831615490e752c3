/*
 * Reads the steady clock as fractional seconds, for measuring intervals by subtraction.
 */
#include "audio/monotonic_clock.h"

#include <chrono>

namespace ostrel {

double _monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace ostrel
