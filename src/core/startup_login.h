#pragma once
// Start at login: the current user's Run key on Windows; elsewhere reads false, writes nothing.
namespace ostrel {
bool _is_startup_enabled();
void _set_startup_enabled(bool enabled);
void _patch_subprocess_no_window();
extern bool _subprocess_no_window_patched;
}  // namespace ostrel
