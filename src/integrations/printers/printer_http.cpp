/*
 * Carries the REST printer clients' calls over a pool of blocking HTTP clients and turns the
 * outcome into a check text or parsed JSON. get() and post() fill in a request for send(), which
 * borrows a client, runs the call without holding the mutex and puts the client back. check()
 * builds on get(), and _printer_json() reads a finished reply.
 */
#include "integrations/printers/printer_http.h"

#include "core/json.h"

#include <QTcpSocket>
#include <QUrl>

namespace ostrel {

PrinterHttp::PrinterHttp(QList<QPair<QByteArray, QByteArray>> headers) : _headers(std::move(headers)) {}

std::unique_ptr<HttpClient> PrinterHttp::take() {
  std::lock_guard<std::mutex> l(_m);
  if (_idle.empty()) return std::make_unique<HttpClient>();
  auto c = std::move(_idle.back());
  _idle.pop_back();
  return c;
}

void PrinterHttp::give_back(std::unique_ptr<HttpClient> c) {
  std::lock_guard<std::mutex> l(_m);
  // At most four clients stay idle; a fifth handed back is destroyed when this returns.
  if (_idle.size() < 4) _idle.push_back(std::move(c));
}

HttpResponse PrinterHttp::send(HttpRequest req) {
  req.headers = _headers + req.headers;
  req.max_body_bytes = MAX_REPLY_BYTES;
  auto c = take();
  HttpResponse r = c->request(req);
  give_back(std::move(c));
  return r;
}

HttpResponse PrinterHttp::get(const QString& url, double timeout_s) {
  HttpRequest r;
  r.url = url;
  r.timeout_s = timeout_s;
  return send(r);
}

HttpResponse PrinterHttp::post(const QString& url, const QByteArray& json_body, double timeout_s) {
  HttpRequest r;
  r.method = QStringLiteral("POST");
  r.url = url;
  r.timeout_s = timeout_s;
  r.body = json_body;
  if (!json_body.isEmpty()) r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
  return send(r);
}

namespace {
// A time-out without any answer may be an address nobody answers on (connect time-out) or
// a server that went quiet (read time-out); only a second, plain connect tells them apart.
bool reachable(const QString& url) {
  const QUrl u(url);
  QTcpSocket s;
  // A port in the URL wins, so ":7125" probes 7125; without one it is 443 for https and 80
  // otherwise.
  s.connectToHost(u.host(), static_cast<quint16>(u.port(u.scheme() == QLatin1String("https") ? 443 : 80)));
  const bool ok = s.waitForConnected(1500);
  s.abort();
  return ok;
}
}  // namespace

std::pair<bool, QString> PrinterHttp::check(const QString& url, const QString& base, double timeout_s) {
  const HttpResponse r = get(url, timeout_s);
  if (r.error.isEmpty()) {
    if (r.status == 200) return {true, QString()};
    return {false, _http_status_text(r.status)};
  }
  // The probe comes last in the chain, so it adds its wait of up to 1.5 seconds only after a
  // time-out that brought no status.
  const bool no_connection = r.failure == HttpFailure::Refused || r.failure == HttpFailure::HostNotFound ||
                             r.failure == HttpFailure::Unreachable ||
                             (r.timed_out && r.status == 0 && !reachable(url));
  if (no_connection) {
    return {false, QStringLiteral("Cannot reach %1 \u2014 %2; check IP and port").arg(base, _http_failure_text(r))};
  }
  return {false, _http_failure_text(r)};
}

bool _printer_json(const HttpResponse& r, Json* out) {
  // On this early return *out is left as it was.
  if (!r.error.isEmpty() || r.status < 200 || r.status >= 300) return false;
  bool ok = false;
  *out = json_parse(r.body.toStdString(), &ok);
  return ok;
}

}  // namespace ostrel
