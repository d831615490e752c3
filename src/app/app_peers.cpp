#include "app/app_peers.h"

#include "app/main_window.h"
#include "app/mixer_device_link.h"
#include "app/settings_link.h"
#include "audio/audio_backend.h"
#include "audio/master_volume_sync.h"
#include "audio/meter_poll_worker.h"
#include "core/credential_store.h"
#include "core/log.h"
#include "core/settings.h"
#include "device/cdc_reader.h"
#include "device/device_update_handler.h"
#include "feeds/device_feeds.h"
#include "feeds/library_browser.h"
#include "feeds/screenshot_feed.h"
#include "integrations/common/service_workers.h"
#include "macros/macro_config_manager.h"
#include "macros/macro_defaults.h"
#include "macros/macro_executor.h"
#include "macros/macro_host_state.h"
#include "macros/service_steps/service_macro_steps.h"
#include "mixer/builder_fetches.h"
#include "mixer/mixer_page.h"
#include "session/device_session.h"
#include "settings/settings_dialog.h"
#include "ui/favicon_cache.h"

#include <QSettings>

#include <mutex>

namespace ostrel {

// The audio backend drops its caches at quit, after the MIDI ports closed.
class AppPeers::AudioCaches : public DeviceParticipant {
 public:
  explicit AudioCaches(AudioBackend* audio) : _audio(audio) {}
  void quit() override { _audio->invalidate_caches(); }

 private:
  AudioBackend* _audio;
};

// At quit, before "REBOOT": macro runs end (a long delay is cut short), favicon downloads
// are given up and the macro builder's live-list fetches finish; their threads are joined.
class AppPeers::BackgroundJobs : public DeviceParticipant {
 public:
  explicit BackgroundJobs(MacroExecutor* executor) : _executor(executor) {}
  void quitting() override {
    _executor->shutdown();
    _stop_favicon_fetches();
    _stop_builder_fetches();
  }

 private:
  MacroExecutor* _executor;
};

// Last at quit: the service workers and clients end with their threads (everything before
// may still use them), then the credential store's own thread.
class AppPeers::ServiceClients : public DeviceParticipant {
 public:
  void quit() override {
    _shutdown_service_clients();
    _close_credential_store();
  }
};

// Runner threads ask whether the deck is connected and which profile is active; the
// session's link state is already safe to read from any thread.
class AppPeers::HostState : public MacroHostState {
 public:
  explicit HostState(DeviceSession* session) : _session(session) {}
  bool device_connected() const override { return _session->device_connected(); }
  QString active_profile_name() const override {
    std::lock_guard<std::mutex> lock(_m);
    return _profile;
  }
  void set_active_profile_name(const QString& name) {
    std::lock_guard<std::mutex> lock(_m);
    _profile = name;
  }

 private:
  DeviceSession* _session;
  mutable std::mutex _m;
  QString _profile;
};

AppPeers::AppPeers(QSettings* settings) : _settings(settings) {}

AppPeers::~AppPeers() {
  if (_meter) _meter->stop_and_wait(500);
  // The page outlives this object; its routing calls into the backend that goes next.
  if (_page) _page->router().shutdown();
  _register_macro_host_state(nullptr);
  if (_audio) _audio->shutdown();
}

void AppPeers::build_engine(MainWindow& window) {
  _window = &window;
  DeviceSession* session = window.session();
  _audio = _make_audio_backend();
  _macro_mgr = std::make_unique<MacroConfigManager>();
  run_contained([this] { _seed_default_macros(*_macro_mgr); }, QStringLiteral("first-run macros"));
  _install_service_macro_steps();
  _host_state = std::make_shared<HostState>(session);
  _register_macro_host_state(_host_state);
  _executor = std::make_unique<MacroExecutor>(_audio.get(), _settings, _macro_mgr.get());

  _feeds = std::make_unique<DeviceFeeds>(_settings, [session] { return session->_get_active_reader(); });
  FeedDispatcher* view = _feeds->dispatcher();
  _meter = new MeterPollWorker(_audio.get(), _settings, session, [view] { return view->active_screen(); }, &window);
  _meter->set_enabled(MeterPollWorker::stored_enabled(*_settings));
  _master_sync = new MasterVolumeSync(_audio.get(), session, &window);
  _update_handler = new DeviceUpdateHandler(session, &window);
  _audio_caches = std::make_unique<AudioCaches>(_audio.get());
  _background_jobs = std::make_unique<BackgroundJobs>(_executor.get());
  _service_clients = std::make_unique<ServiceClients>();

  session->add_participant(_feeds->dispatcher(), DeviceParticipant::kFeeds);
  session->add_participant(_feeds->library_browser(), DeviceParticipant::kFeeds);
  session->add_participant(_feeds->screenshots(), DeviceParticipant::kFeeds);
  _feeds->screenshots()->set_status_sink(
      [w = &window](const QString& text, int ms) { w->show_status_message(text, ms); });
  session->add_participant(_feeds->image_jobs(), DeviceParticipant::kFeeds);
  session->add_participant(_master_sync, DeviceParticipant::kMasterSync);
  session->add_participant(_meter, DeviceParticipant::kMeters);
  session->add_participant(_update_handler, DeviceParticipant::kUpdates);
  session->add_participant(_audio_caches.get(), DeviceParticipant::kAudio);
  session->add_participant(_background_jobs.get(), DeviceParticipant::kUpdates);
  session->add_participant(_service_clients.get(), DeviceParticipant::kServices);
}

MixerPage* AppPeers::page() const { return _page.data(); }

QWidget* AppPeers::make_page(int index, MainWindow& window) {
  if (index != MainWindow::P_MIXER) return nullptr;
  DeviceSession* session = window.session();
  _page = new MixerPage(_settings, _audio.get(), _executor.get(), _macro_mgr.get());
  _mixer_link = std::make_unique<MixerDeviceLink>(session, _page.data());
  _page->set_host(_mixer_link.get());
  session->add_participant(_mixer_link.get(), DeviceParticipant::kMixer);
  QObject::connect(_page, &MixerPage::profile_changed, session, &DeviceSession::_on_profile_changed);
  QObject::connect(_page, &MixerPage::macro_page_changed, session, &DeviceSession::_on_macro_page_changed);
  HostState* state = _host_state.get();
  QObject::connect(_page, &MixerPage::profile_changed, session,
                   [state](const QString& name) { state->set_active_profile_name(name); });

  // The settings view: built by the page at first need, reaching the window through the link.
  _settings_link = std::make_unique<SettingsLink>(&window);
  QSettings* settings = _settings;
  SettingsLink* link = _settings_link.get();
  MainWindow* w = &window;
  _page->set_settings_factory([settings, link, w](QWidget* page) -> InlineSettingsView* {
    auto* view = new SettingsDialog(settings, link, SettingsExtensions{}, page);
    QObject::connect(view, &SettingsDialog::theme_changed, w, &MainWindow::_on_theme_changed);
    return view;
  });
  return _page;
}

void AppPeers::apply_default_profile() {
  if (_page) _page->apply_default_profile();
}

void AppPeers::refresh_theme() {
  if (_page) _page->refresh_theme();
}

void AppPeers::open_settings() {
  if (_page) _page->_show_settings_detail(false);
}

}  // namespace ostrel
