#include "app/app_peers.h"

#include "app/main_window.h"
#include "app/mixer_device_link.h"
#include "app/settings_link.h"
#include "audio/audio_backend.h"
#include "audio/foreground_watcher.h"
#include "audio/master_volume_sync.h"
#include "audio/meter_poll_worker.h"
#include "core/credential_store.h"
#include "core/secret_keeper.h"
#include "core/log.h"
#include "core/file_config.h"
#include "core/settings.h"
#include "device/cdc_reader.h"
#include "device/device_update_handler.h"
#include "device_icons/icon_manager_dialog.h"
#include "feeds/clock_feed.h"
#include "feeds/device_feeds.h"
#include "feeds/library_browser.h"
#include "feeds/screenshot_feed.h"
#include "integrations/common/service_workers.h"
#include "macros/macro_config_manager.h"
#include "macros/macro_defaults.h"
#include "macros/macro_executor.h"
#include "macros/macro_host_state.h"
#include "macros/service_steps/service_macro_steps.h"
#include "core/off_gui.h"
#include "mixer/macro_button.h"
#include "mixer/mixer_page.h"
#include "mixer/settings_inline_host.h"
#include "plugins/plugin_folder_watcher.h"
#include "plugins/plugin_host.h"
#include "plugins/widget_bridge.h"
#include "plugins/widget_bundle_sync.h"
#include "session/device_session.h"
#include "settings/account_sign_in.h"
#include "settings/app_profiles_page.h"
#include "settings/plugins_page.h"
#include "settings/settings_dialog.h"
#include "settings/software_updates.h"
#include "settings/widgets_page.h"
#include "ui/toggle_switch.h"
#include "wizard/connections_setup_page.h"
#include "wizard/hardware_test_page.h"
#include "wizard/midi_setup_page.h"
#include "wizard/port_page.h"
#include "wizard/terms_page.h"
#include "wizard/welcome_page.h"
#include "wizard/wizard_progress.h"

#include <QLabel>
#include <QPointer>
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

constexpr int kSecretFlushMs = 1000;

