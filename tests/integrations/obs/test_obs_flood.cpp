// The OBS connection against servers that try to exhaust it: a handshake answer without end, a
// flood of large messages while nobody asks, and a slow drip of messages that are never the
// answer. Memory and time stay bounded; the WebSocket framing's own rules are checked on
// byte streams no real server sends.
#include "integrations/obs/obs_socket_link.h"
#include "integrations/obs/obs_websocket_client.h"
#include "integrations/obs/websocket_framing.h"
#include "support/huge_picture.h"
#include "support/fake_obs_server.h"
#include "support/silent_listener.h"
#include "support/test_env.h"

#include <QFile>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

using namespace ostrel;
using ostrel::test::FakeObsServer;

namespace {

// A server that answers the opening request with "101" and then header lines for as long
// as the client reads them.
class EndlessHandshake {
 public:
  EndlessHandshake() {
    _fd = test::listen_on_loopback(&_port);
    _thread = std::thread([this] {
      const int c = ::accept(_fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ::recv(c, buf, sizeof buf, 0);
      QByteArray chunk = "HTTP/1.1 101 Switching Protocols\r\n";
      while (chunk.size() < 64 * 1024) chunk += "X-Padding: " + QByteArray(1000, 'a') + "\r\n";
      while (!_stop) {
        const ssize_t n = ::send(c, chunk.constData(), static_cast<size_t>(chunk.size()), MSG_NOSIGNAL);
        if (n <= 0) break;
        _sent += n;
        chunk = "X-Padding: " + QByteArray(1000, 'a') + "\r\n";
        while (chunk.size() < 64 * 1024) chunk += "X-Padding: " + QByteArray(1000, 'a') + "\r\n";
      }
      ::close(c);
    });
  }
  ~EndlessHandshake() {
    _stop = true;
    ::shutdown(_fd, SHUT_RDWR);
    _thread.join();
    ::close(_fd);
  }
  quint16 port() const { return _port; }
  qint64 sent() const { return _sent; }

 private:
  int _fd = -1;
  quint16 _port = 0;
  std::atomic<bool> _stop{false};
  std::atomic<qint64> _sent{0};
  std::thread _thread;
};

// A server that completes the opening handshake, then sends pings as fast as it can and never
// reads: every ping asks for a pong that has nowhere to go. It stops when the client goes away
// or after `cap` bytes of pings.
class PingFlood {
 public:
  explicit PingFlood(qint64 cap) {
    _fd = test::listen_on_loopback(&_port);
    // A small window: what the client sends backs up soon.
    const int small = 4096;
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    _thread = std::thread([this, cap] {
      const int c = ::accept(_fd, nullptr, nullptr);
      if (c < 0) return;
      QByteArray head;
      char buf[4096];
      while (!head.contains("\r\n\r\n") && head.size() < 16384) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<int>(n));
      }
      QByteArray key;
      for (const QByteArray& line : head.split('\n'))
        if (line.toLower().startsWith("sec-websocket-key:")) key = line.mid(line.indexOf(':') + 1).trimmed();
      const QByteArray answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: " + _ws_accept_for(key) + "\r\n\r\n";
      ::send(c, answer.constData(), static_cast<size_t>(answer.size()), MSG_NOSIGNAL);
      QByteArray pings;
      const QByteArray ping = QByteArray("\x89\x7d", 2) + QByteArray(125, 'p');
      while (pings.size() < 64 * 1024) pings += ping;
      // The buffer holds whole pings: sending it round and round keeps the frames whole.
      qint64 at = 0;
      while (!_stop && _sent < cap) {
        const ssize_t n = ::send(c, pings.constData() + at, static_cast<size_t>(pings.size() - at), MSG_NOSIGNAL);
        if (n <= 0) break;  // the client went away
        _sent += n;
        at = (at + n) % pings.size();
      }
      // Still never reading: the client's end is what it saw last.
      while (!_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::close(c);
    });
  }
  ~PingFlood() {
    _stop = true;
    ::shutdown(_fd, SHUT_RDWR);
    _thread.join();
    ::close(_fd);
  }
  quint16 port() const { return _port; }
  qint64 sent() const { return _sent; }

