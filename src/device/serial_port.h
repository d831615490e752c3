#pragma once
// The device's serial port: a small blocking port (termios and poll() on POSIX, a Win32
// handle on Windows, see serial_native.h). One thread may
// read while others write; reads are serialised among themselves, and so are writes. A port
// closed from another thread wakes every blocked call, which then fails with SerialError.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace ostrel {

class SerialNative;

// A failure of the port itself: open failure, device gone, write time-out, closed meanwhile.
class SerialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A write or flush that the device did not take within the write time-out; the link itself
// may still be there (callers that retry a chunk tell the two apart).
class SerialTimeoutError : public SerialError {
 public:
  using SerialError::SerialError;
};

// Why a port did not open, as far as callers tell the user apart.
enum class SerialOpenFailure {
  Other,
  NotFound,          // no such port (unplugged, wrong name)
  InUse,             // another program holds the port (Windows reports this as access denied)
  PermissionDenied,  // the user may not open serial ports (POSIX: not in the port's group)
};

// A port that could not be opened.
class SerialOpenError : public SerialError {
 public:
  SerialOpenError(const std::string& what, SerialOpenFailure failure) : SerialError(what), _failure(failure) {}
  SerialOpenFailure failure() const { return _failure; }

 private:
  SerialOpenFailure _failure;
};

struct SerialOptions {
  int baud = 2000000;
  double read_timeout = 1.0;    // seconds a read waits for what it asked
  double write_timeout = 20.0;  // seconds a write waits for the device to take its bytes
};

class SerialPort {
 public:
  SerialPort();
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens `name` raw, 8N1, without flow control. Throws SerialOpenError when the port does not
  // open, SerialError when it opens but cannot be set up.
  void open(const QString& name, const SerialOptions& options = SerialOptions());
  // Marks the port closed and wakes blocked calls; the descriptor itself goes with the object.
  void close();
  bool is_open() const { return _open.load(); }
  QString name() const { return _name; }
  const SerialOptions& options() const { return _options; }

  // Bytes that a read would return at once. Throws SerialError when the device is gone.
  qint64 in_waiting();
  // Waits up to `seconds` for input; true when bytes are waiting.
  bool wait_readable(double seconds);
  // The read loop's wait: like wait_readable(), also ended by nudge(); a negative `seconds`
  // waits until input, a nudge or the close.
  bool wait_input(double seconds = -1);
  // Ends the wait_input() in progress, or the next one, early; any thread.
  void nudge();
  // Reads up to `n` bytes, waiting until all arrived or the read time-out passed.
  QByteArray read(qint64 n);
  // Reads up to and including "\n", at most `max_len` bytes, until the read time-out.
  // `stop` (tested between polls) ends the read early; bytes already taken stay buffered and
  // nothing is returned, so the next reader of the port sees them.
  QByteArray readline(qint64 max_len = 65536, const std::function<bool()>& stop = {});
  // Drops whatever input is waiting.
  void reset_input_buffer();
  // Writes all of `data`, waiting up to the write time-out for the device to take it.
  void write(const QByteArray& data);
  // How long the write in progress has waited without the device taking a byte (0 when no
  // write waits): a device that stopped reading shows here long before the write time-out.
  // Any thread.
  qint64 write_stalled_ms() const;
  // Waits (up to the write time-out) until the driver has sent what was written.
  void flush();
  // Modem lines; failures are ignored, as on a pseudo-terminal that has none.
  void set_dtr(bool on);
  void set_rts(bool on);

 private:
  static constexpr int kReadChunk = 16384;  // bytes taken from the driver in one read
  qint64 fill_buffer(int timeout_ms);  // under _read_mutex; returns bytes added
  void check_open() const;

  QString _name;
  SerialOptions _options;
  std::unique_ptr<SerialNative> _native;  // the descriptor lives as long as the object
  std::atomic<bool> _open{false};
  std::mutex _read_mutex;
  std::mutex _write_mutex;
  std::atomic<qint64> _stalled_since_ms{-1};  // steady-clock ms of the write's last progress, -1: none waits
  QByteArray _rbuf;  // bytes read from the driver, not yet handed out (under _read_mutex)
};

}  // namespace ostrel
