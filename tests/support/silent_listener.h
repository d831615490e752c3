#pragma once
// A service that hangs: it accepts every connection, reads whatever arrives and never answers,
// keeping each connection open until it is stopped. On a loopback TCP port (a web service, Home
// Assistant) or on a Unix socket path (Discord's local socket). Runs on its own thread.
#include <QString>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::test {

class SilentListener {
 public:
  // Loopback TCP on a free port.
  SilentListener();
  // A Unix stream socket at `unix_path` (replaced if present).
  explicit SilentListener(const QString& unix_path);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  quint16 port() const { return _port; }
  // "http://127.0.0.1:<port>"
  QString url() const;
  // Connections accepted so far, and bytes read from them.
  int connections() const { return _accepted.load(); }
  long long bytes_read() const { return _bytes.load(); }
  // Closes every connection and the listening socket; safe to call again.
  void stop();

 private:
  void start();
  void run();

  int _listen_fd = -1;
  quint16 _port = 0;
  QString _unix_path;
  std::atomic<bool> _stop{false};
  std::atomic<int> _accepted{0};
  std::atomic<long long> _bytes{0};
  std::thread _thread;
};

}  // namespace ostrel::test
