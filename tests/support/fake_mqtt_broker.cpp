/*
 * Plays a small MQTT broker over TLS on a loopback port, serving one connection at a time. The
 * server, its sockets and the packet loop all live in the thread that start() launches, and the
 * waits there are blocking calls with short timeouts, so no event loop is needed. A client is
 * greeted, gets its subscription confirmed and is then sent the bytes the test prepared, which the
 * two static packet builders can make.
 */
#include "support/fake_mqtt_broker.h"

#include <QFile>
#include <QDebug>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>

#include <chrono>

namespace ostrel::test {

namespace {

// Hands over the raw descriptor so the connection can become a TLS server socket.
class DescriptorServer : public QTcpServer {
 public:
  // -1 means no connection is waiting to be picked up.
  qintptr taken = -1;

 protected:
  void incomingConnection(qintptr fd) override { taken = fd; }
};

// MQTT's variable-length number: seven bits per byte, lowest first, the high bit set while more
// follow. 321 becomes C1 02, and 0 still yields one byte.
QByteArray length_field(qint64 n) {
  QByteArray out;
  do {
    quint8 digit = static_cast<quint8>(n % 128);
    n /= 128;
    if (n > 0) digit |= 0x80;
    out += static_cast<char>(digit);
  } while (n > 0);
  return out;
}

// The two-byte prefix, high byte first, counts UTF-8 bytes rather than characters: "a/b" becomes
// 00 03 61 2F 62.
QByteArray topic_field(const QString& topic) {
  const QByteArray t = topic.toUtf8();
  QByteArray out;
  out += static_cast<char>((t.size() >> 8) & 0xff);
  out += static_cast<char>(t.size() & 0xff);
  return out + t;
}

void write_all(QSslSocket& s, const QByteArray& data) {
  s.write(data);
  while (s.bytesToWrite() > 0 && s.state() == QAbstractSocket::ConnectedState) s.waitForBytesWritten(100);
}

}  // namespace

// 0x30 is PUBLISH at QoS 0, which carries no packet identifier, so the payload follows the topic
// directly.
QByteArray FakeMqttBroker::publish_packet(const QString& topic, const QByteArray& payload) {
  const QByteArray body = topic_field(topic) + payload;
  return QByteArray(1, '\x30') + length_field(body.size()) + body;
}

// Announces a payload without appending it. For "a/b" and 1000 claimed bytes the length is 5 +
// 1000 = 1005, sent as ED 07, and the receiver is left expecting the rest.
QByteArray FakeMqttBroker::publish_header(const QString& topic, qint64 claimed_payload) {
  const QByteArray t = topic_field(topic);
  return QByteArray(1, '\x30') + length_field(t.size() + claimed_payload) + t;
}

FakeMqttBroker::~FakeMqttBroker() { stop(); }

bool FakeMqttBroker::start(const TestTls& tls, QString* error) {
  // The TLS paths are captured by copy because the thread outlives this call's argument.
  _thread = std::thread([this, tls] { run(tls); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!_listening && !_failed && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (_listening) return true;
  *error = QStringLiteral("fake MQTT broker could not listen");
  stop();
  return false;
}

void FakeMqttBroker::stop() {
  _stop = true;
  if (_thread.joinable()) _thread.join();
}

void FakeMqttBroker::run(const TestTls& tls) {
  DescriptorServer srv;
  if (!srv.listen(QHostAddress::LocalHost, 0)) {
    _failed = true;
    return;
  }
  const QList<QSslCertificate> certs = QSslCertificate::fromPath(tls.server_cert);
  QFile key_file(tls.server_key);
  key_file.open(QIODevice::ReadOnly);
  const QSslKey key(&key_file, QSsl::Ec);
  // The port is stored before the listening flag, since start() returns as soon as it sees that
  // flag.
  _port = srv.serverPort();
  _listening = true;
  while (!_stop) {
    // The 50 ms limit lets the loop notice a stop request while no client connects.
    if (!srv.waitForNewConnection(50) || srv.taken < 0) continue;
    QSslSocket s;
    s.setSocketDescriptor(srv.taken);
    srv.taken = -1;
    s.setLocalCertificate(certs.value(0));
    s.setPrivateKey(key);
    s.startServerEncryption();
    if (!s.waitForEncrypted(5000)) {
      qWarning() << "fake MQTT broker: TLS failed:" << s.errorString() << s.sslHandshakeErrors();
      continue;
    }
    QByteArray buf;
    while (!_stop && s.state() == QAbstractSocket::ConnectedState) {
      // What arrived with the handshake is already waiting: no new readyRead announces it.
      if (s.bytesAvailable() == 0 && !s.waitForReadyRead(50)) continue;
      buf += s.readAll();
      // Packets from the client are small: a one-byte length field is all they need.
      while (buf.size() >= 2 && buf.size() >= 2 + static_cast<quint8>(buf[1])) {
        const int type = static_cast<quint8>(buf[0]) >> 4;
        const QByteArray body = buf.mid(2, static_cast<quint8>(buf[1]));
        buf.remove(0, 2 + static_cast<quint8>(buf[1]));
        if (type == 1) {
          write_all(s, QByteArray("\x20\x02\x00\x00", 4));
          ++_sessions;
        } else if (type == 8 && body.size() >= 2) {
          // The SUBACK repeats the packet identifier from the first two body bytes and grants QoS
          // 0 with a single return code, which fits a SUBSCRIBE with one topic filter.
          write_all(s, QByteArray("\x90\x03", 2) + body.left(2) + QByteArray(1, '\0'));
          for (int i = 0; i < after_subscribe_times && s.state() == QAbstractSocket::ConnectedState; ++i)
            write_all(s, after_subscribe);
        } else if (type == 12) {
          write_all(s, QByteArray("\xD0\x00", 2));
        }
      }
    }
    // A session ended by stop() is not counted, nor is a failed handshake, which has already gone
    // back to waiting.
    if (!_stop) ++_closed_by_client;
  }
}

}  // namespace ostrel::test
