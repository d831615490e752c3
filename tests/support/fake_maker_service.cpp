/*
 * Runs an HTTPS server on a loopback port that answers plugin verification from a table of known
 * digests and other GET and POST paths from replies set by a test. The constructor prepares the
 * certificates, registers the routes, binds the port and starts the listening thread; a failure on
 * the way leaves an error text and no usable port. Requests are handled on the server's side while
 * tests change the answers from their own thread, so the tables and the request log share one
 * mutex. Each route logs the request before it answers, so refused verifications are in the log
 * too.
 */
#include "support/fake_maker_service.h"
#include "support/http_fake_server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QDir>

#include <chrono>

namespace ostrel::test {

std::string account_token_for(const QString& email) {
  auto b64url = [](const QByteArray& data) {
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  };
  // Expiry is counted from the moment of the call, in whole seconds: a token made at 1000 carries
  // exp 4600.
  const qint64 exp = QDateTime::currentSecsSinceEpoch() + 3600;
  const QByteArray payload = QStringLiteral("{\"email\":\"%1\",\"exp\":%2}").arg(email).arg(exp).toUtf8();
  return (b64url("{\"alg\":\"HS256\"}") + "." + b64url(payload) + "." + b64url("sig")).toStdString();
}

FakeMakerService::FakeMakerService(const QString& dir) {
  QDir().mkpath(dir);
  _tls = make_test_tls(dir);
  if (!_tls.error.isEmpty()) {
    _error = _tls.error;
    return;
  }
  _srv = std::make_unique<httplib::SSLServer>(_tls.server_cert.toLocal8Bit().constData(),
                                              _tls.server_key.toLocal8Bit().constData());
  if (!_srv->is_valid()) {
    _error = QStringLiteral("TLS server could not load its certificate");
    return;
  }
  offer_gzip_at_most(*_srv);
  // httplib tries routes in the order they were registered, so this one has to come before the
  // catch-all patterns below, which match the same path.
  _srv->Get("/dashboard/api/plugin-verify.php", [this](const httplib::Request& r, httplib::Response& res) {
    // record() takes the mutex itself and std::mutex is not recursive, so it must run before the
    // lock on the next line; the other way round would deadlock.
    record(r);
    std::lock_guard<std::mutex> l(_m);
    if (_status != 200) {
      res.status = _status;
      res.set_content("{\"success\":false}", "application/json");
      return;
    }
    nlohmann::json verified = nlohmann::json::object(), unknown = nlohmann::json::array();
    const QStringList digests = QString::fromStdString(r.get_param_value("hashes")).split(',', Qt::SkipEmptyParts);
    // With only "aa" vouched for, "hashes=aa,bb" gives verified {"aa": {name, version}} and
    // unknown ["bb"]. An unknown digest does not change the success flag, which comes from
    // set_verify_success() alone.
    for (const QString& d : digests) {
      auto it = _known.find(d);
      if (it == _known.end()) {
        unknown.push_back(d.toStdString());
      } else {
        verified[d.toStdString()] = {{"name", it->second.first.toStdString()},
                                     {"version", it->second.second.toStdString()}};
      }
    }
    nlohmann::json body = {{"success", _success}, {"verified", verified}, {"unknown", unknown}};
    res.set_content(body.dump(), "application/json");
  });
  auto other = [this](const httplib::Request& r, httplib::Response& res) {
    const Request rec = record(r);
    // The handler is copied under the lock but called after its release, so it can itself use
    // set_reply() or requests() without deadlocking.
    Handler handler;
    {
      std::lock_guard<std::mutex> l(_m);
      auto h = _handlers.find(r.path);
      if (h != _handlers.end()) handler = h->second;
    }
    if (handler) {
      const auto [body, status] = handler(rec);
      res.status = status;
      res.set_content(body, "application/json");
      return;
    }
    std::lock_guard<std::mutex> l(_m);
    auto it = _replies.find(r.path);
    if (it == _replies.end()) {
      res.set_content("{}", "application/json");
      return;
    }
    res.status = it->second.second;
    res.set_content(it->second.first, "application/json");
  };
  _srv->Get(R"(/.*)", other);
  _srv->Post(R"(/.*)", other);
  // Binding apart from listening makes the port known before the thread starts. The wait after it
  // holds the constructor back until the server is running.
  _port = _srv->bind_to_any_port("127.0.0.1");
  if (_port <= 0) {
    _error = QStringLiteral("no loopback port");
    return;
  }
  _th = std::thread([this] { _srv->listen_after_bind(); });
  while (!_srv->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeMakerService::~FakeMakerService() { stop(); }

// Can be called again, as the destructor does after an explicit stop: a joined thread is no longer
// joinable, and the server pointer is null when the certificates failed.
void FakeMakerService::stop() {
  if (_srv) _srv->stop();
  if (_th.joinable()) _th.join();
}

QString FakeMakerService::base() const { return QStringLiteral("https://127.0.0.1:%1").arg(_port); }

// Changes the environment of the whole process, so it has to come before the client reads the
// variable.
void FakeMakerService::trust_in_process() const { qputenv("SSL_CERT_FILE", _tls.ca_cert.toLocal8Bit()); }

void FakeMakerService::vouch(const QString& digest, const QString& name, const QString& version) {
  std::lock_guard<std::mutex> l(_m);
  _known[digest] = {name, version};
}

void FakeMakerService::set_verify_success(bool success) {
  std::lock_guard<std::mutex> l(_m);
  _success = success;
}

void FakeMakerService::set_verify_status(int status) {
  std::lock_guard<std::mutex> l(_m);
  _status = status;
}

void FakeMakerService::set_reply(const std::string& path, const std::string& json_body, int status) {
  std::lock_guard<std::mutex> l(_m);
  _replies[path] = {json_body, status};
}

void FakeMakerService::set_handler(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> l(_m);
  _handlers[path] = std::move(handler);
}

FakeMakerService::Request FakeMakerService::record(const httplib::Request& r) {
  Request rec;
  rec.method = r.method;
  rec.path = r.path;
  std::string q;
  // The query is rebuilt from httplib's decoded parameters, which a multimap keeps sorted by key:
  // "?b=2&a=1" is recorded as "a=1&b=2".
  for (const auto& [k, v] : r.params) q += (q.empty() ? "" : "&") + k + "=" + v;
  rec.query = q;
  rec.body = r.body;
  rec.user_agent = r.get_header_value("User-Agent");
  rec.authorization = r.get_header_value("Authorization");
  std::lock_guard<std::mutex> l(_m);
  _requests.push_back(rec);
  return rec;
}

std::vector<FakeMakerService::Request> FakeMakerService::requests() const {
  std::lock_guard<std::mutex> l(_m);
  return _requests;
}

std::vector<QStringList> FakeMakerService::verify_queries() const {
  std::lock_guard<std::mutex> l(_m);
  std::vector<QStringList> out;
  for (const Request& r : _requests) {
    if (r.path != "/dashboard/api/plugin-verify.php") continue;
    const auto pos = r.query.find("hashes=");
    // Skips the 7 characters of "hashes=". A request without that parameter still adds an entry,
    // an empty list, so the result keeps one entry per verification request.
    const std::string v = pos == std::string::npos ? std::string() : r.query.substr(pos + 7);
    out.push_back(QString::fromStdString(v).split(',', Qt::SkipEmptyParts));
  }
  return out;
}

}  // namespace ostrel::test
