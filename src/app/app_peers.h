#pragma once
// The application's parts behind the main window's seam: the audio backend, the macro engine
// and its service steps, the meter poller, the master-volume sync and the device-initiated
// firmware update.
#include "app/window_peers.h"
#include "device/device_update_handler.h"
#include "macros/macro_host_state.h"

#include <QPointer>
#include <QString>
#include <memory>
#include <mutex>

class QSettings;

namespace ostrel {

class AudioBackend;
class MacroConfigManager;
class MacroExecutor;
class MasterVolumeSync;
class MeterPollWorker;
class MixerHost;
class MixerPage;

class AppPeers : public WindowPeers, public DeviceUpdateHost {
 public:
  explicit AppPeers(QSettings* settings);
  ~AppPeers() override;

  void build_engine(MainWindow& window) override;
  QWidget* make_page(int index, MainWindow& window) override;
  void wire_reader(CDCReader* reader) override;

  bool has_mixer() const override { return _page != nullptr; }
  void apply_default_profile() override;
  void refresh_status_dashboard() override;
  void refresh_theme() override;
  void close_midi_ports() override;
  QString active_profile_name() const override;

  double get_master() override;
  bool get_master_mute() override;
  void invalidate_audio_caches() override;
  void record_synced_volume(int volume) override;
  void record_synced_mute(int mute) override;
  void start_master_sync() override;
  void stop_master_sync() override;
  void meter_set_enabled(bool on) override;
  void stop_meter_worker(int wait_ms) override;
  void stop_background_jobs() override;

  // DeviceUpdateHost
  std::shared_ptr<CDCReader> _get_active_reader() override;
  QString firmware_version() const override;
  QString device_type() const override;
  void _start_device_monitoring() override;

  AudioBackend* audio() const { return _audio.get(); }
  MacroExecutor* executor() const { return _executor.get(); }
  MacroConfigManager* macro_manager() const { return _macro_mgr.get(); }
  MixerPage* page() const { return _page; }
  QString device_screen() const;

 private:
  QSettings* _settings;
  MainWindow* _window = nullptr;
  std::unique_ptr<AudioBackend> _audio;
  std::unique_ptr<MacroConfigManager> _macro_mgr;
  std::unique_ptr<MacroExecutor> _executor;
  MeterPollWorker* _meter = nullptr;
  MasterVolumeSync* _master_sync = nullptr;
  DeviceUpdateHandler* _update_handler = nullptr;
  std::unique_ptr<MixerHost> _mixer_host;
  MixerPage* _page = nullptr;
  std::shared_ptr<MacroHostState> _host_state;
  mutable std::mutex _screen_mutex;
  QString _screen;
};

}  // namespace ostrel
