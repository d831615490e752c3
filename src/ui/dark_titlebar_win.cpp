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
  HMODULE dwm = LoadLibraryW(L"dwmapi.dll");
  if (!dwm) return;
  auto set_attr = reinterpret_cast<DwmSetWindowAttributeFn>(GetProcAddress(dwm, "DwmSetWindowAttribute"));
  if (set_attr) {
    _dark_titlebar_attempts([&](unsigned attr) -> long {
      const BOOL on = TRUE;
      return static_cast<long>(set_attr(hwnd, attr, &on, sizeof(on)));
    });
  }
  FreeLibrary(dwm);
}

}  // namespace ostrel
