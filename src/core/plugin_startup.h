#pragma once
// What start-up needs of the plugin subsystem before the main window exists: the trust gate,
// the capability guard and the loader. The plugin subsystem registers its implementation;
// while none is registered no plugin code can run at all, so start-up skips these steps.
#include <QObject>
#include <QSet>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QThread>

namespace ostrel {

class PluginStartup {
 public:
  virtual ~PluginStartup() = default;
  // Package folders that must not be loaded at this start. Runs before any plugin code.
  virtual QSet<QString> _verify_and_gate_plugins(QSettings& settings) = 0;
  virtual void set_gui_thread(QThread* thread) = 0;
  virtual void set_bypass(bool on) = 0;
  virtual void install() = 0;
  virtual void load_plugins(QSettings& settings, const QSet<QString>& skip_files) = 0;
  // Names of the old-format plugins found by the last load_plugins scan.
  virtual QStringList _ignored_legacy_plugins() const = 0;
  // The guard object, which has the signal consent_requested(ConsentRequest).
  virtual QObject* plugin_guard() = 0;
  // No package may load for the rest of the run, hot loads included: the start-up gate
  // failed, so nothing was checked.
  virtual void _close_gate_for_run(const QString& reason) = 0;
};

// The start-up steps before the main window: the trust gate over every package, the guard
// (given the GUI thread and the allow-all setting, then installed) and the loader. When the
// gate itself fails, no package loads this run (it fails closed) and the log says why.
// Answers the old-format plugins the scan found.
QStringList _start_plugins(PluginStartup& plugins, QSettings& settings);

void _register_plugin_startup(PluginStartup* impl);
PluginStartup* _plugin_startup();  // nullptr while no plugin subsystem is built in

}  // namespace ostrel
