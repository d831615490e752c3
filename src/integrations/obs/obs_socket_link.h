#pragma once
// One WebSocket connection on a private thread with a blocking face: open, send text, take
// the next received message with a deadline. Messages that arrive while nobody waits are
// kept, up to a bound in count and in bytes, in arrival order (the oldest go first), save
// the answer awaited: a request's answer is never pushed out by what came after it.
//
// The WebSocket protocol is our own small client (websocket_framing.h) over QTcpSocket or
// QSslSocket, so that what a server sends is bounded where it is read: the handshake answer
// (Qt's WebSocket client keeps every header line a server sends), each message on its frame
// headers, and the socket's own buffer.
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

class QThread;
class QObject;
class QTcpSocket;

namespace ostrel {

class WsFrameReader;
class WsHandshakeReader;

class ObsSocketLink {
 public:
  static constexpr size_t MAX_BACKLOG = 1000;
  // A larger message (or frame) ends the connection instead of growing a buffer without end.
  static constexpr qint64 MAX_MESSAGE_BYTES = 16 * 1024 * 1024;
  // What waiting messages may hold together; the newest always fits.
  static constexpr qint64 MAX_BACKLOG_BYTES = MAX_MESSAGE_BYTES;

  ObsSocketLink();
  ~ObsSocketLink();  // closes and ends the thread
  ObsSocketLink(const ObsSocketLink&) = delete;
  ObsSocketLink& operator=(const ObsSocketLink&) = delete;

  // Opens the connection (ws, or wss with TLS); false with `error` set on failure or after
  // `timeout_ms`.
  bool open(const QUrl& url, int timeout_ms, QString* error);
  // False when the connection is not open.
  bool send(const QByteArray& text);
  enum class Recv { Message, Closed, TimedOut };
  // Next message in arrival order; on Closed, `error` says why.
  Recv receive(int timeout_ms, QByteArray* message, QString* error);
  // Forgets messages that arrived and were not taken.
  void drop_backlog();
  // The first message from here on that holds `token` (the id of the request sent next) is
  // the answer awaited: kept whatever arrives after it, until it is taken. Empty: none.
  void await(const QByteArray& token);
  bool is_open() const;
  void close();

  struct Backlog {
    size_t messages = 0;
    qint64 bytes = 0;
    quint64 arrived = 0;  // messages received since the connection opened, taken or not
  };
  Backlog backlog() const;

 private:
  void run_in_thread(const std::function<void()>& fn, bool wait);
  // On the link's thread.
  void on_ready_read();
  void push(const QByteArray& message);
  void end_with(const QString& why, bool send_close, int code);

  QThread* _thread = nullptr;
  QObject* _context = nullptr;  // lives on _thread
  // Created, used and deleted on _thread only.
  QTcpSocket* _socket = nullptr;
  std::unique_ptr<WsHandshakeReader> _handshake;
  std::unique_ptr<WsFrameReader> _frames;
  bool _close_sent = false;

  mutable std::mutex _m;
  std::condition_variable _cv;
  std::deque<QByteArray> _inbox;
  qint64 _inbox_bytes = 0;
  QByteArray _awaited;
  bool _awaited_seen = false;
  size_t _answer_at = 0;  // its place in _inbox, while _answer_held
  bool _answer_held = false;
  quint64 _arrived = 0;
  bool _open = false;
  bool _closed = false;
  bool _settled = false;  // the open attempt ended (connected or failed)
  QString _error;
};

}  // namespace ostrel
