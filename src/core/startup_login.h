#pragma once
// Start at login: the current user's Run key on Windows; elsewhere reads false, writes nothing.
namespace ostrel {
bool _is_startup_enabled();
// Whether start at login does anything here: the settings offer it only then.
bool _startup_supported();
void _set_startup_enabled(bool enabled);
void _patch_subprocess_no_window();
extern bool _subprocess_no_window_patched;
}  // namespace ostrel
