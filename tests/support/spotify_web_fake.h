/*
 * Sends every routed request through any(), which records it and then runs the handler registered
 * for its method and path. Tests register answers with on() or json() and read the record with
 * calls(). The server handles requests off the test's thread, so one mutex guards both the
 * handlers and the record.
 */
#pragma once
// A loopback fake of the Spotify Web API and accounts service: handlers per "METHOD path";
// every request is recorded. Constructing it points the Spotify client's endpoints at it.
#include "integrations/spotify/spotify_client.h"
#include "support/http_fake_server.h"

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::test {

struct Hit {
  std::string method, path, query, auth, body;
};

class FakeSpotify {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  FakeSpotify() {
    // The server member is already built when this body runs, so its addresses can be asked for
    // here.
    SpotifyClient::_set_endpoints_for_tests(http.url(QStringLiteral("/v1")), http.url(QStringLiteral("/api/token")));
  }
  // The key is the method, a space and the path without its query, such as "GET /v1/me". A later
  // handler for the same key replaces the earlier one.
  void on(const std::string& key, Handler h) {
    std::lock_guard<std::mutex> l(m);
    handlers[key] = std::move(h);
  }
  void json(const std::string& key, int status, const std::string& body) {
    on(key, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  std::vector<Hit> calls(const std::string& method, const std::string& path) {
    std::lock_guard<std::mutex> l(m);
    std::vector<Hit> out;
    for (const auto& h : hits)
      if (h.method == method && h.path == path) out.push_back(h);
    return out;
  }
  // Forgets the recorded requests but keeps the handlers.
  void clear() {
    std::lock_guard<std::mutex> l(m);
    hits.clear();
  }

 private:
  void any(const httplib::Request& req, httplib::Response& res) {
    std::string q;
    // Rebuilt from decoded parameters sorted by name, so "?b=2&a=1" is recorded as "a=1&b=2".
    for (const auto& p : req.params) q += (q.empty() ? "" : "&") + p.first + "=" + p.second;
    Handler h;
    {
      std::lock_guard<std::mutex> l(m);
      hits.push_back({req.method, req.path, q, req.get_header_value("Authorization"), req.body});
      auto it = handlers.find(req.method + " " + req.path);
      if (it != handlers.end()) h = it->second;
    }
    // The handler is a copy and runs with the mutex released, so it may itself call on() or
    // calls() without a deadlock.
    if (h) h(req, res); else res.status = 204;
  }

  std::mutex m;
  std::map<std::string, Handler> handlers;
  std::vector<Hit> hits;
  // Declared last so that it is built after the mutex, handlers and record its routes use, and
  // destroyed before them.
  test::HttpFakeServer http{[this](httplib::Server& srv) {
    auto route = [this](const httplib::Request& req, httplib::Response& res) { any(req, res); };
    srv.Get(".*", route);
    srv.Put(".*", route);
    srv.Post(".*", route);
    srv.Delete(".*", route);
  }};
};

}  // namespace ostrel::test
