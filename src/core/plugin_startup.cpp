/*
 * Holds the one registered plugin implementation and runs its start-up steps in order: gate,
 * guard, loader. The folders the gate returns become the loader's skip list. A recorded failure
 * text closes the gate instead, and the guard is still installed but the loader is not run.
 */
#include "core/plugin_startup.h"

#include "core/log.h"

#include <QDebug>

namespace ostrel {
namespace {
PluginStartup* g_impl = nullptr;
}
void _register_plugin_startup(PluginStartup* impl) { g_impl = impl; }
PluginStartup* _plugin_startup() { return g_impl; }

QStringList _start_plugins(PluginStartup& plugins, QSettings& settings) {
  QSet<QString> skip;
  QString failure;
  try {
    skip = plugins._verify_and_gate_plugins(settings);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  } catch (...) {
    failure = QStringLiteral("unknown error");
  }
  if (!failure.isEmpty()) {
    qWarning().noquote()
        << QStringLiteral("The plugin trust gate failed (%1): no plugin package loads this run").arg(failure);
    plugins._close_gate_for_run(failure);
  }
  plugins.set_gui_thread(QThread::currentThread());
  // Only the exact text "true" turns the bypass on; a missing setting, "1" or "yes" leaves it off.
  plugins.set_bypass(settings.value(QStringLiteral("plugins_allow_all"), QStringLiteral("false")).toString() ==
                     QLatin1String("true"));
  plugins.install();
  if (!failure.isEmpty()) return {};
  run_contained([&] { plugins.load_plugins(settings, skip); }, QStringLiteral("plugin loader"));
  return plugins._ignored_legacy_plugins();
}
}  // namespace ostrel
