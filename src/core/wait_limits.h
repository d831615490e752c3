#pragma once
// Waits and time-outs arrive as doubles (settings, macro steps, callers' seconds). Every
// conversion to a count of milliseconds or to a clock duration goes through these, so a
// value too large, infinite or not a number is clamped instead of overflowing an integer.
#include <chrono>
#include <climits>

namespace ostrel {

// The longest wait anything here does: what a signed 32-bit millisecond count holds (about
// 24.8 days). Longer requests wait this long.
constexpr int kMaxWaitMs = INT_MAX;

// A wait in milliseconds kept within 0..kMaxWaitMs; NaN and negatives give 0. Fractions stay.
double _clamp_wait_ms(double ms);
// Whole milliseconds (toward zero) for a wait in seconds, within 0..kMaxWaitMs.
int _seconds_to_ms(double seconds);
// The same wait as a duration every clock can add without overflow.
std::chrono::microseconds _wait_duration(double seconds);

}  // namespace ostrel
