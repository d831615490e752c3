#pragma once
// The MQTT 3.1.1 over TLS connection the Bambu Lab clients use (libmosquitto): user name and
// password, a connect handler and a message handler called on the library's own network
// thread, a background loop that reconnects by itself, QoS 0 subscribe and publish.
#include <QByteArray>
#include <QString>

#include <functional>

struct mosquitto;
struct mosquitto_message;

namespace ostrel {

struct BambuMqttOptions {
  QString host;
  int port = 8883;
  QString username;
  QString password;
  bool verify_hostname = true;  // the certificate itself is always verified
  QString ca_file;              // extra trust anchor; empty: the platform's trust store only
};

class BambuMqttLink {
 public:
  static constexpr int MAX_PAYLOAD = 1024 * 1024;  // larger messages are ignored

  using ConnectHandler = std::function<void(int rc)>;
  using MessageHandler = std::function<void(const QByteArray& payload)>;

  BambuMqttLink(ConnectHandler on_connect, MessageHandler on_message);
  ~BambuMqttLink();  // stops
  BambuMqttLink(const BambuMqttLink&) = delete;
  BambuMqttLink& operator=(const BambuMqttLink&) = delete;

  // Creates the client, connects (keep-alive 60 s) and starts the network loop. False with
  // `error` set when any of that fails.
  bool start(const BambuMqttOptions& opts, QString* error);
  // Both are safe from the handlers and from other threads.
  bool subscribe(const QString& topic);
  bool publish(const QString& topic, const QByteArray& payload);
  // Ends the loop (waiting for its thread) and disconnects; failures are ignored.
  void stop();

 private:
  static void on_connect_cb(::mosquitto*, void* self, int rc);
  static void on_message_cb(::mosquitto*, void* self, const ::mosquitto_message* msg);

  ConnectHandler _on_connect;
  MessageHandler _on_message;
  ::mosquitto* _mosq = nullptr;
  bool _loop_running = false;
};

// Topics may not carry MQTT wildcards or level separators taken from a serial number.
bool _bambu_serial_ok(const QString& serial);

}  // namespace ostrel
