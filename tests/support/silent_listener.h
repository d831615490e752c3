#pragma once
// A service that hangs: it accepts every connection, reads whatever arrives and never answers,
// keeping each connection open until the client gives up or the listener stops. On a loopback
// TCP port (a web service, Home Assistant) or on a Unix socket path (Discord's local socket).
// Runs on its own thread.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::test {

// A TCP socket listening on 127.0.0.1 at a free port, which goes to `port`; its descriptor
// (close-on-exec), or -1.
int listen_on_loopback(quint16* port);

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
  QString base() const;
  // Connections accepted so far, those the client has not closed yet, and bytes read from them.
  int accepted() const { return _accepted.load(); }
  int open_now() const;
  long long bytes_read() const { return _bytes.load(); }
  // The first line of every request that arrived ("GET /api/get?... HTTP/1.1").
  QStringList requests() const;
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
  mutable std::mutex _m;
  std::vector<int> _clients;  // open connections (listener thread; size read under _m)
  QStringList _requests;
};

}  // namespace ostrel::test
