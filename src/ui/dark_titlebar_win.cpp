#include "ui/theme.h"

#include <QWidget>
#include <windows.h>

namespace ostrel {

namespace {
using DwmSetWindowAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
constexpr DWORD kImmersiveDarkMode = 20;
constexpr DWORD kImmersiveDarkModeOld = 19;  // Windows 10 before 20H1
}  // namespace

void _enable_dark_titlebar(QWidget* widget) {
  if (!widget) return;
  try {
    HWND hwnd = reinterpret_cast<HWND>(widget->window()->winId());
    HMODULE dwm = LoadLibraryW(L"dwmapi.dll");
    if (!dwm) return;
    auto set_attr = reinterpret_cast<DwmSetWindowAttributeFn>(GetProcAddress(dwm, "DwmSetWindowAttribute"));
    if (set_attr) {
      const int on = 1;
      if (set_attr(hwnd, kImmersiveDarkMode, &on, sizeof(on)) != 0) {
        set_attr(hwnd, kImmersiveDarkModeOld, &on, sizeof(on));
      }
    }
    FreeLibrary(dwm);
  } catch (...) {
    // A refused or missing window manager leaves the default title bar.
  }
}

}  // namespace ostrel
