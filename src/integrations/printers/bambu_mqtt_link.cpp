#include "integrations/printers/bambu_mqtt_link.h"

#include <mosquitto.h>

#include <QDir>
#include <QFile>
#include <QDebug>

#include <mutex>

namespace ostrel {

namespace {
void lib_init() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}
QString mosq_error(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return QString::fromLocal8Bit(strerror(errno));
  return QString::fromUtf8(mosquitto_strerror(rc));
}
}  // namespace

bool _bambu_serial_ok(const QString& serial) {
  if (serial.isEmpty()) return false;
  for (const QChar c : serial)
    if (c == QLatin1Char('/') || c == QLatin1Char('+') || c == QLatin1Char('#') || c.unicode() < 0x20) return false;
  return true;
}

BambuMqttLink::BambuMqttLink(ConnectHandler on_connect, MessageHandler on_message)
    : _on_connect(std::move(on_connect)), _on_message(std::move(on_message)) {}

BambuMqttLink::~BambuMqttLink() { stop(); }

void BambuMqttLink::on_connect_cb(::mosquitto*, void* self, int rc) {
  auto* link = static_cast<BambuMqttLink*>(self);
  try {
    if (link->_on_connect) link->_on_connect(rc);
  } catch (...) {
    qWarning() << "Bambu MQTT connect handler failed";
  }
}

void BambuMqttLink::on_message_cb(::mosquitto*, void* self, const ::mosquitto_message* msg) {
  auto* link = static_cast<BambuMqttLink*>(self);
  if (!msg || msg->payloadlen < 0 || msg->payloadlen > MAX_PAYLOAD) return;
  try {
    if (link->_on_message)
      link->_on_message(QByteArray(static_cast<const char*>(msg->payload), msg->payloadlen));
  } catch (...) {
    qWarning() << "Bambu MQTT message handler failed";
  }
}

bool BambuMqttLink::start(const BambuMqttOptions& opts, QString* error) {
  stop();
  lib_init();
  auto fail = [&](const QString& why) {
    if (error) *error = why;
    stop();
    return false;
  };
  _mosq = mosquitto_new(nullptr, true, this);
  if (!_mosq) return fail(QStringLiteral("cannot create the MQTT client"));
  mosquitto_int_option(_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  int rc = mosquitto_username_pw_set(_mosq, opts.username.toUtf8().constData(), opts.password.toUtf8().constData());
  if (rc != MOSQ_ERR_SUCCESS) return fail(mosq_error(rc));
  // The platform's trust store, plus the extra anchor when one is configured.
  mosquitto_int_option(_mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
  const QByteArray ca = QFile::encodeName(opts.ca_file);
  rc = mosquitto_tls_set(_mosq, opts.ca_file.isEmpty() ? nullptr : ca.constData(),
                         opts.ca_file.isEmpty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return fail(mosq_error(rc));
  rc = mosquitto_tls_opts_set(_mosq, 1 /* verify the peer */, nullptr, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return fail(mosq_error(rc));
  mosquitto_tls_insecure_set(_mosq, !opts.verify_hostname);
  mosquitto_connect_callback_set(_mosq, &BambuMqttLink::on_connect_cb);
  mosquitto_message_callback_set(_mosq, &BambuMqttLink::on_message_cb);
  rc = mosquitto_connect_async(_mosq, opts.host.toUtf8().constData(), opts.port, 60);
  if (rc != MOSQ_ERR_SUCCESS) return fail(mosq_error(rc));
  rc = mosquitto_loop_start(_mosq);
  if (rc != MOSQ_ERR_SUCCESS) return fail(mosq_error(rc));
  _loop_running = true;
  return true;
}

bool BambuMqttLink::subscribe(const QString& topic) {
  if (!_mosq) return false;
  return mosquitto_subscribe(_mosq, nullptr, topic.toUtf8().constData(), 0) == MOSQ_ERR_SUCCESS;
}

bool BambuMqttLink::publish(const QString& topic, const QByteArray& payload) {
  if (!_mosq) return false;
  return mosquitto_publish(_mosq, nullptr, topic.toUtf8().constData(), payload.size(), payload.constData(), 0,
                           false) == MOSQ_ERR_SUCCESS;
}

void BambuMqttLink::stop() {
  if (!_mosq) return;
  mosquitto_disconnect(_mosq);
  if (_loop_running) mosquitto_loop_stop(_mosq, false);
  _loop_running = false;
  mosquitto_destroy(_mosq);
  _mosq = nullptr;
}

}  // namespace ostrel
