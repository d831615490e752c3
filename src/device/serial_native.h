#pragma once
// The platform half of SerialPort: opening, waiting, raw reads and writes and the modem
// lines. POSIX termios and poll() in serial_native_posix.cpp, Win32 in serial_native_win.cpp.
// Buffering, time-outs and line framing stay platform-free in serial_port.cpp.
#include "device/serial_port.h"

#include <QString>

namespace ostrel {

class SerialNative {
 public:
  // Opens raw at the options' baud rate, 8N1, without flow control. Throws SerialError.
  SerialNative(const QString& name, const SerialOptions& options);
  ~SerialNative();
  SerialNative(const SerialNative&) = delete;
  SerialNative& operator=(const SerialNative&) = delete;

  // Wakes every wait in progress (the port is being closed).
  void wake();
  // Gives up the exclusive hold on the port; the descriptor stays until destruction.
  void release();
  // True when ready within `timeout_ms`, false on time-out or wake. Throws SerialError when
  // the device is gone.
  bool wait_readable(int timeout_ms);
  bool wait_writable(int timeout_ms);
  // Bytes read without blocking; call after wait_readable() said yes (0 when another reader
  // was faster). Throws SerialError when a readable port gives nothing: the device is gone.
  qint64 read_some(char* buf, qint64 n);
  // Bytes the driver holds for reading, without blocking.
  qint64 pending();
  // Bytes the driver took without blocking (0 when its buffer is full). Throws SerialError.
  qint64 write_some(const char* data, qint64 n);
  // Bytes written but not yet sent; -1 when the driver cannot tell.
  qint64 out_queue();
  void purge_input();
  void set_dtr(bool on);
  void set_rts(bool on);

 private:
#ifdef _WIN32
  void* _handle = nullptr;
  void* _wake_event = nullptr;
#else
  int _fd = -1;
  int _wake_rd = -1;
  int _wake_wr = -1;
#endif
};

}  // namespace ostrel
