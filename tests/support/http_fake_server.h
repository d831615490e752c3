#pragma once
// A cpp-httplib server on a free loopback port, running on its own thread until it is
// stopped or destroyed. Routes (and server options) are set up in the constructor's callback.
// HttpsFakeServer is the same over TLS, with a certificate from a throwaway authority made
// for it (`ca_cert()`): point the client's trust at that file (for the shared HTTP client,
// the SSL_CERT_FILE variable; ScopedTrust sets it for a scope).
#include "support/test_tls.h"

#include <httplib.h>

#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::test {

// A text answer goes out compressed when the client accepts it, and httplib's first choice is
// brotli at its slowest setting: close to two seconds of this machine's time for half a
// megabyte of JSON, stretched by whatever else runs here and counted against the client's
// time-out. A real service compresses on its own machine, at a setting that costs
// milliseconds; a fake offers gzip at most, which costs it as little. Every fake server calls
// this before its routes; a fake that sets a pre-routing handler of its own replaces it.
inline void offer_gzip_at_most(httplib::Server& s) {
  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The server's own request object, only handed over as const.
    auto& headers = const_cast<httplib::Headers&>(req.headers);  // names in any letter case
    const auto [first, last] = headers.equal_range("Accept-Encoding");
    bool gzip = false;
    for (auto it = first; it != last; ++it) gzip = gzip || it->second.find("gzip") != std::string::npos;
    headers.erase(first, last);
    if (gzip) headers.emplace("Accept-Encoding", "gzip");
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

template <class Server>
class BasicFakeServer {
 public:
  template <class... ServerArgs>
  BasicFakeServer(const char* scheme, const std::function<void(httplib::Server&)>& setup, ServerArgs&&... args)
      : srv(std::forward<ServerArgs>(args)...), _scheme(QString::fromLatin1(scheme)) {
    if (!srv.is_valid()) throw std::runtime_error("fake server: cannot set up the server");
    offer_gzip_at_most(srv);
    setup(srv);
    port = srv.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("fake server: no loopback port");
    th = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~BasicFakeServer() { stop(); }
  // Runs `f` before the server stops (a handler that hangs must be let go first).
  void before_stop(std::function<void()> f) { _before_stop.push_back(std::move(f)); }
  BasicFakeServer(const BasicFakeServer&) = delete;
  BasicFakeServer& operator=(const BasicFakeServer&) = delete;

  // The service goes away: connections are refused from now on. Safe to call again.
  void stop() {
    for (const auto& f : _before_stop) f();
    srv.stop();
    if (th.joinable()) th.join();
  }

  QString base() const { return QStringLiteral("%1://127.0.0.1:%2").arg(_scheme).arg(port); }
  QString url(const QString& path) const { return base() + path; }

  Server srv;
  std::thread th;
  int port = 0;

 private:
  QString _scheme;
  std::vector<std::function<void()>> _before_stop;
};

class HttpFakeServer : public BasicFakeServer<httplib::Server> {
 public:
  explicit HttpFakeServer(const std::function<void(httplib::Server&)>& setup) : BasicFakeServer("http", setup) {}
};

namespace detail {
// Made before the server that loads them.
struct FakeServerTls {
  QTemporaryDir dir;
  TestTls tls;
  FakeServerTls() : tls(make_test_tls(dir.path())) {
    if (!tls.error.isEmpty()) throw std::runtime_error(tls.error.toStdString());
  }
};
}  // namespace detail

class HttpsFakeServer : private detail::FakeServerTls, public BasicFakeServer<httplib::SSLServer> {
 public:
  explicit HttpsFakeServer(const std::function<void(httplib::Server&)>& setup)
      : BasicFakeServer("https", setup, tls.server_cert.toUtf8().constData(), tls.server_key.toUtf8().constData()) {
    // OpenSSL writes without MSG_NOSIGNAL: a write to a client that went away must fail,
    // not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
  }
  QString ca_cert() const { return tls.ca_cert; }
};

// Points SSL_CERT_FILE at `bundle` for the scope's life, then puts back what was there.
class ScopedTrust {
 public:
  explicit ScopedTrust(const QString& bundle) : _had(qEnvironmentVariableIsSet("SSL_CERT_FILE")), _old(qgetenv("SSL_CERT_FILE")) {
    qputenv("SSL_CERT_FILE", bundle.toUtf8());
  }
  ~ScopedTrust() {
    if (_had) qputenv("SSL_CERT_FILE", _old);
    else qunsetenv("SSL_CERT_FILE");
  }
  ScopedTrust(const ScopedTrust&) = delete;
  ScopedTrust& operator=(const ScopedTrust&) = delete;

 private:
  bool _had;
  QByteArray _old;
};

// A download that stalls: its body sends `first_part` and then a byte every 100 ms (far
// too little to finish) until the client goes away (dropped() turns true) or release() is
// called. Those bytes are how a TLS server notices the client has gone: its socket looks
// writable either way. The server cannot stop while such a body hangs: release it first
// (before_stop).
class StalledBody {
 public:
  void serve(httplib::Response& res, const std::string& first_part, size_t total, const char* type) {
    res.set_content_provider(total, type, [this, first_part](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write(first_part.data(), first_part.size());
        _started = true;
      }
      for (int tick = 1; !_released; ++tick) {
        if (tick % 5 == 0) sink.write("f", 1);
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
