/*
 * Keeps one process-wide host state, and a locked copy of the connection flag and profile name
 * that one thread can update while others read.
 */
#include "macros/macro_host_state.h"

namespace ostrel {

namespace {
// Guards the pointer only; the object behind it does its own locking.
std::mutex g_host_state_mutex;
std::shared_ptr<MacroHostState> g_state;
}  // namespace

bool MacroHostStateCopy::device_connected() const {
  std::lock_guard<std::mutex> lock(_m);
  return _connected;
}

QString MacroHostStateCopy::active_profile_name() const {
  std::lock_guard<std::mutex> lock(_m);
  return _profile;
}

void MacroHostStateCopy::set_device_connected(bool connected) {
  std::lock_guard<std::mutex> lock(_m);
  _connected = connected;
}

void MacroHostStateCopy::set_active_profile_name(const QString& name) {
  std::lock_guard<std::mutex> lock(_m);
  _profile = name;
}

void _register_macro_host_state(std::shared_ptr<MacroHostState> state) {
  std::lock_guard<std::mutex> lock(g_host_state_mutex);
  g_state = std::move(state);
}

// Returns a shared owner, so the state outlives a replacement made while the caller still uses it.
std::shared_ptr<MacroHostState> _macro_host_state() {
  std::lock_guard<std::mutex> lock(g_host_state_mutex);
  return g_state;
}

}  // namespace ostrel
