/*
 * Passes the settings view's calls on to the window or to its device session, which is fetched
 * from the window on each call. The window pointer is its only state, so the window must outlive
 * it.
 */
#include "app/settings_link.h"

#include "app/main_window.h"
#include "app/title_bar_status.h"
#include "device/cdc_reader.h"
#include "session/device_session.h"

namespace ostrel {

DeviceHost* SettingsLink::device_host() { return _w->session(); }

bool SettingsLink::has_reader() const { return _w->session()->_get_active_reader() != nullptr; }

QString SettingsLink::reader_port() const {
  const auto reader = _w->session()->_get_active_reader();
  return reader ? reader->_port : QString();
}

QString SettingsLink::selected_port() const { return _w->session()->selected_port(); }

void SettingsLink::user_disconnect() { _w->session()->_user_disconnect(); }

void SettingsLink::reconnect_device(std::function<void(bool connected, const QString& why)> answered) {
  _w->session()->_reconnect_device(std::move(answered));
  // The text's "Reconnecting" prefix matters: with false passed, it is what colours the dot orange
  // instead of gray.
  if (TitleBarStatus* t = _w->title_status()) t->_set_connection_status(false, QStringLiteral("Reconnecting..."));
}

void SettingsLink::stop_readers(bool notify_device) { _w->session()->_stop_readers(notify_device); }

void SettingsLink::rerun_setup() { _w->_rerun_setup(); }

void SettingsLink::set_aurora_animation(bool on) { _w->set_aurora_animation(on); }

}  // namespace ostrel
