#include "ui/theme.h"

#include <QWidget>
#include <windows.h>

namespace ostrel {

namespace {
using DwmSetWindowAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
}  // namespace

void _enable_dark_titlebar(QWidget* widget) {
  if (!widget) return;
  HWND hwnd = reinterpret_cast<HWND>(widget->window()->winId());  // creates the native window
  // Only the system's own copy: a dwmapi.dll beside the program or in the working folder must
  // never be loaded instead.
  HMODULE dwm = LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!dwm) return;
  auto set_attr = reinterpret_cast<DwmSetWindowAttributeFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(dwm, "DwmSetWindowAttribute")));
  if (set_attr) {
    _dark_titlebar_attempts([&](unsigned attr) -> long {
      const BOOL on = TRUE;
      return static_cast<long>(set_attr(hwnd, attr, &on, sizeof(on)));
    });
  }
  FreeLibrary(dwm);
}

}  // namespace ostrel
