#include "app/app_peers.h"

#include "app/connection_manager.h"
#include "app/main_window.h"
#include "audio/audio_backend.h"
#include "audio/master_volume_sync.h"
#include "audio/meter_poll_worker.h"
#include "core/log.h"
#include "core/settings.h"
#include "device/cdc_reader.h"
#include "macros/macro_config_manager.h"
#include "macros/macro_defaults.h"
#include "macros/macro_executor.h"
#include "macros/service_steps/service_macro_steps.h"

#include <QSettings>

namespace ostrel {

namespace {

// Runner threads ask whether the deck is connected and which profile is active; the window's
// link state is already safe to read from any thread.
class WindowHostState : public MacroHostState {
 public:
  explicit WindowHostState(MainWindow* window) : _window(window) {}
  bool device_connected() const override { return _window && _window->device_connected(); }
  QString active_profile_name() const override {
    std::lock_guard<std::mutex> lock(_m);
    return _profile;
  }
  void set_active_profile_name(const QString& name) {
    std::lock_guard<std::mutex> lock(_m);
    _profile = name;
  }

 private:
  MainWindow* _window;
  mutable std::mutex _m;
  QString _profile;
};

}  // namespace

AppPeers::AppPeers(QSettings* settings) : _settings(settings) {}

AppPeers::~AppPeers() {
  if (_meter) _meter->stop_and_wait(500);
  _register_macro_host_state(nullptr);
}

void AppPeers::build_engine(MainWindow& window) {
  _window = &window;
  _audio = _make_audio_backend();
  _macro_mgr = std::make_unique<MacroConfigManager>();
  run_contained([this] { _seed_default_macros(*_macro_mgr); }, QStringLiteral("first-run macros"));
  _install_service_macro_steps();
  _host_state = std::make_shared<WindowHostState>(&window);
  _register_macro_host_state(_host_state);
  _executor = std::make_unique<MacroExecutor>(_audio.get(), _settings, _macro_mgr.get());

  _meter = new MeterPollWorker(_audio.get(), _settings, &window, [this] { return device_screen(); }, &window);
  _meter->set_enabled(settings_flag(*_settings, QStringLiteral("meters_enabled"), false));
  _master_sync = new MasterVolumeSync(_audio.get(), &window, &window);
  _update_handler = new DeviceUpdateHandler(this, &window);
}

void AppPeers::wire_reader(CDCReader* reader) {
  if (!reader) return;
  const auto q = Qt::QueuedConnection;
  QObject::connect(reader, &CDCReader::master_vol_changed, _master_sync, &MasterVolumeSync::_on_master_vol_changed, q);
  QObject::connect(reader, &CDCReader::master_mute_changed, _master_sync, &MasterVolumeSync::_on_master_mute_changed,
                   q);
  QObject::connect(reader, &CDCReader::meter_enable, _meter, &MeterPollWorker::_on_meter_enable, q);
  QObject::connect(reader, &CDCReader::meter_sync, _meter, &MeterPollWorker::_on_meter_sync, q);
  QObject::connect(reader, &CDCReader::meter_db, _meter, &MeterPollWorker::_on_meter_db, q);
  QObject::connect(reader, &CDCReader::check_update, _update_handler,
                   &DeviceUpdateHandler::_handle_device_update_check, q);
  QObject::connect(reader, &CDCReader::fw_do_update, _update_handler, &DeviceUpdateHandler::_handle_device_do_update,
                   q);
  QObject::connect(reader, &CDCReader::screen_changed, _window, [this](const QString& page) {
    std::lock_guard<std::mutex> lock(_screen_mutex);
    _screen = page;
  }, q);
}

QString AppPeers::device_screen() const {
  std::lock_guard<std::mutex> lock(_screen_mutex);
  return _screen;
}

double AppPeers::get_master() { return _audio ? _audio->get_master() : -1.0; }
bool AppPeers::get_master_mute() { return _audio && _audio->get_master_mute(); }
void AppPeers::invalidate_audio_caches() {
  if (_audio) _audio->invalidate_caches();
}
void AppPeers::record_synced_volume(int volume) {
  if (_master_sync) _master_sync->_last_synced_vol = volume;
}
void AppPeers::record_synced_mute(int mute) {
  if (_master_sync) _master_sync->_last_synced_mute = mute;
}
void AppPeers::start_master_sync() {
  if (_master_sync) _master_sync->_start_master_sync();
}
void AppPeers::stop_master_sync() {
  if (_master_sync) _master_sync->_stop_master_sync();
}
void AppPeers::meter_set_enabled(bool on) {
  if (_meter) _meter->set_enabled(on);
}
void AppPeers::stop_meter_worker(int wait_ms) {
  if (_meter) _meter->stop_and_wait(wait_ms);
}

std::shared_ptr<CDCReader> AppPeers::_get_active_reader() {
  return _window ? _window->connection()->active_reader_ref() : nullptr;
}
QString AppPeers::firmware_version() const { return _window ? _window->firmware_version() : QString(); }
QString AppPeers::device_type() const { return _window ? _window->device_type() : QString(); }
void AppPeers::_start_device_monitoring() {
  if (_window) QMetaObject::invokeMethod(_window, [w = _window] { w->_start_device_monitoring(); }, Qt::QueuedConnection);
}

}  // namespace ostrel
