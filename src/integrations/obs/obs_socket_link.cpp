/*
 * Runs one WebSocket connection on a thread of its own and lets other threads use it through
 * blocking calls. Socket and framing state is touched only by functions that run_in_thread hands
 * to that thread; the inbox and the connection flags are shared under _m, with _cv waking whoever
 * waits. Incoming bytes pass the handshake reader first, then the frame reader, and whole messages
 * land in the inbox that receive empties. A request's token must be set with await before the
 * request is sent, since the answer can arrive before send returns.
 */
#include "integrations/obs/obs_socket_link.h"

#include "core/cancel_flag.h"
#include "core/peer_writes.h"
#include "integrations/obs/websocket_framing.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>

#include <chrono>

namespace ostrel {

namespace {

// How much the socket holds before we take it, and so the most one read hands the framing.
constexpr qint64 kReadChunk = 64 * 1024;

// Why a connection ends whose peer left too much of what was sent to it untaken.
QString stopped_reading() { return QStringLiteral("OBS stopped reading what was sent to it"); }

// The WebSocket protocol has a client mask each frame with a fresh random key. The bytes are taken
// lowest first: 0x11223344 becomes 44 33 22 11.
QByteArray new_mask() {
  const quint32 v = QRandomGenerator::global()->generate();
  QByteArray m(4, '\0');
  for (int i = 0; i < 4; ++i) m[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return m;
}

// A close code travels high byte first: 1000 is 0x03E8 and goes out as 03 E8.
QByteArray close_payload(int code) {
  QByteArray p;
  p += static_cast<char>((code >> 8) & 0xff);
  p += static_cast<char>(code & 0xff);
  return p;
}

}  // namespace

ObsSocketLink::ObsSocketLink() {
  _thread = new QThread();
  _thread->setObjectName(QStringLiteral("obs-websocket"));
  _context = new QObject();
  _context->moveToThread(_thread);
  _thread->start();
}

// The order matters: what lives on the thread is deleted there while its event loop still runs,
// and only then is the thread stopped and joined.
ObsSocketLink::~ObsSocketLink() {
  close();
  run_in_thread([this] {
    delete _socket;
    _socket = nullptr;
    _handshake.reset();
    _frames.reset();
    delete _context;
    _context = nullptr;
  }, true);
  _thread->quit();
  _thread->wait();
  delete _thread;
}

// Runs fn on the link's thread, with wait until it has finished. Only a waiting call may capture
// its caller's locals by reference. The caller must not hold _m while it waits, because much of
// what runs there takes _m and both threads would stand still.
void ObsSocketLink::run_in_thread(const std::function<void()>& fn, bool wait) {
  if (!_context) return;
  if (!wait) {
    QMetaObject::invokeMethod(_context, fn, Qt::QueuedConnection);
    return;
  }
  if (QThread::currentThread() == _thread) {
    fn();
    return;
  }
  std::mutex done_m;
  std::condition_variable done_cv;
  bool done = false;
  QMetaObject::invokeMethod(_context, [&] {
    fn();
    // Notified with the lock held: the waiter cannot return, and so destroy done_cv, before the
    // lock is released.
    std::lock_guard<std::mutex> l(done_m);
    done = true;
    done_cv.notify_all();
  }, Qt::QueuedConnection);
  std::unique_lock<std::mutex> l(done_m);
  done_cv.wait(l, [&] { return done; });
}

bool ObsSocketLink::open(const QUrl& url, int timeout_ms, QString* error) {
  {
    std::lock_guard<std::mutex> l(_m);
    _inbox.clear();
    _inbox_bytes = 0;
    _arrived = 0;
    _open = _closed = _settled = false;
    _error.clear();
  }
  run_in_thread([this, url] {
    delete _socket;
    const bool tls = url.scheme() == QLatin1String("wss");
    QTcpSocket* s = tls ? new QSslSocket() : new QTcpSocket();
    _socket = s;
    s->setReadBufferSize(kReadChunk);
    const QByteArray key = _ws_new_key();
    _handshake = std::make_unique<WsHandshakeReader>(key);
    _frames = std::make_unique<WsFrameReader>(MAX_MESSAGE_BYTES);
    _close_sent = false;
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':')) host = '[' + host + ']';
    const int default_port = tls ? 443 : 80;
    const QByteArray host_port = host + ':' + QByteArray::number(url.port(default_port));
    QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    if (url.hasQuery()) path += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    auto start_handshake = [s, host_port, path, key] { _queue_for_peer(s, _ws_open_request(host_port, path, key)); };
    if (tls) {
      QObject::connect(static_cast<QSslSocket*>(s), &QSslSocket::encrypted, _context, start_handshake);
    } else {
      QObject::connect(s, &QTcpSocket::connected, _context, start_handshake);
    }
    QObject::connect(s, &QTcpSocket::readyRead, _context, [this] { on_ready_read(); });
    QObject::connect(s, &QTcpSocket::disconnected, _context, [this] {
      std::lock_guard<std::mutex> l(_m);
      if (_error.isEmpty()) _error = QStringLiteral("Connection closed");
      _open = false;
      _closed = true;
      _settled = true;
      _cv.notify_all();
    });
    QObject::connect(s, &QAbstractSocket::errorOccurred, _context, [this, s](QAbstractSocket::SocketError) {
      std::lock_guard<std::mutex> l(_m);
      if (_error.isEmpty()) _error = s->errorString();
      // Before the handshake is accepted an error settles the attempt and wakes open. Later it
      // only records the reason, and the disconnected handler marks the end.
      if (!_open) {
        _closed = true;
        _settled = true;
      }
      _cv.notify_all();
    });
    if (tls) {
      static_cast<QSslSocket*>(s)->connectToHostEncrypted(url.host(), static_cast<quint16>(url.port(default_port)));
    } else {
      s->connectToHost(url.host(), static_cast<quint16>(url.port(default_port)));
    }
  }, true);

