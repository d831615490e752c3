/*
 * Sends one blocking JSON request to a web service and gives back the parsed reply or nothing. The
 * base address is looked up for each request, the body is written as pure ASCII by dump_to and
 * append_escaped, and an HttpClient made for that call does the transfer. A failure inside the
 * request, exceptions included, ends in one debug line and an empty optional, so callers cannot
 * tell the causes apart.
 */
#include "core/maker_api.h"

#include "core/http_client.h"
#include "core/json.h"
#include "core/settings.h"

#include <QDebug>

#include <cstdio>

namespace ostrel {

QString maker_base_url() {
  QString base;
  {
    std::unique_ptr<QSettings> s = open_settings();
    base = s->value(QString::fromLatin1(MAKER_BASE_URL_KEY)).toString().trimmed();
  }
  if (base.isEmpty()) base = QString::fromLatin1(DEFAULT_MAKER_BASE_URL);
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base;
}

namespace {

void append_escaped(std::string& out, const std::string& utf8) {
  const QString s = QString::fromStdString(utf8);
  out += '"';
  for (const QChar ch : s) {
    const ushort u = ch.unicode();
    switch (u) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20 || u > 0x7e) {
          // Six characters and the terminating zero need 7 bytes.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);  // UTF-16 units: surrogates stay pairs
          out += buf;
        } else {
          out += static_cast<char>(u);
        }
    }
  }
  out += '"';
}

// Recurses through containers to control their spacing; numbers, booleans and null have no spacing
// or non-ASCII text, so the library's own dump serves. {"a":[1,true]} gives {"a": [1, true]}.
void dump_to(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_escaped(out, it.key());
        out += ": ";
        dump_to(out, it.value());
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        dump_to(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      append_escaped(out, v.get<std::string>());
      break;
    default:
      out += v.dump();
  }
}

QString strip_query(const QString& path) {
  const int q = path.indexOf(QLatin1Char('?'));
  return q < 0 ? path : path.left(q);
}

}  // namespace

std::string _ascii_json_dumps(const Json& value) {
  std::string out;
  dump_to(out, value);
  return out;
}

std::optional<Json> _ostrel_api_request(const QString& path, const QString& method) {
  // The explicit nullopt selects the overload with a body parameter; two arguments would call this
  // one again.
  return _ostrel_api_request(path, method, std::nullopt);
}

std::optional<Json> _ostrel_api_request(const QString& path, const QString& method, const std::optional<Json>& data,
                                        const QString& token, const std::atomic<bool>* cancel) {
  const QString verb = method.isEmpty() ? QStringLiteral("GET") : method;
  QString error;
  try {
    HttpRequest req;
    req.method = verb;
    req.url = maker_base_url() + QStringLiteral("/dashboard/api/") + path;
    req.headers = {{"User-Agent", "OstrelControl"}, {"Content-Type", "application/json"}};
    if (!token.isEmpty()) req.headers.append({"Authorization", "Bearer " + token.toUtf8()});
    if (data) req.body = QByteArray::fromStdString(_ascii_json_dumps(*data));
    req.timeout_s = 10.0;
    // Redirects are followed; the client drops the bearer token when one leaves the origin.
    req.follow_redirects = true;
    // The flag is looked at only when the client reports progress. It is captured by pointer, so
    // it must stay alive until the call returns.
    if (cancel) req.on_progress = [cancel](qint64, qint64) { return !cancel->load(); };
    HttpClient client;
    const HttpResponse resp = client.request(req);
    if (!resp.error.isEmpty()) {
      error = resp.error;
    } else if (resp.status < 200 || resp.status > 299) {
      error = QStringLiteral("HTTP status %1").arg(resp.status);
    } else if (resp.body.isEmpty()) {
      // A 204 reply passes the status test but has no body, so it counts as a failure too.
      error = QStringLiteral("empty reply");
    } else {
      bool ok = false;
      std::string why;
      Json reply = json_parse_range(resp.body.constData(), resp.body.constData() + resp.body.size(), &ok, &why);
      if (ok) return std::optional<Json>(std::move(reply));
      error = QString::fromStdString(why);
    }
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  } catch (...) {
    error = QStringLiteral("unknown error");
  }
  // The path is printed only up to its "?", so query values stay out of that part of the line.
  qDebug().noquote() << QStringLiteral("Ostrel API request failed: %1 %2").arg(verb, strip_query(path)) << error;
  return std::nullopt;
}

}  // namespace ostrel
