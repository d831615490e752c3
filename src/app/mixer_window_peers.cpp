/*
 * Creates the audio and macro objects first, then the mixer page that borrows them, and afterwards
 * forwards the window's calls to whichever of these exists. build_engine must therefore run before
 * make_page, which passes on raw pointers to what it built. Until a part is built, its forwarding
 * calls do nothing or return a neutral value.
 */
#include "app/mixer_window_peers.h"

#include "app/main_window.h"
#include "audio/audio_backend.h"
#include "device/cdc_reader.h"
#include "macros/macro_config_manager.h"
#include "macros/macro_executor.h"
#include "mixer/mixer_host.h"
#include "mixer/mixer_page.h"

#include <QPointer>

namespace ostrel {

namespace {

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

MixerWindowPeers::MixerWindowPeers() = default;

MixerWindowPeers::~MixerWindowPeers() {
  // Runs before any member is freed, so the executor that borrows the backend still exists during
  // the shutdown. Without build_engine there is no backend to stop.
  if (_audio) _audio->shutdown();
}

void MixerWindowPeers::build_engine(MainWindow& window) {
  _audio = _make_audio_backend();
  _config_mgr = std::make_unique<MacroConfigManager>();
  // The executor keeps to pointers owned here. Members are freed in reverse order of declaration,
  // so it goes before the config manager and the backend.
  _exec = std::make_unique<MacroExecutor>(_audio.get(), window._settings, _config_mgr.get());
  _host = std::make_unique<WindowMixerHost>(&window);
}

QWidget* MixerWindowPeers::make_page(int index, MainWindow& window) {
  // Null tells the caller that this class has no page for the index.
  if (index != MainWindow::P_MIXER) return nullptr;
  _page = new MixerPage(window._settings, _audio.get(), _exec.get(), _config_mgr.get());
  _page->set_host(_host.get());
  QObject::connect(_page, &MixerPage::profile_changed, &window, &MainWindow::_on_profile_changed);
  QObject::connect(_page, &MixerPage::macro_page_changed, &window, &MainWindow::_on_macro_page_changed);
  return _page;
}

void MixerWindowPeers::wire_reader(CDCReader* reader) {
  // A reader passed in before the page exists gets no connections, and make_page does not add them
  // later.
  if (!_page || !reader) return;
  QObject::connect(reader, &CDCReader::slider_changed, _page, &MixerPage::on_cdc_slider, Qt::QueuedConnection);
  QObject::connect(reader, &CDCReader::macro_changed, _page, &MixerPage::on_cdc_macro, Qt::QueuedConnection);
  QObject::connect(reader, &CDCReader::page_changed, _page, &MixerPage::on_page_changed, Qt::QueuedConnection);
  QObject::connect(reader, &CDCReader::pc_profile_select, _page, &MixerPage::on_pc_profile_select,
                   Qt::QueuedConnection);
}

void MixerWindowPeers::apply_default_profile() {
  if (_page) _page->apply_default_profile();
}

void MixerWindowPeers::refresh_status_dashboard() {
  if (_page) _page->_refresh_status_dashboard();
}

void MixerWindowPeers::refresh_theme() {
  if (_page) _page->refresh_theme();
}

void MixerWindowPeers::close_midi_ports() {
  if (_page) _page->_close_midi_ports();
}

QString MixerWindowPeers::active_profile_name() const { return _page ? _page->_active_profile_name : QString(); }

// Without a backend the result is -1.0, which stays distinct from a volume of 0.0.
double MixerWindowPeers::get_master() { return _audio ? _audio->get_master() : -1.0; }

// False means either unmuted or no backend; get_master's -1.0 marks the second case.
bool MixerWindowPeers::get_master_mute() { return _audio && _audio->get_master_mute(); }

void MixerWindowPeers::invalidate_audio_caches() {
  if (_audio) _audio->invalidate_caches();
}

}  // namespace ostrel
