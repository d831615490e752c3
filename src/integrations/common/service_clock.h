#pragma once
// Monotonic seconds for service caches; tests replace the clock to step time by hand.
#include <functional>

namespace ostrel {

using ServiceClock = std::function<double()>;

// Seconds from a steady clock (arbitrary origin, never goes back).
double _steady_seconds();

}  // namespace ostrel
