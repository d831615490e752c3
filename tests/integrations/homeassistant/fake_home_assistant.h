/*
 * Lets a test steer and observe a small HTTP server while httplib serves requests on threads of
 * its own. Each route sends its request through one guard, which logs it, counts it as in flight,
 * waits out the set delay and settles refusals before the route may answer. The request log and
 * the state list share one mutex, while the delay, the forced status and the counters are atomics,
 * so a test can change or read them while a request is waiting.
 */
#pragma once
// A Home Assistant REST fake on a loopback port: checks the bearer token, serves a scripted
// state list, records every request, and can be slow, answer 401 or go away. As Home
// Assistant does, "homeassistant.toggle" flips the entity between "on" and "off" in the list.
#include "core/json.h"
#include "support/http_fake_server.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {

struct RecordedRequest {
  std::string method, path, body, authorization, content_type;
  std::string target;  // as sent, before decoding
};

class FakeHomeAssistant {
 public:
  explicit FakeHomeAssistant(std::string token = "tok") : _token(std::move(token)) {}

  // Home Assistant goes away: connections are refused from now on.
  void stop() { _http.stop(); }

  QString url() const { return _http.base(); }
  int port() const { return _http.port; }
  void set_states(const std::string& json) {
    std::lock_guard<std::mutex> l(_m);
    _states = json;
  }
  void set_delay_ms(int ms) { _delay_ms = ms; }
  void set_status(int status) { _force_status = status; }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard<std::mutex> l(_m);
    return _reqs;
  }
  // Compares the decoded path exactly. Refused requests count too, since they are logged before
  // the token is checked.
  int count(const std::string& path) const {
    std::lock_guard<std::mutex> l(_m);
    int n = 0;
    for (const auto& r : _reqs) n += r.path == path;
    return n;
  }
  // Requests that have started but not yet answered.
  int in_flight() const { return _in_flight; }
  int max_in_flight() const { return _max_in_flight; }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard<std::mutex> l(_m);
    _reqs.push_back({req.method, req.path, req.body, req.get_header_value("Authorization"),
                     req.get_header_value("Content-Type"), req.target});
  }

  // Parses without exceptions: a broken body or state list yields a discarded value, which fails
  // the type checks and leaves the list as it was. A state other than "on", or none at all,
  // becomes "on". Takes the mutex itself, so the caller must not hold it.
  void toggle(const std::string& body) {
    const Json call = Json::parse(body, nullptr, false);
    if (!call.is_object() || !call.contains("entity_id")) return;
    std::lock_guard<std::mutex> l(_m);
    Json states = Json::parse(_states, nullptr, false);
    if (!states.is_array()) return;
    for (Json& s : states) {
      if (!s.is_object() || s.value("entity_id", Json()) != call["entity_id"]) continue;
      s["state"] = s.value("state", Json()) == "on" ? "off" : "on";
    }
    _states = states.dump();
  }

  void routes(httplib::Server& srv) {
    auto guard = [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const int now = ++_in_flight;
      int seen = _max_in_flight.load();
      // Raises the peak without losing a higher one: if another thread stores 3 while this one
      // tries to store 2, the failed exchange loads 3 into seen and the loop ends.
      while (now > seen && !_max_in_flight.compare_exchange_weak(seen, now)) {
      }
      if (_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(_delay_ms.load()));
      // Counted down before the answer is written, so a test can see zero in flight slightly
      // before the client has its reply.
      --_in_flight;
      // A forced status wins over the token check and sends no body; 0 turns it off.
      if (_force_status > 0) {
        res.status = _force_status;
        return false;
      }
      if (req.get_header_value("Authorization") != "Bearer " + _token) {
        res.status = 401;
        res.set_content("401: Unauthorized", "text/plain");
        return false;
      }
      return true;
    };
    // The handlers copy guard, because it is a local of routes() and requests arrive after that
    // has returned.
    srv.Get("/api/", [=](const httplib::Request& req, httplib::Response& res) {
      if (guard(req, res)) res.set_content(R"({"message":"API running."})", "application/json");
    });
    srv.Get("/api/states", [=](const httplib::Request& req, httplib::Response& res) {
      if (!guard(req, res)) return;
      std::lock_guard<std::mutex> l(_m);
      res.set_content(_states, "application/json");
    });
    srv.Post(R"(/api/services/(.+))", [=](const httplib::Request& req, httplib::Response& res) {
      if (!guard(req, res)) return;
      if (req.path == "/api/services/homeassistant/toggle") toggle(req.body);
      res.set_content("[]", "application/json");
    });
    srv.set_keep_alive_timeout(1);
  }

  std::string _token;
  mutable std::mutex _m;
  std::vector<RecordedRequest> _reqs;
  std::string _states = "[]";
  std::atomic<int> _delay_ms{0};
  std::atomic<int> _force_status{0};
  std::atomic<int> _in_flight{0};
  std::atomic<int> _max_in_flight{0};
  HttpFakeServer _http{[this](httplib::Server& srv) { routes(srv); }};  // last: the routes use all above
};

}  // namespace ostrel::test
