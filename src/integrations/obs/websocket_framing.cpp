/*
 * Builds the client's opening request, checks the server's answer to it, and converts between the
 * byte stream and WebSocket frames. The key sent in the request must also be given to the
 * handshake reader, which compares the server's accept value with one derived from it. Bytes left
 * over after an accepted answer belong in the frame reader. Both readers buffer partial input
 * between calls, so chunk boundaries need not match headers or frames. Nothing here touches a
 * socket; sending the replies to pings is left to the caller.
 */
#include "integrations/obs/websocket_framing.h"

#include <QCryptographicHash>
#include <QList>
#include <QRandomGenerator>

#include <algorithm>

namespace ostrel {

namespace {

// Reads n bytes, most significant first: 0x01 0x2C gives 300. The caller must have checked that
// they are in the buffer, and n may be at most 8 or the top bytes are shifted out.
quint64 get_be(const QByteArray& buf, int at, int n) {
  quint64 v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<quint8>(buf[at + i]);
  return v;
}

// A header's comma-separated tokens, trimmed and in lower case.
QList<QByteArray> tokens(const QByteArray& value) {
  QList<QByteArray> out;
  for (const QByteArray& t : value.split(',')) out << t.trimmed().toLower();
  return out;
}

// Server text ends up in an error message, so it is cut to 120 bytes and anything outside
// printable ASCII becomes '?'.
QString printable(const QByteArray& text) {
  QString out;
  for (const char ch : text.left(120)) out += (ch >= 0x20 && ch < 0x7f) ? QLatin1Char(ch) : QLatin1Char('?');
  return out;
}

}  // namespace

// Sixteen random bytes, filled as four 32-bit words, which Base64 turns into 24 characters.
QByteArray _ws_new_key() {
  QByteArray raw(16, '\0');
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), 4);
  return raw.toBase64();
}

QByteArray _ws_accept_for(const QByteArray& key) {
  return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
}

QByteArray _ws_open_request(const QByteArray& host_port, const QByteArray& path, const QByteArray& key) {
  return "GET " + (path.isEmpty() ? QByteArray("/") : path) + " HTTP/1.1\r\nHost: " + host_port +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
         "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

WsHandshakeReader::Status WsHandshakeReader::append(const QByteArray& bytes, QString* error, QByteArray* rest) {
  // Bytes past the answer are the first frames, so a chunk is taken whole; the answer itself
  // must end within the limit, and is refused as soon as it cannot.
  const int from = std::max(0, _buf.size() - 3);  // the end may straddle two chunks
  _buf += bytes;
  const int end = _buf.indexOf("\r\n\r\n", from);
  // The limit includes the four bytes of the blank-line ending, so an answer of exactly MAX_BYTES
  // passes. A buffer already that full without an ending is refused, since the ending could only
  // come later.
  if (end < 0 || end + 4 > MAX_BYTES) {
    if (end < 0 && _buf.size() < MAX_BYTES) return Status::NeedMore;
    *error = QStringLiteral("handshake answer larger than %1 bytes").arg(MAX_BYTES);
    _buf.clear();
    return Status::Refused;
  }
  // Splitting on '\n' leaves a '\r' on each line, which the trimming below removes.
  const QList<QByteArray> lines = _buf.left(end).split('\n');
  const QByteArray status = lines.value(0).trimmed();
  const QList<QByteArray> parts = status.split(' ');
  if (parts.size() < 2 || !parts[0].startsWith("HTTP/1.") || parts[1] != "101") {
    *error = QStringLiteral("unexpected handshake answer: %1").arg(printable(status));
    return Status::Refused;
  }
  bool upgrade = false, connection = false, accepted = false;
  for (int i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const int colon = line.indexOf(':');
    if (colon <= 0) continue;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "upgrade") {
      upgrade = tokens(value).contains("websocket");
    } else if (name == "connection") {
      connection = tokens(value).contains("upgrade");
    } else if (name == "sec-websocket-accept") {
      // Base64 is case-sensitive, so this value is compared as it came, unlike the token lists.
      accepted = value == _ws_accept_for(_key);
    } else if (name == "sec-websocket-extensions" || name == "sec-websocket-protocol") {
      *error = QStringLiteral("the server chose a WebSocket %1 nobody asked for")
                   .arg(name == "sec-websocket-protocol" ? QStringLiteral("subprotocol") : QStringLiteral("extension"));
      return Status::Refused;
    }
  }
  if (!upgrade || !connection || !accepted) {
    *error = QStringLiteral("the server did not accept the WebSocket handshake");
    return Status::Refused;
  }
  *rest = _buf.mid(end + 4);
  _buf.clear();
  return Status::Accepted;
}

