#pragma once
// The main window's seam to the parts other subsystems build: the audio backend and macro
// engine, the meter poller, the master-volume sync, the device screen feeds, the plugin
// bridge, the firmware-update handler, the setup pages and the mixer page.
//
// The window owns one WindowPeers and calls it at the moments its own work fixes (build
// order, reader wiring, stopping, quitting). This base is what the window does while a part
// is not built in: every call is a quiet no-op and every page is a plain placeholder page. An
// application build derives from it and forwards to the real objects.
#include <QString>
#include <QWidget>
#include <functional>

namespace ostrel {

class CDCReader;
class MainWindow;

class WindowPeers {
 public:
  virtual ~WindowPeers() = default;

  // Construction step 9: audio backend, macro store manager, default macros, macro executor,
  // meter poller (enabled from the setting meters_enabled).
  virtual void build_engine(MainWindow& window) { (void)window; }

  // Page of stack index 0-7 with its callbacks bound to the window's setup flow; null gives a
  // placeholder page.
  virtual QWidget* make_page(int index, MainWindow& window) {
    (void)index;
    (void)window;
    return nullptr;
  }
  // The setup progress bar; null gives a placeholder bar of the same height.
  virtual QWidget* make_wizard_progress(MainWindow& window) {
    (void)window;
    return nullptr;
  }
  virtual void set_wizard_step(int index) { (void)index; }
  // The response-curve page's own reader.
  virtual void hwtest_start() {}
  virtual void hwtest_stop() {}

  // Mixer page.
  virtual bool has_mixer() const { return false; }
  virtual void apply_default_profile() {}
  virtual void refresh_status_dashboard() {}
  virtual void refresh_theme() {}
  virtual void close_midi_ports() {}
  virtual QString active_profile_name() const { return QString(); }

  // Audio backend.
  virtual double get_master() { return -1.0; }
  virtual bool get_master_mute() { return false; }
  virtual void invalidate_audio_caches() {}

  // Master-volume sync.
  virtual void record_synced_volume(int volume) { (void)volume; }
  virtual void record_synced_mute(int mute) { (void)mute; }
  virtual void start_master_sync() {}
  virtual void stop_master_sync() {}

  // Meter poller.
  virtual void meter_set_enabled(bool on) { (void)on; }
  virtual void stop_meter_worker(int wait_ms) { (void)wait_ms; }

  // Device screen feeds: the clock, weather, stocks, statistics, statistics-page and
  // now-playing senders (the OBS, smart-home and printer feeds keep running), and the OBS
  // meter connection stopped at quit.
  virtual void stop_device_feeds() {}
  virtual void stop_obs_meter() {}

  // Plugin bridge.
  virtual void ensure_wdata_pacer() {}
  virtual void install_device_senders() {}
  virtual void reset_widget_inventory() {}
  virtual void request_widget_list() {}
  virtual void sync_plugin_widgets() {}
  virtual void unload_plugins() {}

  // Quit, before the link stops: the macro runs and the device-initiated update end (a delay
  // or a download is cut short) and their threads are joined, so that nothing of theirs
  // reaches the device after "REBOOT" or runs on after the window.
  virtual void stop_background_jobs() {}

  // Connects the reader's signals that other subsystems handle (mixer page, feeds, master
  // sync, firmware update, meters, plugin bridge), queued to the GUI thread. The window
  // itself connects raw_rx, status_msg, connected, device_type_rx, firmware_ver_rx and
  // serial_num_rx.
  virtual void wire_reader(CDCReader* reader) { (void)reader; }
};

}  // namespace ostrel
