/*
 * Answers GET requests in one catch-all handler, which first appends the request to a shared list
 * and then picks a reply by path and, for forecasts, by the daily parameter. Tests set the reply
 * members and read the list back through the counting and lookup methods. One mutex guards the
 * list and the forecast replies, since the handler runs on the server's threads. Which forecast is
 * sent depends on how many ordinary forecast requests came before, so sunrise requests are counted
 * apart.
 */
#pragma once
// The clock and weather feeds' outside services on one loopback server: IP geolocation
// (/json/), geocoding (/v1/search) and the forecast (/v1/forecast). It records every
// request and answers from what the test set.
#include "core/json.h"
#include "support/http_fake_server.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::test {

struct WeatherServicesFake {
  struct Request {
    std::string path;
    std::map<std::string, std::string> params;
    std::string user_agent;
  };

  std::mutex m;
  std::vector<Request> requests;
  Json ip = {{"ip", "192.0.2.1"}, {"city", "Springfield"}, {"region_code", "IL"}, {"lat", 39.8}, {"lon", -89.6}};
  std::map<std::string, Json> places = {
      {"Springfield", {{"results", {{{"name", "Springfield"}, {"latitude", 39.8}, {"longitude", -89.6}}}}}}};
  Json sun = {{"daily", {{"sunrise", {"2026-01-05T07:16"}}, {"sunset", {"2026-01-05T16:52"}}}}};
  // Forecast answers in turn; the last one repeats. `forecast_text`, when set, is the answer
  // as it stands (a text far larger than a document a test would build).
  std::vector<Json> forecasts;
  std::shared_ptr<const std::string> forecast_text;
  std::atomic<int> forecast_delay_ms{0};
  std::atomic<bool> stall_forecast{false};
  StalledBody stalled;

  // Declared after the data its handler reads: members are destroyed in reverse order, so the
  // server goes first.
  HttpFakeServer server{[this](httplib::Server& srv) {
    srv.set_keep_alive_max_count(1);  // the shared session's idle connections must not hold the stop
    srv.Get(R"(/.*)", [this](const httplib::Request& r, httplib::Response& res) {
      Request rec{r.path, {}, r.get_header_value("User-Agent")};
      for (const auto& p : r.params) rec.params[p.first] = p.second;
      size_t forecast_index = 0;
      {
        std::lock_guard<std::mutex> lock(m);
        requests.push_back(rec);
        // Counted under the same lock as the push, so requests arriving together get different
        // indexes. The list already holds this request, hence the minus one: the first ordinary
        // forecast gets 0.
        if (r.path == "/v1/forecast") forecast_index = count_locked("/v1/forecast", false) - 1;
      }
      if (r.path == "/json/") {
        res.set_content(ip.dump(), "application/json");
      } else if (r.path == "/v1/search") {
        auto it = places.find(r.get_param_value("name"));
        // An unknown place gets a body with no results key, not an empty list.
        res.set_content(it == places.end() ? std::string("{\"generationtime_ms\":0.2}") : it->second.dump(),
                        "application/json");
      } else if (r.path == "/v1/forecast" && r.get_param_value("daily") == "sunrise,sunset") {
        res.set_content(sun.dump(), "application/json");
      } else if (r.path == "/v1/forecast") {
        if (stall_forecast) {
          stalled.serve(res, "{", 100000, "application/json");
          return;
        }
        // Sleeps before taking the lock, so a delayed forecast doesn't block count() or other
        // requests.
        std::this_thread::sleep_for(std::chrono::milliseconds(forecast_delay_ms.load()));
        std::lock_guard<std::mutex> lock(m);
        if (forecast_text) {
          // The provider runs after this handler has returned and released the lock, so it holds
          // its own reference to keep the text alive if forecast_text changes.
          const std::shared_ptr<const std::string> text = forecast_text;
          res.set_content_provider(text->size(), "application/json",
                                   [text](size_t offset, size_t length, httplib::DataSink& sink) {
                                     return sink.write(text->data() + offset, std::min(length, text->size() - offset));
                                   });
          return;
        }
        // With two forecasts set, the third request has index 2 and min(2, 1) picks the second
        // again. With none set the answer is an empty object.
        const Json& f = forecasts.empty() ? Json::object() : forecasts[std::min(forecast_index, forecasts.size() - 1)];
        res.set_content(f.dump(), "application/json");
      } else {
        res.status = 404;
      }
    });
  }};

  WeatherServicesFake() {
    server.before_stop([this] { stalled.release(); });
  }

  // The caller must hold m; locking it again here would deadlock. sun_only matters for the
  // forecast path alone: after one sunrise and two ordinary requests the result is 1 when true and
  // 2 when false.
  size_t count_locked(const std::string& path, bool sun_only) const {
    size_t n = 0;
    for (const Request& q : requests) {
      if (q.path != path) continue;
      const auto d = q.params.find("daily");
      const bool is_sun = d != q.params.end() && d->second == "sunrise,sunset";
      if (path != "/v1/forecast" || is_sun == sun_only) ++n;
    }
    return n;
  }
  int count(const std::string& path, bool sun_only = false) {
    std::lock_guard<std::mutex> lock(m);
    return static_cast<int>(count_locked(path, sun_only));
  }
  std::vector<Request> all() {
    std::lock_guard<std::mutex> lock(m);
    return requests;
  }
  Request last(const std::string& path, bool sun_only = false) {
    std::lock_guard<std::mutex> lock(m);
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (it->path != path) continue;
      const auto d = it->params.find("daily");
      const bool is_sun = d != it->params.end() && d->second == "sunrise,sunset";
      if (path != "/v1/forecast" || is_sun == sun_only) return *it;
    }
    // No match gives a Request with an empty path.
    return {};
  }
  QString base() const { return server.base(); }
};

}  // namespace ostrel::test
