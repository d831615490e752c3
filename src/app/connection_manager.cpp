/*
 * Keeps a serial reader thread running for the deck and turns its signals into a published link
 * state. Starting replaces the reader, and each line received from the current one refreshes the
 * time that the heartbeat checks. Too long a silence marks the link frozen, though still
 * connected, and starts a timer that replaces the reader until a line arrives. A separate poll
 * starts a reader when a device turns up. Mutexes guard the reader pointer and the published state
 * for use from other threads; the working fields behind them are used without a lock.
 */
#include "app/connection_manager.h"

#include "app/boot_sync.h"
#include "app/window_peers.h"
#include "core/capabilities.h"
#include "core/log.h"
#include "device/cdc_reader.h"

#include <QDateTime>
#include <QDebug>
#include <QThread>

namespace ostrel {

ConnectionManager::ConnectionManager(QSettings* settings, WindowPeers* peers, BootSync* boot_sync, QObject* parent,
                                     Intervals intervals)
    : QObject(parent),
      _settings(settings),
      _peers(peers),
      _boot_sync(boot_sync),
      _iv(intervals),
      _make_reader([](const QString& port) { return new CDCReader(port); }),
      _has_serial(HAS_SERIAL) {
  _AUTO_RECON_SLOW_MS = _iv.reconnect_slow_ms;
  _hb_timer.setInterval(_iv.heartbeat_ms);
  _auto_recon_timer.setInterval(_iv.reconnect_ms);
  _arrival_timer.setInterval(_iv.arrival_ms);
  _reconnect_start_timer.setSingleShot(true);
  // The returned lambda holds fn and where by value because it is called long after the
  // constructor has returned.
  auto contained = [this](void (ConnectionManager::*fn)(), const char* where) {
    return [this, fn, where] { run_contained([this, fn] { (this->*fn)(); }, QString::fromLatin1(where)); };
  };
  connect(&_hb_timer, &QTimer::timeout, this, contained(&ConnectionManager::_heartbeat_check, "heartbeat"));
  connect(&_auto_recon_timer, &QTimer::timeout, this,
          contained(&ConnectionManager::_auto_reconnect_tick, "auto-reconnect"));
  connect(&_arrival_timer, &QTimer::timeout, this,
          contained(&ConnectionManager::_device_arrival_tick, "device arrival poll"));
  connect(&_reconnect_start_timer, &QTimer::timeout, this,
          contained(&ConnectionManager::_start_device_monitoring, "reconnect"));
}

ConnectionManager::~ConnectionManager() {
  // A reader thread must never outlive its owner while running.
  if (_cdc_reader) {
    CDCReader* r = _cdc_reader.get();
    // Unlike _stop_readers, the destructor does not call the peers.
    QObject::disconnect(r, nullptr, nullptr, nullptr);
    r->requestInterruption();
    r->quit();
    if (!r->wait(_iv.reader_stop_ms)) {
      qWarning("CDC reader did not stop within 3s; orphaning a thread that may still hold the port");
    }
    set_reader(nullptr);
  }
}

namespace {
// Deleted on its own (GUI) thread, and never while its thread still runs.
void release_reader(CDCReader* r) {
  // The thread may finish between the first check and the connect, and its finished signal would
  // then be missed. The second check catches that case, and asking for deleteLater twice is
  // harmless.
  if (r->isRunning()) {
    QObject::connect(r, &QThread::finished, r, &QObject::deleteLater);
    if (!r->isRunning()) r->deleteLater();
  } else {
    r->deleteLater();
  }
}
}  // namespace

void ConnectionManager::set_reader(std::shared_ptr<CDCReader> reader) {
  // Only the pointer swap needs the lock. A thread that took a reference through active_reader_ref
  // keeps the old reader alive until it lets go.
  std::lock_guard<std::mutex> lk(_reader_mutex);
  _cdc_reader = std::move(reader);
}

std::shared_ptr<CDCReader> ConnectionManager::active_reader_ref() const {
  std::lock_guard<std::mutex> lk(_reader_mutex);
  return _cdc_reader;
}

LinkState ConnectionManager::link_state() const {
  std::lock_guard<std::mutex> lk(_state_mutex);
  return _state;
}

void ConnectionManager::publish() {
  {
    std::lock_guard<std::mutex> lk(_state_mutex);
    _state.connected = _device_connected;
    _state.frozen = _device_frozen;
    _state.type = _device_type;
    _state.version = _firmware_version;
    _state.serial = _device_serial;
  }
  // Emitted after the lock is released, so a directly connected slot can call link_state without
  // deadlocking on the non-recursive mutex.
  emit connection_status_changed(_device_connected, _device_frozen);
}

void ConnectionManager::start_arrival_poll() { _arrival_timer.start(); }

double ConnectionManager::now() const { return QDateTime::currentMSecsSinceEpoch() / 1000.0; }

CDCReader* ConnectionManager::_get_active_reader() const { return _cdc_reader.get(); }

bool ConnectionManager::write_line(const QString& line) {
  // The local reference keeps the reader alive through the write even if set_reader replaces it
  // meanwhile.
  const std::shared_ptr<CDCReader> r = active_reader_ref();
  if (!r) return false;
  r->write_command(line.endsWith(QLatin1Char('\n')) ? line : line + QLatin1Char('\n'));
  return true;
}

// Reader signals are queued, so one posted by a replaced reader can still arrive later, and the
// slots use this check to drop it. A null sender means a plain direct call, which is accepted.
bool ConnectionManager::from_current_reader() const {
  QObject* s = sender();
  return s == nullptr || s == _cdc_reader.get();
}

QList<PortInfo> ConnectionManager::enumerate() const {
  if (!_enumerate) return {};
  return _enumerate();
}

// A failed search gives an empty string, the same as finding no port, and _start_cdc then starts
// nothing.
QString ConnectionManager::_autodetect_ostrel_port() {
  if (!_has_serial) return QString();
  try {
    return ostrel::_autodetect_ostrel_port(enumerate());
  } catch (...) {
    qDebug() << "port autodetect failed:" << describe_exception(std::current_exception());
    return QString();
  }
}

ClassifiedPorts ConnectionManager::_classify_ostrel_ports() {
  if (!_has_serial) return {};
  try {
    return ostrel::_classify_ostrel_ports(enumerate());
  } catch (...) {
    return {};
  }
}

// Falls back to the current selection when ports cannot be listed, so a failed listing does not
// change the port.
QString ConnectionManager::_best_device_port() {
  if (!_has_serial) return _selected_port;
  try {
    return ostrel::_best_device_port(enumerate(), _selected_port);
  } catch (...) {
    return _selected_port;
  }
}

void ConnectionManager::_start_device_monitoring() {
  // Lifts the block that _user_disconnect put on auto-reconnect and the arrival poll.
  _user_disconnected = false;
  _stop_readers();
  _start_cdc();
}

void ConnectionManager::_start_cdc() {
  if (!_has_serial) return;
  QString port = _selected_port;
  // An existing selection wins; detection runs only when there is none.
  if (port.isEmpty()) port = _autodetect_ostrel_port();
  if (port.isEmpty()) return;
  _selected_port = port;
  CDCReader* raw = _make_reader(port);
  if (!raw) return;
  std::shared_ptr<CDCReader> owned(raw, release_reader);
  CDCReader* reader = raw;
  // The reset pulse revives a deck that was talking on this port and went silent; a port
  // that never answered may be some other serial device and is left alone.
  if (_recovering && port == _answered_port) reader->_reset_on_open = true;
  set_reader(owned);
  // Connected before start, so signals the thread emits early are not missed.
  _wire_reader(reader);
  reader->start();
  emit reader_started(reader);
  _maybe_start_meter_worker();
  _peers->ensure_wdata_pacer();
  _peers->install_device_senders();
}

// Queued connections run these slots on the thread this object lives in, so they can use its
// timers and unlocked fields.
void ConnectionManager::_wire_reader(CDCReader* reader) {
  connect(reader, &CDCReader::raw_rx, this, &ConnectionManager::_on_any_rx, Qt::QueuedConnection);
  _peers->wire_reader(reader);
  connect(reader, &CDCReader::status_msg, this, &ConnectionManager::_on_cdc_status, Qt::QueuedConnection);
  connect(reader, &CDCReader::connected, this, &ConnectionManager::_on_cdc_connected, Qt::QueuedConnection);
  connect(reader, &CDCReader::device_type_rx, this, &ConnectionManager::_on_device_type, Qt::QueuedConnection);
  connect(reader, &CDCReader::firmware_ver_rx, this, &ConnectionManager::_on_firmware_ver, Qt::QueuedConnection);
  connect(reader, &CDCReader::serial_num_rx, this, &ConnectionManager::_on_serial_num, Qt::QueuedConnection);
}

void ConnectionManager::_stop_readers(bool notify_device) {
  // Feeds, master sync and meter are stopped before the reader, and also when there is no reader
  // at all.
  run_contained([this] { _peers->stop_device_feeds(); }, QStringLiteral("stopping device feeds"));
  run_contained([this] { _peers->stop_master_sync(); }, QStringLiteral("stopping master sync"));
  run_contained([this] { _peers->stop_meter_worker(_iv.meter_stop_ms); }, QStringLiteral("stopping meter worker"));
  CDCReader* r = _cdc_reader.get();
  if (!r) return;
  if (notify_device && r->isRunning()) {
    r->write_command(QStringLiteral("REBOOT\n"));
    // Gives the running reader time to send the line before it is interrupted; the calling thread
    // blocks meanwhile.
    QThread::msleep(static_cast<unsigned long>(_iv.reboot_wait_ms));
  }
  QObject::disconnect(r, nullptr, nullptr, nullptr);
  r->requestInterruption();
  r->quit();
  if (!r->wait(_iv.reader_stop_ms)) {
    qWarning("CDC reader did not stop within 3s; orphaning a thread that may still hold the port");
  }
  // After a timeout the thread may still be running. Dropping the reference is still possible
  // because release_reader puts off deletion until the thread has finished.
  set_reader(nullptr);
}

// Stops at once but starts again only when the single-shot timer fires. A repeated call restarts
// that wait, so just one start follows.
void ConnectionManager::_reconnect_device() {
  _set_connection_status(false);
  _stop_readers();
  const QString port = _best_device_port();
  if (!port.isEmpty()) _selected_port = port;
  _reconnect_start_timer.start(_iv.reconnect_start_ms);
}

void ConnectionManager::_user_disconnect() {
  // Blocks _begin_auto_reconnect and _device_arrival_tick until _start_device_monitoring runs
  // again.
  _user_disconnected = true;
  _recovering = false;
  // A Reconnect still waiting to start must not undo the Disconnect.
  _reconnect_start_timer.stop();
  _auto_recon_timer.stop();
  _auto_recon_attempts = 0;
  _stop_heartbeat();
  _stop_readers();
  _set_connection_status(false);
}

void ConnectionManager::_set_connection_status(bool connected) {
  _device_connected = connected;
  // The heartbeat starts only if it is idle. Calling this with true on a frozen link must not
  // restart it, since _start_heartbeat would clear the frozen flag and reset the silence clock.
  if (connected && !_hb_timer.isActive()) {
    _start_heartbeat();
  } else if (!connected && _hb_timer.isActive()) {
    _stop_heartbeat();
  }
  run_contained([this] { _peers->refresh_status_dashboard(); }, QStringLiteral("status refresh"));
  publish();
}

void ConnectionManager::_start_heartbeat() {
  // Counts the start as a sign of life, so a new connection gets the full freeze_sec before it can
  // be called frozen.
  _last_rx_time = now();
  _device_frozen = false;
  _hb_timer.start(_iv.heartbeat_ms);
}

void ConnectionManager::_stop_heartbeat() {
  _hb_timer.stop();
  _device_frozen = false;
}

void ConnectionManager::_begin_auto_reconnect() {
  // Returning while already recovering keeps the attempt count and any slowed interval.
  if (_recovering || _user_disconnected) return;
  _recovering = true;
  _auto_recon_attempts = 0;
  _auto_recon_timer.start(_iv.reconnect_ms);
}

void ConnectionManager::_maybe_start_meter_worker() {
  // Compared as text, so a missing setting counts as on and any value other than "true" as off.
  const bool on = _settings->value(QStringLiteral("meters_enabled"), QStringLiteral("true")).toString() ==
                  QLatin1String("true");
  _peers->meter_set_enabled(on);
}

void ConnectionManager::_on_any_rx(const QString&) {
  if (!from_current_reader()) return;
  _last_rx_time = now();
  // Remembers which port has really answered; _start_cdc allows the reset pulse only there.
  if (_cdc_reader) _answered_port = _cdc_reader->_port;
  if (_recovering) {
    _recovering = false;
    _auto_recon_timer.stop();
    // Undoes the slow interval that a long recovery may have set.
    _auto_recon_timer.setInterval(_iv.reconnect_ms);
    _auto_recon_attempts = 0;
  }
  if (_device_frozen) {
    // Cleared first, so the state published by the next call is connected and no longer frozen.
    _device_frozen = false;
    _set_connection_status(true);
  }
}

void ConnectionManager::_on_cdc_status(const QString& text) {
  if (!from_current_reader()) return;
  const QString low = text.toLower();
  // Text without these words counts as connected. "Port error" gives false, but "Screenshot error"
  // gives true, because a failed capture says nothing about the link. A failure during recovery
  // stops the heartbeat but leaves _recovering set, so the retries go on.
  bool failure = low.contains(QLatin1String("error")) || low.contains(QLatin1String("not installed"));
  if (text.startsWith(QLatin1String("Screenshot"))) failure = false;
  _set_connection_status(!failure);
}

void ConnectionManager::_on_cdc_connected(bool ok, const QString&) {
  if (!from_current_reader()) return;
  _set_connection_status(ok);
}

void ConnectionManager::_on_device_type(const QString& type) {
  if (!from_current_reader()) return;
  _device_type = type.trimmed();
  publish();
  emit device_type_changed(_device_type);
  if (!_is_r5k_device(_device_type)) return;
  // Having this as context drops the pending call if the manager is destroyed first.
  QTimer::singleShot(_iv.boot_sync_ms, this, [this] {
    run_contained([this] { _boot_sync->_boot_device(); }, QStringLiteral("boot sync"));
  });
  // Done at once, so the inventory is reset before the delayed list request goes out.
  run_contained([this] { _peers->reset_widget_inventory(); }, QStringLiteral("widget inventory reset"));
  QTimer::singleShot(_iv.widget_list_ms, this, [this] {
    run_contained([this] { _peers->request_widget_list(); }, QStringLiteral("widget list request"));
  });
  QTimer::singleShot(_iv.widget_sync_ms, this, [this] {
    run_contained([this] { _peers->sync_plugin_widgets(); }, QStringLiteral("widget bundle sync"));
  });
}

void ConnectionManager::_on_firmware_ver(const QString& version) {
  if (from_current_reader()) _cache_device_meta(QStringLiteral("_firmware_version"), version);
}

void ConnectionManager::_on_serial_num(const QString& serial) {
  if (from_current_reader()) _cache_device_meta(QStringLiteral("_device_serial"), serial);
}

void ConnectionManager::_cache_device_meta(const QString& field, const QString& value) {
  if (field == QLatin1String("_firmware_version")) {
    _firmware_version = value;
  } else if (field == QLatin1String("_device_serial")) {
    _device_serial = value;
  } else {
    // An unknown field name changes nothing and publishes nothing.
    return;
  }
  try {
    _peers->refresh_status_dashboard();
  } catch (...) {
    qDebug() << "status refresh on device meta failed:" << describe_exception(std::current_exception());
  }
  publish();
}

void ConnectionManager::_heartbeat_check() {
  CDCReader* r = _cdc_reader.get();
  if (!_device_connected || !r) return;
  if (r->_paused.is_set()) {
    // A byte transfer or screen capture owns the port: not silence.
    _last_rx_time = now();
    return;
  }
  // Any line that comes back, not just a reply to this one, refreshes _last_rx_time through
  // _on_any_rx.
  r->write_command(QStringLiteral("PING\n"));
  if (_last_rx_time <= 0.0) return;
  if (now() - _last_rx_time > _iv.freeze_sec && !_device_frozen) {
    _device_frozen = true;
    _set_connection_status(true);
    _begin_auto_reconnect();
  }
}

void ConnectionManager::_auto_reconnect_tick() {
  if (!_recovering) {
    _auto_recon_timer.stop();
    _auto_recon_attempts = 0;
    return;
  }
  CDCReader* r = _cdc_reader.get();
  if (r && r->_paused.is_set()) return;  // a transfer owns the port: not counted
  _auto_recon_attempts += 1;
  // Retries slow down but do not stop. If _AUTO_RECON_MAX were 10, the eleventh counted attempt
  // would switch to the slow interval.
  if (_auto_recon_attempts >= _AUTO_RECON_MAX + 1) _auto_recon_timer.setInterval(_AUTO_RECON_SLOW_MS);
  const QString port = _best_device_port();
  if (!port.isEmpty()) _selected_port = port;
  _set_connection_status(true);
  // _recovering stays set until a line arrives, which lets _start_cdc ask for the reset pulse on
  // each retry.
  if (!run_contained([this] { _start_device_monitoring(); }, QStringLiteral("auto-reconnect"))) {
    qWarning("auto-reconnect attempt failed");
  }
}

void ConnectionManager::_device_arrival_tick() {
  // Recovery replaces the reader on its own timer, so this poll stays out of its way.
  if (_user_disconnected || _recovering || !_has_serial) return;
  if (!_settings->value(QStringLiteral("setup_complete"), false).toBool()) return;
  if (_settings->value(QStringLiteral("auto_connect"), QStringLiteral("true")).toString() != QLatin1String("true")) {
    return;
  }
  // A reader that has ended does not block the poll, so a deck that is plugged in again gets a new
  // one.
  if (_cdc_reader && _cdc_reader->isRunning()) return;
  const ClassifiedPorts c = _classify_ostrel_ports();
  if (c.fw.isEmpty() && c.dl.isEmpty()) return;
  // With only a dl port found, the selection is left as it was, and _start_cdc uses it or falls
  // back to detection.
  if (!c.fw.isEmpty()) _selected_port = c.fw;
  qInfo().noquote() << "device arrival: auto-connecting to"
                    << (c.fw.isEmpty() ? QStringLiteral("download-mode recovery") : c.fw);
  _start_device_monitoring();
}

}  // namespace ostrel
