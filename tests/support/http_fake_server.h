#pragma once
// A cpp-httplib server on a free loopback port, running on its own thread for the life of
// the object. Routes are set up in the constructor's callback.
#include <httplib.h>

#include <QString>

#include <chrono>
#include <functional>
#include <thread>

namespace ostrel::test {

class HttpFakeServer {
 public:
  explicit HttpFakeServer(const std::function<void(httplib::Server&)>& setup) {
    setup(srv);
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~HttpFakeServer() {
    srv.stop();
    th.join();
  }
  HttpFakeServer(const HttpFakeServer&) = delete;
  HttpFakeServer& operator=(const HttpFakeServer&) = delete;

  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }
  QString url(const QString& path) const { return base() + path; }

  httplib::Server srv;
  std::thread th;
  int port = 0;
};

}  // namespace ostrel::test
