#include "core/http_session.h"

#include <QUrl>

#include <curl/curl.h>

#include <set>

namespace ostrel {

namespace {

QString origin_of(const QString& url) {
  const QUrl u(url);
  const QString scheme = u.scheme().toLower();
  const int port = u.port(scheme == QLatin1String("https") ? 443 : 80);
  return scheme + QStringLiteral("://") + u.host().toLower() + QLatin1Char(':') + QString::number(port);
}

// No connection came about: nothing reached the server, so trying again is harmless.
bool never_connected(const HttpResponse& r) {
  if (r.status != 0 || r.error.isEmpty()) return false;
  static const QString refused = QString::fromUtf8(curl_easy_strerror(CURLE_COULDNT_CONNECT));
  static const QString unresolved = QString::fromUtf8(curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST));
  return r.error == refused || r.error == unresolved;
}

}  // namespace

HttpSession::HttpSession(int max_hosts, int per_host) : _max_hosts(max_hosts), _per_host(per_host) {}

HttpSession::~HttpSession() = default;

std::unique_ptr<HttpClient> HttpSession::borrow(const QString& origin) {
  {
    std::lock_guard<std::mutex> lock(_m);
    for (auto it = _idle.begin(); it != _idle.end(); ++it) {
      if (it->origin == origin) {
        std::unique_ptr<HttpClient> c = std::move(it->client);
        _idle.erase(it);
        return c;
      }
    }
  }
  return std::make_unique<HttpClient>();
}

void HttpSession::give_back(const QString& origin, std::unique_ptr<HttpClient> client) {
  std::unique_ptr<HttpClient> dropped;  // let go outside the lock (closes connections)
  std::list<Idle> evicted;
  {
    std::lock_guard<std::mutex> lock(_m);
    int same = 0;
    for (const Idle& i : _idle) same += i.origin == origin ? 1 : 0;
    if (same >= _per_host) {
      dropped = std::move(client);
      return;
    }
    _idle.push_front({origin, std::move(client)});
    // Keep the most recently used origins only.
    std::set<QString> kept;
    for (auto it = _idle.begin(); it != _idle.end();) {
      if (kept.count(it->origin) || static_cast<int>(kept.size()) < _max_hosts) {
        kept.insert(it->origin);
        ++it;
      } else {
        auto next = std::next(it);
        evicted.splice(evicted.end(), _idle, it);
        it = next;
      }
    }
  }
}

HttpResponse HttpSession::request(const HttpRequest& req) {
  const QString origin = origin_of(req.url);
  std::unique_ptr<HttpClient> client = borrow(origin);
  HttpResponse resp = client->request(req);
  if (never_connected(resp)) resp = client->request(req);
  give_back(origin, std::move(client));
  return resp;
}

HttpResponse HttpSession::get(const QString& url, const QList<QPair<QByteArray, QByteArray>>& headers,
                              double timeout_s) {
  HttpRequest r;
  r.url = url;
  r.headers = headers;
  r.timeout_s = timeout_s;
  return request(r);
}

int HttpSession::idle_clients() const {
  std::lock_guard<std::mutex> lock(_m);
  return static_cast<int>(_idle.size());
}

}  // namespace ostrel
