/*
 * Defines the free functions that link_a.cpp calls, platform_only just outside Windows.
 */
#include "link_parts.h"

namespace ostrel {

#if !defined(_WIN32)
int platform_only(int n) { return n; }
#endif

int defined_in_b(int n) { return n * 2; }

namespace detail {
int helper() { return 3; }
}  // namespace detail

}  // namespace ostrel
