#include "core/http_client.h"

#include "core/cancel_flag.h"
#include "core/wait_limits.h"

#include <QtGlobal>
#if !defined(Q_OS_WIN)
#include "core/socket_posix.h"
#endif

#include <curl/curl.h>

#include <cerrno>

#include <algorithm>
#include <chrono>

#include <cstring>

namespace ostrel {

namespace {

struct Transfer {
  HttpResponse* resp = nullptr;
  const HttpRequest* req = nullptr;
  qint64 max_body = HttpRequest::DEFAULT_MAX_BODY_BYTES;
  bool aborted_by_size = false;
  // The calling thread's cancel flag, if any: its work may be given up at any moment.
  const CancelFlag* cancel = nullptr;
  bool cancelled = false;
  QString refused_address;  // a connection the request's rule refused
};

// Opens the socket of each connection, after asking the request whether its address may be
// used. On POSIX systems the socket is close-on-exec, as curl's own would be.
curl_socket_t open_checked_socket(void* userdata, curlsocktype purpose, struct curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(userdata);
  if (purpose == CURLSOCKTYPE_IPCXN && t->req->allow_connection) {
    const QHostAddress where(&address->addr);
    if (!t->req->allow_connection(QUrl(t->req->url), where)) {
      t->refused_address = where.toString();
      return CURL_SOCKET_BAD;
    }
  }
#if defined(Q_OS_WIN)
  return ::socket(address->family, address->socktype, address->protocol);
#else
  const int fd = _socket_cloexec(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
#endif
}

size_t on_body(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nmemb;
  if (static_cast<qint64>(n) > t->max_body - t->resp->body.size()) {
    t->aborted_by_size = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  t->resp->body.append(ptr, static_cast<int>(n));
  return n;
}

size_t on_header(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nitems;
  QByteArray line(buffer, static_cast<int>(n));
  // A line that starts with a blank continues the header above it (an old form HTTP/1.1
  // still allows): its words are that header's, or they would slip past whoever reads it (a
  // coding named there, say).
  const bool continued = !line.isEmpty() && (line[0] == ' ' || line[0] == '\t');
  line = line.trimmed();
  if (continued && !line.isEmpty() && !t->resp->headers.isEmpty()) {
    t->resp->headers.last().second += ' ' + line;
    return n;
  }
  if (line.startsWith("HTTP/")) {
    t->resp->headers.clear();  // a new answer (after 100-continue or a proxy) starts afresh
  } else {
    const int colon = line.indexOf(':');
    if (colon > 0) t->resp->headers.append(qMakePair(line.left(colon).trimmed(), line.mid(colon + 1).trimmed()));
  }
  return n;
}

int on_progress(void* userdata, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  if (t->cancel && t->cancel->raised()) {
    t->cancelled = true;
    return 1;
  }
  if (t->req->on_progress) {
    return t->req->on_progress(static_cast<qint64>(dlnow), dltotal > 0 ? static_cast<qint64>(dltotal) : -1) ? 0 : 1;
  }
  return 0;
}

bool is_sensitive(const QByteArray& name, const QList<QByteArray>& extra) {
  const QByteArray l = name.toLower();
  if (l == "authorization" || l == "cookie" || l == "proxy-authorization") return true;
  for (const auto& e : extra)
    if (e.toLower() == l) return true;
  return false;
}

}  // namespace

struct HttpClient::Impl {
  CURL* easy = nullptr;
};

QByteArray HttpResponse::header(const QByteArray& name) const {
  const QByteArray want = name.toLower();
  for (const auto& h : headers)
    if (h.first.toLower() == want) return h.second;
  return QByteArray();
}

HttpClient::HttpClient() : d(std::make_unique<Impl>()) {
  static const bool global_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)global_ok;
}

HttpClient::~HttpClient() {
  if (d->easy) curl_easy_cleanup(d->easy);
}

bool HttpClient::same_origin(const QUrl& a, const QUrl& b) {
  auto port = [](const QUrl& u) {
    const QString s = u.scheme().toLower();
    return u.port(s == QLatin1String("https") ? 443 : s == QLatin1String("http") ? 80 : -1);
  };
  return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && port(a) == port(b);
}

QByteArray HttpClient::form_encode(const QList<QPair<QString, QString>>& fields) {
  QByteArray out;
  for (const auto& f : fields) {
    if (!out.isEmpty()) out += '&';
    out += QUrl::toPercentEncoding(f.first) + '=' + QUrl::toPercentEncoding(f.second);
  }
  return out;
}

namespace {

// `os_errno` is the system's error of the failed connect, when curl saw one.
HttpFailure _classify_failure(CURLcode rc, long os_errno, const QString& detail) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      // Winsock reports its own numbers (WSAECONNREFUSED, WSAETIMEDOUT).
      if (os_errno == ECONNREFUSED || os_errno == 10061 || detail.contains(QLatin1String("refused"), Qt::CaseInsensitive))
        return HttpFailure::Refused;
      if (os_errno == ETIMEDOUT || os_errno == 10060 || detail.contains(QLatin1String("timed out"), Qt::CaseInsensitive))
        return HttpFailure::TimedOut;
      return HttpFailure::Unreachable;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpFailure::HostNotFound;
    case CURLE_OPERATION_TIMEDOUT: return HttpFailure::TimedOut;
    case CURLE_SSL_CONNECT_ERROR: return HttpFailure::TlsHandshake;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return HttpFailure::TlsCertificate;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return HttpFailure::ConnectionClosed;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL: return HttpFailure::NotHttp;
    case CURLE_URL_MALFORMAT: return HttpFailure::BadAddress;
    case CURLE_ABORTED_BY_CALLBACK: return HttpFailure::Cancelled;
    default: return HttpFailure::Other;
  }
}

}  // namespace

