/*
 * Input and output take separate paths. fill_buffer() moves driver bytes into _rbuf, and read()
 * and readline() cut their results from its front, under _read_mutex; write() hands its bytes
 * straight to the native port under _write_mutex. close() takes neither mutex: it flips _open,
 * then releases and wakes the native port, which stays allocated because another thread may still
 * be inside it. That is why waits are followed by check_open(), which turns a close during the
 * wait into SerialError.
 */
#include "device/serial_port.h"
#include "core/wait_limits.h"

#include "device/serial_native.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <chrono>
#include <thread>

namespace ostrel {

namespace {
qint64 steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Capped at 1 << 30 ms, about 12 days, to fit an int. QDeadlineTimer reports -1 for a deadline
// that never expires, so such a timer would count as run out here.
int ms_left(const QDeadlineTimer& t) {
  const qint64 left = t.remainingTime();
  return left < 0 ? 0 : static_cast<int>(std::min<qint64>(left, 1 << 30));
}
}  // namespace

SerialPort::SerialPort() = default;

SerialPort::~SerialPort() { close(); }

void SerialPort::open(const QString& name, const SerialOptions& options) {
  // _native survives close(), so one object opens one port in its life; only an open that threw
  // can be tried again.
  if (_native) throw SerialError("port already open");
  _name = name;
  _options = options;
  _native = std::make_unique<SerialNative>(name, options);
  // Set last: a thread that sees _open true may use _native at once.
  _open.store(true);
}

void SerialPort::close() {
  // The exchange lets only the first close act, so the destructor may follow an explicit close().
  if (_open.exchange(false) && _native) {
    _native->release();
    _native->wake();
  }
}

void SerialPort::check_open() const {
  if (!_open.load()) throw SerialError("Attempting to use a port that is not open");
}

qint64 SerialPort::fill_buffer(int timeout_ms) {
  check_open();
  if (!_native->wait_readable(timeout_ms)) {
    // The wait may have ended through close() rather than the time-out; only a real time-out may
    // return 0.
    check_open();
    return 0;
  }
  check_open();
  char buf[kReadChunk];
  const qint64 n = _native->read_some(buf, sizeof buf);
  if (n > 0) _rbuf.append(buf, static_cast<int>(n));
  return n;
}

qint64 SerialPort::in_waiting() {
  std::lock_guard<std::mutex> lk(_read_mutex);
  check_open();
  // Moving pending bytes into the buffer also notices a vanished device at once. Only while
  // the buffer is short: a deck that sends faster than its lines are taken waits in the
  // driver (and its own writes), not in a buffer here that grows and is shifted per line.
  if (_rbuf.size() < kReadChunk) fill_buffer(0);
  return _rbuf.size() + _native->pending();
}

bool SerialPort::wait_readable(double seconds) {
  {
    // The lock is dropped before the wait, so a thread waiting here does not hold up readers.
    std::lock_guard<std::mutex> lk(_read_mutex);
    if (!_rbuf.isEmpty()) return true;
  }
  check_open();
  const bool ready = _native->wait_readable(_seconds_to_ms(seconds));
  check_open();
  return ready;
}

bool SerialPort::wait_input(double seconds) {
  {
    std::lock_guard<std::mutex> lk(_read_mutex);
    if (!_rbuf.isEmpty()) return true;
  }
  check_open();
  const bool ready = _native->wait_input(seconds < 0 ? -1 : _seconds_to_ms(seconds));
  check_open();
  return ready;
}

void SerialPort::nudge() {
  if (_open.load()) _native->nudge();
}

QByteArray SerialPort::read(qint64 n) {
  std::lock_guard<std::mutex> lk(_read_mutex);
  check_open();
  const QDeadlineTimer deadline(_seconds_to_ms(_options.read_timeout));
  while (_rbuf.size() < n) {
    const int left = ms_left(deadline);
    // With no time left the loop ends without polling the driver, and the caller gets fewer than
    // `n` bytes, perhaps none.
    if (left <= 0) break;
    fill_buffer(left);
  }
  const int take = static_cast<int>(std::min<qint64>(n, _rbuf.size()));
  QByteArray out = _rbuf.left(take);
  _rbuf.remove(0, take);
  return out;
}

QByteArray SerialPort::readline(qint64 max_len, const std::function<bool()>& stop) {
  std::lock_guard<std::mutex> lk(_read_mutex);
  check_open();
  const QDeadlineTimer deadline(_seconds_to_ms(_options.read_timeout));
  // Bytes before this index are known to hold no newline, so after each refill the search resumes
  // there.
  int scanned = 0;
  for (;;) {
    // Tested under the read lock before anything is handed out: once a port owner has
    // paused the reader, no line read after that moment can reach the reader.
    if (stop && stop()) return QByteArray();
    const int nl = _rbuf.indexOf('\n', scanned);
    // The newline counts towards the limit. With max_len 4, a newline at index 3 gives a 4-byte
    // line; at index 4, the first 4 bytes go out without it and the rest stays buffered.
    if (nl >= 0 && nl < max_len) {
      QByteArray out = _rbuf.left(nl + 1);
      _rbuf.remove(0, nl + 1);
      return out;
    }
    if (_rbuf.size() >= max_len) {
      QByteArray out = _rbuf.left(static_cast<int>(max_len));
      _rbuf.remove(0, static_cast<int>(max_len));
      return out;
    }
    scanned = _rbuf.size();
    const int left = ms_left(deadline);
    if (left <= 0) break;
    // With a `stop` test the wait is cut into slices of at most 20 ms, so a pause is noticed soon
    // even when the line is quiet.
    fill_buffer(stop ? std::min(left, 20) : left);
  }
  // Time-out: the unfinished line is handed out as it is, so a caller must look for the newline to
  // know that the line is whole.
  QByteArray out;
  out.swap(_rbuf);
  return out;
}

void SerialPort::reset_input_buffer() {
  std::lock_guard<std::mutex> lk(_read_mutex);
  check_open();
  _rbuf.clear();
  _native->purge_input();
}

void SerialPort::write(const QByteArray& data) {
  std::lock_guard<std::mutex> lk(_write_mutex);
  check_open();
  // One deadline covers the whole call; progress does not extend it.
  const QDeadlineTimer deadline(_seconds_to_ms(_options.write_timeout));
  // The destructor resets the stall mark on every way out, exceptions included, or
  // write_stalled_ms() would go on counting after the write ended.
  struct Stall {
    std::atomic<qint64>& since;
    ~Stall() { since.store(-1); }
  } stall{_stalled_since_ms};
  qint64 off = 0;
  while (off < data.size()) {
    const qint64 n = _native->write_some(data.constData() + off, data.size() - off);
    check_open();
    if (n > 0) {
      off += n;
      stall.since.store(-1);
      continue;
    }
    // Stamped only at the first refusal since the last progress. If the device stalls at 1000 and
    // still refuses at 1100, the mark stays 1000 and write_stalled_ms() gives 100.
    if (stall.since.load() < 0) stall.since.store(steady_ms());
    const int left = ms_left(deadline);
    if (left <= 0) throw SerialTimeoutError("Write timeout");
    _native->wait_writable(std::min(left, 100));
    check_open();
  }
}

qint64 SerialPort::write_stalled_ms() const {
  const qint64 since = _stalled_since_ms.load();
  return since < 0 ? 0 : std::max<qint64>(0, steady_ms() - since);
}

void SerialPort::flush() {
  std::lock_guard<std::mutex> lk(_write_mutex);
  check_open();
  const QDeadlineTimer deadline(_seconds_to_ms(_options.write_timeout));
  // Polls the driver's queue every 2 ms while holding _write_mutex, so other writes wait until the
  // flush ends.
  for (;;) {
    const qint64 queued = _native->out_queue();
    if (queued <= 0) return;
    if (ms_left(deadline) <= 0) throw SerialTimeoutError("Write timeout");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    check_open();
  }
}

void SerialPort::set_dtr(bool on) {
  if (_open.load()) _native->set_dtr(on);
}

void SerialPort::set_rts(bool on) {
  if (_open.load()) _native->set_rts(on);
}

}  // namespace ostrel
