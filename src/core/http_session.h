#pragma once
// A pooled HTTP session for any number of threads at once. HttpClient serialises its own
// requests, so one shared client would make four parallel downloads run one after another;
// the session instead lends each request an idle client (keeping its open connections) of
// the same origin, or a new one, and takes it back afterwards.
//
// Idle clients are kept for at most `max_hosts` origins (the least recently used origin's
// go first) and at most `per_host` of one origin; a burst beyond that still runs at once,
// its extra clients are let go when they come back. A request that could not connect is
// tried once more.
#include "core/http_client.h"

#include <QString>

#include <list>
#include <memory>
#include <mutex>

namespace ostrel {

class HttpSession {
 public:
  explicit HttpSession(int max_hosts = 8, int per_host = 16);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Any thread; blocks for the request.
  HttpResponse request(const HttpRequest& req);
  HttpResponse get(const QString& url, const QList<QPair<QByteArray, QByteArray>>& headers = {},
                   double timeout_s = 10.0);

  // Clients kept idle now (all origins).
  int idle_clients() const;

 private:
  struct Idle {
    QString origin;
    std::unique_ptr<HttpClient> client;
  };
  std::unique_ptr<HttpClient> borrow(const QString& origin);
  void give_back(const QString& origin, std::unique_ptr<HttpClient> client);

  const int _max_hosts;
  const int _per_host;
  mutable std::mutex _m;
  std::list<Idle> _idle;  // most recently returned first
};

}  // namespace ostrel