QString _http_status_text(int status) {
  const char* what = nullptr;
  switch (status) {
    case 400: what = "bad request"; break;
    case 401: what = "unauthorized"; break;
    case 403: what = "forbidden"; break;
    case 404: what = "not found"; break;
    case 405: what = "method not allowed"; break;
    case 407: what = "proxy authentication required"; break;
    case 408: what = "request timeout"; break;
    case 429: what = "too many requests"; break;
    case 500: what = "internal server error"; break;
    case 502: what = "bad gateway"; break;
    case 503: what = "service unavailable"; break;
    case 504: what = "gateway timeout"; break;
    default:
      if (status >= 500) what = "server error";
      else if (status >= 400) what = "refused by the server";
      else if (status >= 300) what = "redirect";
      break;
  }
  return what ? QStringLiteral("HTTP %1 (%2)").arg(status).arg(QLatin1String(what)) : QStringLiteral("HTTP %1").arg(status);
}

QString _http_failure_text(const HttpResponse& r) {
  switch (r.failure) {
    case HttpFailure::None:
      if (!r.error.isEmpty()) return r.error;
      return r.status >= 200 && r.status < 300 ? QString() : _http_status_text(r.status);
    case HttpFailure::Refused: return QStringLiteral("connection refused");
    case HttpFailure::Unreachable: return QStringLiteral("host unreachable");
    case HttpFailure::HostNotFound: return QStringLiteral("host not found");
    case HttpFailure::TimedOut: return QStringLiteral("timed out");
    case HttpFailure::TlsHandshake: return QStringLiteral("TLS handshake failed");
    case HttpFailure::TlsCertificate: return QStringLiteral("TLS certificate not trusted");
    case HttpFailure::ConnectionClosed: return QStringLiteral("connection closed without an answer");
    case HttpFailure::NotHttp: return QStringLiteral("the answer is not HTTP");
    case HttpFailure::BadAddress: return QStringLiteral("invalid address");
    case HttpFailure::Cancelled: return QStringLiteral("cancelled");
    case HttpFailure::TooLarge: return QStringLiteral("answer too large");
    case HttpFailure::Other: break;
  }
  return r.error.isEmpty() ? QStringLiteral("request failed") : r.error;
}

QString _connection_failed_text(const QString& why) {
  QString reason = why.simplified();
  if (reason.isEmpty()) return QStringLiteral("Connection failed");
  // "Connection refused" reads as part of the sentence; "OBS requires ..." keeps its capital.
  if (reason.size() > 1 && reason[0].isUpper() && reason[1].isLower()) reason[0] = reason[0].toLower();
  return QStringLiteral("Connection failed: ") + reason;
}

