/*
 * Uploads one file on a worker thread and reports the result through signals. run calls transfer
 * inside run_contained, and transfer leaves its verdict in ok and message, which run then emits.
 * transfer checks size and name before it touches the link, waits for the lock, then goes through
 * header, ready answer, payload and final answer. ok starts false and turns true only on the final
 * ok answer, so the early returns need to set just the message.
 */
#include "device/file_stream_worker.h"

#include "core/log.h"
#include "device/cdc_reader.h"
#include "device/exclusive_transfer.h"

#include <algorithm>

namespace ostrel {

FileStreamWorker::FileStreamWorker(std::shared_ptr<CDCReader> reader, const QString& command, const QString& file_name,
                                   const QByteArray& data, QObject* parent)
    : QThread(parent),
      _reader(std::move(reader)),
      _command(command),
      _file_name(file_name),
      _data(data),
      _ready_tag(command + QStringLiteral("_READY")),
      _ok_tag(command + QStringLiteral("_OK")),
      _err_tag(command + QStringLiteral("_ERR")) {}

// This asks for no stop; an owner that wants an early end calls requestInterruption first, which
// the lock and answer waits test.
FileStreamWorker::~FileStreamWorker() { wait(); }

void FileStreamWorker::run() {
  bool ok = false;
  QString message;
  if (!run_contained([&] { transfer(ok, message); }, QStringLiteral("FileStreamWorker.run"))) {
    ok = false;
    message = QStringLiteral("Transfer error: unexpected failure");
  }
  // transfer has ended by now and its ExclusiveTransfer with it, so the link is given back before
  // a handler hears of the result.
  emit finished(ok, message);
}

void FileStreamWorker::transfer(bool& ok, QString& message) {
  const qint64 size = _data.size();
  // The limit itself is accepted: 524288 bytes pass, 524289 do not. It also keeps the casts to int
  // for progress in range.
  if (size <= 0 || size > kMaxFileBytes) {
    message = QStringLiteral("Invalid file size: %1 bytes").arg(size);
    return;
  }
  // A comma or line break would change the meaning of the header line.
  if (_file_name.contains(QLatin1Char(',')) || _file_name.contains(QLatin1Char('\r')) ||
      _file_name.contains(QLatin1Char('\n'))) {
    message = QStringLiteral("Invalid file name: %1").arg(QString(_file_name).replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' ')));
    return;
  }
  CDCReader* reader = _reader.get();
  if (!reader) {
    message = QStringLiteral("No device connection");
    return;
  }
  ExclusiveTransfer xfer(*reader);
  // The lock is waited for in short slices, so that its owner's quit need not outwait it.
  const auto stopped = [this] { return isInterruptionRequested(); };
  // With a lock_wait of 0.25 the tries last 0.1, 0.1 and 0.05 seconds, then the test below gives
  // up. A requested stop ends with the same busy message.
  for (double waited = 0; !xfer.acquire(std::min(0.1, _kind.lock_wait - waited)); waited += 0.1) {
    if (stopped() || waited + 0.1 >= _kind.lock_wait) {
      message = QStringLiteral("Device busy — try again");
      return;
    }
  }
  // The lock is already held, so this adds only the check for an open port.
  message = xfer.acquire_for_worker(_kind.lock_wait);
  if (!message.isEmpty()) return;
  try {
    xfer.pause(_kind.settle);
    // An answer left over from earlier traffic could otherwise be taken for the reply to this
    // header.
    xfer.drain();
    emit status(QStringLiteral("Starting upload..."));
    // Joined, not built with a chained QString::arg, which would also fill a "%3" in the name.
    xfer.write_line(_command + QLatin1Char(',') + _file_name + QLatin1Char(',') + QString::number(size));
    // The ready tag must be the whole line, while an error needs only its prefix, so that any text
    // after it reaches the message.
    const auto ready = xfer.wait_answer(ExclusiveTransfer::exactly(_ready_tag), ExclusiveTransfer::begins(_err_tag),
                                        _kind.ready_deadline, _kind.ready_poll, stopped);
    if (ready.outcome != ExclusiveTransfer::Outcome::Match) {
      message = ready.outcome == ExclusiveTransfer::Outcome::Error ? ready.line
                                                                   : QStringLiteral("Device did not respond");
      return;
    }
    emit status(QStringLiteral("Sending file..."));
    xfer.write_payload(_data, _kind, [&](qint64 sent) { emit progress(static_cast<int>(sent), static_cast<int>(size)); });
    emit status(QStringLiteral("Saving to device..."));
    const auto done = xfer.wait_answer(ExclusiveTransfer::exactly(_ok_tag), ExclusiveTransfer::begins(_err_tag),
                                       _kind.ok_deadline, _kind.ok_poll, stopped);
    if (done.outcome == ExclusiveTransfer::Outcome::Match) {
      ok = true;
      message = QStringLiteral("Uploaded");
    } else if (done.outcome == ExclusiveTransfer::Outcome::Error) {
      message = done.line;
    } else {
      message = QStringLiteral("Timeout waiting for confirmation");
    }
  } catch (const std::exception& e) {
    ok = false;
    message = QStringLiteral("Transfer error: %1").arg(QString::fromStdString(e.what()));
  }
}

}  // namespace ostrel
