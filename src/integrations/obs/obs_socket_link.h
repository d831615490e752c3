#pragma once
// One WebSocket connection on a private thread with a blocking face: open, send text, take
// the next received message with a deadline. Messages that arrive while nobody waits are
// kept (up to a bound) in arrival order.
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

class QThread;
class QObject;
class QWebSocket;

namespace ostrel {

class ObsSocketLink {
 public:
  static constexpr size_t MAX_BACKLOG = 1000;
  // A larger message (or frame) ends the connection instead of growing a buffer without end.
  static constexpr qint64 MAX_MESSAGE_BYTES = 16 * 1024 * 1024;

  ObsSocketLink();
  ~ObsSocketLink();  // closes and ends the thread
  ObsSocketLink(const ObsSocketLink&) = delete;
  ObsSocketLink& operator=(const ObsSocketLink&) = delete;

  // Opens the connection; false with `error` set on failure or after `timeout_ms`.
  bool open(const QUrl& url, int timeout_ms, QString* error);
  // False when the connection is not open.
  bool send(const QByteArray& text);
  enum class Recv { Message, Closed, TimedOut };
  // Next message in arrival order; on Closed, `error` says why.
  Recv receive(int timeout_ms, QByteArray* message, QString* error);
  // Forgets messages that arrived and were not taken.
  void drop_backlog();
  bool is_open() const;
  void close();

 private:
  void run_in_thread(const std::function<void()>& fn, bool wait);

  QThread* _thread = nullptr;
  QObject* _context = nullptr;  // lives on _thread
  QWebSocket* _socket = nullptr;  // created, used and deleted on _thread only

  mutable std::mutex _m;
  std::condition_variable _cv;
  std::deque<QByteArray> _inbox;
  bool _open = false;
  bool _closed = false;
  bool _settled = false;  // the open attempt ended (connected or failed)
  QString _error;
};

}  // namespace ostrel