 private:
  int _fd = -1;
  quint16 _port = 0;
  std::atomic<bool> _stop{false};
  std::atomic<qint64> _sent{0};
  std::thread _thread;
};

QByteArray frame(quint8 first, const QByteArray& payload, bool masked = false) {
  QByteArray out;
  out += static_cast<char>(first);
  const int n = payload.size();
  const char mask_bit = masked ? char(0x80) : char(0);
  if (n < 126) {
    out += static_cast<char>(mask_bit | n);
  } else {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
  }
  if (masked) out += QByteArray(4, '\0');
  return out + payload;
}

// What a frame reader makes of `stream`, one word per result: "text:<payload>",
// "binary:<payload>", "ping", "pong", "close:<code>:<reason>", "fail", then "more" when it
// waits for bytes.
QStringList read_all(const QByteArray& stream, qint64 limit) {
  WsFrameReader r(limit);
  r.append(stream);
  QStringList out;
  for (;;) {
    int op = 0, code = 0;
    QByteArray payload;
    QString error;
    switch (r.next(&op, &payload, &code, &error)) {
      case WsFrameReader::Status::NeedMore: out << "more"; return out;
      case WsFrameReader::Status::Message:
        out << (op == WsFrame::Text ? "text:" : "binary:") + QString::fromLatin1(payload);
        break;
      case WsFrameReader::Status::Ping: out << "ping"; break;
      case WsFrameReader::Status::Pong: out << "pong"; break;
      case WsFrameReader::Status::Close: out << QStringLiteral("close:%1:%2").arg(code).arg(QString::fromLatin1(payload)); break;
      case WsFrameReader::Status::Failed: out << "fail"; return out;
    }
  }
}

// Opens `link` to `s` and waits for the server's Hello: what arrives from here is the test's.
bool open_past_hello(ObsSocketLink& link, FakeObsServer& s) {
  QString error;
  if (!link.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(s.port())), 5000, &error)) {
    qWarning("%s", qPrintable(error));
    return false;
  }
  return test::wait_until([&] { return link.backlog().arrived >= 1; }, 5000);
}

}  // namespace

