#pragma once
// Package archives on a loopback HTTP server: a test puts bytes under a path and hands the
// program the address. While `hold` is set, requests wait (up to 30 s) before they are
// answered, so a test can look at an install that is still downloading.
#include "support/http_fake_server.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ostrel::test {

class PackageFileServer {
 public:
  PackageFileServer() {
    _srv = std::make_unique<HttpFakeServer>([this](httplib::Server& s) {
      s.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        for (int i = 0; i < 3000 && hold; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> l(_m);
        auto it = _served.find(req.path);
        if (it == _served.end()) {
          res.status = 404;
          return;
        }
        res.set_content(it->second, "application/zip");
      });
    });
    _srv->before_stop([this] { hold = false; });
  }

  void serve(const std::string& path, const QByteArray& bytes) {
    std::lock_guard<std::mutex> l(_m);
    _served[path] = bytes.toStdString();
  }
  QString url(const std::string& path) const { return _srv->url(QString::fromStdString(path)); }
  QString base() const { return _srv->base(); }

  std::atomic<bool> hold{false};

 private:
  std::mutex _m;
  std::map<std::string, std::string> _served;  // path -> bytes
  std::unique_ptr<HttpFakeServer> _srv;        // last: stopped before the map goes
};

}  // namespace ostrel::test
