#include "integrations/printers/bambu_mqtt_link.h"

#include "integrations/printers/mqtt_framing.h"
#include "core/peer_writes.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMetaObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace ostrel {

namespace {

enum PacketType : int {
  CONNACK = 2,
  PUBLISH = 3,
  PUBACK = 4,
  PINGRESP = 13,
};

// A connection that has not become an accepted session by then is tried again.
constexpr int kSessionDeadlineMs = 15000;
// How much decrypted input the socket holds before we take it.
constexpr qint64 kSocketBufferBytes = 64 * 1024;

void put_u16(QByteArray& out, int v) {
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

void put_text(QByteArray& out, const QByteArray& text) {
  put_u16(out, text.size());
  out += text;
}

QByteArray packet(quint8 first, const QByteArray& body) {
  QByteArray out;
  out += static_cast<char>(first);
  int n = body.size();
  do {
    quint8 digit = static_cast<quint8>(n % 128);
    n /= 128;
    if (n > 0) digit |= 0x80;
    out += static_cast<char>(digit);
  } while (n > 0);
  return out + body;
}

void contained(const std::function<void()>& fn, const char* what) {
  try {
    fn();
  } catch (...) {
    qWarning() << "Bambu MQTT" << what << "handler failed";
  }
}

// What the platform trusts: the authorities the process made Qt's default, else the system's
// roots (read once: the store does not change under a running program often enough to pay
// for reading it again at every reconnect).
QList<QSslCertificate> platform_trust() {
  const QList<QSslCertificate> set = QSslConfiguration::defaultConfiguration().caCertificates();
  if (!set.isEmpty()) return set;
  static const QList<QSslCertificate> system_trust = QSslConfiguration::systemCaCertificates();
  return system_trust;
}

// Errors that only say the chain does not lead to a trusted authority: a certificate that is
// itself the one trusted needs none.
bool chain_only(const QSslError& e) {
  switch (e.error()) {
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::CertificateUntrusted:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool _bambu_serial_ok(const QString& serial) {
  if (serial.isEmpty()) return false;
  for (const QChar c : serial)
    if (c == QLatin1Char('/') || c == QLatin1Char('+') || c == QLatin1Char('#') || c.unicode() < 0x20) return false;
  return true;
}

// Everything here lives on the link's network thread.
struct BambuMqttLink::Net {
  BambuMqttLink* link = nullptr;
  BambuMqttOptions opts;
  QList<QSslCertificate> trust;
  QSslSocket* sock = nullptr;
  QTimer* retry = nullptr;
  QTimer* keepalive = nullptr;
  QTimer* deadline = nullptr;
  MqttPacketReader reader{MAX_PACKET_BYTES};
  bool stopping = false;
  bool ping_pending = false;
  bool flooded = false;  // the last connection was dropped for flooding
  int delay_ms = 1000;
  quint16 next_id = 0;
  QElapsedTimer window;  // the current flood window and what came in it
  int window_messages = 0;
  qint64 window_bytes = 0;

  void init(QObject* owner) {
    delay_ms = std::max(1, opts.reconnect_delay_ms);
    retry = new QTimer(owner);
    retry->setSingleShot(true);
    QObject::connect(retry, &QTimer::timeout, owner, [this] { connect_now(); });
    keepalive = new QTimer(owner);
    QObject::connect(keepalive, &QTimer::timeout, owner, [this] { on_keepalive(); });
    deadline = new QTimer(owner);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, owner, [this] { drop(QStringLiteral("no answer from the broker")); });
  }

  void connect_now() {
    if (stopping) return;
    discard_socket();
    sock = new QSslSocket();
    sock->setReadBufferSize(kSocketBufferBytes);
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setCaCertificates(trust);
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    sock->setSslConfiguration(conf);
    QSslSocket* s = sock;
    QObject::connect(s, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), s,
                     [this, s](const QList<QSslError>& errors) {
                       if (opts.verify_hostname) return;
                       // Only the name may differ: the chain must still lead to a named
                       // authority, or the broker's certificate be the one named (pinned).
                       const bool pinned = trust.contains(s->peerCertificate());
                       QList<QSslError> ignored;
                       for (const QSslError& e : errors)
                         if (e.error() == QSslError::HostNameMismatch || (pinned && chain_only(e))) ignored << e;
                       if (!ignored.isEmpty()) s->ignoreSslErrors(ignored);
                     });
    QObject::connect(s, &QSslSocket::encrypted, s, [this] { send_connect(); });
    QObject::connect(s, &QSslSocket::readyRead, s, [this] { on_ready_read(); });
    QObject::connect(s, &QSslSocket::disconnected, s, [this] { drop(QStringLiteral("connection closed")); });
    QObject::connect(s, &QAbstractSocket::errorOccurred, s, [this, s](QAbstractSocket::SocketError) {
      drop(s->errorString());
    });
    deadline->start(kSessionDeadlineMs);
    sock->connectToHostEncrypted(opts.host, static_cast<quint16>(opts.port));
  }

  void discard_socket() {
    if (!sock) return;
    QSslSocket* s = sock;
    sock = nullptr;
    QObject::disconnect(s, nullptr, nullptr, nullptr);
    s->abort();
    s->deleteLater();
    reader.clear();
    ping_pending = false;
  }

  // Ends the current connection; unless the link is stopping, the next attempt follows after
  // a delay that grows while attempts keep failing.
  void drop(const QString& why) {
    if (!sock) return;
    qDebug().noquote() << "Bambu MQTT link to" << opts.host << "dropped:" << why;
    deadline->stop();
    keepalive->stop();
    discard_socket();
    const bool was_up = link->_session.exchange(false);
    if (was_up && link->_on_lost) contained(link->_on_lost, "link-lost");
    if (stopping) return;
    retry->start(delay_ms);
    delay_ms = std::min(delay_ms * 2, std::max(delay_ms, opts.max_reconnect_delay_ms));
  }

  void write(const QByteArray& p) {
    if (!sock || !sock->isEncrypted()) return;
    // A broker that stops reading would have every request and ping pile up here.
    if (!_queue_for_peer(sock, p)) drop(QStringLiteral("the broker stopped reading what was sent to it"));
  }

  void send_connect() {
    QByteArray body;
    put_text(body, "MQTT");
    body += static_cast<char>(4);     // 3.1.1
    body += static_cast<char>(0xC2);  // user name, password, clean session
    put_u16(body, opts.keepalive_s);
    put_text(body, QByteArray());     // the broker names the client
    put_text(body, opts.username.toUtf8());
    put_text(body, opts.password.toUtf8());
    write(packet(0x10, body));
  }

  void on_keepalive() {
    if (ping_pending) {
      drop(QStringLiteral("no answer to the keep-alive"));
      return;
    }
    ping_pending = true;
    write(QByteArray("\xC0\x00", 2));
  }

  void on_ready_read() {
    if (!sock) return;
    reader.append(sock->readAll());
    for (;;) {
      quint8 first = 0;
      QByteArray body;
      qint64 announced = 0;
      switch (reader.next(&first, &body, &announced)) {
        case MqttPacketReader::Status::NeedMore:
          return;
        case MqttPacketReader::Status::Malformed:
          drop(QStringLiteral("malformed packet"));
          return;
        case MqttPacketReader::Status::TooLarge:
          // Refused on its header: the broker cannot make us hold what it announces.
          qWarning().noquote() << QStringLiteral("Bambu MQTT: refused a packet of %1 bytes").arg(announced);
          drop(QStringLiteral("packet too large"));
          return;
        case MqttPacketReader::Status::Packet:
          break;
      }
      handle(first, body);
      if (!sock) return;
    }
  }

  void handle(quint8 first, const QByteArray& body) {
    switch (first >> 4) {
      case CONNACK: {
        if (body.size() < 2) {
          drop(QStringLiteral("malformed CONNACK"));
          return;
        }
        deadline->stop();
        const int rc = static_cast<quint8>(body[1]);
        if (rc == 0) {
          link->_session = true;
          // A broker that flooded the last connection keeps waiting longer between tries.
          if (!flooded) delay_ms = std::max(1, opts.reconnect_delay_ms);
          flooded = false;
          window.start();
          window_messages = 0;
          window_bytes = 0;
          keepalive->start(std::max(1, opts.keepalive_s) * 1000);
        }
        if (link->_on_connect) contained([&] { link->_on_connect(rc); }, "connect");
        if (rc != 0) drop(QStringLiteral("refused with code %1").arg(rc));
        return;
      }
      case PUBLISH: {
        if (!window.isValid() || window.elapsed() >= FLOOD_WINDOW_MS) {
          window.start();
          window_messages = 0;
          window_bytes = 0;
        }
        window_bytes += body.size();
        if (++window_messages > MAX_MESSAGES_PER_WINDOW || window_bytes > MAX_BYTES_PER_WINDOW) {
          qWarning().noquote() << QStringLiteral("Bambu MQTT: %1 sends more than %2 messages in %3 s; dropped")
                                      .arg(opts.host)
                                      .arg(MAX_MESSAGES_PER_WINDOW)
                                      .arg(FLOOD_WINDOW_MS / 1000);
          flooded = true;
          drop(QStringLiteral("the broker floods the connection"));
          return;
        }
        const std::optional<MqttPublish> p = _mqtt_parse_publish(first, body);
        if (!p) return;
        if (p->qos == 1) {
          QByteArray ack;
          put_u16(ack, p->packet_id);
          write(packet(PUBACK << 4, ack));
        }
        if (p->payload.size() <= MAX_PAYLOAD && link->_on_message)
          contained([&] { link->_on_message(p->payload); }, "message");
        return;
      }
      case PINGRESP:
        ping_pending = false;
        return;
      default:
        return;  // SUBACK and the rest need nothing from us
    }
  }

  quint16 packet_id() {
    if (++next_id == 0) next_id = 1;
    return next_id;
  }

  void shutdown() {
    stopping = true;
    retry->stop();
    keepalive->stop();
    deadline->stop();
    if (sock && link->_session) {
      write(QByteArray("\xE0\x00", 2));
      if (sock) sock->flush();  // gone when the broker had stopped reading
    }
    link->_session = false;
    discard_socket();
  }
};

BambuMqttLink::BambuMqttLink(ConnectHandler on_connect, MessageHandler on_message, LostHandler on_lost)
    : _on_connect(std::move(on_connect)), _on_message(std::move(on_message)), _on_lost(std::move(on_lost)) {}

BambuMqttLink::~BambuMqttLink() { stop(); }

void BambuMqttLink::post(std::function<void()> fn) {
  if (!_context) return;
  if (QThread::currentThread() == _thread) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(_context, std::move(fn), Qt::QueuedConnection);
}

bool BambuMqttLink::start(const BambuMqttOptions& opts, QString* error) {
  stop();
  auto fail = [&](const QString& why) {
    if (error) *error = why;
    return false;
  };
  if (opts.host.isEmpty()) return fail(QStringLiteral("no broker address"));
  if (opts.port <= 0 || opts.port > 65535) return fail(QStringLiteral("invalid broker port"));
  auto net = std::make_shared<Net>();
  net->link = this;
  net->opts = opts;
  QList<QSslCertificate> named;
  if (!opts.ca_file.isEmpty()) {
    named = QSslCertificate::fromPath(opts.ca_file, QSsl::Pem);
    if (named.isEmpty()) named = QSslCertificate::fromPath(opts.ca_file, QSsl::Der);
    if (named.isEmpty())
      return fail(QStringLiteral("cannot read a certificate from %1").arg(QFileInfo(opts.ca_file).fileName()));
  }
  if (opts.verify_hostname) {
    net->trust = platform_trust() + named;
  } else {
    // Without the name checked, any certificate the trust list vouches for is taken for the
    // broker's: the system's roots would hand the password to anybody holding a certificate
    // for any name. Only what was named for this broker vouches for it.
    if (named.isEmpty()) return fail(QStringLiteral("no certificate named for the broker"));
    net->trust = named;
  }
  _net = net;
  _thread = new QThread();
  _thread->setObjectName(QStringLiteral("bambu-mqtt"));
  _context = new QObject();
  _context->moveToThread(_thread);
  _thread->start();
  QObject* owner = _context;
  post([net, owner] {
    net->init(owner);
    net->connect_now();
  });
  return true;
}

bool BambuMqttLink::subscribe(const QString& topic) {
  if (!_session) return false;
  const QByteArray t = topic.toUtf8();
  std::shared_ptr<Net> net = _net;
  post([net, t] {
    QByteArray body;
    put_u16(body, net->packet_id());
    put_text(body, t);
    body += static_cast<char>(0);  // QoS 0
    net->write(packet(0x82, body));
  });
  return true;
}

bool BambuMqttLink::publish(const QString& topic, const QByteArray& payload) {
  if (!_session) return false;
  const QByteArray t = topic.toUtf8();
  std::shared_ptr<Net> net = _net;
  post([net, t, payload] {
    QByteArray body;
    put_text(body, t);
    net->write(packet(PUBLISH << 4, body + payload));  // QoS 0, not retained
  });
  return true;
}

void BambuMqttLink::stop() {
  if (!_thread) return;
  std::shared_ptr<Net> net = _net;
  QObject* context = _context;
  auto teardown = [net, context] {
    net->shutdown();
    context->deleteLater();  // deleted as the thread ends, with its timers
  };
  if (QThread::currentThread() == _thread) {
    qWarning() << "BambuMqttLink::stop called from its own thread";
    teardown();
    _thread->quit();
    return;
  }
  QMetaObject::invokeMethod(context, teardown, Qt::BlockingQueuedConnection);
  _thread->quit();
  _thread->wait();
  delete _thread;
  _thread = nullptr;
  _context = nullptr;
  _net.reset();
}

}  // namespace ostrel
