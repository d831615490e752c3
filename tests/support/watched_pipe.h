#pragma once
// A named pipe that a picture, a label or a tip may name, and a watch on it: whoever opens it
// for reading is seen (a writer's open without waiting succeeds only then) and let go at once.
// A reader that opened it and waited would otherwise hold its thread until someone writes.
#include <QDir>
#include <QFile>
#include <QString>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::test {

class WatchedPipe {
 public:
  // Made in the temporary folder as "<prefix>-<pid>.fifo".
  explicit WatchedPipe(const QString& prefix)
      : _path(QDir::temp().filePath(QStringLiteral("%1-%2.fifo").arg(prefix).arg(::getpid()))) {
    const QByteArray p = QFile::encodeName(_path);
    _made = ::mkfifo(p.constData(), 0600) == 0 || errno == EEXIST;
    _watch = std::thread([this, p] {
      while (!_stop) {
        const int fd = ::open(p.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          _opened = true;
          ::close(fd);
        }
        // Nothing tells a writer that a reader waits but trying: a reader that opens the
        // pipe is held in its open until the next try, so none goes unseen.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~WatchedPipe() {
    finish();
    ::unlink(QFile::encodeName(_path).constData());
  }
  WatchedPipe(const WatchedPipe&) = delete;
  WatchedPipe& operator=(const WatchedPipe&) = delete;

  bool made() const { return _made; }
  QString path() const { return _path; }
  // Ends the watch; whether the pipe was ever opened for reading.
  bool finish() {
    _stop = true;
    if (_watch.joinable()) _watch.join();
    return _opened;
  }

 private:
  QString _path;
  bool _made = false;
  std::atomic<bool> _stop{false}, _opened{false};
  std::thread _watch;
};

}  // namespace ostrel::test
