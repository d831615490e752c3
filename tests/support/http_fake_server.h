#pragma once
// A cpp-httplib server on a free loopback port, running on its own thread until it is
// stopped or destroyed. Routes (and server options) are set up in the constructor's callback.
#include <httplib.h>

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {

class HttpFakeServer {
 public:
  explicit HttpFakeServer(const std::function<void(httplib::Server&)>& setup) {
    setup(srv);
    port = srv.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("HttpFakeServer: no loopback port");
    th = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~HttpFakeServer() { stop(); }
  // Runs `f` before the server stops (a handler that hangs must be let go first).
  void before_stop(std::function<void()> f) { _before_stop.push_back(std::move(f)); }
  HttpFakeServer(const HttpFakeServer&) = delete;
  HttpFakeServer& operator=(const HttpFakeServer&) = delete;

  // The service goes away: connections are refused from now on. Safe to call again.
  void stop() {
    for (const auto& f : _before_stop) f();
    srv.stop();
    if (th.joinable()) th.join();
  }

  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }
  QString url(const QString& path) const { return base() + path; }

  httplib::Server srv;
  std::thread th;
  int port = 0;

 private:
  std::vector<std::function<void()>> _before_stop;
};

// A download that stalls: its body sends `first_part` and then nothing more until the
// client goes away (dropped() turns true) or release() is called. The server cannot stop
// while such a body hangs: release it first (HttpFakeServer::before_stop).
class StalledBody {
 public:
  void serve(httplib::Response& res, const std::string& first_part, size_t total, const char* type) {
    res.set_content_provider(total, type, [this, first_part](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write(first_part.data(), first_part.size());
        _started = true;
      }
      while (!_released) {
        if (!sink.is_writable()) {
          _dropped = true;
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return false;
    });
  }
  bool started() const { return _started.load(); }
  bool dropped() const { return _dropped.load(); }
  void release() { _released = true; }

 private:
  std::atomic<bool> _started{false}, _dropped{false}, _released{false};
};

}  // namespace ostrel::test
