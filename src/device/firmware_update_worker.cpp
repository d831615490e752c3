/*
 * Streams a firmware image to the device and judges from its answers, or from the way the link
 * ends, whether the update took. run checks the input, takes the lock, pauses the reader and emits
 * the result; transfer carries out the exchange and returns it. transfer writes the chunks itself
 * instead of using write_payload, because it retries timed-out writes and looks for device answers
 * between chunks. A lost link is not always a failure: near the end of the image, or during the
 * verification wait, it is taken as the reboot into the new firmware.
 */
#include "device/firmware_update_worker.h"

#include "core/log.h"
#include "device/cdc_reader.h"
#include "device/exclusive_transfer.h"
#include "device/serial_port.h"

#include <algorithm>

namespace ostrel {

bool _is_write_timeout(const SerialError& error) {
  // Judged by the message text alone, so the port's time-out errors must contain "timeout" in some
  // letter case; "time-out" would not match.
  return QString::fromUtf8(error.what()).contains(QLatin1String("timeout"), Qt::CaseInsensitive);
}

std::pair<bool, QString> _link_loss_outcome(qint64 sent_before, qint64 size, const QString& failure,
                                            qint64 tail_bytes) {
  // For 100000 bytes and a tail of 8192 the threshold is 91808: a loss after 90112 bytes is a
  // failure, one after 94208 a success.
  if (sent_before >= size - tail_bytes) return {true, QStringLiteral("Firmware sent; device rebooting")};
  return {false, failure};
}

FirmwareUpdateWorker::FirmwareUpdateWorker(std::shared_ptr<CDCReader> reader, const QByteArray& image,
                                           QObject* parent)
    : QThread(parent), _reader(std::move(reader)), _image(image) {}

FirmwareUpdateWorker::~FirmwareUpdateWorker() { wait(); }

void FirmwareUpdateWorker::run() {
  const bool ran = run_contained(
      [this] {
        const qint64 size = _image.size();
        if (size <= 0 || size > kMaxFirmwareBytes) {
          emit finished(false, QStringLiteral("Invalid firmware size: %1 bytes").arg(size));
          return;
        }
        if (!_reader) {
          emit finished(false, QStringLiteral("Serial port not open"));
          return;
        }
        ExclusiveTransfer tx(*_reader);  // resumes the reader and releases the lock on every exit
        const QString refused = tx.acquire_for_worker(_timings.lock_wait);
        if (!refused.isEmpty()) {
          emit finished(false, refused);
          return;
        }
        Result r{false, QString()};
        try {
          tx.pause(_timings.settle);
          r = transfer(tx);
        } catch (const std::exception& e) {
          // Caught here, not left to run_contained, so that the error's own text reaches the
          // message.
          r = {false, QStringLiteral("Transfer error: %1").arg(QString::fromUtf8(e.what()))};
        } catch (...) {
          r = {false, QStringLiteral("Transfer error: unknown error")};
        }
        // Released before the signal, so that a handler starting further work finds the lock free.
        tx.release();
        emit finished(r.ok, r.message);
      },
      QStringLiteral("FirmwareUpdateWorker"));
  if (!ran) emit finished(false, QStringLiteral("Transfer error: unexpected failure"));
}

FirmwareUpdateWorker::Result FirmwareUpdateWorker::transfer(ExclusiveTransfer& tx) {
  const qint64 size = _image.size();
  // Kept for the chunk loop and the verification, which stay on this port even if the reader's
  // current one changes.
  std::shared_ptr<SerialPort> port = tx.port();
  if (!port) throw SerialError("Attempting to use a port that is not open");

  tx.drain();
  emit status(QStringLiteral("Starting update..."));
  tx.write_line(QStringLiteral("FW_UPDATE,%1").arg(size));

  // No abort test is passed: this wait ends by an answer, the deadline or a port error.
  const ExclusiveTransfer::Answer ready =
      tx.wait_answer(ExclusiveTransfer::exactly(QStringLiteral("FW_UPDATE_READY")),
                     ExclusiveTransfer::begins(QStringLiteral("FW_UPDATE_ERR")), _timings.ready_deadline, _timings.poll);
  if (ready.outcome != ExclusiveTransfer::Outcome::Match) {
    return {false, QStringLiteral("Device rejected: %1")
                       .arg(ready.outcome == ExclusiveTransfer::Outcome::Error ? ready.line : QStringLiteral("timeout"))};
  }

  tx.sleep(_timings.before_payload);
  emit status(QStringLiteral("Sending firmware..."));

  auto link_lost = [&](qint64 sent_before, const QString& failure) -> Result {
    const auto r = _link_loss_outcome(sent_before, size, failure);
    return {r.first, r.second};
  };
  const QString disconnected = QStringLiteral("Serial disconnected mid-transfer");

  qint64 sent = 0;
  // A chunk of zero would never advance the loop below.
  const int chunk = std::max(1, _timings.chunk_size);
  while (sent < size) {
    const int n = static_cast<int>(std::min<qint64>(chunk, size - sent));
    const QByteArray chunk_bytes = _image.mid(static_cast<int>(sent), n);
    bool written = false;
    for (int attempt = 0; attempt < std::max(1, _timings.write_tries) && !written; ++attempt) {
      try {
        port->write(chunk_bytes);
        port->flush();
        // Set only after the flush returns, so `sent` counts just the chunks that were written and
        // flushed.
        written = true;
      } catch (const SerialError& e) {
        // Only a time-out on a port still open earns another try. With the default timings a chunk
        // gets five tries, with 0.2 seconds of sleep after each that times out.
        if (!_is_write_timeout(e) || !port->is_open()) return link_lost(sent, disconnected);
        tx.sleep(_timings.retry_sleep);
      }
    }
    // A stall follows the same tail rule as a lost link; `sent` does not include the chunk that
    // failed.
    if (!written) return link_lost(sent, QStringLiteral("Device stopped accepting data (write stalled)"));
    sent += n;
    emit progress(static_cast<int>(sent), static_cast<int>(size));
    try {
      if (port->in_waiting() > 0) {
        const QString line = ExclusiveTransfer::read_answer_line(*port);
        // An error answer ends the transfer at once, without sending the remaining chunks.
        if (line.startsWith(QLatin1String("FW_UPDATE_ERR"))) return {false, QStringLiteral("Device error: %1").arg(line)};
        // A quick device answers the last chunk before the verification wait begins: the
        // answer read here is the one that wait would have looked for.
        if (sent == size && line == QLatin1String("FW_UPDATE_OK")) {
          emit status(QStringLiteral("Verifying..."));
          return {true, QStringLiteral("Firmware updated successfully")};
        }
      }
    } catch (const SerialError&) {
      // Here `sent` already includes the chunk just written, unlike in the write failures above.
      return link_lost(sent, disconnected);
    }
    tx.sleep(_timings.chunk_gap);
  }

  emit status(QStringLiteral("Verifying..."));
  LinkClock& clock = _reader->clock();
  const double deadline = clock.now() + _timings.verify_deadline;
  try {
    while (clock.now() < deadline) {
      // The whole image is out by now, so a closed port is read as the device rebooting.
      if (!port->is_open()) return {true, QStringLiteral("Firmware updated; device rebooted")};
      if (port->in_waiting() > 0) {
        const QString line = ExclusiveTransfer::read_answer_line(*port);
        if (line == QLatin1String("FW_UPDATE_OK")) return {true, QStringLiteral("Firmware updated successfully")};
        if (line.startsWith(QLatin1String("FW_UPDATE_ERR"))) return {false, QStringLiteral("Device error: %1").arg(line)};
        // Skips the sleep, so lines already queued are read without delay, while the deadline is
        // still tested before each.
        continue;
      }
      tx.sleep(_timings.poll);
    }
  } catch (const SerialError&) {
    return {true, QStringLiteral("Firmware updated; device rebooted")};
  }
  return {false, QStringLiteral("Timeout waiting for verification")};
}

}  // namespace ostrel
