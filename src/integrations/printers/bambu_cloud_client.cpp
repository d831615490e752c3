#include "integrations/printers/bambu_cloud_client.h"

#include "integrations/printers/bambu_client.h"
#include "integrations/printers/bambu_cloud_api.h"

#include <QThread>

namespace ostrel {

BambuCloudClient::BambuCloudClient(const QString& serial, const QString& region, const QString& access_token)
    : _serial(serial),
      _region(region == QLatin1String("china") ? QStringLiteral("china") : QStringLiteral("global")),
      _token(access_token) {}

BambuCloudClient::~BambuCloudClient() { stop(); }

Json BambuCloudClient::held_report() const {
  std::lock_guard<std::mutex> l(_report_mutex);
  return _report;
}

QString BambuCloudClient::username() const {
  std::lock_guard<std::mutex> l(const_cast<std::mutex&>(_connect_mutex));
  return _username;
}

bool BambuCloudClient::_fetch_username() {
  if (!_username.isEmpty()) return true;
  _username = _bambu_fetch_username(_token, _region);
  return !_username.isEmpty();
}

bool BambuCloudClient::_authenticate() {
  if (_token.isEmpty()) return false;
  return _fetch_username();
}

bool BambuCloudClient::_ensure_connected() {
  std::lock_guard<std::mutex> l(_connect_mutex);
  if (_stopped) return false;
  if (_link && _connected) return true;
  if (!_authenticate()) return false;
  if (!_bambu_serial_ok(_serial)) {
    _last_error = QStringLiteral("invalid printer serial");
    return false;
  }
  if (_link) {
    _link->stop();
    _link.reset();
  }
  _connect_rc = -1;
  const QString report_topic = QStringLiteral("device/%1/report").arg(_serial);
  const QString request_topic = QStringLiteral("device/%1/request").arg(_serial);
  auto link = std::make_unique<BambuMqttLink>(
      [this, report_topic, request_topic](int rc) {
        _connect_rc = rc;
        if (rc != 0) return;
        _connected = true;
        if (_link) {
          _link->subscribe(report_topic);
          _link->publish(request_topic, _bambu_pushall_request());
        }
      },
      [this](const QByteArray& payload) {
        bool ok = false;
        const Json msg = json_parse(payload.toStdString(), &ok);
        if (!ok || !msg.is_object()) return;
        auto p = msg.find("print");
        if (p == msg.end() || !p->is_object() || p->empty()) return;
        std::lock_guard<std::mutex> rl(_report_mutex);
        for (auto it = p->begin(); it != p->end(); ++it) _report[it.key()] = it.value();
      });
  BambuMqttLink* raw = link.get();
  _link = std::move(link);
  const BambuRegion where = _bambu_region(_region);
  BambuMqttOptions o;
  o.host = where.mqtt_host;
  o.port = where.mqtt_port;
  o.username = _username;
  o.password = _token;
  o.verify_hostname = true;
  o.ca_file = where.ca_file;
  QString error;
  if (!raw->start(o, &error)) {
    _last_error = error;
    _link.reset();
    return false;
  }
  for (int i = 0; i < connect_checks; ++i) {
    if (_connected || _connect_rc >= 0) return _connected;
    QThread::msleep(static_cast<unsigned long>(check_interval_ms));
  }
  return _connected;
}

std::pair<bool, QString> BambuCloudClient::check_connection() {
  if (_ensure_connected()) return {true, QString()};
  std::lock_guard<std::mutex> l(_connect_mutex);
  if (_token.isEmpty()) return {false, QStringLiteral("No token — login first")};
  if (_username.isEmpty()) return {false, QStringLiteral("Could not get username from token")};
  if (!_last_error.isEmpty()) return {false, QStringLiteral("Connection error: ") + _last_error.left(60)};
  const int rc = _connect_rc;
  static const char* reasons[] = {"", "protocol error", "ID rejected", "server unavailable", "bad credentials",
                                  "not authorized"};
  if (rc >= 1 && rc <= 5) return {false, QStringLiteral("MQTT: %1 (rc=%2)").arg(QLatin1String(reasons[rc])).arg(rc)};
  if (rc > 5) return {false, QStringLiteral("MQTT failed (rc=%1)").arg(rc)};
  return {false, QStringLiteral("MQTT timeout (user=%1)").arg(_username)};
}

PrinterStatus BambuCloudClient::get_status() {
  if (!_ensure_connected()) return _bambu_status_from_report(Json::object());
  return _bambu_status_from_report(held_report());
}

void BambuCloudClient::publish_command(const QString& command) {
  if (!_ensure_connected()) return;
  std::lock_guard<std::mutex> l(_connect_mutex);
  if (_link) _link->publish(QStringLiteral("device/%1/request").arg(_serial), _bambu_print_command(command));
}

void BambuCloudClient::pause() { publish_command(QStringLiteral("pause")); }
void BambuCloudClient::resume() { publish_command(QStringLiteral("resume")); }

void BambuCloudClient::stop() {
  std::lock_guard<std::mutex> l(_connect_mutex);
  _stopped = true;
  if (_link) {
    _link->stop();
    _link.reset();
  }
  _connected = false;
  _token.clear();
  _username.clear();
}

}  // namespace ostrel
