/*
 * Gives one caller at a time direct use of the reader's serial port. The calls run in order: the
 * lock is taken, the reader paused, old input drained, then header, answers and payload pass over
 * the port, and release undoes both holds. _locked and _paused record what this object itself
 * holds, so resume and release act only on that and can be repeated. A missing or closed port
 * surfaces as a SerialError from the calls that use it, whereas port and acquire_for_worker report
 * it by value.
 */
#include "device/exclusive_transfer.h"

#include "device/cdc_reader.h"
#include "device/device_text.h"

#include <algorithm>

namespace ostrel {

ExclusiveTransfer::ExclusiveTransfer(CDCReader& reader) : _reader(reader) {}

ExclusiveTransfer::~ExclusiveTransfer() { release(); }

bool ExclusiveTransfer::acquire(double lock_wait_s) {
  // TransferLock is not recursive: a second request by its owner would wait against itself until
  // the time limit.
  if (_locked) return true;
  _locked = _reader._transfer_lock.acquire(lock_wait_s);
  return _locked;
}

std::shared_ptr<SerialPort> ExclusiveTransfer::port() const {
  auto p = _reader._ser();
  return p && p->is_open() ? p : nullptr;
}

QString ExclusiveTransfer::acquire_for_worker(double lock_wait_s) {
  if (!acquire(lock_wait_s)) return QStringLiteral("Device busy — try again");
  // The lock stays held on this return, until release or the destructor gives it back.
  if (!port()) return QStringLiteral("Serial port not open");
  return QString();
}

std::shared_ptr<SerialPort> ExclusiveTransfer::require_port() const {
  auto p = _reader._ser();
  if (!p || !p->is_open()) throw SerialError("Attempting to use a port that is not open");
  return p;
}

void ExclusiveTransfer::pause(double settle_s) {
  if (!_paused) {
    // Lines taken before the transfer go out before its header, as they were written when
    // their callers wrote them; a deck that stops reading holds this up only briefly.
    _reader._wait_lines_written(CDCReader::kPauseDrainMs);
    _reader._paused.set();
    _paused = true;
  }
  // Outside the test above, so a repeated call settles again although it adds no second hold.
  sleep(settle_s);
}

void ExclusiveTransfer::resume() {
  // The pause is counted across holders, so a clear without a set of our own would drop someone
  // else's hold.
  if (!_paused) return;
  _paused = false;
  _reader._paused.clear();
}

void ExclusiveTransfer::release() {
  resume();
  if (_locked) {
    _locked = false;
    _reader._transfer_lock.release();
    // Comes last, when the lock can already be taken again.
    _reader._notify_link_released();
  }
}

void ExclusiveTransfer::sleep(double seconds) const { _reader.clock().sleep(seconds); }

void ExclusiveTransfer::drain() { require_port()->reset_input_buffer(); }

void ExclusiveTransfer::write_line(const QString& line) {
  auto p = require_port();
  p->write(_deck_line_bytes(line));
  p->flush();
}

QString ExclusiveTransfer::read_answer_line(SerialPort& port) {
  return _frame_device_line(port.readline(CDCReader::kMaxLineBytes));
}

ExclusiveTransfer::Answer ExclusiveTransfer::wait_answer(const LineTest& ok, const LineTest& err,
                                                         double deadline_s, double poll_s,
                                                         const std::function<bool()>& abort) {
  auto p = require_port();
  LinkClock& clock = _reader.clock();
  const double deadline = clock.now() + deadline_s;
  for (;;) {
    // Tested before the deadline, so a wait both aborted and expired reports Aborted.
    if (abort && abort()) return {Outcome::Aborted, QString()};
    const double left = deadline - clock.now();
    if (left <= 0) return {Outcome::Timeout, QString()};
    if (p->in_waiting() > 0) {
      const QString line = read_answer_line(*p);
      if (line.isEmpty()) continue;
      // `ok` is asked first: a line that satisfies both tests is a Match.
      if (ok && ok(line)) return {Outcome::Match, line};
      if (err && err(line)) return {Outcome::Error, line};
      continue;
    }
    // Waiting on the port instead of a blind sleep answers sooner, with the same poll bound.
    p->wait_readable(std::min(poll_s, left));
  }
}

void ExclusiveTransfer::write_payload(const QByteArray& data, int chunk, bool governed, double gap_s,
                                      const std::function<void(qint64)>& on_chunk) {
  auto p = require_port();
  // A chunk of zero or less means the whole payload at once. With chunk 4096, 10000 bytes go out
  // as 4096, 4096 and 1808.
  if (chunk <= 0) chunk = data.size() > 0 ? data.size() : 1;
  qint64 sent = 0;
  while (sent < data.size()) {
    const int n = static_cast<int>(std::min<qint64>(chunk, data.size() - sent));
    if (governed) _reader._gov_pace(n);
    p->write(data.mid(static_cast<int>(sent), n));
    sent += n;
    // Reports the running total handed to the port, before the flush below.
    if (on_chunk) on_chunk(sent);
    if (gap_s > 0) {
      p->flush();
      sleep(gap_s);
    }
  }
  p->flush();
}

void ExclusiveTransfer::write_payload(const QByteArray& data, const TransferKind& kind,
                                      const std::function<void(qint64)>& on_chunk) {
  write_payload(data, kind.chunk_size, kind.governed, kind.chunk_gap, on_chunk);
}

ExclusiveTransfer::LineTest ExclusiveTransfer::exactly(const QString& tag) {
  return [tag](const QString& line) { return line == tag; };
}

ExclusiveTransfer::LineTest ExclusiveTransfer::begins(const QString& prefix) {
  return [prefix](const QString& line) { return line.startsWith(prefix); };
}

ExclusiveTransfer::LineTest ExclusiveTransfer::any_of(const LineTest& a, const LineTest& b) {
  // An empty test counts as no match; calling an empty std::function would throw.
  return [a, b](const QString& line) { return (a && a(line)) || (b && b(line)); };
}

}  // namespace ostrel
