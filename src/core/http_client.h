#pragma once
// One small blocking HTTP client over libcurl, usable from any thread. Each HttpClient keeps
// its own connection pool (keep-alive) and serialises its own requests; make one per thread
// or share one and accept the serialisation.
//
// Safety rules that hold for every request:
//  - TLS peers are verified.
//  - Redirects are followed only when the request asks for it, never from https to http, and
//    an Authorization header (or any header listed in `sensitive_headers`) is never carried
//    to another origin (scheme, host and port); nor is a request body (a 307 or 308 there
//    ends the request with an error instead).
//  - Every answer has a size cap; a larger one ends the request with an error.
//  - The trust store is the system's, or the bundle SSL_CERT_FILE names, as for other
//    OpenSSL programs.
//  - On a thread whose work has a cancel flag (core/cancel_flag.h), a raised flag ends the
//    request within about a second, with the error "cancelled".
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <mutex>

namespace ostrel {

struct HttpRequest {
  // No answer this client reads may grow past this, whatever a server sends.
  // (Headers have curl's own cap.)
  static constexpr qint64 DEFAULT_MAX_BODY_BYTES = 16 * 1024 * 1024;

  QString method = QStringLiteral("GET");
  QString url;
  QList<QPair<QByteArray, QByteArray>> headers;  // in order
  QByteArray body;
  double timeout_s = 10.0;          // whole request, redirects included
  double connect_timeout_s = 0.0;   // 0: same as timeout_s
  bool follow_redirects = false;
  int max_redirects = 10;
  // More header names (any letter case) that stay with the first origin on a redirect, next
  // to Authorization, Cookie and Proxy-Authorization.
  QList<QByteArray> sensitive_headers;
  // Reading stops past this many bytes (too_large set); a negative value means the default.
  qint64 max_body_bytes = DEFAULT_MAX_BODY_BYTES;
  // False: no compressed answer is asked for or unpacked, so the body is the bytes that
  // travelled and its length can be held against Content-Length.
  bool decode_content = true;
  // When set, asked before every connection the request makes (each redirect's too), with
  // the address it is about to connect to (resolved, after any redirect) and the URL it is
  // for; false refuses the connection and the request fails (BadAddress). The address must
  // be the server's own, so such a request goes through no proxy. This is the only place
  // the client tells where a connection goes: behind a proxy, the address an answer came
  // from is the proxy's, so no rule may judge a server by it.
  std::function<bool(const QUrl& url, const QHostAddress& address)> allow_connection;
  // Called with (received, total or -1) while the body arrives; return false to abort.
  std::function<bool(qint64, qint64)> on_progress;
};

// Why a request got no usable answer, as far as the transport tells.
enum class HttpFailure {
  None,              // an answer arrived (look at its status)
  Refused,           // nothing listens at that address and port
  Unreachable,       // no route to the host, or it never answered the connect
  HostNotFound,      // the name does not resolve
  TimedOut,          // the whole request took longer than its time-out
  TlsHandshake,      // the TLS handshake failed (a server that does not speak TLS there, say)
  TlsCertificate,    // the server's certificate is not trusted or does not match its name
  ConnectionClosed,  // the server closed or reset the connection without a whole answer
  NotHttp,           // what came back is not HTTP
  BadAddress,        // the address cannot be used
  Cancelled,         // the caller stopped it
  TooLarge,          // the answer passed its size cap
  Other,             // see `error`
};

struct HttpResponse {
  int status = 0;                    // 0 when no answer arrived
  QList<QPair<QByteArray, QByteArray>> headers;  // of the final answer, names as sent
  QByteArray body;
  QString error;                     // empty on transport success (any status)
  QString final_url;
  bool timed_out = false;
  bool too_large = false;
  HttpFailure failure = HttpFailure::None;

  bool ok() const { return error.isEmpty() && status >= 200 && status < 300; }
  // Case-insensitive header lookup; empty when absent.
  QByteArray header(const QByteArray& name) const;
};

// What went wrong, in a few words for a status line: "connection refused", "timed out",
// "TLS certificate not trusted", "HTTP 401 (unauthorized)"... Empty for a 2xx answer.
QString _http_failure_text(const HttpResponse& r);
// The words for an HTTP status alone: "HTTP 404 (not found)".
QString _http_status_text(int status);
// A connection test's failure as the service dialogs show it: "Connection failed: <why>", or
// "Connection failed" when nothing more is known.
QString _connection_failed_text(const QString& why);

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResponse request(const HttpRequest& req);

  // Shorthands.
  HttpResponse get(const QString& url, const QList<QPair<QByteArray, QByteArray>>& headers = {},
                   double timeout_s = 10.0);
  HttpResponse post_json(const QString& url, const QByteArray& json_body,
                         const QList<QPair<QByteArray, QByteArray>>& headers = {}, double timeout_s = 10.0);

  // Same scheme, host and port (default ports filled in).
  static bool same_origin(const QUrl& a, const QUrl& b);
  // application/x-www-form-urlencoded body from ordered pairs.
  static QByteArray form_encode(const QList<QPair<QString, QString>>& fields);

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
  std::timed_mutex _mutex;
};

}  // namespace ostrel
