#pragma once
// The application's wiring behind the window: builds the audio backend, the macro engine and
// its service steps, the screen feeds, the meter poller, the master-volume sync, the
// device-initiated update handler, the setup pages with their progress bar and the mixer
// page, and registers every part that follows the deck with the window's device session, in
// the deck's stop order.
#include "app/window_peers.h"

#include <QPointer>

#include <memory>

class QSettings;

namespace ostrel {

class AudioBackend;
class DeviceFeeds;
class DeviceParticipant;
class DeviceUpdateHandler;
class HardwareTestPage;
class PortPage;
class WizardProgress;
class MacroConfigManager;
class MacroExecutor;
class MacroHostState;
class MasterVolumeSync;
class DeviceFeed;
class MeterPollWorker;
class MixerDeviceLink;
class MixerPage;
class PluginFolderWatcher;
class SettingsLink;
class WidgetBridge;
class WidgetBundleSync;

class AppPeers : public WindowPeers {
 public:
  explicit AppPeers(QSettings* settings);
  ~AppPeers() override;

  void build_engine(MainWindow& window) override;
  QWidget* make_page(int index, MainWindow& window) override;
  QWidget* make_wizard_progress(MainWindow& window) override;
  void set_wizard_step(int index) override;
  void hwtest_start() override;
  void hwtest_stop() override;
  void apply_default_profile() override;
  void refresh_theme() override;
  void open_settings() override;
  QString unsaved_work() const override;
  void save_pending_work() override;
  void session_ending() override;

  AudioBackend* audio() const { return _audio.get(); }
  MacroExecutor* executor() const { return _executor.get(); }
  MacroConfigManager* macro_manager() const { return _macro_mgr.get(); }
  MixerPage* page() const;
  MeterPollWorker* meter() const { return _meter; }
  PluginFolderWatcher* plugin_watcher() const { return _plugin_watcher; }
  WidgetBridge* widget_bridge() const { return _widget_bridge; }
  WidgetBundleSync* widget_sync() const { return _widget_sync; }
  DeviceFeeds* feeds() const { return _feeds.get(); }

 private:
  class AudioCaches;
  class HostState;
  class BackgroundJobs;
  class ServiceClients;
  class SetupThreads;

  QSettings* _settings;
  MainWindow* _window = nullptr;
  // Shared with the master sync's off-GUI work, which may still wait in a tool when the window
  // goes without a quit: shut down with this object, freed when that work ends.
  std::shared_ptr<AudioBackend> _audio;
  std::unique_ptr<MacroConfigManager> _macro_mgr;
  std::unique_ptr<MacroExecutor> _executor;
  std::unique_ptr<DeviceFeed> _meter_wake;  // outlives the dispatcher that tells it
  std::unique_ptr<DeviceFeeds> _feeds;
  std::unique_ptr<AudioCaches> _audio_caches;
  std::unique_ptr<BackgroundJobs> _background_jobs;
  std::unique_ptr<ServiceClients> _service_clients;
  std::unique_ptr<SetupThreads> _setup_threads;
  std::shared_ptr<HostState> _host_state;
  MeterPollWorker* _meter = nullptr;
  MasterVolumeSync* _master_sync = nullptr;
  DeviceUpdateHandler* _update_handler = nullptr;
  std::unique_ptr<MixerDeviceLink> _mixer_link;
  std::unique_ptr<SettingsLink> _settings_link;
  QPointer<MixerPage> _page;
  PluginFolderWatcher* _plugin_watcher = nullptr;
  WidgetBridge* _widget_bridge = nullptr;
  WidgetBundleSync* _widget_sync = nullptr;
  QPointer<WizardProgress> _progress;
  QPointer<PortPage> _port_page;
  QPointer<HardwareTestPage> _hwtest;
};

}  // namespace ostrel
