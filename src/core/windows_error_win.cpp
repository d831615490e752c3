/*
 * Looks up the system's message for an error code, falling back to the number itself.
 */
#include "core/windows_error_win.h"

#include <windows.h>

namespace ostrel {

QString _windows_error_text(unsigned long code) {
  wchar_t* buf = nullptr;
  // Inserts stay unexpanded because no arguments are passed for placeholders such as %1.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  QString text = n && buf ? QString::fromWCharArray(buf, static_cast<int>(n)).trimmed() : QStringLiteral("error %1").arg(code);
  // The system allocated the buffer; fromWCharArray has already copied it.
  if (buf) LocalFree(buf);
  return text;
}

}  // namespace ostrel
