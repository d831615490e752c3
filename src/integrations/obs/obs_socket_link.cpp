#include "integrations/obs/obs_socket_link.h"

#include "core/cancel_flag.h"

#include <QAbstractSocket>
#include <QThread>
#include <QWebSocket>

#include <chrono>

namespace ostrel {

ObsSocketLink::ObsSocketLink() {
  _thread = new QThread();
  _thread->setObjectName(QStringLiteral("obs-websocket"));
  _context = new QObject();
  _context->moveToThread(_thread);
  _thread->start();
}

ObsSocketLink::~ObsSocketLink() {
  close();
  run_in_thread([this] {
    delete _socket;
    _socket = nullptr;
    delete _context;
    _context = nullptr;
  }, true);
  _thread->quit();
  _thread->wait();
  delete _thread;
}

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
    _open = _closed = _settled = false;
    _error.clear();
  }
  run_in_thread([this, url] {
    delete _socket;
    _socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest);
    QWebSocket* ws = _socket;
    ws->setMaxAllowedIncomingFrameSize(MAX_MESSAGE_BYTES);
    ws->setMaxAllowedIncomingMessageSize(MAX_MESSAGE_BYTES);
    QObject::connect(ws, &QWebSocket::connected, _context, [this] {
      std::lock_guard<std::mutex> l(_m);
      _open = true;
      _settled = true;
      _cv.notify_all();
    });
    QObject::connect(ws, &QWebSocket::disconnected, _context, [this, ws] {
      std::lock_guard<std::mutex> l(_m);
      if (_error.isEmpty()) {
        _error = ws->closeReason();
        if (_error.isEmpty() && ws->error() != QAbstractSocket::UnknownSocketError) _error = ws->errorString();
        if (_error.isEmpty()) _error = QStringLiteral("Connection closed");
      }
      _open = false;
      _closed = true;
      _settled = true;
      _cv.notify_all();
    });
    QObject::connect(ws, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), _context,
                     [this, ws](QAbstractSocket::SocketError) {
                       std::lock_guard<std::mutex> l(_m);
                       if (_error.isEmpty()) _error = ws->errorString();
                       if (!_open) {
                         _closed = true;
                         _settled = true;
                       }
                       _cv.notify_all();
                     });
    auto push = [this](const QByteArray& msg) {
      std::lock_guard<std::mutex> l(_m);
      _inbox.push_back(msg);
      while (_inbox.size() > MAX_BACKLOG) _inbox.pop_front();
      _cv.notify_all();
    };
    QObject::connect(ws, &QWebSocket::textMessageReceived, _context,
                     [push](const QString& text) { push(text.toUtf8()); });
    QObject::connect(ws, &QWebSocket::binaryMessageReceived, _context, push);
    ws->open(url);
  }, true);

  std::unique_lock<std::mutex> l(_m);
  const bool settled =
      _wait_unless_cancelled(_cv, l, std::chrono::milliseconds(timeout_ms), [this] { return _settled; });
  if (settled && _open) return true;
  QString why = settled ? _error : QStringLiteral("timed out");
  if (why.isEmpty()) why = QStringLiteral("Connection failed");
  _closed = true;
  l.unlock();
  if (error) *error = why;
  run_in_thread([this] {
    if (_socket) _socket->abort();
  }, true);
  return false;
}

bool ObsSocketLink::send(const QByteArray& text) {
  {
    std::lock_guard<std::mutex> l(_m);
    if (!_open || _closed) return false;
  }
  bool ok = false;
  run_in_thread([this, text, &ok] {
    if (_socket && _socket->state() == QAbstractSocket::ConnectedState) {
      _socket->sendTextMessage(QString::fromUtf8(text));
      _socket->flush();
      ok = true;
    }
  }, true);
  return ok;
}

ObsSocketLink::Recv ObsSocketLink::receive(int timeout_ms, QByteArray* message, QString* error) {
  std::unique_lock<std::mutex> l(_m);
  _wait_unless_cancelled(_cv, l, std::chrono::milliseconds(timeout_ms), [this] { return !_inbox.empty() || _closed; });
  if (!_inbox.empty()) {
    *message = _inbox.front();
    _inbox.pop_front();
    return Recv::Message;
  }
  if (_closed) {
    if (error) *error = _error.isEmpty() ? QStringLiteral("Connection closed") : _error;
    return Recv::Closed;
  }
  return Recv::TimedOut;
}

void ObsSocketLink::drop_backlog() {
  std::lock_guard<std::mutex> l(_m);
  _inbox.clear();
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
    QWebSocket* ws = _socket;
    _socket = nullptr;
    QObject::disconnect(ws, nullptr, _context, nullptr);
    if (ws->state() == QAbstractSocket::ConnectedState) {
      ws->close();
      ws->flush();
    } else {
      ws->abort();
    }
    delete ws;
  }, true);
}

}  // namespace ostrel
