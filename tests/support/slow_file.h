#pragma once
// A file on a disk that keeps its reader waiting (a network share that stalls, a drive that
// spins up): a named pipe at `path` whose writer comes `delay_ms` after this is made, writes
// `content` and closes. A reader's open waits until then, and its read gets `content` whole.
// With `hold_ms` the writer keeps the pipe open that long after `content` before it ends the
// file (a file that does not end: a device, a pipe another program keeps writing).
// The writer gives up 10 s after its time when nobody opened the pipe to read.
#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::test {

class SlowFile {
 public:
  SlowFile(const QString& path, const QByteArray& content, int delay_ms, int hold_ms = 0) {
    const QByteArray name = QFile::encodeName(path);
    made = ::mkfifo(name.constData(), 0600) == 0;
    if (!made) return;
    _writer = std::thread([this, name, content, delay_ms, hold_ms] {
      QElapsedTimer t;
      t.start();
      int fd = -1;
      while (fd < 0 && t.elapsed() < delay_ms + 10000) {
        if (t.elapsed() >= delay_ms) fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (fd < 0) return;
      // The pipe is a reader's now: write it all (blocking), then end the file.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      qint64 done = 0;
      while (done < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + done, static_cast<size_t>(content.size() - done));
        if (n <= 0) break;
        done += n;
      }
      if (done == content.size() && hold_ms > 0) {
        // Held until its time, or until the reader has gone (the write end then reports an error).
        pollfd held{fd, 0, 0};
        ::poll(&held, 1, hold_ms);
      }
      ::close(fd);
      written = true;
    });
  }
  ~SlowFile() {
    if (_writer.joinable()) _writer.join();
  }
  SlowFile(const SlowFile&) = delete;
  SlowFile& operator=(const SlowFile&) = delete;

  bool made = false;
  std::atomic<bool> written{false};

 private:
  std::thread _writer;
};

}  // namespace ostrel::test
