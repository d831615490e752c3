#pragma once
// A cpp-httplib server on a free loopback port, running on its own thread until it is
// stopped or destroyed. Routes (and server options) are set up in the constructor's callback.
#include <httplib.h>

#include <QString>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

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
  HttpFakeServer(const HttpFakeServer&) = delete;
  HttpFakeServer& operator=(const HttpFakeServer&) = delete;

  // The service goes away: connections are refused from now on. Safe to call again.
  void stop() {
    srv.stop();
    if (th.joinable()) th.join();
  }

  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }
  QString url(const QString& path) const { return base() + path; }

  httplib::Server srv;
  std::thread th;
  int port = 0;
};

}  // namespace ostrel::test
