/*
 * Keeps the one registered MacroServiceSteps behind a mutex and hands out shared pointers, so a
 * step under way keeps its implementation alive when it is replaced.
 */
#include "macros/macro_service_steps.h"

#include <mutex>

namespace ostrel {

namespace {
std::mutex g_service_steps_mutex;
std::shared_ptr<MacroServiceSteps> g_impl;
}  // namespace

void _register_macro_service_steps(std::shared_ptr<MacroServiceSteps> impl) {
  std::lock_guard<std::mutex> lock(g_service_steps_mutex);
  g_impl = std::move(impl);
}

std::shared_ptr<MacroServiceSteps> _macro_service_steps() {
  std::lock_guard<std::mutex> lock(g_service_steps_mutex);
  return g_impl;
}

}  // namespace ostrel