  std::unique_lock<std::mutex> l(_m);
  const bool settled =
      _wait_unless_cancelled(_cv, l, std::chrono::milliseconds(timeout_ms), [this] { return _settled; });
  if (settled && _open) return true;
  QString why = settled ? _error : QStringLiteral("timed out");
  if (why.isEmpty()) why = QStringLiteral("Connection failed");
  // A handshake may still be accepted before the abort below runs. That sets _open, but send and
  // is_open check _closed as well.
  _closed = true;
  l.unlock();
  if (error) *error = why;
  run_in_thread([this] {
    if (_socket) _socket->abort();
  }, true);
  return false;
}

void ObsSocketLink::on_ready_read() {
  QTcpSocket* s = _socket;
  while (s && s == _socket && s->state() == QAbstractSocket::ConnectedState && s->bytesAvailable() > 0) {
    QByteArray chunk = s->read(kReadChunk);
    if (_handshake) {
      QString error;
      QByteArray rest;
      switch (_handshake->append(chunk, &error, &rest)) {
        case WsHandshakeReader::Status::NeedMore:
          continue;
        case WsHandshakeReader::Status::Refused:
          _handshake.reset();
          end_with(error, false, 0);
          return;
        case WsHandshakeReader::Status::Accepted: {
          _handshake.reset();
          std::lock_guard<std::mutex> l(_m);
          _open = true;
          _settled = true;
          _cv.notify_all();
          break;
        }
      }
      // The chunk that completes the handshake may already carry the first frames: only what
      // followed the answer goes on.
      chunk = rest;
    }
    if (chunk.isEmpty()) continue;
    _frames->append(chunk);
    for (;;) {
      int op = 0, code = 0;
      QByteArray payload;
      QString error;
      switch (_frames->next(&op, &payload, &code, &error)) {
        case WsFrameReader::Status::NeedMore:
          break;
        case WsFrameReader::Status::Message:
          push(payload);
          continue;
        case WsFrameReader::Status::Ping:
          // A server that sends pings and never reads would have its pongs pile up here.
          if (!_queue_for_peer(s, _ws_client_frame(WsFrame::Pong, payload, new_mask()))) {
            end_with(stopped_reading(), false, 0);
            return;
          }
          continue;
        case WsFrameReader::Status::Pong:
          continue;
        case WsFrameReader::Status::Close: {
          const QString reason = QString::fromUtf8(payload).trimmed();
          end_with(reason.isEmpty() ? QStringLiteral("Connection closed") : reason, true, 1000);
          return;
        }
        case WsFrameReader::Status::Failed:
          // 1009 tells the peer its message was too big, 1002 that it broke the protocol. The
          // choice rests on how the frame reader's error text begins, so the two must change
          // together.
          end_with(error, true, error.startsWith(QLatin1String("message larger")) ? 1009 : 1002);
          return;
      }
      break;
    }
  }
}

void ObsSocketLink::push(const QByteArray& message) {
  std::lock_guard<std::mutex> l(_m);
  // The token is sought as plain bytes in the unparsed message, and only the first hit counts. The
  // size before the append is the index the answer is about to get.
  if (!_awaited.isEmpty() && !_awaited_seen && message.contains(_awaited)) {
    _awaited_seen = true;
    _answer_held = true;
    _answer_at = _inbox.size();
  }
  _inbox.push_back(message);
  _inbox_bytes += message.size();
  ++_arrived;
  // Nobody took them: the oldest go, by count and by bytes, so a server that floods the
  // connection between two requests holds no more than this of the program's memory. The
  // answer awaited stays: the oldest of the others goes in its place.
  while (_inbox.size() > MAX_BACKLOG || (_inbox_bytes > MAX_BACKLOG_BYTES && _inbox.size() > 1)) {
    // With the answer at index 0, index 1 goes and the answer stays put. With the answer at index
    // 5, index 0 goes and the answer moves to 4.
    const size_t victim = _answer_held && _answer_at == 0 ? 1 : 0;
    _inbox_bytes -= _inbox[victim].size();
    _inbox.erase(_inbox.begin() + static_cast<std::ptrdiff_t>(victim));
    if (_answer_held && victim < _answer_at) --_answer_at;
  }
  _cv.notify_all();
}