// At quit, before "REBOOT": macro runs end (a long delay is cut short), favicon downloads
// are given up and the background work off the window's thread (the macro builder's live lists
// among it) is cancelled; their threads are joined.
class AppPeers::BackgroundJobs : public DeviceParticipant {
 public:
  explicit BackgroundJobs(MacroExecutor* executor) : _executor(executor) {}
  void quitting() override {
    _executor->shutdown();
    // Secrets the user stored last (a key typed just before Quit) get a moment to reach the
    // keyring before the work off the window's thread is given up.
    _flush_secret_writes(kSecretFlushMs);
    _stop_off_gui_work();  // the favicon batches with it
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

// The setup pages' own threads (port scans, the firmware probe, the Response page's reader)
// end before "REBOOT": the Response page's reader may hold the deck's port.
class AppPeers::SetupThreads : public DeviceParticipant {
 public:
  void quitting() override {
    if (port) port->shutdown();
    if (hwtest) hwtest->shutdown();
  }
  QPointer<PortPage> port;
  QPointer<HardwareTestPage> hwtest;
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

namespace {

// The settings view's pages and rows that live beside it: App profiles (over the mixer
// page's auto-switch), the application update row and the firmware rows.
SettingsExtensions settings_extensions(MixerPage* page, DeviceSession* session) {
  SettingsExtensions ext;
  QPointer<MixerPage> mixer(page);
  ext.profiles_page = [mixer](SettingsDialog& view) -> QWidget* {
    AutoSwitchHooks hooks;
    hooks.set_panel_switch = [mixer](bool on) {
      if (mixer && mixer->auto_switch_toggle()) mixer->auto_switch_toggle()->setChecked(on);
    };
    hooks.watcher_running = [mixer] { return mixer && mixer->foreground_watcher()->is_running(); };
    hooks.foreground_reported = _foreground_watch_supported();
    hooks.run_watcher = [mixer](bool on) {
      if (!mixer) return;
      if (on) {
        mixer->foreground_watcher()->start();
      } else {
        mixer->foreground_watcher()->stop();
      }
    };
    return _build_profiles_page(view, hooks);
  };
  ext.software_update_rows = [mixer](SettingsDialog& view, QVBoxLayout* column) {
    new SoftwareUpdateRow(view, column, [mixer](bool update) {
      if (mixer) mixer->_show_app_update(update);
    });
  };
  auto firmware = std::make_shared<QPointer<FirmwareRows>>();
  ext.firmware_rows = [firmware, session](SettingsDialog& view, QVBoxLayout* column) {
    *firmware = new FirmwareRows(view, column, [session] { return session->_get_active_reader(); });
  };
  ext.ota_running = [firmware] { return *firmware && (*firmware)->ota_running(); };
  return ext;
}

// The Plugins page of the mixer page's settings view, or null while the view or the page has
// not been built (callers then take their quiet default).
PluginsPage* plugins_page_of(const QPointer<MixerPage>& mixer) {
  if (!mixer) return nullptr;
  InlineSettingsView* view = mixer->settings_host()._settings_src;
  return view ? PluginsPage::of(view->view_widget()) : nullptr;
}

// What the Plugins page reaches of the window: the hot load, the deck, the widget sync and
// the mixer page's toast and macro tiles.
PluginsPageHooks plugins_page_hooks(QPointer<MixerPage> mixer, DeviceSession* session, PluginFolderWatcher* watcher,
                                    WidgetBundleSync* sync) {
  PluginsPageHooks h;
  QPointer<PluginFolderWatcher> w(watcher);
  h.hot_load = [w](const QString& dir, const Json& manifest) { return w && w->_hot_load_plugin(dir, manifest); };
  h.reader = [session] { return session->_get_active_reader(); };
  QPointer<WidgetBundleSync> ws(sync);
  h.sync_plugin_widgets = [ws](const PluginPtr& plugin) {
    if (ws) ws->_sync_plugin_widgets(plugin, true);
  };
  h.send_plugin_widgets_now = [ws](const PluginPtr& plugin) { return ws && ws->_send_plugin_widgets_now(plugin); };
  h.update_toast = [mixer](int count) {
    if (!mixer) return;
    if (count > 0) {
      MixerPage* m = mixer.data();
      mixer->set_toast(QStringLiteral("plugin_update"),
                       count > 1 ? QStringLiteral("Plugin Updates") : QStringLiteral("Plugin Update"),
                       [m] { m->_open_manage_plugins(); }, true, 10);
    } else {
      mixer->clear_toast(QStringLiteral("plugin_update"));
    }
  };
  h.refresh_macro_page = [mixer](int page) {
    if (!mixer) return false;
    _mac_load();
    for (int b = 0; b < 6; ++b) {
      const int g = page * 6 + b;
      MacroButton* tile = mixer->tile(g);
      if (!tile) continue;
      const std::string n = std::to_string(g);
      tile->setLabel(json_to_qstring(_mac_get("mac_label_" + n)));
      tile->setColor(json_to_qstring(_mac_get("mac_color_" + n)));
      tile->setIconName(json_to_qstring(_mac_get("mac_icon_" + n)));
    }
    mixer->_schedule_autosave();
    return true;
  };
  return h;
}

// The deck's slider page carries the VU bars: its arrival ends the meter loop's long sleep
// at once, after the dispatcher has recorded the page the loop reads.
class MeterPageWake : public DeviceFeed {
 public:
  explicit MeterPageWake(MeterPollWorker* meter) : _meter(meter) {}
  void start(const ViewChange&) override {
    if (_meter) _meter->wake();
  }
  void stop() override {}

 private:
  QPointer<MeterPollWorker> _meter;
};

}  // namespace

AppPeers::AppPeers(QSettings* settings) : _settings(settings) {}

AppPeers::~AppPeers() {
  // Joined, not waited for a while: the backend and the feeds it reads go next.
  if (_meter) _meter->end();
  // The page outlives this object; its routing calls into the backend that goes next.
  if (_page) _page->router().shutdown();
  _register_macro_host_state(nullptr);
  if (_audio) _audio->shutdown();
}

void AppPeers::session_ending() {
  if (_meter) _meter->end();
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

  NowPlayingOptions now_playing;
  // The end-to-end tests lengthen the wait a media-session track gives its cover, so that a
  // title sent at once tells itself apart from one that waited, however slow the machine.
  if (const QByteArray wait = qgetenv("OSTREL_TEST_COVER_WAIT_S"); !wait.isEmpty()) {
    bool ok = false;
    const double s = wait.toDouble(&ok);
    if (ok && s >= 0) now_playing.smtc_art_wait_s = s;
  }
  _feeds = std::make_unique<DeviceFeeds>(_settings, [session] { return session->_get_active_reader(); }, FeedTimings{},
                                         now_playing);
  FeedDispatcher* view = _feeds->dispatcher();
  _meter = new MeterPollWorker(_audio.get(), _settings, session, [view] { return view->active_screen(); }, &window);
  _meter->set_enabled(MeterPollWorker::stored_enabled(*_settings));
  _meter_wake = std::make_unique<MeterPageWake>(_meter);
  view->add_page_feed(QStringLiteral("MULTI"), _meter_wake.get());
  _master_sync = new MasterVolumeSync(_audio, session, &window);
  _update_handler = new DeviceUpdateHandler(session, &window);
  _audio_caches = std::make_unique<AudioCaches>(_audio.get());
  _background_jobs = std::make_unique<BackgroundJobs>(_executor.get());
  _service_clients = std::make_unique<ServiceClients>();
  _setup_threads = std::make_unique<SetupThreads>();

  session->add_participant(_setup_threads.get(), DeviceParticipant::kFeeds);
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

  // Plugins follow the deck for their widget sync and unload at quit; the folder watcher
  // hot-loads packages dropped in while the window lives.
  PluginHost& plugins = PluginHost::instance();
  auto active_reader = [session] { return session->_get_active_reader(); };
  MacroExecutor* executor = _executor.get();
  // The plugins' live widget channel: senders, clock keys and the deck's widget events; it
  // follows the CUSTOM widget as one of the screen feeds.
  _widget_bridge = new WidgetBridge(active_reader, [executor] { return executor; }, &window);
  _feeds->dispatcher()->add_widget_feed(FeedDispatcher::kCustom, _widget_bridge);
  _widget_sync = new WidgetBundleSync(_settings, active_reader, {}, &window);
  session->add_participant(_widget_bridge, DeviceParticipant::kPlugins);
  session->add_participant(_widget_sync, DeviceParticipant::kPlugins);
  session->add_participant(&plugins, DeviceParticipant::kPlugins);
  _plugin_watcher = new PluginFolderWatcher(_settings, &window);
  PluginFolderWatcher::Hooks hooks;
  hooks.reader_active = [&plugins] { return plugins.reader_active(); };
  WidgetBundleSync* sync = _widget_sync;
  hooks.sync_plugin_widgets = [sync](const PythonPluginPtr& plugin) { sync->_sync_plugin_widgets(plugin, true); };
  _plugin_watcher->set_hooks(std::move(hooks));
  // The start did not wait for the maker service: its answer loads what it vouches for, as
  // the start would have (no offer of their widgets: they are no news to the user).
  _plugin_watcher->_ask_maker_service(plugins.take_start_asking(), false);
}

QWidget* AppPeers::make_wizard_progress(MainWindow&) {
  _progress = new WizardProgress;
  return _progress;
}

void AppPeers::set_wizard_step(int index) {
  if (_progress) _progress->set_step(index);
}

void AppPeers::hwtest_start() {
  if (_hwtest) _hwtest->start_test();
}

void AppPeers::hwtest_stop() {
  if (_hwtest) _hwtest->stop_test();
}

MixerPage* AppPeers::page() const { return _page.data(); }

QWidget* AppPeers::make_page(int index, MainWindow& window) {
  MainWindow* w = &window;
  DeviceSession* session = window.session();
  switch (index) {
    case MainWindow::P_WELCOME:
      return new WelcomePage([w] { w->pages()->_start_setup(); }, [w] { w->pages()->_skip_setup(); });
    case MainWindow::P_TERMS:
      return new TermsPage([w] { w->pages()->_after_terms(); }, [w] { w->_show(MainWindow::P_WELCOME); });
    case MainWindow::P_PORT:
      _port_page = new PortPage([w](const QString& port) { w->pages()->_after_port(port); },
                                [w] { w->_show(MainWindow::P_WELCOME); }, [w] { w->_show(MainWindow::P_HWTEST); });
      _port_page->set_port_enumerator(session->port_enumerator());
      _port_page->set_progress_hook([this](int step) { set_wizard_step(step); });
      if (_setup_threads) _setup_threads->port = _port_page;
      return _port_page;
    case MainWindow::P_VERCHECK: {
      // Keeps the later indices in place; the Port page marks this step itself.
      auto* blank = new QWidget;
      blank->setAttribute(Qt::WA_TranslucentBackground);
      return blank;
    }
    case MainWindow::P_HWTEST:
      _hwtest = new HardwareTestPage([w](int mode) { w->pages()->_after_hwtest(mode); },
                                     [w] { w->_show(MainWindow::P_PORT); }, [session] { return session->selected_port(); });
      _hwtest->_window_link = [session] { return session->_get_active_reader(); };
      if (_setup_threads) _setup_threads->hwtest = _hwtest;
      return _hwtest;
    case MainWindow::P_MIDI:
      return new MidiSetupPage([w] { w->_show(MainWindow::P_CONNECTIONS); });
    case MainWindow::P_CONNECTIONS:
      return new ConnectionsSetupPage(_settings, [w] { w->pages()->_finish_setup(); },
                                      [w] { w->pages()->_finish_setup(); });
    default:
      break;
  }
  if (index != MainWindow::P_MIXER) return nullptr;
  _page = new MixerPage(_settings, _audio.get(), _executor.get(), _macro_mgr.get());
  _mixer_link = std::make_unique<MixerDeviceLink>(session, _page.data());
  _page->set_host(_mixer_link.get());
  if (WindowChrome* chrome = window.chrome()) {
    _page->set_window_seen(chrome->seen());
    QObject::connect(chrome, &WindowChrome::seen_changed, _page, &MixerPage::set_window_seen);
  }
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
  SettingsExtensions ext = settings_extensions(_page.data(), session);
  // Modal over the window, which it takes as parent: the view waits until it closes.
  ext.open_icon_manager = [settings, session, w](SettingsDialog&) {
    auto* dlg = new IconManagerDialog(settings, [session] { return session->_get_active_reader(); }, w);
    dlg->_device.stop_readers = [session](bool notify_device) { session->_stop_readers(notify_device); };
    dlg->_device.start_device_monitoring = [session] { session->_start_device_monitoring(); };
    dlg->exec();
  };
  ext.account_sign_in = &_account_sign_in_form;
  DeviceFeeds* feeds = _feeds.get();
  ext.widgets_page = [feeds, session](SettingsDialog& view) -> QWidget* {
    WidgetFeedHooks hooks;
    FeedDispatcher* shown = feeds->dispatcher();
    hooks.active_widget = [shown] { return shown->active_widget(); };
    hooks.active_screen = [shown] { return shown->active_screen(); };
    hooks.reader = [session] { return session->_get_active_reader(); };
    hooks.send_clock_time = [feeds] { feeds->clock()->_send_clock_time(); };
    hooks.restart_widget_feed = [shown](const QString& widget) { shown->restart_widget_feed(widget); };
    hooks.restart_now_playing = [feeds] {
      feeds->now_playing()->_stop_spotify_sender();
      feeds->now_playing()->_start_spotify_sender();
    };
    auto* page = new WidgetsPage(view, std::move(hooks));
    QWidget* root = page->_build_widgets();
    QObject::connect(feeds->library_browser(), &LibraryBrowser::music_source_changed, page,
                     &WidgetsPage::_on_device_music_source);
    return root;
  };
  QPointer<MixerPage> mixer(_page.data());
  PluginsPageHooks plugin_hooks = plugins_page_hooks(mixer, session, _plugin_watcher, _widget_sync);
  ext.plugins_page = [plugin_hooks](SettingsDialog& view) -> QWidget* {
    return (new PluginsPage(view, plugin_hooks))->_build_plugins5();
  };
  ext.plugins_show_view = [](SettingsDialog& view, int index) {
    PluginsPage* p = PluginsPage::of(&view);
    return p && p->_s5_plug_show_view(index);
  };
  ext.before_close = [](SettingsDialog& view) {
    if (PluginsPage* p = PluginsPage::of(&view)) p->cleanup();
  };
  if (_plugin_watcher) {
    PluginFolderWatcher::Hooks hooks = _plugin_watcher->hooks();
    hooks.rebuild_installed = [mixer] {
      if (PluginsPage* p = plugins_page_of(mixer)) p->_s5_rebuild_installed_plugins();
    };
    hooks.install_prompt = [mixer](const PythonPluginPtr& plugin, const Json& manifest) {
      PluginsPage* p = plugins_page_of(mixer);
      return p && p->_s5_install_prompt(plugin, manifest);
    };
    _plugin_watcher->set_hooks(std::move(hooks));
  }
  if (_widget_sync) _widget_sync->set_page([mixer]() -> WidgetSyncPage* { return plugins_page_of(mixer); });
  _page->set_settings_factory([settings, link, w, ext](QWidget* page) -> InlineSettingsView* {
    auto* view = new SettingsDialog(settings, link, ext, page);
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

QString AppPeers::unsaved_work() const { return _page ? _page->_unsaved_work() : QString(); }

void AppPeers::save_pending_work() {
  if (_page) _page->profiles().flush_autosave();
}

}  // namespace ostrel
