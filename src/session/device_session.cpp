#include "session/device_session.h"

#include "core/capabilities.h"
#include "core/log.h"
#include "device/cdc_reader.h"
#include "core/quit_clock.h"

#include <QDateTime>
#include <QFileInfo>
#include <QDebug>
#include <QThread>

#include <algorithm>

namespace ostrel {

DeviceSession::DeviceSession(QSettings* settings, Intervals intervals, QObject* parent)
    : QObject(parent),
      _settings(settings),
      _iv(intervals),
      _make_reader([](const QString& port) { return new CDCReader(port); }),
      _has_serial(HAS_SERIAL),
      _queue(CommandQueue::HandOff(
          [this](const QString& line, int gap_ms, std::function<void()> done) {
            return queue_line(line, gap_ms, std::move(done));
          })),
      _boot(&_queue, [this](const QString& line) { return write_device_line(line); }, boot_hooks()) {
  _AUTO_RECON_SLOW_MS = _iv.reconnect_slow_ms;
  _hb_timer.setInterval(_iv.heartbeat_ms);
  _auto_recon_timer.setInterval(_iv.reconnect_ms);
  _arrival_timer.setInterval(_iv.arrival_ms);
  // The two single shots are waits the deck and the user meet, not polls: a coarse timer
  // moves its end to a round time by up to 5 % either way, so the boot sync came up to 25 ms
  // early or late by chance of the clock.
  for (QTimer* t : {&_monitor_start_timer, &_boot_timer}) {
    t->setSingleShot(true);
    t->setTimerType(Qt::PreciseTimer);
  }
  auto contained = [this](void (DeviceSession::*fn)(), const char* where) {
    return [this, fn, where] { run_contained([this, fn] { (this->*fn)(); }, QString::fromLatin1(where)); };
  };
  connect(&_hb_timer, &QTimer::timeout, this, contained(&DeviceSession::_heartbeat_check, "heartbeat"));
  connect(&_auto_recon_timer, &QTimer::timeout, this,
          contained(&DeviceSession::_auto_reconnect_tick, "auto-reconnect"));
  connect(&_arrival_timer, &QTimer::timeout, this,
          contained(&DeviceSession::_device_arrival_tick, "device arrival poll"));
  connect(&_monitor_start_timer, &QTimer::timeout, this,
          contained(&DeviceSession::_start_device_monitoring, "start monitoring"));
  connect(&_boot_timer, &QTimer::timeout, this, [this] {
    run_contained([this] { _boot._boot_device(); }, QStringLiteral("boot sync"));
  });
}

DeviceSession::~DeviceSession() {
  // A reader thread must never outlive its owner while running, not even one that was
  // abandoned earlier: it may still be inside a port call, so it is waited for (within quit's
  // time, at quit: one still running then is left to the end of the process).
  stop_reader();
  for (const auto& r : _abandoned_readers) {
    if (!_quit_clock_running()) {
      r->wait();
    } else if (!r->wait(static_cast<unsigned long>(_quit_wait_ms(_iv.reader_stop_ms)))) {
      _quit_leave_behind(QStringLiteral("an abandoned deck reader"));
      new std::shared_ptr<CDCReader>(r);  // never deleted while it may run: the process ends first
    }
  }
}

BootSync::Hooks DeviceSession::boot_hooks() {
  BootSync::Hooks hooks;
  hooks.is_r5k = [this] { return _is_r5k_device(_device_type); };
  hooks.gather = [this](BootContribution& extra) {
    for_each_participant("boot sync", [&extra](DeviceParticipant& p) { p.boot(extra); });
  };
  hooks.queued = [this] { for_each_participant("boot sync queued", [](DeviceParticipant& p) { p.boot_queued(); }); };
  return hooks;
}

void DeviceSession::add_participant(DeviceParticipant* part, int order) {
  if (!part) return;
  remove_participant(part);
  auto at = std::upper_bound(_participants.begin(), _participants.end(), order,
                             [](int o, const Participant& p) { return o < p.order; });
  _participants.insert(at, Participant{part, order});
}

void DeviceSession::remove_participant(DeviceParticipant* part) {
  _participants.erase(std::remove_if(_participants.begin(), _participants.end(),
                                     [part](const Participant& p) { return p.part == part; }),
                      _participants.end());
}

void DeviceSession::for_each_participant(const char* what, const std::function<void(DeviceParticipant&)>& fn) {
  // A copy: a participant may register or leave while it is being told.
  const std::vector<Participant> parts = _participants;
  for (const Participant& p : parts) run_contained([&] { fn(*p.part); }, QString::fromLatin1(what));
}

namespace {
// Deleted on its own (GUI) thread, and never while its thread still runs.
void release_reader(CDCReader* r) {
  if (r->isRunning()) {
    QObject::connect(r, &QThread::finished, r, &QObject::deleteLater);
    if (!r->isRunning()) r->deleteLater();
  } else {
    r->deleteLater();
  }
}
}  // namespace

void DeviceSession::set_reader(std::shared_ptr<CDCReader> reader) {
  std::lock_guard<std::mutex> lk(_reader_mutex);
  _cdc_reader = std::move(reader);
}

std::shared_ptr<CDCReader> DeviceSession::_get_active_reader() {
  std::lock_guard<std::mutex> lk(_reader_mutex);
  return _cdc_reader;
}

LinkState DeviceSession::link_state() const {
  std::lock_guard<std::mutex> lk(_state_mutex);
  return _state;
}

void DeviceSession::publish() {
  {
    std::lock_guard<std::mutex> lk(_state_mutex);
    _state.connected = _device_connected;
    _state.frozen = _device_frozen;
    _state.type = _device_type;
    _state.version = _firmware_version;
    _state.serial = _device_serial;
  }
  emit connection_status_changed(_device_connected, _device_frozen);
  for_each_participant("link state", [](DeviceParticipant& p) { p.link_changed(); });
}

void DeviceSession::start_arrival_poll() { _arrival_timer.start(); }

void DeviceSession::start_monitoring_later(int ms) { _monitor_start_timer.start(ms); }

double DeviceSession::now() const { return QDateTime::currentMSecsSinceEpoch() / 1000.0; }

bool DeviceSession::write_device_line(const QString& line) { return write_device_line(line, {}); }

bool DeviceSession::write_device_line(const QString& line, std::function<void(bool)> done) {
  const std::shared_ptr<CDCReader> r = _get_active_reader();
  // The reader says whether it took the line: it drops lines without an open port (also
  // once its thread has ended) and while a transfer holds the link.
  return r && r->write_command(line.endsWith(QLatin1Char('\n')) ? line : line + QLatin1Char('\n'), std::move(done));
}

bool DeviceSession::queue_line(const QString& line, int gap_ms, std::function<void()> done) {
  const std::shared_ptr<CDCReader> r = _get_active_reader();
  if (!r) return false;
  const QString text = line.endsWith(QLatin1Char('\n')) ? line : line + QLatin1Char('\n');
  if (r->write_command(text, [done](bool) { done(); }, gap_ms)) return true;
  // Only a reader that is gone ends a list; a line dropped while a transfer holds the link
  // is lost alone, like any other line written meanwhile.
  if (!r->isRunning()) return false;
  done();
  return true;
}

bool DeviceSession::from_current_reader() const {
  QObject* s = sender();
  return s == nullptr || s == _cdc_reader.get();
}

QList<PortInfo> DeviceSession::enumerate() const {
  if (!_enumerate) return {};
  return _enumerate();
}

QString DeviceSession::_autodetect_ostrel_port() {
  if (!_has_serial) return QString();
  try {
    return ostrel::_autodetect_ostrel_port(enumerate());
  } catch (...) {
    qDebug() << "port autodetect failed:" << describe_exception(std::current_exception());
    return QString();
  }
}

ClassifiedPorts DeviceSession::_classify_ostrel_ports() {
  if (!_has_serial) return {};
  try {
    return ostrel::_classify_ostrel_ports(enumerate());
  } catch (...) {
    return {};
  }
}

QString DeviceSession::_best_device_port() {
  if (!_has_serial) return _selected_port;
  try {
    return ostrel::_best_device_port(enumerate(), _selected_port);
  } catch (...) {
    return _selected_port;
  }
}

void DeviceSession::_start_device_monitoring() {
  _user_disconnected = false;
  _stop_readers();
  _start_cdc();
}

void DeviceSession::_start_cdc() {
  if (!_has_serial) {
    answer_reconnect(false, QStringLiteral("this build of Ostrel Control cannot open serial ports"));
    return;
  }
  QString port = _selected_port;
  if (port.isEmpty()) port = _autodetect_ostrel_port();
  if (port.isEmpty()) {
    answer_reconnect(false, QStringLiteral("no deck found"));
    return;
  }
  _selected_port = port;
  CDCReader* raw = _make_reader(port);
  if (!raw) {
    answer_reconnect(false, QStringLiteral("%1 could not be opened").arg(port));
    return;
  }
  _last_failure.clear();
  std::shared_ptr<CDCReader> reader(raw, release_reader);
  // The reset pulse revives a deck that was talking on this port and went silent; a port
  // that never answered may be some other serial device and is left alone.
  if (_recovering && port == _answered_port) reader->set_reset_on_open(true);
  set_reader(reader);
  _wire_reader(reader);
  reader->start();
  emit reader_started(raw);
}

void DeviceSession::_wire_reader(const std::shared_ptr<CDCReader>& reader) {
  CDCReader* r = reader.get();
  const auto q = Qt::QueuedConnection;
  connect(r, &CDCReader::raw_rx, this, &DeviceSession::_on_any_rx, q);
  connect(r, &CDCReader::status_msg, this, &DeviceSession::_on_cdc_status, q);
  connect(r, &CDCReader::connected, this, &DeviceSession::_on_cdc_connected, q);
  connect(r, &CDCReader::device_type_rx, this, &DeviceSession::_on_device_type, q);
  connect(r, &CDCReader::firmware_ver_rx, this, &DeviceSession::_on_firmware_ver, q);
  connect(r, &CDCReader::serial_num_rx, this, &DeviceSession::_on_serial_num, q);
  // Before the thread starts, so no signal goes out unconnected.
  for_each_participant("reader wiring", [&reader](DeviceParticipant& p) { p.reader_started(reader); });
}

void DeviceSession::_stop_readers(bool notify_device) {
  for_each_participant("stopping what follows the reader", [](DeviceParticipant& p) { p.readers_stopping(); });
  CDCReader* r = _cdc_reader.get();
  if (!r) return;
  if (notify_device && r->isRunning()) {
    // The deck's last line: the writer takes nothing after it, and the stop below lets it out.
    r->write_last_command(QStringLiteral("REBOOT\n"));
    QThread::msleep(static_cast<unsigned long>(_quit_wait_ms(_iv.reboot_wait_ms)));
  }
  stop_reader();
}

void DeviceSession::stop_reader() {
  CDCReader* r = _cdc_reader.get();
  if (!r) return;
  QObject::disconnect(r, nullptr, nullptr, nullptr);
  r->requestInterruption();
  r->quit();
  _abandoned_readers.erase(std::remove_if(_abandoned_readers.begin(), _abandoned_readers.end(),
                                          [](const std::shared_ptr<CDCReader>& a) { return a->isFinished(); }),
                           _abandoned_readers.end());
  if (!r->wait(static_cast<unsigned long>(_quit_wait_ms(_iv.reader_stop_ms)))) {
    qWarning("CDC reader did not stop within 3s; orphaning a thread that may still hold the port");
    std::shared_ptr<CDCReader> left = _get_active_reader();
    _abandoned_readers.push_back(left);
    if (_quit_clock_running()) {
      std::weak_ptr<CDCReader> watch = left;
      _quit_leave_behind(QStringLiteral("the deck's reader"), [watch] {
        const auto reader = watch.lock();
        return reader && reader->isRunning();
      });
    }
  }
  set_reader(nullptr);
}

void DeviceSession::quit() {
  // Nobody is told any more: the windows that asked are going.
  _reconnect_waiting = false;
  _reconnect_answers.clear();
  _arrival_timer.stop();
  _hb_timer.stop();
  _auto_recon_timer.stop();
  _monitor_start_timer.stop();
  _boot_timer.stop();
  for_each_participant("quitting", [](DeviceParticipant& p) { p.quitting(); });
  _stop_readers(true);
  for_each_participant("quit", [](DeviceParticipant& p) { p.quit(); });
}

void DeviceSession::answer_reconnect(bool connected, const QString& why) {
  if (!_reconnect_waiting) return;
  _reconnect_waiting = false;
  std::vector<std::function<void(bool, const QString&)>> answers;
  answers.swap(_reconnect_answers);
  for (auto& a : answers)
    if (a) run_contained([&] { a(connected, why); }, QStringLiteral("reconnect answer"));
  emit reconnect_answered(connected, why);
}

void DeviceSession::_reconnect_device(std::function<void(bool, const QString&)> answered) {
  // An earlier press still waiting hears the same answer as this one.
  _reconnect_waiting = true;
  if (answered) _reconnect_answers.push_back(std::move(answered));
  _set_connection_status(false);
  _stop_readers();
  const QString port = _best_device_port();
  if (!port.isEmpty()) _selected_port = port;
  start_monitoring_later(_iv.reconnect_start_ms);
}

void DeviceSession::_user_disconnect() {
  answer_reconnect(false, QString());
  _user_disconnected = true;
  _recovering = false;
  // A start still waiting (a Reconnect) must not undo the Disconnect.
  _monitor_start_timer.stop();
  _auto_recon_timer.stop();
  _auto_recon_attempts = 0;
  _stop_heartbeat();
  _stop_readers();
  _set_connection_status(false);
}

void DeviceSession::_set_connection_status(bool connected) {
  _device_connected = connected;
  if (connected && !_hb_timer.isActive()) {
    _start_heartbeat();
  } else if (!connected && _hb_timer.isActive()) {
    _stop_heartbeat();
  }
  publish();
}

void DeviceSession::_start_heartbeat() {
  _last_rx_time = now();
  _device_frozen = false;
  _hb_timer.start(_iv.heartbeat_ms);
}

void DeviceSession::_stop_heartbeat() {
  _hb_timer.stop();
  _device_frozen = false;
}

void DeviceSession::set_setup_showing(bool showing) {
  _setup_showing = showing;
  if (!showing) return;
  _end_auto_reconnect();
  _monitor_start_timer.stop();  // a Reconnect still waiting would open the port as well
  answer_reconnect(false, QString());
}

void DeviceSession::_end_auto_reconnect() {
  _recovering = false;
  _auto_recon_timer.stop();
  _auto_recon_timer.setInterval(_iv.reconnect_ms);
  _auto_recon_attempts = 0;
}

void DeviceSession::_begin_auto_reconnect() {
  if (_recovering || _user_disconnected || _setup_showing) return;
  _recovering = true;
  _auto_recon_attempts = 0;
  _auto_recon_timer.start(_iv.reconnect_ms);
}

void DeviceSession::_on_any_rx(const QString&) {
  if (!from_current_reader()) return;
  _last_rx_time = now();
  if (_cdc_reader) _answered_port = _cdc_reader->_port;
  if (_recovering) _end_auto_reconnect();
  if (_device_frozen) {
    _device_frozen = false;
    _set_connection_status(true);
  }
}

void DeviceSession::_on_cdc_status(const QString& text) {
  if (!from_current_reader()) return;
  const QString low = text.toLower();
  bool failure = low.contains(QLatin1String("error")) || low.contains(QLatin1String("not installed"));
  if (text.startsWith(QLatin1String("Screenshot"))) failure = false;
  if (failure) _last_failure = text;
  _set_connection_status(!failure);
}

void DeviceSession::_on_cdc_connected(bool ok, const QString& port) {
  if (!from_current_reader()) return;
  _set_connection_status(ok);
  if (ok || !_reconnect_waiting) {
    answer_reconnect(ok, port);
    return;
  }
  // A port that is gone (the deck unplugged, or a drive now in storage mode) is no deck; any
  // other failure is told in the reader's words.
  bool present = QFileInfo::exists(_selected_port);
  if (!present) {
    try {
      for (const PortInfo& p : enumerate()) present = present || p.name == _selected_port;
    } catch (...) {
      present = true;
    }
  }
  QString why = _last_failure;
  for (const char* prefix : {"Serial error: ", "Error: "})
    if (why.startsWith(QLatin1String(prefix))) why = why.mid(int(qstrlen(prefix)));
  if (why.isEmpty()) why = QStringLiteral("%1 could not be opened").arg(_selected_port);
  answer_reconnect(false, present ? why : QStringLiteral("no deck found"));
}

void DeviceSession::_on_device_type(const QString& type) {
  if (!from_current_reader()) return;
  _device_type = type.trimmed();
  publish();
  emit device_type_changed(_device_type);
  if (!_is_r5k_device(_device_type)) return;
  // A deck that reports its type again before its boot sync ran gets one boot sync.
  _boot_timer.start(_iv.boot_sync_ms);
  const QString deck = _device_type;
  for_each_participant("deck identified", [&deck](DeviceParticipant& p) { p.deck_identified(deck); });
}

void DeviceSession::_on_firmware_ver(const QString& version) {
  if (from_current_reader()) _cache_device_meta(QStringLiteral("_firmware_version"), version);
}

void DeviceSession::_on_serial_num(const QString& serial) {
  if (from_current_reader()) _cache_device_meta(QStringLiteral("_device_serial"), serial);
}

void DeviceSession::_cache_device_meta(const QString& field, const QString& value) {
  if (field == QLatin1String("_firmware_version")) {
    _firmware_version = value;
  } else if (field == QLatin1String("_device_serial")) {
    _device_serial = value;
  } else {
    return;
  }
  publish();
}

void DeviceSession::_heartbeat_check() {
  CDCReader* r = _cdc_reader.get();
  if (!_device_connected || !r) return;
  if (r->_paused.is_set()) {
    // A byte transfer or screen capture owns the port: not silence.
    _last_rx_time = now();
    return;
  }
  r->write_command(QStringLiteral("PING\n"));
  if (_last_rx_time <= 0.0) return;
  if (now() - _last_rx_time > _iv.freeze_sec && !_device_frozen) {
    _device_frozen = true;
    _set_connection_status(true);
    _begin_auto_reconnect();
  }
}

void DeviceSession::_auto_reconnect_tick() {
  if (!_recovering || _setup_showing) {
    _end_auto_reconnect();
    return;
  }
  CDCReader* r = _cdc_reader.get();
  if (r && r->_paused.is_set()) return;  // a transfer owns the port: not counted
  _auto_recon_attempts += 1;
  if (_auto_recon_attempts >= _AUTO_RECON_MAX + 1) _auto_recon_timer.setInterval(_AUTO_RECON_SLOW_MS);
  const QString port = _best_device_port();
  if (!port.isEmpty()) _selected_port = port;
  _set_connection_status(true);
  if (!run_contained([this] { _start_device_monitoring(); }, QStringLiteral("auto-reconnect"))) {
    qWarning("auto-reconnect attempt failed");
  }
}

void DeviceSession::_device_arrival_tick() {
  // The wizard owns the port while its pages show, also after it has marked setup complete.
  if (_user_disconnected || _recovering || _setup_showing || !_has_serial) return;
  if (!_settings->value(QStringLiteral("setup_complete"), false).toBool()) return;
  if (_settings->value(QStringLiteral("auto_connect"), QStringLiteral("true")).toString() != QLatin1String("true")) {
    return;
  }
  if (_cdc_reader && _cdc_reader->isRunning()) return;
  const ClassifiedPorts c = _classify_ostrel_ports();
  if (c.fw.isEmpty() && c.dl.isEmpty()) return;
  if (!c.fw.isEmpty()) _selected_port = c.fw;
  qInfo().noquote() << "device arrival: auto-connecting to"
                    << (c.fw.isEmpty() ? QStringLiteral("download-mode recovery") : c.fw);
  _start_device_monitoring();
}

}  // namespace ostrel
