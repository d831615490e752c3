#pragma once
// The framing every port owner follows: take the reader's transfer lock (with a time
// limit), pause its read loop and command writes, settle, drain waiting input, write a
// header line, wait for the ready answer, write the payload in chunks, wait for the ok
// answer, then resume the reader and release the lock. The destructor resumes and releases
// on every exit, errors of the port included.
#include "device/serial_port.h"
#include "device/transfer_kind.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace ostrel {

class CDCReader;

class ExclusiveTransfer {
 public:
  enum class Outcome { Match, Error, Timeout, Aborted };
  struct Answer {
    Outcome outcome = Outcome::Timeout;
    QString line;  // the answer line that ended the wait (framed), empty otherwise
  };
  using LineTest = std::function<bool(const QString& line)>;

  explicit ExclusiveTransfer(CDCReader& reader);
  ~ExclusiveTransfer();
  ExclusiveTransfer(const ExclusiveTransfer&) = delete;
  ExclusiveTransfer& operator=(const ExclusiveTransfer&) = delete;

  // Step 1: true when the lock was obtained within `lock_wait_s`.
  bool acquire(double lock_wait_s);
  bool owns_lock() const { return _locked; }
  // Step 2: the reader's open port, or null (the transfer must then fail).
  std::shared_ptr<SerialPort> port() const;
  // Steps 1 and 2 as the serial workers report them: "" when the lock is held and the port is
  // open, else "Device busy — try again" or "Serial port not open".
  QString acquire_for_worker(double lock_wait_s);
  // Step 3: pauses the reader (once) and sleeps `settle_s`.
  void pause(double settle_s);
  // Clears this owner's pause (once); the reader resumes when no one else holds it.
  void resume();
  bool paused() const { return _paused; }
  // Resumes and releases the lock; safe to call more than once.
  void release();

  // Step 4: drops waiting input. Throws SerialError.
  void drain();
  // Step 5: writes `line` as one line (see _deck_line_bytes), then flushes.
  void write_line(const QString& line);
  // Steps 6 and 9: reads answer lines until `ok` or `err` matches one, `abort` turns true
  // (tested before every poll) or `deadline_s` passes; other lines are discarded.
  Answer wait_answer(const LineTest& ok, const LineTest& err, double deadline_s, double poll_s,
                     const std::function<bool()>& abort = {});
  // Step 8: the payload in chunks of `chunk` bytes; each chunk waits for the governor first
  // when `governed`, sleeps `gap_s` after it; `on_chunk(sent)` runs after each. Then flushes.
  void write_payload(const QByteArray& data, int chunk, bool governed, double gap_s = 0.0,
                     const std::function<void(qint64 sent)>& on_chunk = {});
  // The same with the kind's chunking and pacing.
  void write_payload(const QByteArray& data, const TransferKind& kind,
                     const std::function<void(qint64 sent)>& on_chunk = {});

  // Framed answer line (decoded, stripped) from the port, or empty.
  static QString read_answer_line(SerialPort& port);
  // Tests for answer lines: the whole line, or its beginning.
  static LineTest exactly(const QString& tag);
  static LineTest begins(const QString& prefix);
  static LineTest any_of(const LineTest& a, const LineTest& b);

  CDCReader& reader() const { return _reader; }
  void sleep(double seconds) const;

 private:
  std::shared_ptr<SerialPort> require_port() const;
  CDCReader& _reader;
  bool _locked = false;
  bool _paused = false;
};

}  // namespace ostrel
