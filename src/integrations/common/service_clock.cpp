/*
 * Reads the steady clock as fractional seconds; only the difference between two readings means
 * anything.
 */
#include "integrations/common/service_clock.h"

#include <chrono>

namespace ostrel {

double _steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace ostrel
