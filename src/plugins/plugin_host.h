#pragma once
// The plugin subsystem as the program starts and stops it: the start-up steps (trust gate,
// guard, loader) behind PluginStartup, and the part that follows the deck. At quit, in the
// place the deck's stop order gives plugins, every plugin's unload hook runs and then the
// interpreter ends.
#include "core/plugin_startup.h"
#include "device/device_participant.h"

#include <QString>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ostrel {

class PluginHost : public PluginStartup, public DeviceParticipant {
 public:
  static PluginHost& instance();

  // PluginStartup
  QSet<QString> _verify_and_gate_plugins(QSettings& settings) override;
  void set_gui_thread(QThread* thread) override;
  void set_bypass(bool on) override;
  void install() override;
  void load_plugins(QSettings& settings, const QSet<QString>& skip_files) override;
  QStringList _ignored_legacy_plugins() const override;
  QObject* plugin_guard() override;
  void _close_gate_for_run(const QString& reason) override;

  // DeviceParticipant
  void reader_started(const std::shared_ptr<CDCReader>& reader) override;
  void readers_stopping() override;
  void quit() override;

  // Whether a device reader is running now (the forced widget sync needs one). GUI thread.
  bool reader_active() const;

  // Calls every registered plugin's on_unload, ignoring failures.
  static void unload_all_plugins();

  // The packages the start-up gate left waiting for the maker service's answer (folder,
  // digest), handed over once: the window asks the service off its thread. GUI thread.
  std::vector<std::pair<QString, QString>> take_start_asking();

 private:
  PluginHost() = default;
  std::weak_ptr<CDCReader> _reader;
  std::vector<std::pair<QString, QString>> _start_asking;
};

// Makes the Python plugin subsystem the one start-up uses.
void _install_python_plugins();

}  // namespace ostrel
