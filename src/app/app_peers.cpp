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
#include "mixer/mixer_host.h"
#include "mixer/mixer_page.h"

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

// The mixer page's view of the window.
class WindowMixerHost : public MixerHost {
 public:
  explicit WindowMixerHost(MainWindow* w) : _w(w) {}
  DeviceHost* device_host() override { return _w; }
  void _send_command_queue(const QStringList& lines) override { _w->_send_command_queue(lines); }
  void _sync_device_labels() override { _w->_sync_device_labels(); }
  QString _build_macro_cache_cmd(int page, int slot) override { return _w->_build_macro_cache_cmd(page, slot); }

 private:
  MainWindow* _w;
};

}  // namespace

AppPeers::AppPeers(QSettings* settings) : _settings(settings) {}

AppPeers::~AppPeers() {
  if (_meter) _meter->stop_and_wait(500);
  _register_macro_host_state(nullptr);
  if (_audio) _audio->shutdown();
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
  _mixer_host = std::make_unique<WindowMixerHost>(&window);
}

QWidget* AppPeers::make_page(int index, MainWindow& window) {
  if (index != MainWindow::P_MIXER) return nullptr;
  _page = new MixerPage(_settings, _audio.get(), _executor.get(), _macro_mgr.get());
  _page->set_host(_mixer_host.get());
  QObject::connect(_page, &MixerPage::profile_changed, &window, &MainWindow::_on_profile_changed);
  QObject::connect(_page, &MixerPage::macro_page_changed, &window, &MainWindow::_on_macro_page_changed);
  QObject::connect(_page, &MixerPage::profile_changed, &window, [this](const QString& name) {
    if (auto* state = dynamic_cast<WindowHostState*>(_host_state.get())) state->set_active_profile_name(name);
  });
  return _page;
}

void AppPeers::apply_default_profile() {
  if (_page) _page->apply_default_profile();
}
void AppPeers::refresh_status_dashboard() {
  if (_page) _page->_refresh_status_dashboard();
}
void AppPeers::refresh_theme() {
  if (_page) _page->refresh_theme();
}
void AppPeers::close_midi_ports() {
  if (_page) _page->_close_midi_ports();
}
QString AppPeers::active_profile_name() const { return _page ? _page->_active_profile_name : QString(); }

void AppPeers::wire_reader(CDCReader* reader) {
  if (!reader) return;
  const auto q = Qt::QueuedConnection;
  if (_page) {
    QObject::connect(reader, &CDCReader::slider_changed, _page, &MixerPage::on_cdc_slider, q);
    QObject::connect(reader, &CDCReader::macro_changed, _page, &MixerPage::on_cdc_macro, q);
    QObject::connect(reader, &CDCReader::page_changed, _page, &MixerPage::on_page_changed, q);
    QObject::connect(reader, &CDCReader::pc_profile_select, _page, &MixerPage::on_pc_profile_select, q);
  }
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

void AppPeers::stop_background_jobs() {
  if (_executor) _executor->shutdown();
  if (_update_handler) _update_handler->shutdown();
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
