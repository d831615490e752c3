#include "core/plugin_startup.h"

namespace ostrel {
namespace {
PluginStartup* g_impl = nullptr;
}
void _register_plugin_startup(PluginStartup* impl) { g_impl = impl; }
PluginStartup* _plugin_startup() { return g_impl; }
}  // namespace ostrel
