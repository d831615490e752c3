#pragma once
// The MQTT 3.1.1 over TLS connection the Bambu Lab clients use: user name and password, a
// connect handler, a message handler and a link-lost handler called on the link's own network
// thread, a background loop that reconnects by itself, QoS 0 subscribe and publish.
//
// The packet framing is our own (over QSslSocket) so that the size of every packet the broker
// announces is checked before any of it is read or buffered: a packet larger than
// MAX_PACKET_BYTES drops the connection, which is then made again.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QObject;
class QThread;

namespace ostrel {

struct BambuMqttOptions {
  QString host;
  int port = 8883;
  QString username;
  QString password;
  // The certificate itself is always verified. With the name checked, the platform's trust
  // store and `ca_file` vouch for it; without, only `ca_file` (an authority, or the broker's
  // own certificate), which is then required.
  bool verify_hostname = true;
  QString ca_file;
  int keepalive_s = 60;
  int reconnect_delay_ms = 1000;       // the first retry; doubled up to the next value
  int max_reconnect_delay_ms = 30000;
};

class BambuMqttLink {
 public:
  static constexpr int MAX_PAYLOAD = 1024 * 1024;  // larger messages are ignored
  // Room for the largest payload, the longest topic and the packet's own fields.
  static constexpr int MAX_PACKET_BYTES = MAX_PAYLOAD + 2 + 65535 + 2;
  // The work a broker may cause, like its bytes: at most this many messages (and bytes of
  // them) in any FLOOD_WINDOW_MS. A printer reports about once a second; a broker that sends
  // more floods, and is dropped like a broken one (its next connection waits longer).
  static constexpr int FLOOD_WINDOW_MS = 10000;
  static constexpr int MAX_MESSAGES_PER_WINDOW = 200;
  static constexpr qint64 MAX_BYTES_PER_WINDOW = 32ll * 1024 * 1024;

  using ConnectHandler = std::function<void(int rc)>;
  using MessageHandler = std::function<void(const QByteArray& payload)>;
  using LostHandler = std::function<void()>;

  // `on_lost` is told when an accepted connection ends, before the link tries again.
  BambuMqttLink(ConnectHandler on_connect, MessageHandler on_message, LostHandler on_lost = {});
  ~BambuMqttLink();  // stops
  BambuMqttLink(const BambuMqttLink&) = delete;
  BambuMqttLink& operator=(const BambuMqttLink&) = delete;

  // Starts the network thread, which connects (and reconnects) to the broker. False with
  // `error` set when the options cannot work (no host, an unreadable authority file, no
  // authority file where the name is not checked).
  bool start(const BambuMqttOptions& opts, QString* error);
  // Both are safe from the handlers and from other threads; false while not connected.
  bool subscribe(const QString& topic);
  bool publish(const QString& topic, const QByteArray& payload);
  // Disconnects and ends the network thread, waiting for it. Not from the handlers.
  void stop();

 private:
  struct Net;
  void post(std::function<void()> fn);

  ConnectHandler _on_connect;
  MessageHandler _on_message;
  LostHandler _on_lost;
  QThread* _thread = nullptr;
  QObject* _context = nullptr;  // lives on _thread
  std::shared_ptr<Net> _net;    // used on _thread only
  std::atomic<bool> _session{false};  // CONNACK 0 seen and the connection still up
};

// Topics may not carry MQTT wildcards or level separators taken from a serial number.
bool _bambu_serial_ok(const QString& serial);

}  // namespace ostrel