class TestObsFlood : public QObject {
  Q_OBJECT
 private slots:
  // Qt's own WebSocket client kept every header line such a server sends (hundreds of
  // megabytes in a few seconds). The answer is refused once it passes its bound.
  void endless_handshake_answer_is_refused_on_its_bound() {
    EndlessHandshake server;
    const double before = test::resident_mib();
    ObsSocketLink link;
    QString error;
    const bool opened = link.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(server.port())), 5000, &error);
    QVERIFY(!opened);
    QVERIFY2(error.contains(QLatin1String("handshake")), qPrintable(error));
    QVERIFY2(server.sent() < 32LL * 1024 * 1024, qPrintable(QString::number(server.sent())));
    QVERIFY2(test::resident_mib() - before < 48, qPrintable(QString::number(test::resident_mib() - before)));
  }

  // A server that sends pings and never reads: the pongs it leaves untaken stay within the
  // bound of what a peer may leave, and past it the client ends the connection as a broken one.
  void ping_flood_that_never_reads_is_disconnected() {
    constexpr qint64 kCap = 256LL * 1024 * 1024;
    PingFlood server(kCap);
    const double before = test::resident_mib();
    ObsSocketLink link;
    QString error;
    QVERIFY2(link.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(server.port())), 5000, &error), qPrintable(error));
    double peak = 0;
    const bool ended = test::wait_until([&] {
      peak = std::max(peak, test::resident_mib() - before);
      return !link.is_open();
    }, 60000);
    qInfo("pings sent: %.1f MiB, memory above the start: %.1f MiB at most, ended: %s",
          double(server.sent()) / (1024 * 1024), peak, ended ? "yes" : "no");
    QVERIFY2(ended, qPrintable(QStringLiteral("still open after %1 bytes of pings").arg(server.sent())));
    QByteArray message;
    QCOMPARE(link.receive(0, &message, &error), ObsSocketLink::Recv::Closed);
    QVERIFY2(error.contains(QLatin1String("stopped reading")), qPrintable(error));
    QVERIFY2(server.sent() < kCap, qPrintable(QString::number(server.sent())));
    QVERIFY2(peak < 48, qPrintable(QString::number(peak)));
  }

  // Between two requests nobody takes what arrives: a server that sends large messages then
  // leaves at most the backlog's bound in the program's memory.
  void flood_between_requests_keeps_the_backlog_bounded() {
    FakeObsServer s;
    QVERIFY(s.start());
    ObsSocketLink link;
    QVERIFY(open_past_hello(link, s));
    QString error;
    const double before = test::resident_mib();
    constexpr int kMessageBytes = 1024 * 1024;
    const QByteArray big(kMessageBytes, 'e');
    // Far more bytes than the backlog may keep.
    constexpr int kMessages = 200;
    static_assert(qint64(kMessages) * kMessageBytes > 4 * ObsSocketLink::MAX_BACKLOG_BYTES);
    for (int i = 0; i < kMessages; ++i) {
      s.push(big);
      // One at a time, so the server never holds more than one of them itself.
      QVERIFY(test::wait_until([&] { return link.backlog().arrived >= quint64(i) + 2; }, 5000));
    }
    const ObsSocketLink::Backlog b = link.backlog();
    QVERIFY2(b.bytes <= ObsSocketLink::MAX_BACKLOG_BYTES, qPrintable(QString::number(b.bytes)));
    QVERIFY(b.messages >= 1);
    QVERIFY2(test::resident_mib() - before < 100, qPrintable(QString::number(test::resident_mib() - before)));
    // What is kept is the newest, whole.
    QByteArray last;
    size_t taken = 0;
    while (link.receive(0, &last, &error) == ObsSocketLink::Recv::Message) ++taken;
    QCOMPARE(taken, b.messages);
    QCOMPARE(last, big);
  }

  // A request's answer, then more events than the backlog keeps, by count or by bytes, before
  // the request's thread takes anything: the answer is still there to take, the bounds hold,
  // and of the other messages the newest are kept.
  void an_awaited_answer_outlives_a_flood_after_it_data() {
    QTest::addColumn<int>("events");
    QTest::addColumn<int>("event_bytes");
    QTest::newRow("by count") << int(ObsSocketLink::MAX_BACKLOG) + 10 << 64;
    QTest::newRow("by bytes") << int(ObsSocketLink::MAX_BACKLOG_BYTES / (1024 * 1024)) + 4 << 1024 * 1024;
  }
  void an_awaited_answer_outlives_a_flood_after_it() {
    QFETCH(int, events);
    QFETCH(int, event_bytes);
    FakeObsServer s;
    QVERIFY(s.start());
    ObsSocketLink link;
    QVERIFY(open_past_hello(link, s));
    QString error;
    const QByteArray id = "5d6c0c5e-1c2b-4a5f-9e1d-7c3b2a190001";
    link.await(id);
    const QByteArray answer = "{\"op\": 7, \"d\": {\"requestType\": \"GetVersion\", \"requestId\": \"" + id + "\"}}";
    s.push(answer);
    const QByteArray head = "{\"op\": 5, \"d\": {\"eventType\": \"SceneItemCreated\", \"n\": ";
    for (int i = 0; i < events; ++i) {
      const QByteArray event = head + QByteArray::number(i) + ", \"pad\": \"";
      s.push(event + QByteArray(std::max(0, event_bytes - event.size() - 3), 'e') + "\"}}");
      // One at a time, so the server never holds more than one of them itself.
      QVERIFY(test::wait_until([&] { return link.backlog().arrived >= quint64(i) + 3; }, 5000));
    }
    const ObsSocketLink::Backlog b = link.backlog();
    QVERIFY2(b.messages <= ObsSocketLink::MAX_BACKLOG, qPrintable(QString::number(b.messages)));
    QVERIFY2(b.bytes <= ObsSocketLink::MAX_BACKLOG_BYTES + answer.size(), qPrintable(QString::number(b.bytes)));
    QByteArray message;
    QList<QByteArray> taken;
    while (link.receive(0, &message, &error) == ObsSocketLink::Recv::Message) taken << message;
    QVERIFY(!taken.isEmpty());
    QCOMPARE(taken.first(), answer);
    QVERIFY(taken.last().startsWith(head + QByteArray::number(events - 1) + ","));
  }

  // Messages that are never the answer, each well within the time-out, for longer than the
  // time-out: the request ends at its own deadline (the client's lock is held meanwhile).
  void slow_drip_does_not_stretch_a_request() {
    FakeObsServer s;
    s.set_handler([](const QString&, const Json&) {
      FakeObsServer::Reply r;
      r.respond = false;
      return r;
    });
    QVERIFY(s.start());
    OBSWebSocketClient c(QStringLiteral("127.0.0.1"), s.port(), QString(), 1000);
    QVERIFY(c.connect().first);
    std::atomic<bool> stop{false};
    std::atomic<int> dripped{0};
    std::thread drip([&] {
      const QByteArray event = R"({"op": 5, "d": {"eventType": "InputVolumeMeters", "eventIntent": 65536}})";
      while (!stop && dripped < 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        s.push(event);
        ++dripped;
      }
    });
    bool raised = false;
    try {
      c.request(QStringLiteral("GetVersion"));
    } catch (const OBSError& e) {
      raised = QString::fromUtf8(e.what()) == QLatin1String("timed out");
    }
    const int at_end = dripped.load();
    stop = true;
    drip.join();
    QVERIFY2(raised, qPrintable(QStringLiteral("no time-out after %1 messages").arg(at_end)));
    QVERIFY2(at_end < OBSWebSocketClient::MAX_SKIPPED_MESSAGES, qPrintable(QString::number(at_end)));
  }

  void handshake_answers_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("accepted");
    const QByteArray key = "dGhlIHNhbXBsZSBub25jZQ==";
    const QByteArray accept = _ws_accept_for(key);
    QCOMPARE(accept, QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));  // RFC 6455's own example
    const QByteArray good = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
    QTest::newRow("accepted") << good << true;
    QTest::newRow("header names in any case") << QByteArray("HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\n"
                                                            "sec-websocket-accept: " + accept + "\r\n\r\n")
                                              << true;
    QTest::newRow("not 101") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << false;
    QTest::newRow("wrong accept") << QByteArray(good).replace(accept, "AAAA") << false;
    QTest::newRow("no upgrade") << QByteArray(good).replace("Upgrade: websocket\r\n", "") << false;
    QTest::newRow("an extension nobody asked for")
        << QByteArray(good).replace("\r\n\r\n", "\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n") << false;
    QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n") << false;
  }
  void handshake_answers() {
    QFETCH(QByteArray, answer);
    QFETCH(bool, accepted);
    // Byte by byte: the answer may arrive in any pieces.
    WsHandshakeReader r("dGhlIHNhbXBsZSBub25jZQ==");
    QString error;
    QByteArray rest;
    WsHandshakeReader::Status st = WsHandshakeReader::Status::NeedMore;
    for (int i = 0; i < answer.size() && st == WsHandshakeReader::Status::NeedMore; ++i)
      st = r.append(answer.mid(i, 1), &error, &rest);
    QCOMPARE(st, accepted ? WsHandshakeReader::Status::Accepted : WsHandshakeReader::Status::Refused);
    QCOMPARE(error.isEmpty(), accepted);
  }

  void frames_data() {
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QStringList>("read");
    QTest::newRow("text then binary") << frame(0x81, "hi") + frame(0x82, "yo") << QStringList{"text:hi", "binary:yo", "more"};
    QTest::newRow("fragments with a ping between")
        << frame(0x01, "a") + frame(0x89, "p") + frame(0x00, "b") + frame(0x80, "c")
        << QStringList{"ping", "text:abc", "more"};
    QTest::newRow("close with a reason") << frame(0x88, QByteArray("\x0f\xa9", 2) + "Authentication failed.")
                                         << QStringList{"close:4009:Authentication failed.", "more"};
    QTest::newRow("half a frame waits") << frame(0x81, "hello").left(4) << QStringList{"more"};
    QTest::newRow("masked by the server") << frame(0x81, "hi", true) << QStringList{"fail"};
    QTest::newRow("reserved bits") << frame(0xC1, "hi") << QStringList{"fail"};
    QTest::newRow("continuation without a start") << frame(0x80, "x") << QStringList{"fail"};
    QTest::newRow("a new message inside another") << frame(0x01, "a") + frame(0x81, "b") << QStringList{"fail"};
    QTest::newRow("fragmented ping") << frame(0x09, "p") << QStringList{"fail"};
    QTest::newRow("unknown type") << frame(0x83, "x") << QStringList{"fail"};
    // Announced past the limit: refused on the header, with none of the payload there.
    QTest::newRow("announced past the limit") << frame(0x82, QByteArray(200, 'x')).left(4) << QStringList{"fail"};
    QTest::newRow("fragments past the limit together")
        << frame(0x01, QByteArray(60, 'x')) + frame(0x80, QByteArray(60, 'y')) << QStringList{"fail"};
    QTest::newRow("64-bit length with its top bit")
        << QByteArray("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x01", 10) << QStringList{"fail"};
  }
  void frames() {
    QFETCH(QByteArray, stream);
    QFETCH(QStringList, read);
    QCOMPARE(read_all(stream, 100), read);
  }

  void client_frames_are_masked() {
    const QByteArray mask("\x01\x02\x03\x04", 4);
    const QByteArray f = _ws_client_frame(WsFrame::Text, QByteArray(300, 'a'), mask);
    QCOMPARE(quint8(f[0]), quint8(0x81));
    QCOMPARE(quint8(f[1]), quint8(0x80 | 126));
    QCOMPARE((quint8(f[2]) << 8) | quint8(f[3]), 300);
    QCOMPARE(f.mid(4, 4), mask);
    QCOMPARE(f.size(), 8 + 300);
    for (int i = 0; i < 300; ++i) QCOMPARE(char(f[8 + i] ^ mask[i % 4]), 'a');
  }
};

OSTREL_QTEST_CORE_MAIN(TestObsFlood)
#include "test_obs_flood.moc"
