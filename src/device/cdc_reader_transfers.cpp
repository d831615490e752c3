// The reader's blocking image senders: album art, widget images and screenshot previews.
#include "device/cdc_reader.h"
#include "device/exclusive_transfer.h"

#include <QDebug>

namespace ostrel {

namespace {
// A comma would add a field to the header and a CR or LF would end its line early, so the senders
// refuse such a key or prefix before any transfer begins. An empty string passes.
bool unsafe_header_field(const QString& s) {
  return s.contains(QLatin1Char(',')) || s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n'));
}

// "<head fields>,<w>,<h>,<len>". Joined, not built with QString::arg: a chained arg would
// also replace a "%2" inside the caller's key or prefix.
QString image_header(QStringList fields, int w, int h, int len) {
  // `fields` is a copy, so appending leaves the caller's list alone: {"WIMG", "k"} with 10, 20 and
  // 400 gives "WIMG,k,10,20,400".
  fields << QString::number(w) << QString::number(h) << QString::number(len);
  return fields.join(QLatin1Char(','));
}
}  // namespace

// One image transfer with retries. `result` receives the answer that ended the ok wait
// ("<tag>_OK", "<tag>_ERR", the no-element tag or "timeout"), "no ready", "port error", or
// stays empty when the transfer never started (lock not obtained, no open port).
bool CDCReader::send_image(const QString& tag, const QString& header, const QByteArray& payload,
                           const TransferKind& kind, bool abortable, const QString& noelem_tag,
                           QString* result) {
  const auto aborted = [&] { return abortable && _abort_art.load(); };
  ExclusiveTransfer xfer(*this);
  if (!xfer.acquire(kind.lock_wait)) return false;
  const QString ready = tag + QStringLiteral("_READY");
  const QString ok = tag + QStringLiteral("_OK");
  const QString err = tag + QStringLiteral("_ERR");
  auto err_test = ExclusiveTransfer::exactly(err);
  // With a no-element tag the ok wait ends on that answer too, instead of running to its deadline.
  // It still counts as a failure, since only a Match returns true.
  if (!noelem_tag.isEmpty()) err_test = ExclusiveTransfer::any_of(err_test, ExclusiveTransfer::exactly(noelem_tag));
  for (int attempt = 1; attempt <= kind.attempts; ++attempt) {
    const bool last = attempt == kind.attempts;
    if (aborted()) return false;
    // Asked again for each attempt, since the port can be gone after a retry gap. `result` then
    // keeps what the previous attempt wrote.
    if (!xfer.port()) return false;
    try {
      xfer.pause(kind.settle);
      if (aborted()) return false;  // the destructor resumes and releases
      xfer.drain();
      xfer.write_line(header);
      // Only this wait takes `aborted`. Once the payload is being written, the flag is next read
      // after the ok wait, when a retry is considered.
      const auto r = xfer.wait_answer(ExclusiveTransfer::exactly(ready), ExclusiveTransfer::exactly(err),
                                      kind.ready_deadline, kind.ready_poll, aborted);
      if (r.outcome == ExclusiveTransfer::Outcome::Aborted) return false;
      if (r.outcome != ExclusiveTransfer::Outcome::Match) {
        xfer.resume();
        if (result) *result = QStringLiteral("no ready");
        if (last || aborted()) return false;
        xfer.sleep(kind.retry_gap);
        continue;
      }
      xfer.write_payload(payload, kind);
      const auto done = xfer.wait_answer(ExclusiveTransfer::exactly(ok), err_test, kind.ok_deadline, kind.ok_poll);
      xfer.resume();
      if (result) *result = done.outcome == ExclusiveTransfer::Outcome::Timeout ? QStringLiteral("timeout") : done.line;
      if (done.outcome == ExclusiveTransfer::Outcome::Match) return true;
      if (last || aborted()) return false;
      xfer.sleep(kind.retry_gap);
    } catch (const SerialError&) {
      // The throw may have come between pause() and the resume() of the normal path, so this one
      // makes up for it before the retry gap.
      xfer.resume();
      if (result) *result = QStringLiteral("port error");
      if (last || aborted()) return false;
      xfer.sleep(kind.retry_gap);
    }
  }
  // Reached only when kind.attempts is below 1, because the last attempt returns on every path.
  return false;
}

bool CDCReader::send_album_art(const QByteArray& rgb565, int w, int h) {
  // Clears an abort left from earlier, which would otherwise end this transfer before its first
  // attempt. An abort set from here on counts.
  _abort_art.store(false);
  return send_image(QStringLiteral("ALBUMART"), image_header({QStringLiteral("ALBUMART")}, w, h, rgb565.size()),
                    rgb565, _timings.album_art, true, QString(), nullptr);
}

bool CDCReader::send_widget_image(const QString& key, const QByteArray& rgb565, int w, int h) {
  if (unsafe_header_field(key)) return false;
  QString result;
  TransferKind kind = _timings.widget_image;
  kind.attempts = 1;
  const bool ok = send_image(QStringLiteral("WIMG"), image_header({QStringLiteral("WIMG"), key}, w, h, rgb565.size()),
                             rgb565, kind, false, QStringLiteral("WIMG_NOELEM"), &result);
  if (result == QLatin1String("no ready")) {
    qWarning().noquote() << QStringLiteral("[WIMG] key=") + key +
                                QStringLiteral(": no WIMG_READY (timeout/ERR) — device not listening or element missing");
  } else if (!result.isEmpty() && result != QLatin1String("port error")) {
    // Successes are logged here as well, for example "[WIMG] key=k 10x20 400B -> WIMG_OK". The key
    // stays outside the arg chain, so a "%1" in it is left as it is.
    qWarning().noquote() << QStringLiteral("[WIMG] key=") + key + QLatin1Char(' ') +
                                QStringLiteral("%1x%2 %3B -> ").arg(w).arg(h).arg(rgb565.size()) + result;
  }
  return ok;
}

bool CDCReader::send_screenshot_preview(const QByteArray& rgb565, int w, int h, const QString& prefix) {
  if (unsafe_header_field(prefix)) return false;
  // The prefix is both the tag and the first header field: "SHOT" sends "SHOT,<w>,<h>,<len>" and
  // waits for "SHOT_READY", then "SHOT_OK".
  return send_image(prefix, image_header({prefix}, w, h, rgb565.size()), rgb565, _timings.screenshot,
                    false, QString(), nullptr);
}

}  // namespace ostrel
