#include "core/executable_file.h"

#include <QDir>

#include <vector>
#include <windows.h>

namespace ostrel {

QString _executable_file() {
  std::vector<wchar_t> buf(MAX_PATH);
  while (buf.size() <= 32768) {  // the longest path the system has
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return QString();
    if (n < buf.size()) return QDir::fromNativeSeparators(QString::fromWCharArray(buf.data(), static_cast<int>(n)));
    buf.resize(buf.size() * 2);  // cut short: try again with more room
  }
  return QString();
}

}  // namespace ostrel
