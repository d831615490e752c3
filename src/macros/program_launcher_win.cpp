// Windows: web pages open through the shell's association for the address.
#include "macros/program_launcher.h"

#include <QUrl>

#include <stdexcept>
#include <windows.h>
#include <shellapi.h>

namespace ostrel {

void _open_in_browser(const QString& url) {
  const std::wstring w = url.toStdWString();
  const HINSTANCE rc = ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (reinterpret_cast<INT_PTR>(rc) <= 32) throw std::runtime_error("the browser could not be opened");
}

}  // namespace ostrel
