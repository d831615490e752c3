#include "integrations/printers/bambu_client.h"

#include "core/cancel_flag.h"
#include "core/json.h"

#include <QThread>

namespace ostrel {

bool BambuReportChannel::open(const QString& serial, const BambuMqttOptions& opts, int checks, int interval_ms,
                              QString* error, const std::atomic<bool>* abandon) {
  close();
  _serial = serial;
  _connect_rc = -1;
  const QString report_topic = QStringLiteral("device/%1/report").arg(serial);
  const QString request_topic = QStringLiteral("device/%1/request").arg(serial);
  // Both handlers run on the link's network thread; `_link` is set before the link starts.
  auto link = std::make_unique<BambuMqttLink>(
      [this, report_topic, request_topic](int rc) {
        if (rc == 0) {
          // Connected first, then the answer: a waiter that sees 0 also sees the connection.
          _connected = true;
          if (_link) {
            _link->subscribe(report_topic);
            if (_reports == Reports::Partial) _link->publish(request_topic, _bambu_pushall_request());
          }
        }
        _connect_rc = rc;
      },
      [this](const QByteArray& payload) {
        std::lock_guard<std::mutex> rl(_report_mutex);
        _bambu_take_report(_report, payload, _reports == Reports::Whole);
      },
      // A held report outlives the link that brought it: while the broker is gone, the
      // client must say so instead of serving the last job state as current.
      [this] { _connected = false; });
  BambuMqttLink* raw = link.get();
  _link = std::move(link);
  if (!raw->start(opts, error)) {
    _link.reset();
    return false;
  }
  for (int i = 0; i < checks; ++i) {
    if (_connected) return true;
    // A broker that refused the login will refuse it again: no point waiting out the rest.
    if (_connect_rc > 0) return false;
    // Nobody waits for the answer any longer: the client was stopped, or its asker went.
    if ((abandon && abandon->load()) || _current_work_cancelled()) return false;
    QThread::msleep(static_cast<unsigned long>(interval_ms));
  }
  return _connected;
}

void BambuReportChannel::close() {
  if (_link) {
    _link->stop();
    _link.reset();
  }
  _connected = false;
}

void BambuReportChannel::publish_command(const QString& command) {
  if (_link) _link->publish(QStringLiteral("device/%1/request").arg(_serial), _bambu_print_command(command));
}

Json BambuReportChannel::held_report() const {
  std::lock_guard<std::mutex> l(_report_mutex);
  return _report;
}

bool BambuMqttPrinter::_ensure_connected() {
  std::lock_guard<std::mutex> l(_connect_mutex);
  if (_stopped) return false;
  if (_channel.connected()) return true;
  return _connect_locked();
}

PrinterStatus BambuMqttPrinter::get_status() {
  if (!_ensure_connected()) return _bambu_status_from_report(Json::object());
  return _bambu_status_from_report(held_report());
}

void BambuMqttPrinter::publish_command(const QString& command) {
  if (!_ensure_connected()) return;
  std::lock_guard<std::mutex> l(_connect_mutex);
  _channel.publish_command(command);
}

void BambuMqttPrinter::pause() { publish_command(QStringLiteral("pause")); }
void BambuMqttPrinter::resume() { publish_command(QStringLiteral("resume")); }

void BambuMqttPrinter::stop() {
  // Said before the lock is taken: an attempt to connect that holds it gives up at its next
  // check instead of waiting out the broker.
  _stopped = true;
  std::lock_guard<std::mutex> l(_connect_mutex);
  _channel.close();
  _forget_locked();
}

BambuClient::BambuClient(const QString& host, const QString& access_code, const QString& serial)
    : BambuMqttPrinter(BambuReportChannel::Reports::Whole, 30), _host(host), _access_code(access_code), _serial(serial) {}

bool BambuClient::_connect_locked() {
  if (!_bambu_serial_ok(_serial)) return false;
  BambuMqttOptions o;
  o.host = _host;
  o.port = port;
  o.username = QStringLiteral("bblp");
  o.password = _access_code;
  o.verify_hostname = false;  // printers are reached by address; their certificate names the serial
  o.ca_file = ca_file;
  QString error;
  return _channel.open(_serial, o, connect_checks, check_interval_ms, &error, &_stopped);
}

std::pair<bool, QString> BambuClient::check_connection() {
  if (_ensure_connected()) return {true, QString()};
  return {false, QStringLiteral("MQTT connection failed")};
}

}  // namespace ostrel
