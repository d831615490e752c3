#pragma once
// Plugin hooks the window's thread calls (a press's plugin steps are readied there, a slider in
// a plugin's mode calls its hook there) run the plugin's own code with no limit. One that takes
// longer than a frame is logged with its package's name, so a stuttering window can be traced
// to the plugin that holds it.
#include "core/plugin_registry.h"

#include <functional>

namespace ostrel {

// Longer than a frame of a 60 Hz screen.
inline constexpr int kPluginHookFrameMs = 16;

// Runs `hook` (which may throw: the caller contains it) and logs at warning level when it took
// longer than a frame: "Plugin '<name>' (<id>): <what> held the window's thread for <n> ms". The
// same hook of the same plugin is logged at most once a minute, with the longest time and the
// count of slow calls since its last record.
void _time_plugin_hook(const PluginPtr& plugin, const char* what, const std::function<void()>& hook);
// The same, for a hook reached through another interface of the plugin object.
void _time_plugin_hook(OstrelPlugin* plugin, const char* what, const std::function<void()>& hook);

// Forgets what was logged (tests).
void _reset_plugin_hook_timing();

}  // namespace ostrel