// Call repeatedly after each append until it returns NeedMore, as one chunk can hold several
// frames. An incomplete frame stays in the buffer and its header is parsed again on the next call.
WsFrameReader::Status WsFrameReader::next(int* op, QByteArray* payload, int* close_code, QString* error) {
  for (;;) {
    if (_buf.size() < 2) return Status::NeedMore;
    const quint8 b0 = static_cast<quint8>(_buf[0]);
    const quint8 b1 = static_cast<quint8>(_buf[1]);
    const bool fin = b0 & 0x80;
    const int code = b0 & 0x0f;
    // These bits only have a meaning under an extension, and none was negotiated.
    if (b0 & 0x70) {
      *error = QStringLiteral("frame with reserved bits set");
      return Status::Failed;
    }
    if (b1 & 0x80) {
      *error = QStringLiteral("masked frame from the server");
      return Status::Failed;
    }
    const int len7 = b1 & 0x7f;
    // The header takes 2, 4 or 10 bytes: lengths up to 125 sit in the second byte, while 126 and
    // 127 announce a 2-byte or 8-byte length after it.
    const int header = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
    if (_buf.size() < header) return Status::NeedMore;
    const quint64 length = len7 == 126 ? get_be(_buf, 2, 2) : len7 == 127 ? get_be(_buf, 2, 8) : quint64(len7);
    const bool control = code >= 8;
    if (control) {
      if (code != WsFrame::Close && code != WsFrame::Ping && code != WsFrame::Pong) {
        *error = QStringLiteral("unknown frame type %1").arg(code);
        return Status::Failed;
      }
      if (!fin || length > 125) {
        *error = QStringLiteral("malformed control frame");
        return Status::Failed;
      }
    } else {
      if (code != WsFrame::Continuation && code != WsFrame::Text && code != WsFrame::Binary) {
        *error = QStringLiteral("unknown frame type %1").arg(code);
        return Status::Failed;
      }
      if (code == WsFrame::Continuation && _message_op < 0) {
        *error = QStringLiteral("continuation frame without a message");
        return Status::Failed;
      }
      if (code != WsFrame::Continuation && _message_op >= 0) {
        *error = QStringLiteral("new message inside a fragmented one");
        return Status::Failed;
      }
      // Refused on the header: the server cannot make us hold what it announces.
      if (length > quint64(_max_message) || quint64(_message.size()) + length > quint64(_max_message)) {
        *error = QStringLiteral("message larger than %1 bytes").arg(_max_message);
        return Status::Failed;
      }
    }
    // The length has passed its limit by now, so adding the header size cannot wrap around.
    if (quint64(_buf.size()) < header + length) return Status::NeedMore;
    const int n = static_cast<int>(length);
    QByteArray body = _buf.mid(header, n);
    _buf.remove(0, header + n);
    if (control) {
      if (code == WsFrame::Ping) {
        *payload = body;
        return Status::Ping;
      }
      if (code == WsFrame::Pong) return Status::Pong;
      // A close body is either empty or starts with a two-byte code, so one byte is invalid. For
      // example, 0x03 0xE8 reads as 1000.
      if (body.size() == 1) {
        *error = QStringLiteral("malformed close frame");
        return Status::Failed;
      }
      *close_code = body.size() >= 2 ? static_cast<int>(get_be(body, 0, 2)) : 1005;
      *payload = body.mid(2);
      return Status::Close;
    }
    if (code != WsFrame::Continuation && fin) {  // a whole message in one frame
      *op = code;
      *payload = body;
      return Status::Message;
    }
    // Only the first fragment carries the type, so it is kept for the end. Text "ab" without FIN,
    // a Ping, then a final Continuation "cd" yields Ping first and then one Text message "abcd".
    if (code != WsFrame::Continuation) _message_op = code;
    _message += body;
    if (!fin) continue;
    *op = _message_op;
    *payload = _message;
    _message = QByteArray();
    // Without this reset the next Text or Binary frame would be refused as starting inside a
    // fragmented message.
    _message_op = -1;
    return Status::Message;
  }
}

// The length uses the shortest form: 125 fits in the second byte, 126 becomes 0x00 0x7E after the
// marker, and 65536 needs eight bytes. The mask must hold four bytes, as both the header and the
// XOR loop rely on them.
QByteArray _ws_client_frame(int op, const QByteArray& payload, const QByteArray& mask) {
  QByteArray out;
  out += static_cast<char>(0x80 | (op & 0x0f));
  const quint64 n = static_cast<quint64>(payload.size());
  if (n < 126) {
    out += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  out += mask.left(4);
  // Masking starts at this offset, leaving the header and the mask itself readable for the server.
  const int at = out.size();
  out += payload;
  char* p = out.data() + at;
  for (int i = 0; i < payload.size(); ++i) p[i] = static_cast<char>(p[i] ^ mask[i % 4]);
  return out;
}

}  // namespace ostrel