HttpResponse HttpClient::request(const HttpRequest& original) {
  HttpResponse resp;
  // A request given up while it waits for this client's earlier one never starts.
  if (!_lock_unless_cancelled(_mutex)) {
    resp.error = QStringLiteral("cancelled");
    resp.failure = HttpFailure::Cancelled;
    return resp;
  }
  std::unique_lock<std::timed_mutex> lock(_mutex, std::adopt_lock);
  if (_current_work_cancelled()) {
    resp.error = QStringLiteral("cancelled");
    resp.failure = HttpFailure::Cancelled;
    return resp;
  }
  if (!d->easy) d->easy = curl_easy_init();
  if (!d->easy) {
    resp.error = QStringLiteral("HTTP client unavailable");
    resp.failure = HttpFailure::Other;
    return resp;
  }
  HttpRequest req = original;
  const QUrl first_url(original.url);
  int redirects = 0;
  // One deadline for the whole request: a chain of slow redirects must not get a fresh
  // time-out at every hop.
  const auto started = std::chrono::steady_clock::now();
  const auto whole = std::chrono::milliseconds(std::max(1, _seconds_to_ms(req.timeout_s)));

  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(whole - (std::chrono::steady_clock::now() - started));
    if (left.count() <= 0) {
      resp = HttpResponse();
      resp.final_url = req.url;
      resp.timed_out = true;
      resp.error = QString::fromUtf8(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
      resp.failure = HttpFailure::TimedOut;
      return resp;
    }
    CURL* c = d->easy;
    curl_easy_reset(c);
    resp = HttpResponse();
    Transfer t;
    t.resp = &resp;
    t.req = &req;
    t.max_body = req.max_body_bytes >= 0 ? req.max_body_bytes : HttpRequest::DEFAULT_MAX_BODY_BYTES;
    t.cancel = _current_cancel_flag();

    const QByteArray url = req.url.toUtf8();
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    const QByteArray ca_bundle = qgetenv("SSL_CERT_FILE");
    if (!ca_bundle.isEmpty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_bundle.constData());
    // At least 1 ms: curl reads 0 as "no time-out at all".
    const long left_ms = static_cast<long>(std::max<qint64>(1, left.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, left_ms);
    const double ct = req.connect_timeout_s > 0 ? req.connect_timeout_s : req.timeout_s;
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min(left_ms, static_cast<long>(std::max(1, _seconds_to_ms(ct)))));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    if (req.allow_connection) {
      curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
      curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      // A connection kept from an earlier request was never asked about.
      curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    }
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    if (req.decode_content) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    else curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    const QByteArray method = req.method.toUpper().toLatin1();
    if (method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.constData());
    }
    if (!req.body.isEmpty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.constData());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.constData());
    }

    struct curl_slist* hdrs = nullptr;
    bool has_expect = false;
    for (const auto& h : req.headers) {
      if (h.first.toLower() == "expect") has_expect = true;
      const QByteArray line = h.first + ": " + h.second;
      hdrs = curl_slist_append(hdrs, line.constData());
    }
    if (!has_expect) hdrs = curl_slist_append(hdrs, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);

    const CURLcode rc = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(hdrs);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    resp.status = static_cast<int>(status);
    resp.final_url = req.url;

    if (rc != CURLE_OK) {
      if (t.cancelled) {
        resp.error = QStringLiteral("cancelled");
        resp.failure = HttpFailure::Cancelled;
      } else if (!t.refused_address.isEmpty()) {
        resp.error = QStringLiteral("connection to %1 not allowed").arg(t.refused_address);
        resp.failure = HttpFailure::BadAddress;
      } else if (t.aborted_by_size) {
        resp.too_large = true;
        resp.failure = HttpFailure::TooLarge;
        resp.error = QStringLiteral("response larger than %1 bytes").arg(t.max_body);
      } else {
        resp.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
        resp.error = QString::fromUtf8(curl_easy_strerror(rc));
        long os_errno = 0;
        curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
        resp.failure = _classify_failure(rc, os_errno, QString::fromUtf8(errbuf));
      }
      return resp;
    }

    const bool is_redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!is_redirect || !req.follow_redirects) return resp;
    const QByteArray location = resp.header("Location");
    if (location.isEmpty()) return resp;
    if (++redirects > req.max_redirects) {
      resp.error = QStringLiteral("too many redirects");
      resp.failure = HttpFailure::Other;
      return resp;
    }
    const QUrl here(req.url);
    const QUrl next = here.resolved(QUrl::fromEncoded(location));
    if (next.scheme() != QLatin1String("http") && next.scheme() != QLatin1String("https")) return resp;
    if (here.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https")) {
      resp.error = QStringLiteral("redirect from https to http refused");
      resp.failure = HttpFailure::Other;
      return resp;
    }
    // A 307 or 308 repeats the request with its body; a body stays with the origin it was
    // written for.
    const bool keeps_body = !(status == 303 || ((status == 301 || status == 302) && method == "POST"));
    if (keeps_body && !req.body.isEmpty() && !same_origin(first_url, next)) {
      resp.error = QStringLiteral("redirect of a request body to another origin refused");
      resp.failure = HttpFailure::Other;
      return resp;
    }
    if (!same_origin(first_url, next)) {
      // Credentials belong to the origin they were meant for.
      QList<QPair<QByteArray, QByteArray>> kept;
      for (const auto& h : req.headers)
        if (!is_sensitive(h.first, req.sensitive_headers)) kept.append(h);
      req.headers = kept;
    }
    if (!keeps_body) {
      req.method = QStringLiteral("GET");
      req.body.clear();
      QList<QPair<QByteArray, QByteArray>> kept;
      for (const auto& h : req.headers) {
        const QByteArray l = h.first.toLower();
        if (l != "content-type" && l != "content-length") kept.append(h);
      }
      req.headers = kept;
    }
    req.url = next.toString(QUrl::FullyEncoded);
  }
}

HttpResponse HttpClient::get(const QString& url, const QList<QPair<QByteArray, QByteArray>>& headers,
                             double timeout_s) {
  HttpRequest r;
  r.url = url;
  r.headers = headers;
  r.timeout_s = timeout_s;
  return request(r);
}

HttpResponse HttpClient::post_json(const QString& url, const QByteArray& json_body,
                                   const QList<QPair<QByteArray, QByteArray>>& headers, double timeout_s) {
  HttpRequest r;
  r.method = QStringLiteral("POST");
  r.url = url;
  r.headers = headers;
  r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
  r.body = json_body;
  r.timeout_s = timeout_s;
  return request(r);
}

}  // namespace ostrel
