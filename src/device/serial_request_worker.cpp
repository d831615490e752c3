/*
 * Sends one command line and waits for its answer on a thread of its own. run() calls exchange(),
 * which checks the command, takes the transfer lock, pauses the reader, and then writes and waits.
 * The result travels back through the two reference arguments, and run() emits it once, whatever
 * happened.
 */
#include "device/serial_request_worker.h"

#include "core/log.h"
#include "device/cdc_reader.h"
#include "device/exclusive_transfer.h"

namespace ostrel {

SerialRequestWorker::SerialRequestWorker(std::shared_ptr<CDCReader> reader, const QString& command, const QString& ok_prefix,
                                         const QString& err_prefix, double timeout_s, QObject* parent)
    : QThread(parent),
      _kind(TransferKind::request(timeout_s)),
      _reader(std::move(reader)),
      _command(command),
      _ok_prefix(ok_prefix),
      _err_prefix(err_prefix) {}

SerialRequestWorker::~SerialRequestWorker() { wait(); }

void SerialRequestWorker::run() {
  bool ok = false;
  QString message;
  // A failure that escaped exchange() may have left ok and message half set, so both are
  // overwritten.
  if (!run_contained([&] { exchange(ok, message); }, QStringLiteral("SerialRequestWorker.run"))) {
    ok = false;
    message = QStringLiteral("Transport error: unexpected failure");
  }
  emit finished(ok, message);
}

void SerialRequestWorker::exchange(bool& ok, QString& message) {
  // One line only: an embedded line break would smuggle a second command onto the link.
  QString cmd = _command;
  // One trailing newline is forgiven: "LIST\n" is sent as "LIST". "LIST\r\n" keeps its "\r" and is
  // refused below.
  if (cmd.endsWith(QLatin1Char('\n'))) cmd.chop(1);
  if (cmd.contains(QLatin1Char('\n')) || cmd.contains(QLatin1Char('\r'))) {
    message = QStringLiteral("Invalid command: contains a line break");
    return;
  }
  // The plain pointer stays valid for the whole exchange because _reader shares ownership.
  CDCReader* reader = _reader.get();
  if (!reader) {
    message = QStringLiteral("No device connection");
    return;
  }
  ExclusiveTransfer xfer(*reader);
  message = xfer.acquire_for_worker(_kind.lock_wait);
  // Here a non-empty message is the reason the lock was not obtained; ok is still false.
  if (!message.isEmpty()) return;
  try {
    // The order matters: the reader is paused first so that it does not take the reply, and old
    // input is drained before the command goes out so that a stale line is not matched as its
    // answer.
    xfer.pause(_kind.settle);
    xfer.drain();
    xfer.write_line(cmd);
    // The ok test runs first, so a reply beginning with both prefixes counts as success.
    const auto r = xfer.wait_answer(ExclusiveTransfer::begins(_ok_prefix), ExclusiveTransfer::begins(_err_prefix),
                                    _kind.ok_deadline, _kind.ok_poll);
    if (r.outcome == ExclusiveTransfer::Outcome::Match) {
      ok = true;
      message = r.line;
    } else if (r.outcome == ExclusiveTransfer::Outcome::Error) {
      message = r.line;
    } else {
      message = QStringLiteral("Timeout waiting for response");
    }
  } catch (const std::exception& e) {
    ok = false;
    message = QStringLiteral("Transport error: %1").arg(QString::fromStdString(e.what()));
  }
}

}  // namespace ostrel
