#include "integrations/printers/bambu_client.h"

#include <QThread>

namespace ostrel {

namespace {
int member_int(const Json& report, const char* key) {
  auto it = report.find(key);
  return it == report.end() ? 0 : _printer_int(*it);
}
QString member_text(const Json& report, const char* key) {
  auto it = report.find(key);
  if (it == report.end() || it->is_null()) return QString();
  return it->is_string() ? to_q(it->get<std::string>()) : to_q(it->dump());
}
}  // namespace

PrinterStatus _bambu_status_from_report(const Json& report) {
  PrinterStatus st;
  st.current_layer.reset();
  st.total_layers.reset();
  if (!report.is_object() || report.empty()) return st;
  auto gs = report.find("gcode_state");
  const QString state = (gs == report.end() || gs->is_null()) ? QStringLiteral("IDLE") : member_text(report, "gcode_state").toUpper();
  if (state == QLatin1String("RUNNING")) st.status = QStringLiteral("printing");
  else if (state == QLatin1String("PAUSE")) st.status = QStringLiteral("paused");
  else if (state == QLatin1String("FAILED")) st.status = QStringLiteral("error");
  else if (state == QLatin1String("FINISH")) st.status = QStringLiteral("complete");
  else st.status = QStringLiteral("idle");
  st.filename = member_text(report, "subtask_name");
  if (st.filename.isEmpty()) st.filename = member_text(report, "gcode_file");
  st.progress = member_int(report, "mc_percent");
  const int remaining_min = member_int(report, "mc_remaining_time");
  st.eta = remaining_min * 60;
  if (st.progress > 0 && st.progress < 100 && remaining_min > 0)
    st.elapsed = static_cast<int>(static_cast<long long>(remaining_min) * 60 * st.progress / (100 - st.progress));
  st.hotend_temp = member_int(report, "nozzle_temper");
  st.hotend_target = member_int(report, "nozzle_target_temper");
  st.bed_temp = member_int(report, "bed_temper");
  st.bed_target = member_int(report, "bed_target_temper");
  st.current_layer = member_int(report, "layer_num");
  st.total_layers = member_int(report, "total_layer_num");
  return st;
}

QByteArray _bambu_print_command(const QString& command) {
  // The command goes through the JSON writer so no text can break out of its string.
  const std::string quoted = Json(to_std(command)).dump();
  return QByteArray(R"({"print": {"command": )") + QByteArray::fromStdString(quoted) + R"(, "sequence_id": "0"}})";
}

QByteArray _bambu_pushall_request() {
  return QByteArrayLiteral(R"({"pushing": {"sequence_id": "0", "command": "pushall"}})");
}

BambuClient::BambuClient(const QString& host, const QString& access_code, const QString& serial)
    : _host(host), _access_code(access_code), _serial(serial) {}

BambuClient::~BambuClient() { stop(); }

Json BambuClient::held_report() const {
  std::lock_guard<std::mutex> l(_report_mutex);
  return _report;
}

bool BambuClient::_ensure_connected() {
  std::lock_guard<std::mutex> l(_connect_mutex);
  if (_stopped) return false;
  if (_link && _connected) return true;
  if (!_bambu_serial_ok(_serial)) return false;
  if (_link) {  // an earlier attempt that never connected
    _link->stop();
    _link.reset();
  }
  _connect_rc = -1;
  const QString report_topic = QStringLiteral("device/%1/report").arg(_serial);
  auto link = std::make_unique<BambuMqttLink>(
      [this, report_topic](int rc) {
        _connect_rc = rc;
        if (rc != 0) return;
        _connected = true;
        if (_link) _link->subscribe(report_topic);
      },
      [this](const QByteArray& payload) {
        bool ok = false;
        const Json msg = json_parse(payload.toStdString(), &ok);
        if (!ok || !msg.is_object()) return;
        auto p = msg.find("print");
        if (p == msg.end() || !p->is_object() || p->empty()) return;
        std::lock_guard<std::mutex> rl(_report_mutex);
        _report = *p;
      });
  BambuMqttLink* raw = link.get();
  _link = std::move(link);
  BambuMqttOptions o;
  o.host = _host;
  o.port = port;
  o.username = QStringLiteral("bblp");
  o.password = _access_code;
  o.verify_hostname = false;  // printers are reached by address; their certificate names the serial
  o.ca_file = ca_file;
  QString error;
  if (!raw->start(o, &error)) {
    _link.reset();
    return false;
  }
  for (int i = 0; i < connect_checks; ++i) {
    if (_connected) return true;
    // A broker that refused the login will refuse it again: no point waiting out the rest.
    const int rc = _connect_rc;
    if (rc > 0) return false;
    QThread::msleep(static_cast<unsigned long>(check_interval_ms));
  }
  return _connected;
}

std::pair<bool, QString> BambuClient::check_connection() {
  if (_ensure_connected()) return {true, QString()};
  return {false, QStringLiteral("MQTT connection failed")};
}

PrinterStatus BambuClient::get_status() {
  if (!_ensure_connected()) return _bambu_status_from_report(Json::object());
  return _bambu_status_from_report(held_report());
}

void BambuClient::publish_command(const QString& command) {
  if (!_ensure_connected()) return;
  std::lock_guard<std::mutex> l(_connect_mutex);
  if (_link) _link->publish(QStringLiteral("device/%1/request").arg(_serial), _bambu_print_command(command));
}

void BambuClient::pause() { publish_command(QStringLiteral("pause")); }
void BambuClient::resume() { publish_command(QStringLiteral("resume")); }

void BambuClient::stop() {
  std::lock_guard<std::mutex> l(_connect_mutex);
  _stopped = true;
  if (_link) {
    _link->stop();
    _link.reset();
  }
  _connected = false;
}

}  // namespace ostrel
