#pragma once
// Figures from outside (a service's JSON, a printer's reply) as whole numbers. Converting a
// double to an integer type that cannot hold it is undefined behaviour, and an outside figure
// can be anything: these hold the result within the target's range instead.
#include <climits>
#include <cmath>

namespace ostrel {

// Cut toward zero and held within the range of long long; NaN gives 0.
inline long long _trunc_to_int64(double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  // 2^63 is exactly representable; LLONG_MAX is not.
  if (d >= 9223372036854775808.0) return LLONG_MAX;
  if (d <= -9223372036854775808.0) return LLONG_MIN;
  return static_cast<long long>(d);
}

// Held within the range of int.
inline int _clamp_to_int(long long n) { return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n); }

// Cut toward zero and held within the range of int; NaN gives 0.
inline int _trunc_to_int(double d) { return _clamp_to_int(_trunc_to_int64(d)); }

// The nearest whole number, halves to even, held like the two above.
inline long long _round_to_int64(double d) { return _trunc_to_int64(std::nearbyint(d)); }
inline int _round_to_int(double d) { return _trunc_to_int(std::nearbyint(d)); }

}  // namespace ostrel
