/*
 * Signs the user in to Spotify through the browser, on a thread of its own. flow() opens the
 * loopback listener, sends the browser to the authorize page, waits for the redirect that carries
 * its own state, then trades the code in it for tokens. Results leave by signals, and what flow()
 * throws becomes finished_err in run(). The stop flag is shared with the owner's thread and is
 * looked at while waiting for the browser and during the token request.
 */
#include "integrations/spotify/spotify_auth_worker.h"

#include "core/http_client.h"
#include "core/json.h"
#include "core/log.h"
#include "integrations/common/sign_in_workers.h"
#include "integrations/spotify/redirect_socket.h"
#include "integrations/spotify/spotify_client.h"
#include "ui/open_for_user.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QPointer>
#include <QUrlQuery>

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace ostrel {

// The pieces join into one space-separated list, so each piece but the last needs its trailing
// space; without it two scopes would fuse into one unknown name.
const char* const _SpotifyAuthWorker::SCOPES =
    "user-modify-playback-state user-read-playback-state user-read-currently-playing user-library-modify "
    "user-library-read user-read-recently-played playlist-read-private playlist-read-collaborative";

namespace {

const char kDonePage[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Ostrel Control</title></head>"
    "<body style=\"background:#1a1a2e;color:#fff;font-family:sans-serif;display:flex;"
    "align-items:center;justify-content:center;height:90vh;margin:0\">"
    "<h2>Done! You can close this tab.</h2></body></html>";

// How long one connection to the listener may take to send its request.
constexpr int kRequestReadMs = 3000;

}  // namespace

namespace {
SignInWorkers<_SpotifyAuthWorker>& running() {
  static SignInWorkers<_SpotifyAuthWorker> s;
  return s;
}
}  // namespace

_SpotifyAuthWorker::_SpotifyAuthWorker(QString client_id, QString client_secret, QObject* parent)
    : QThread(parent), _client_id(std::move(client_id)), _client_secret(std::move(client_secret)) {
  running().add(this);
}

_SpotifyAuthWorker::~_SpotifyAuthWorker() {
  running().remove(this);
  // Must be set before wait(), which has no time limit and returns only once run() has ended. The
  // members run() uses have to outlive it.
  _stop = true;
  wait();
}

bool _SpotifyAuthWorker::_stop_all(int wait_ms) { return running().stop_all(wait_ms); }

QString _SpotifyAuthWorker::redirect_uri(quint16 port) {
  // Used for both the authorize address and the token request: OAuth wants the same text in both,
  // so a change here reaches the two together.
  return QStringLiteral("http://127.0.0.1:%1/callback").arg(port);
}

QString _SpotifyAuthWorker::random_token(int n) {
  QByteArray bytes(n, '\0');
  // Anything but 1 means the buffer cannot be used as random, so the sign-in ends here. In
  // base64url without padding, 64 bytes become 86 characters and 32 become 43; PKCE allows a
  // verifier of 43 to 128.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), n) != 1) {
    throw std::runtime_error("secure random source unavailable");
  }
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString _SpotifyAuthWorker::code_challenge(const QString& verifier) {
  // Hashes the verifier's text, not the bytes it was made from, because the text is what the token
  // request sends later.
  const QByteArray digest = QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256);
  return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QUrl _SpotifyAuthWorker::authorize_url(const QString& client_id, quint16 port, const QString& state,
                                       const QString& challenge, bool with_secret) {
  QUrl url = QUrl(SpotifyClient::TOKEN_URL()).resolved(QUrl(QStringLiteral("/authorize")));
  QList<QPair<QString, QString>> q = {{QStringLiteral("client_id"), client_id},
                                      {QStringLiteral("response_type"), QStringLiteral("code")},
                                      {QStringLiteral("redirect_uri"), redirect_uri(port)},
                                      {QStringLiteral("scope"), QString::fromLatin1(SCOPES)},
                                      {QStringLiteral("state"), state},
                                      {QStringLiteral("show_dialog"), QStringLiteral("true")}};
  // Without a client secret, PKCE ties the code to this flow. flow() makes the same choice again
  // for the token request, and the two must agree.
  if (!with_secret) {
    q.append({QStringLiteral("code_challenge_method"), QStringLiteral("S256")});
    q.append({QStringLiteral("code_challenge"), challenge});
  }
  url.setQuery(QString::fromLatin1(HttpClient::form_encode(q)));
  return url;
}

// Call before start(): the worker thread reads the opener without a lock, and also runs it there.
void _SpotifyAuthWorker::set_url_opener(std::function<void(const QUrl&)> opener) { _opener = std::move(opener); }

void _SpotifyAuthWorker::run() {
  // An exception must not leave run(), as that would end the process.
  try {
    flow();
  } catch (const std::exception& e) {
    emit finished_err(QString::fromUtf8(e.what()));
  } catch (...) {
    emit finished_err(QStringLiteral("unknown error"));
  }
}

void _SpotifyAuthWorker::flow() {
  const bool with_secret = !_client_secret.isEmpty();
  const QString verifier = random_token(64);
  const QString challenge = code_challenge(verifier);
  const QString state = random_token(32);

  // Closed however the flow ends, so port 8721 is always free again.
  RedirectSocket listener = RedirectSocket::listen_loopback(_port);

  // The port is already listening here, so a redirect that comes back at once waits in the queue
  // instead of being refused.
  const QUrl url = authorize_url(_client_id, _port, state, challenge, with_secret);
  emit status(QStringLiteral("Opening browser…"));
  if (_opener) {
    _opener(url);
  } else if (QCoreApplication* app = QCoreApplication::instance()) {
    // The queued call runs later in the application's thread, when this worker may already be
    // gone. The guarded pointer is therefore tested before the signal is emitted.
    QPointer<_SpotifyAuthWorker> self(this);
    QMetaObject::invokeMethod(
        app,
        [url, self] {
          _open_address_for_user(url.toString(QUrl::FullyEncoded), nullptr, self, [self] {
            if (self) emit self->browser_not_opened();
          });
        },
        Qt::QueuedConnection);
  }
  emit status(QStringLiteral("Waiting for approval in browser…"));

  // The listener serves connections one after another until the redirect that carries this
  // flow's state arrives (or the wait ends): a connection that says nothing, another method,
  // or a request with some other state (any web page can send one) is answered and dropped,
  // and the real redirect still finds the listener.
  Redirect got;
  // Kept apart from the code: a redirect with the right state but neither code nor error still
  // ends the wait, and is then reported as no code received.
  bool answered = false;
  bool mismatch_seen = false;
  QElapsedTimer clock;
  clock.start();
  auto left_ms = [&] { return _wait_ms - static_cast<int>(clock.elapsed()); };
  while (!answered && !_stop && left_ms() > 0) {
    // Waits in slices of at most 200 ms so a stop is noticed soon: 5000 ms left gives 200, 50 left
    // gives 50. The floor of 1 matters because time may run out after the loop's test, and poll
    // takes a negative timeout as waiting forever.
    RedirectSocket client = listener.accept_within(std::max(1, std::min(200, left_ms())));
    if (!client.valid()) continue;
    QByteArray head;
    QElapsedTimer read_clock;
    read_clock.start();
    const int read_limit = std::min(kRequestReadMs, std::max(1, left_ms()));
    // The size is tested before each read of up to 2048 bytes, so the head can end at 18431 bytes,
    // not 16384.
    while (!_stop && !head.contains("\r\n\r\n") && head.size() < 16384 && read_clock.elapsed() < read_limit) {
      char buf[2048];
      const int n = client.receive_within(buf, static_cast<int>(sizeof buf), 200);
      if (n < 0) continue;
      // The peer has closed or the read failed; what arrived until then is still parsed below.
      if (n == 0) break;
      head.append(buf, n);
    }
    // "GET /callback?code=a&state=b HTTP/1.1" splits into three parts, with the address at index
    // 1. With no line end at all the result is a single empty part, and the connection is dropped
    // unanswered.
    const QList<QByteArray> request_line = head.left(head.indexOf("\r\n")).split(' ');
    if (request_line.size() >= 2 && request_line[0] == "GET") {
      const QUrlQuery query(QUrl::fromEncoded(request_line[1]).query(QUrl::FullyEncoded));
      const QStringList states = query.allQueryItemValues(QStringLiteral("state"), QUrl::FullyDecoded);
      // A missing state counts as a mismatch too, as when a browser asks for the site's icon. If
      // the state is repeated, the first one counts.
      if (states.isEmpty() || states.first() != state) {
        mismatch_seen = true;
      } else {
        answered = true;
        if (query.hasQueryItem(QStringLiteral("code"))) {
          got.code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
        } else if (query.hasQueryItem(QStringLiteral("error"))) {
          got.error = query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
        }
      }
      const QByteArray body(kDonePage);
      client.send_all("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    } else if (!request_line.isEmpty() && !request_line[0].isEmpty()) {
      client.send_all("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  }
  // Frees the port before the token request, which may take seconds more.
  listener.close();
  // Only requests with another state came: say so rather than that nothing came.
  if (!answered && mismatch_seen) got.error = QStringLiteral("state_mismatch");

  if (!got.error.isEmpty()) {
    emit finished_err(QStringLiteral("Denied: ") + got.error);
    return;
  }
  // A stop or a timeout with no request seen ends here as well.
  if (got.code.isEmpty()) {
    emit finished_err(QStringLiteral("No authorization code received"));
    return;
  }

  emit status(QStringLiteral("Exchanging token…"));
  QList<QPair<QString, QString>> form = {{QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                                         {QStringLiteral("code"), got.code},
                                         {QStringLiteral("redirect_uri"), redirect_uri(_port)},
                                         {QStringLiteral("client_id"), _client_id}};
  if (with_secret) {
    form.append({QStringLiteral("client_secret"), _client_secret});
  } else {
    // The server hashes this and compares it with the challenge sent earlier, which proves that
    // both requests come from the same flow.
    form.append({QStringLiteral("code_verifier"), verifier});
  }
  HttpRequest req;
  req.method = QStringLiteral("POST");
  req.url = SpotifyClient::TOKEN_URL();
  req.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded")));
  req.body = HttpClient::form_encode(form);
  req.timeout_s = 10.0;
  // The waiting loops are over by now, so this is how a stop reaches the request while it runs.
  req.on_progress = [this](qint64, qint64) { return !_stop.load(); };
  HttpClient http;
  const HttpResponse r = http.request(req);
  if (!r.error.isEmpty()) throw std::runtime_error(r.error.toStdString());
  const Json j = json_parse(r.body.toStdString());
  if (r.status != 200) {
    QString why;
    if (const Json* d = json_member(j, "error_description"); d && d->is_string()) {
      why = json_string_value(*d);
    } else {
      why = QString::fromUtf8(r.body);
    }
    emit finished_err(QStringLiteral("Token exchange failed: ") + why);
    return;
  }
  const QString access = json_string(j, "access_token");
  // A success status alone is not enough: without an access token the flow ends as an error
  // through run().
  if (access.isEmpty()) throw std::runtime_error("token answer without access_token");
  emit finished_ok(access, json_string(j, "refresh_token"));
}

}  // namespace ostrel
