// Windows start-at-login through the current user's Run key, and the no-console rule for
// child processes.
#include "core/startup_login.h"

#include <QCoreApplication>
#include <QDir>
#include <windows.h>

namespace ostrel {

namespace {
const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t* kValueName = L"OstrelControl";
}  // namespace

bool _is_startup_enabled() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  const LSTATUS rc = RegQueryValueExW(key, kValueName, nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

void _set_startup_enabled(bool enabled) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  if (enabled) {
    const QString exe = QLatin1Char('"') + QDir::toNativeSeparators(QCoreApplication::applicationFilePath()) +
                        QLatin1Char('"');
    const std::wstring w = exe.toStdWString();
    RegSetValueExW(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                   static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  } else {
    RegDeleteValueW(key, kValueName);
  }
  RegCloseKey(key);
}

void _patch_subprocess_no_window() {
  // Every child process of the program is started through a QProcess that
  // `_no_console_window` (core/child_process.h) prepared; nothing is left to patch.
  _subprocess_no_window_patched = true;
}

}  // namespace ostrel