// Ends the connection from the link's thread. State and reason are set first and _m is released
// before the socket is touched, because abort emits disconnected on the spot and that handler
// takes _m.
void ObsSocketLink::end_with(const QString& why, bool send_close, int code) {
  {
    std::lock_guard<std::mutex> l(_m);
    if (_error.isEmpty()) _error = why;
    _open = false;
    _closed = true;
    _settled = true;
    _cv.notify_all();
  }
  QTcpSocket* s = _socket;
  if (!s) return;
  if (send_close && !_close_sent && s->state() == QAbstractSocket::ConnectedState) {
    _close_sent = true;
    s->write(_ws_client_frame(WsFrame::Close, close_payload(code), new_mask()));
    s->flush();
  }
  s->abort();
}

// True means that the frame was handed to the socket, not that OBS has read it. The state may
// change before the function runs on the link's thread, so it is checked again there.
bool ObsSocketLink::send(const QByteArray& text) {
  {
    std::lock_guard<std::mutex> l(_m);
    if (!_open || _closed) return false;
  }
  bool ok = false;
  run_in_thread([this, text, &ok] {
    if (_socket && !_handshake && !_close_sent && _socket->state() == QAbstractSocket::ConnectedState) {
      if (!_queue_for_peer(_socket, _ws_client_frame(WsFrame::Text, text, new_mask()))) {
        end_with(stopped_reading(), false, 0);
        return;
      }
      _socket->flush();
      ok = true;
    }
  }, true);
  return ok;
}

// Waiting messages are handed out before the end of the connection is reported: with two in the
// inbox when the peer closes, two calls return Message and the third Closed.
ObsSocketLink::Recv ObsSocketLink::receive(int timeout_ms, QByteArray* message, QString* error) {
  std::unique_lock<std::mutex> l(_m);
  _wait_unless_cancelled(_cv, l, std::chrono::milliseconds(timeout_ms), [this] { return !_inbox.empty() || _closed; });
  if (!_inbox.empty()) {
    *message = std::move(_inbox.front());
    _inbox.pop_front();
    _inbox_bytes -= message->size();
    // Taking the front moves the answer one place forward, from 2 to 1 say; at 0 it was the
    // message just taken, and nothing is held any more.
    if (_answer_held && _answer_at-- == 0) _answer_held = false;
    return Recv::Message;
  }
  if (_closed) {
    if (error) *error = _error.isEmpty() ? QStringLiteral("Connection closed") : _error;
    return Recv::Closed;
  }
  return Recv::TimedOut;
}

void ObsSocketLink::drop_backlog() {
  // What the peer sent before this call may still lie in the socket, unread by this link's
  // thread on a busy machine: take it in first, so it is dropped with the rest rather than
  // read later as if it had come after.
  run_in_thread([] { QCoreApplication::processEvents(); }, true);
  std::lock_guard<std::mutex> l(_m);
  _inbox.clear();
  _inbox_bytes = 0;
  _answer_held = false;
}

void ObsSocketLink::await(const QByteArray& token) {
  std::lock_guard<std::mutex> l(_m);
  _awaited = token;
  _awaited_seen = false;
  _answer_held = false;
}

ObsSocketLink::Backlog ObsSocketLink::backlog() const {
  std::lock_guard<std::mutex> l(_m);
  return {_inbox.size(), _inbox_bytes, _arrived};
}

bool ObsSocketLink::is_open() const {
  std::lock_guard<std::mutex> l(_m);
  return _open && !_closed;
}

void ObsSocketLink::close() {
  {
    std::lock_guard<std::mutex> l(_m);
    if (_error.isEmpty()) _error = QStringLiteral("Connection closed");
    _open = false;
    _closed = true;
    _cv.notify_all();
  }
  run_in_thread([this] {
    if (!_socket) return;
    QTcpSocket* s = _socket;
    _socket = nullptr;
    // Cut before the shutdown below, so the handlers do not run for a socket that this call is
    // taking down and deleting.
    QObject::disconnect(s, nullptr, _context, nullptr);
    if (s->state() == QAbstractSocket::ConnectedState && !_handshake && !_close_sent) {
      _close_sent = true;
      s->write(_ws_client_frame(WsFrame::Close, close_payload(1000), new_mask()));
      s->flush();
      // Gives the close frame up to 200 ms to leave, since abort throws away what is still unsent.
      if (s->bytesToWrite() > 0) s->waitForBytesWritten(200);
      s->disconnectFromHost();
    }
    s->abort();
    delete s;
    _handshake.reset();
    _frames.reset();
  }, true);
}

}  // namespace ostrel
