#include "plugins/plugin_host.h"

#include "core/log.h"
#include "core/plugin_registry.h"
#include "device/cdc_reader.h"
#include "plugins/market_workers.h"
#include "plugins/capability_guard.h"
#include "plugins/plugin_guard.h"
#include "plugins/plugin_loader.h"
#include "plugins/python_runtime.h"
#include "plugins/trust_gate.h"

#include <QDebug>
#include <QFileInfo>
#include <QSettings>

namespace ostrel {

PluginHost& PluginHost::instance() {
  static PluginHost* host = new PluginHost();  // lives until the process ends
  return *host;
}

QSet<QString> PluginHost::_verify_and_gate_plugins(QSettings&) {
  // The start does not wait for the maker service: packages only it could vouch for wait for
  // its answer, which the window asks for, and load when it comes (or at the next start).
  GateRun run = _verify_and_gate_plugins_without_asking();
  for (const auto& [folder, digest] : run.asking)
    qInfo().noquote() << QStringLiteral("Plugin package '%1' waits for the maker service's answer")
                             .arg(QFileInfo(folder).fileName());
  _start_asking = std::move(run.asking);
  return run.skip;
}

std::vector<std::pair<QString, QString>> PluginHost::take_start_asking() {
  std::vector<std::pair<QString, QString>> out;
  out.swap(_start_asking);
  return out;
}

void PluginHost::set_gui_thread(QThread* thread) { ostrel::plugin_guard().set_gui_thread(thread); }
void PluginHost::set_bypass(bool on) { ostrel::plugin_guard().set_bypass(on); }
void PluginHost::install() { ostrel::plugin_guard().install(); }

void PluginHost::load_plugins(QSettings& settings, const QSet<QString>& skip_files) {
  ostrel::load_plugins(settings, skip_files);
}

QStringList PluginHost::_ignored_legacy_plugins() const { return ostrel::_ignored_legacy_plugins(); }

QObject* PluginHost::plugin_guard() { return ostrel::plugin_guard().qobject(); }

void PluginHost::_close_gate_for_run(const QString& reason) { _close_plugin_gate(reason); }

void PluginHost::reader_started(const std::shared_ptr<CDCReader>& reader) { _reader = reader; }

void PluginHost::readers_stopping() { _reader.reset(); }

bool PluginHost::reader_active() const {
  const auto r = _reader.lock();
  return r && r->isRunning();
}

void PluginHost::unload_all_plugins() {
  for (const auto& [id, plugin] : PluginRegistry::instance().plugins()) {
    try {
      plugin->on_unload();
    } catch (const std::exception& e) {
      qWarning().noquote() << QStringLiteral("Plugin '%1' on_unload failed\n%2").arg(id, QString::fromUtf8(e.what()));
    } catch (...) {
      qWarning().noquote() << QStringLiteral("Plugin '%1' on_unload failed").arg(id);
    }
  }
}

void PluginHost::quit() {
  _reader.reset();
  // Catalog fetches, installs and sign-in requests still waiting give up and end.
  run_contained([] { _stop_market_workers(); }, QStringLiteral("marketplace workers"));
  unload_all_plugins();
  run_contained([] { py::shutdown(); }, QStringLiteral("plugin interpreter shutdown"));
}

void _install_python_plugins() {
  // One guard for the process, with the remembered answers loaded and the bypass off.
  static _PluginCapabilityGuard* guard = new _PluginCapabilityGuard();  // lives until the process ends
  _install_plugin_guard(guard);
  _register_plugin_startup(&PluginHost::instance());
}

}  // namespace ostrel
