#pragma once
// The client side of the WebSocket protocol (RFC 6455) apart from any socket: the opening
// request, the server's handshake answer and the frames that follow. Everything the server
// sends is bounded where it is read: the handshake answer as a whole, and each message on its
// frame headers, before its payload is held. No extension or subprotocol is asked for, so
// none is accepted.
#include <QByteArray>
#include <QString>

namespace ostrel {

// The key a client sends and the answer the server must give for it.
QByteArray _ws_new_key();
QByteArray _ws_accept_for(const QByteArray& key);

// The opening request for `path` (with its query) on `host_port` ("host:port").
QByteArray _ws_open_request(const QByteArray& host_port, const QByteArray& path, const QByteArray& key);

// The server's answer to the opening request, read as it arrives.
class WsHandshakeReader {
 public:
  static constexpr int MAX_BYTES = 16 * 1024;  // status line and headers together

  enum class Status { NeedMore, Accepted, Refused };

  explicit WsHandshakeReader(QByteArray key) : _key(std::move(key)) {}

  // Refused is final (`error` says why); after Accepted, `rest` holds the bytes that came
  // after the answer (the first frames). Hold at most MAX_BYTES plus one chunk: give the
  // socket's bytes in chunks of a bounded size.
  Status append(const QByteArray& bytes, QString* error, QByteArray* rest);
  int buffered() const { return _buf.size(); }

 private:
  QByteArray _key;
  QByteArray _buf;
};

struct WsFrame {
  enum Op : int { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };
};

// Whole messages and control frames out of the server's byte stream.
class WsFrameReader {
 public:
  enum class Status {
    NeedMore,  // nothing whole yet
    Message,   // a text or binary message: `op` and `payload`
    Ping,      // `payload` to be sent back in a Pong
    Pong,
    Close,     // `close_code` (1005 when none) and `payload` (the reason text)
    Failed,    // the stream breaks the protocol or a limit: `error`; the connection ends
  };

  explicit WsFrameReader(qint64 max_message) : _max_message(max_message) {}

  void append(const QByteArray& bytes) { _buf += bytes; }
  Status next(int* op, QByteArray* payload, int* close_code, QString* error);

  int buffered() const { return _buf.size(); }
  int capacity() const { return _buf.capacity() + _message.capacity(); }
  qint64 max_message() const { return _max_message; }

 private:
  qint64 _max_message;
  QByteArray _buf;
  QByteArray _message;  // the fragments of a message so far
  int _message_op = -1;  // -1: no message under way
};

// One frame from the client: FIN set, masked with `mask` (four bytes), as a client must.
QByteArray _ws_client_frame(int op, const QByteArray& payload, const QByteArray& mask);

}  // namespace ostrel
