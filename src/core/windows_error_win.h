#pragma once
// The system's own text for a Windows error code (GetLastError, WSAGetLastError).
#include <QString>

namespace ostrel {

QString _windows_error_text(unsigned long code);

}  // namespace ostrel
