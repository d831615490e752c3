/*
 * Polls and steers a printer with short text commands, opening a fresh TCP connection for each
 * one. get_status runs a fixed chain of commands through _send_cmd, hands the replies to the
 * _flashforge_read functions, and then asks for the layers over HTTP. The time left is worked out
 * here from progress seen over several polls, so the measuring fields carry state from one
 * get_status call to the next. _send_cmd raises PrinterError, and the public calls above it catch
 * that and return a result or nothing.
 */
#include "integrations/printers/flashforge_client.h"

#include "core/cancel_flag.h"
#include "core/capabilities.h"
#include "core/http_client.h"
#include "core/json.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QUrl>

#include <chrono>
#include <cmath>

namespace ostrel {

namespace {
// A wait of the socket for up to `ms`, in short slices, so that the calling thread's cancel flag
// ends it early (a printer that accepts and never answers holds the thread for the whole
// deadline otherwise). A slice that ends for another reason than its time ends the wait. (The
// connect is not cut this way: its wait drops the attempt when it times out.)
template <class Wait>
bool wait_sliced(QTcpSocket& s, int ms, Wait wait) {
  QElapsedTimer t;
  t.start();
  for (;;) {
    const int left = ms - static_cast<int>(t.elapsed());
    if (left <= 0) return false;
    // A slice is at most CANCEL_POLL long, so a cancel is noticed at the next slice and not after
    // the whole wait.
    if (wait(std::min<int>(left, static_cast<int>(CANCEL_POLL.count())))) return true;
    if (s.error() != QAbstractSocket::SocketTimeoutError || s.state() != QAbstractSocket::ConnectedState) return false;
    if (_current_work_cancelled()) return false;
  }
}
}  // namespace

// The last colon splits the text: "printer:9000" gives address "printer" and port 9000. If what
// follows the colon is no number, it is still cut off and the default port stays.
FlashForgeClient::FlashForgeClient(const QString& host) {
  _address = host;
  const int colon = host.lastIndexOf(QLatin1Char(':'));
  if (colon >= 0) {
    _address = host.left(colon);
    bool ok = false;
    const int p = host.mid(colon + 1).toInt(&ok);
    if (ok) _port = p;
  }
  // A steady clock, so setting the system time does not bend the measured pace.
  clock = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  _http = std::make_unique<HttpClient>();
}

// Defined here, where HttpClient is a complete type; the header only declares it, and the
// unique_ptr needs the full type to delete it.
FlashForgeClient::~FlashForgeClient() = default;

QString FlashForgeClient::_send_cmd(const QString& command) {
  QTcpSocket s;
  QElapsedTimer overall;
  overall.start();
  // Closes the socket and returns the error without throwing it, so the callers write "throw
  // fail(...)".
  auto fail = [&](const QString& why) -> PrinterError {
    s.abort();
    return PrinterError(why.toStdString());
  };
  s.connectToHost(_address, static_cast<quint16>(_port));
  if (!s.waitForConnected(timeout_ms))
    throw fail(s.error() == QAbstractSocket::SocketTimeoutError ? QStringLiteral("timed out") : s.errorString());
  const QByteArray out = command.toUtf8() + "\r\n";
  s.write(out);
  while (s.bytesToWrite() > 0)
    if (!wait_sliced(s, timeout_ms, [&s](int ms) { return s.waitForBytesWritten(ms); }))
      throw fail(_current_work_cancelled() ? QStringLiteral("cancelled") : QStringLiteral("timed out"));
  QByteArray reply;
  for (;;) {
    if (s.bytesAvailable() == 0) {
      // The wait is the shorter of the step timeout and what the deadline leaves: with the
      // defaults, 12 seconds into an exchange it is 3 seconds, not 5.
      const int left = deadline_ms - static_cast<int>(overall.elapsed());
      if (left <= 0) throw fail(QStringLiteral("timed out"));
      if (!wait_sliced(s, std::min(timeout_ms, left), [&s](int ms) { return s.waitForReadyRead(ms); })) {
        if (_current_work_cancelled()) throw fail(QStringLiteral("cancelled"));
        if (s.state() != QAbstractSocket::ConnectedState || s.error() == QAbstractSocket::RemoteHostClosedError)
          break;  // the printer closed: that ends the reply
        throw fail(QStringLiteral("timed out"));
      }
    }
    const QByteArray chunk = s.read(CHUNK);
    if (chunk.isEmpty()) break;
    reply += chunk;
    if (reply.size() > MAX_REPLY_BYTES) throw fail(QStringLiteral("reply too large"));
    // The protocol reader has no length to go by, so a chunk shorter than CHUNK counts as the end
    // of the reply; a full one means another round.
    if (chunk.size() < CHUNK) break;
  }
  s.abort();
  return QString::fromUtf8(reply);  // undecodable bytes become U+FFFD
}

std::pair<bool, QString> FlashForgeClient::check_connection() {
  try {
    const QString r = _send_cmd(QStringLiteral("~M601 S1"));
    if (r.contains(QLatin1String("ok"), Qt::CaseInsensitive)) return {true, QString()};
    return {false, QStringLiteral("Unexpected response")};
  } catch (const std::exception& e) {
    return {false, QStringLiteral("Cannot reach %1:%2 — %3").arg(_address).arg(_port).arg(QString::fromUtf8(e.what()))};
  }
}

Json FlashForgeClient::detail() {
  if (!HAS_HTTP) return Json();
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(_address, QUrl::StrictMode);
  url.setPort(detail_port);
  url.setPath(QStringLiteral("/detail"));
  // Strict parsing leaves the host empty when the address is not a valid host name, and the
  // request is then not made.
  if (!url.isValid() || url.host().isEmpty()) return Json();
  HttpRequest req;
  req.method = QStringLiteral("POST");
  req.url = url.toString(QUrl::FullyEncoded);
  req.timeout_s = 3.0;
  req.max_body_bytes = 1024 * 1024;
  const HttpResponse r = _http->request(req);
  if (!r.error.isEmpty() || r.status != 200) return Json();
  bool ok = false;
  Json j = json_parse(r.body.toStdString(), &ok);
  // Anything but an object becomes null, which get_status takes as "no layers known" and leaves
  // the default zeros.
  return ok && j.is_object() ? j : Json();
}

PrinterStatus FlashForgeClient::get_status() {
  PrinterStatus st;
  try {
    _send_cmd(QStringLiteral("~M601 S1"));

    // M119 comes first because the M27 reader looks at the status it sets. A failure in the chain
    // skips the steps after it.
    _flashforge_read_m119(st, _send_cmd(QStringLiteral("~M119")));
    _flashforge_read_m105(st, _send_cmd(QStringLiteral("~M105")));
    _flashforge_read_m27(st, _send_cmd(QStringLiteral("~M27")));

    if (st.status == QLatin1String("printing") && st.progress > 0) {
      const double now = clock();
      // The baseline is set at the first printing poll with progress, and again when progress
      // falls, which means another print has begun.
      if (!_measuring || st.progress < _measure_pct) {
        _measuring = true;
        _measure_start = now;
        _measure_pct = st.progress;
      }
      const double since = now - _measure_start;
      st.elapsed = static_cast<int>(std::trunc(since));
      const int gained = st.progress - _measure_pct;
      if (gained > 0 && st.progress < 100) {
        // The pace since the baseline is stretched over what was left at that point. From 20 to 30
        // percent in 300 seconds is 10 of 80 points, so the total is 300 / 0.125 = 2400 and 2100
        // seconds remain. Until progress has risen, eta stays 0.
        const double total = since / (static_cast<double>(gained) / (100.0 - _measure_pct));
        st.eta = static_cast<int>(std::trunc(std::max(0.0, total - since)));
      }
    } else {
      // Leaving the printing state drops the baseline, so time spent paused does not count as slow
      // printing once it goes on.
      _measuring = false;
      _measure_start = 0;
      _measure_pct = 0;
    }

    const Json d = detail();
    if (d.is_object() && !d.empty()) {
      st.current_layer = _printer_int_or_zero(_printer_at(d, {"printLayer"}));
      st.total_layers = _printer_int_or_zero(_printer_at(d, {"targetPrintLayer"}));
    }
  } catch (const std::exception&) {
    // What was filled before the failing step stands.
  }
  return st;
}

// M25 is sent only after the M601 exchange has succeeded. A failure ends the call quietly, so the
// caller learns the outcome from the next status.
void FlashForgeClient::pause() {
  try {
    _send_cmd(QStringLiteral("~M601 S1"));
    _send_cmd(QStringLiteral("~M25"));
  } catch (const std::exception&) {
  }
}

void FlashForgeClient::resume() {
  try {
    _send_cmd(QStringLiteral("~M601 S1"));
    _send_cmd(QStringLiteral("~M24"));
  } catch (const std::exception&) {
  }
}

}  // namespace ostrel
