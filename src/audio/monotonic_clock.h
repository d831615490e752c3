#pragma once
// Cache lifetimes, quiet periods and send intervals are measured on a monotonic clock, so a
// wall-clock jump (NTP, a user changing the time) can neither freeze nor flush them. Classes
// that keep such times take a Clock so tests can step time by hand.
#include <functional>

namespace ostrel {

// Seconds since an arbitrary, fixed origin; never goes backwards.
using Clock = std::function<double()>;

double _monotonic_seconds();

}  // namespace ostrel
