#pragma once
// A scripted MQTT 3.1.1 broker over TLS on loopback, for what a real broker will not do:
// announce a packet larger than anything it then sends, or send a chosen byte string right
// after the client subscribed. One client at a time, on its own thread: CONNECT gets an
// accepting CONNACK, SUBSCRIBE a SUBACK followed by `after_subscribe`, PINGREQ a PINGRESP.
#include "support/test_tls.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <thread>

namespace ostrel::test {

class FakeMqttBroker {
 public:
  ~FakeMqttBroker();
  // `after_subscribe` must be set before. The TLS files must outlive the broker.
  bool start(const TestTls& tls, QString* error);
  void stop();
  quint16 port() const { return _port; }

  QByteArray after_subscribe;
  // How many times `after_subscribe` is sent, one right after the other (a flood).
  int after_subscribe_times = 1;
  // Sessions accepted, and connections the client ended (or broke off) itself.
  int sessions() const { return _sessions; }
  int closed_by_client() const { return _closed_by_client; }

  // A PUBLISH at QoS 0 carrying `payload`.
  static QByteArray publish_packet(const QString& topic, const QByteArray& payload);
  // The start of a PUBLISH whose length field claims `claimed_payload` bytes of payload.
  static QByteArray publish_header(const QString& topic, qint64 claimed_payload);

 private:
  void run(const TestTls& tls);

  std::thread _thread;
  std::atomic<bool> _stop{false};
  std::atomic<quint16> _port{0};
  std::atomic<bool> _listening{false};
  std::atomic<bool> _failed{false};
  std::atomic<int> _sessions{0};
  std::atomic<int> _closed_by_client{0};
};

}  // namespace ostrel::test
