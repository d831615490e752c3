// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/capability_guard.h"
#include "plugins/guard_qt_routes.h"
#include "plugins/python_runtime.h"

#include "device/device_text.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include <atomic>

// Qt opens addresses by itself: a label or a text browser that follows its links, a message
// box (whose text follows links unless told otherwise), all reach the desktop opener (which
// starts a program: a browser, a file's application) through Qt's own call of
// QDesktopServices::openUrl, never through the method a package calls and the guard checks.
// Whatever Qt does by itself passes the same check as the call plugin code would make: on
// Linux the program's executable takes Qt's call for itself (the dynamic linker binds Qt's
// libraries to the executable's definition first), asks who is behind it, and hands it on to
// Qt's own only when allowed. Behind it is the Python code running on the thread (a package
// that sent its label the key that follows the link); with none (the window system's click on a
// package's label), nobody can be told, and the guard fails closed. The program itself opens
// addresses through its own opener (platform_utils), not Qt's; its Python bindings' call was
// checked already.
namespace ostrel::guard {

namespace {
std::atomic<bool> g_opener_watched{false};
}  // namespace

void watch_qt_opener() { g_opener_watched = true; }

}  // namespace ostrel::guard

#if defined(__linux__)
#include <dlfcn.h>

#include <cstring>

namespace ostrel::guard {
namespace {

// The shared object holding `address`: the program, a Qt library, the bindings.
struct OpenerCaller {
  const void* base = nullptr;
  const char* file = nullptr;
};
OpenerCaller opener_caller_of(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info)) return {};
  return {info.dli_fbase, info.dli_fname};
}

bool from_program_or_bindings(const void* return_address) {
  static const OpenerCaller program = opener_caller_of(reinterpret_cast<const void*>(&watch_qt_opener));
  const OpenerCaller caller = opener_caller_of(return_address);
  if (caller.base && caller.base == program.base) return true;
  // PyQt5's own call: the gated method (guard_qt_routes.cpp) asked already.
  return caller.file && std::strstr(caller.file, "/PyQt5/") != nullptr;
}

// 0 to open, -1 when refused (recorded by the guard).
int opener_decision(const QUrl& url) {
  if (!g_opener_watched.load() || !py::running()) return 0;
  py::Gil gil;
  if (!gil.ok()) return 0;
  const QString detail = _first_code_points(QStringLiteral("QDesktopServices.openUrl %1 (Qt's own)").arg(url.toString()), 140);
  const int rc = check(QStringLiteral("shell"), detail);
  PyErr_Clear();  // no Python caller to raise into: Qt's call answers false
  return rc;
}

using QtOpenUrl = bool (*)(const QUrl&);

QtOpenUrl qt_open_url() {
  static const QtOpenUrl next = reinterpret_cast<QtOpenUrl>(dlsym(RTLD_NEXT, "_ZN16QDesktopServices7openUrlERK4QUrl"));
  return next;
}

}  // namespace
}  // namespace ostrel::guard

bool QDesktopServices::openUrl(const QUrl& url) {
  const ostrel::guard::QtOpenUrl next = ostrel::guard::qt_open_url();
  if (!next) return false;
  if (!ostrel::guard::from_program_or_bindings(__builtin_return_address(0)) && ostrel::guard::opener_decision(url) < 0) return false;
  return next(url);
}
#endif
