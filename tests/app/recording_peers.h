#pragma once
// A WindowPeers that records what the window asks of the other subsystems' parts, so tests
// can check the order of start, stop and quit steps without those parts built in.
#include "app/window_peers.h"

#include <QStringList>

namespace ostrel::test {

class RecordingPeers : public WindowPeers {
 public:
  QStringList calls;
  double master = -1.0;
  bool mute = false;
  bool mixer = true;
  QString profile;
  int wizard_step = -1;

  void build_engine(MainWindow&) override { calls << "build_engine"; }
  void set_wizard_step(int i) override { wizard_step = i; }
  void hwtest_start() override { calls << "hwtest_start"; }
  void hwtest_stop() override { calls << "hwtest_stop"; }
  bool has_mixer() const override { return mixer; }
  void apply_default_profile() override { calls << "apply_default_profile"; }
  void refresh_theme() override { calls << "refresh_theme"; }
  void close_midi_ports() override { calls << "close_midi_ports"; }
  QString active_profile_name() const override { return profile; }
  double get_master() override { return master; }
  bool get_master_mute() override { return mute; }
  void invalidate_audio_caches() override { calls << "invalidate_audio_caches"; }
  void start_master_sync() override { calls << "start_master_sync"; }
  void stop_master_sync() override { calls << "stop_master_sync"; }
  void meter_set_enabled(bool on) override { calls << (on ? "meter_on" : "meter_off"); }
  void stop_meter_worker(int) override { calls << "stop_meter_worker"; }
  void stop_device_feeds() override { calls << "stop_device_feeds"; }
  void stop_obs_meter() override { calls << "stop_obs_meter"; }
  void ensure_wdata_pacer() override { calls << "ensure_wdata_pacer"; }
  void install_device_senders() override { calls << "install_device_senders"; }
  void reset_widget_inventory() override { calls << "reset_widget_inventory"; }
  void request_widget_list() override { calls << "request_widget_list"; }
  void sync_plugin_widgets() override { calls << "sync_plugin_widgets"; }
  void unload_plugins() override { calls << "unload_plugins"; }
  void stop_background_jobs() override { calls << "stop_background_jobs"; }
};

}  // namespace ostrel::test
