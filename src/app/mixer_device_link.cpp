/*
 * Carries deck events one way and page requests the other, keeping no state beyond two plain
 * pointers it does not own, so the session and page must outlive it. Reader signals go straight to
 * the page once connected, while the page's own calls are handed on to the session unchanged.
 */
#include "app/mixer_device_link.h"

#include "device/cdc_reader.h"
#include "mixer/mixer_page.h"
#include "session/device_session.h"

namespace ostrel {

MixerDeviceLink::MixerDeviceLink(DeviceSession* session, MixerPage* page) : _session(session), _page(page) {}

void MixerDeviceLink::reader_started(const std::shared_ptr<CDCReader>& reader) {
  // Queued delivery runs the page's slots from the event loop of the page's thread, whichever
  // thread the reader emits on.
  const auto q = Qt::QueuedConnection;
  // The connections hold no share of the reader, so they end with it and each new reader needs its
  // own set.
  CDCReader* r = reader.get();
  QObject::connect(r, &CDCReader::slider_changed, _page, &MixerPage::on_cdc_slider, q);
  QObject::connect(r, &CDCReader::macro_changed, _page, &MixerPage::on_cdc_macro, q);
  QObject::connect(r, &CDCReader::page_changed, _page, &MixerPage::on_page_changed, q);
  QObject::connect(r, &CDCReader::pc_profile_select, _page, &MixerPage::on_pc_profile_select, q);
}

void MixerDeviceLink::boot(BootContribution& boot) { boot.active_profile = _page->active_profile_name(); }

void MixerDeviceLink::link_changed() { _page->_refresh_status_dashboard(); }

void MixerDeviceLink::quit() {
  // Before the service clients and the audio backend go: the routing calls into both.
  _page->router().shutdown();
  _page->_close_midi_ports();
}

DeviceHost* MixerDeviceLink::device_host() { return _session; }

void MixerDeviceLink::_send_command_queue(const QStringList& lines) { _session->_send_command_queue(lines); }

void MixerDeviceLink::_sync_device_labels() { _session->_sync_device_labels(); }

void MixerDeviceLink::_sync_slider(int i) { _session->_sync_slider(i); }

QString MixerDeviceLink::_build_macro_cache_cmd(int page, int slot) {
  return DeviceSession::_build_macro_cache_cmd(page, slot);
}

}  // namespace ostrel
