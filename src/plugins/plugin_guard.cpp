/*
 * Keeps one process-wide guard pointer that falls back to a static pass-through, never null.
 */
#include "plugins/plugin_guard.h"

namespace ostrel {

namespace {
PluginGuard g_pass_through;
PluginGuard* g_guard = &g_pass_through;
}  // namespace

PluginGuard& plugin_guard() { return *g_guard; }
void _install_plugin_guard(PluginGuard* guard) { g_guard = guard ? guard : &g_pass_through; }

}  // namespace ostrel
