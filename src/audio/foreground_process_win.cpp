// Foreground and windowed processes on Windows.
#include "audio/foreground_watcher.h"
#include "audio/windows_audio_win.h"

#include <windows.h>

namespace ostrel {

QString _get_foreground_process_name() {
  HWND hwnd = GetForegroundWindow();
  if (!hwnd) return QString();
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  // The id starts at 0 and stays 0 when the window has vanished since the call above.
  if (pid == 0) return QString();
  return _process_name_of(pid);
}

namespace {
BOOL CALLBACK collect_window(HWND hwnd, LPARAM param) {
  auto* names = reinterpret_cast<QStringList*>(param);
  // Returning TRUE skips this window and goes on to the next; FALSE would stop EnumWindows.
  if (!IsWindowVisible(hwnd) || GetWindowTextLengthW(hwnd) == 0) return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == 0) return TRUE;
  const QString name = _process_name_of(pid);
  if (!name.isEmpty()) names->append(name);
  return TRUE;  // one failing window never ends the enumeration
}
}  // namespace

QStringList _list_windowed_processes() {
  QStringList names;
  // EnumWindows runs the callback before it returns, so passing a local list is fine. Names
  // gathered before a failure are still used.
  if (!EnumWindows(collect_window, reinterpret_cast<LPARAM>(&names)) && names.isEmpty()) return {};
  return _windowed_names(names);
}

}  // namespace ostrel
