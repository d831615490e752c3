// Win32 serial port: a handle opened for overlapped I/O, so a wait can also watch the event
// that close() sets, and every call has a time limit.
#include "device/serial_native.h"

#include "core/windows_error_win.h"

#ifdef _WIN32

#include <windows.h>

#include <algorithm>

namespace ostrel {

namespace {

[[noreturn]] void fail(const QString& text) { throw SerialError(text.toStdString()); }

[[noreturn]] void fail_last(const QString& what) {
  const DWORD err = GetLastError();
  fail(QStringLiteral("%1 (%2)").arg(what, _windows_error_text(err)));
}

HANDLE h(void* p) { return static_cast<HANDLE>(p); }

// Runs one overlapped read or write, waiting at most `timeout_ms` (or until `wake` is set);
// a pending operation that does not finish in time is cancelled.
qint64 overlapped_io(HANDLE port, HANDLE wake, bool write, char* buf, DWORD n, int timeout_ms) {
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) fail_last(QStringLiteral("CreateEvent failed"));
  DWORD done = 0;
  const BOOL ok = write ? WriteFile(port, buf, n, &done, &ov) : ReadFile(port, buf, n, &done, &ov);
  if (!ok) {
    const DWORD err = GetLastError();
    if (err != ERROR_IO_PENDING) {
      CloseHandle(ov.hEvent);
      fail(QStringLiteral("%1 failed (%2)").arg(write ? "WriteFile" : "ReadFile", _windows_error_text(err)));
    }
    HANDLE waits[2] = {ov.hEvent, wake};
    const DWORD r = WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(std::max(0, timeout_ms)));
    if (r != WAIT_OBJECT_0) CancelIoEx(port, &ov);
    if (!GetOverlappedResult(port, &ov, &done, TRUE)) {
      const DWORD err = GetLastError();
      if (err != ERROR_OPERATION_ABORTED) {
        CloseHandle(ov.hEvent);
        fail(QStringLiteral("%1 failed (%2)").arg(write ? "WriteFile" : "ReadFile", _windows_error_text(err)));
      }
    }
  }
  CloseHandle(ov.hEvent);
  return static_cast<qint64>(done);
}

}  // namespace

SerialNative::SerialNative(const QString& name, const SerialOptions& options) {
  // "COM10" and above only open through the device namespace.
  const QString path = name.startsWith(QLatin1String("\\\\.\\")) ? name : QStringLiteral("\\\\.\\") + name;
  HANDLE port = CreateFileW(reinterpret_cast<LPCWSTR>(path.utf16()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    SerialOpenFailure why = SerialOpenFailure::Other;
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) why = SerialOpenFailure::NotFound;
    // A COM port is opened exclusively: "access denied" means another program has it.
    if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) why = SerialOpenFailure::InUse;
    throw SerialOpenError(QStringLiteral("could not open port '%1': %2").arg(name, _windows_error_text(err)).toStdString(),
                          why);
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port, &dcb)) {
    CloseHandle(port);
    fail_last(QStringLiteral("could not configure port %1").arg(name));
  }
  dcb.BaudRate = static_cast<DWORD>(options.baud);
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  if (!SetCommState(port, &dcb)) {
    CloseHandle(port);
    fail_last(QStringLiteral("could not configure port %1").arg(name));
  }
  SetupComm(port, 64 * 1024, 64 * 1024);
  // Reads return at once with what is there; the waits above bound every call.
  COMMTIMEOUTS to{};
  to.ReadIntervalTimeout = MAXDWORD;
  to.ReadTotalTimeoutMultiplier = 0;
  to.ReadTotalTimeoutConstant = 0;
  to.WriteTotalTimeoutMultiplier = 0;
  to.WriteTotalTimeoutConstant = 0;
  SetCommTimeouts(port, &to);
  _wake_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  _handle = port;
}

SerialNative::~SerialNative() {
  if (_handle) CloseHandle(h(_handle));
  if (_wake_event) CloseHandle(h(_wake_event));
}

void SerialNative::wake() {
  if (_wake_event) SetEvent(h(_wake_event));
}

// The handle, opened without sharing, is the hold on the port: it goes with the object.
void SerialNative::release() {}

qint64 SerialNative::pending() {
  DWORD errors = 0;
  COMSTAT st{};
  if (!ClearCommError(h(_handle), &errors, &st)) fail_last(QStringLiteral("ClearCommError failed"));
  return st.cbInQue;
}

bool SerialNative::wait_readable(int timeout_ms) {
  // Polls the driver's queue in short steps; the wake event ends the wait early.
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(std::max(0, timeout_ms));
  for (;;) {
    if (pending() > 0) return true;
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return false;
    const DWORD step = static_cast<DWORD>(std::min<ULONGLONG>(5, end - now));
    if (WaitForSingleObject(h(_wake_event), step) == WAIT_OBJECT_0) return false;
  }
}

bool SerialNative::wait_writable(int timeout_ms) {
  const DWORD step = static_cast<DWORD>(std::min(std::max(0, timeout_ms), 5));
  return WaitForSingleObject(h(_wake_event), step) != WAIT_OBJECT_0;
}

qint64 SerialNative::read_some(char* buf, qint64 n) {
  return overlapped_io(h(_handle), h(_wake_event), false, buf,
                       static_cast<DWORD>(std::min<qint64>(n, 1 << 20)), 100);
}

qint64 SerialNative::write_some(const char* data, qint64 n) {
  // Bounded slices: a device that stops reading makes the caller's write time-out count.
  return overlapped_io(h(_handle), h(_wake_event), true, const_cast<char*>(data),
                       static_cast<DWORD>(std::min<qint64>(n, 1 << 20)), 100);
}

qint64 SerialNative::out_queue() {
  DWORD errors = 0;
  COMSTAT st{};
  if (!ClearCommError(h(_handle), &errors, &st)) return -1;
  return st.cbOutQue;
}

void SerialNative::purge_input() { PurgeComm(h(_handle), PURGE_RXCLEAR | PURGE_RXABORT); }

void SerialNative::set_dtr(bool on) { EscapeCommFunction(h(_handle), on ? SETDTR : CLRDTR); }

void SerialNative::set_rts(bool on) { EscapeCommFunction(h(_handle), on ? SETRTS : CLRRTS); }

}  // namespace ostrel

#endif  // _WIN32
