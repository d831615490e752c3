// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/capability_guard.h"
#include "plugins/guard_builtins.h"
#include "plugins/guard_lifetime.h"
#include "plugins/guard_refused_calls.h"
#include "plugins/guard_qt_routes.h"
#include "plugins/guard_routes.h"
#include "plugins/python_runtime.h"

#include <QString>

#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <string>
#include <utility>

// The settings the whole process runs with are the program's, not a package's: one package's
// proxy would carry every later connection (the program's own and the other packages') through
// an address of its choosing, its certificate authority would vouch for any server, its library
// path would have Qt load code from a folder of its own, its URL handler would receive every
// address the program opens, its filter on the application every key the user types in any
// window, its message handler every line of the log. Whatever a package declared, its
// signature or the allow-all switch, plugin code may not change them:
// - every setter of the application object (QCoreApplication, QGuiApplication, QApplication:
//   set..., add..., remove..., install..., unset...), and the methods of QObject that change
//   the application object itself (its filters, properties, thread, signals), or call its
//   setters by name (QMetaObject.invokeMethod, QMetaMethod.invoke, QMetaProperty.write);
// - the static setters of Qt's process-wide registries, below;
// - the log's handler and format, the working folder (from which the program's commands start
//   and every relative name is read: os.chdir, os.fchdir, QDir.setCurrent), and the C library's
//   locale (locale.setlocale with a locale to set: the numbers the program writes to the deck
//   and its files would take a decimal comma);
// - what the one interpreter runs everybody's code with, the program's own among it: how deep
//   code may call (a limit raised lets a recursion overflow the stack and end the program), how
//   often it passes between threads (a package's busy thread would keep the window's from it),
//   its collector's thresholds, debug flags and frozen objects (the program's memory; not its
//   switch, which PyQt's sip turns off and on around its own work for any package),
//   the stack of every new thread, the flags extension modules load with, the longest number
//   it converts, and the timeout of every new socket (the library's own setters of such things,
//   threading's trace hooks and urllib's opener, are refused too: guard_library_state.h);
// - the process's identity (its user and groups) and the root folder it sees.
// The program's end is its own too (guard_lifetime.h): Qt's quit and exit of the application,
// which would skip the program's saving of pending work, the application's thread stopped or
// its priority changed, qFatal.
// A package sets what is its own: its widgets' looks, its sockets' proxies, its requests' TLS.
namespace ostrel::guard {

using py::Ref;

namespace {

const QtRoute kProcessWide[] = {
    {"PyQt5.QtNetwork", "QNetworkProxy", "setApplicationProxy", kProcessSettings, true},
    {"PyQt5.QtNetwork", "QNetworkProxyFactory", "setApplicationProxyFactory", kProcessSettings, true},
    {"PyQt5.QtNetwork", "QNetworkProxyFactory", "setUseSystemConfiguration", kProcessSettings, true},
    {"PyQt5.QtNetwork", "QSslConfiguration", "setDefaultConfiguration", kProcessSettings, true},
    {"PyQt5.QtNetwork", "QSslConfiguration", "setDefaultDtlsConfiguration", kProcessSettings, true},
    {"PyQt5.QtNetwork", "QSslConfiguration", "addDefaultCaCertificate", kProcessSettings, true},
    {"PyQt5.QtNetwork", "QSslConfiguration", "addDefaultCaCertificates", kProcessSettings, true},
    {"PyQt5.QtNetwork", "QSslSocket", "setDefaultCaCertificates", kProcessSettings, true},
    {"PyQt5.QtNetwork", "QSslSocket", "addDefaultCaCertificate", kProcessSettings, true},
    {"PyQt5.QtNetwork", "QSslSocket", "addDefaultCaCertificates", kProcessSettings, true},
    {"PyQt5.QtNetwork", "QSslSocket", "setDefaultCiphers", kProcessSettings, true},
    {"PyQt5.QtGui", "QDesktopServices", "setUrlHandler", kProcessSettings, true},
    {"PyQt5.QtGui", "QDesktopServices", "unsetUrlHandler", kProcessSettings, true},
    {"PyQt5.QtGui", "QFontDatabase", "addApplicationFont", kProcessSettings, true},
    {"PyQt5.QtGui", "QFontDatabase", "addApplicationFontFromData", kProcessSettings, true},
    {"PyQt5.QtGui", "QFontDatabase", "removeApplicationFont", kProcessSettings, true},
    {"PyQt5.QtGui", "QFontDatabase", "removeAllApplicationFonts", kProcessSettings, true},
    {"PyQt5.QtGui", "QFont", "insertSubstitution", kProcessSettings, true},
    {"PyQt5.QtGui", "QFont", "insertSubstitutions", kProcessSettings, true},
    {"PyQt5.QtGui", "QFont", "removeSubstitutions", kProcessSettings, true},
    {"PyQt5.QtGui", "QIcon", "setThemeName", kProcessSettings, true},
    {"PyQt5.QtGui", "QIcon", "setThemeSearchPaths", kProcessSettings, true},
    {"PyQt5.QtGui", "QIcon", "setFallbackThemeName", kProcessSettings, true},
    {"PyQt5.QtGui", "QIcon", "setFallbackSearchPaths", kProcessSettings, true},
    {"PyQt5.QtGui", "QSurfaceFormat", "setDefaultFormat", kProcessSettings, true},
    {"PyQt5.QtWidgets", "QToolTip", "setPalette", kProcessSettings, true},
    {"PyQt5.QtWidgets", "QToolTip", "setFont", kProcessSettings, true},
    {"PyQt5.QtCore", "QLocale", "setDefault", kProcessSettings, true},
    {"PyQt5.QtCore", "QTextCodec", "setCodecForLocale", kProcessSettings, true},
    {"PyQt5.QtCore", "QLoggingCategory", "setFilterRules", kProcessSettings, true},
    {"PyQt5.QtCore", "QDir", "setSearchPaths", kProcessSettings, true},
    {"PyQt5.QtCore", "QDir", "addSearchPath", kProcessSettings, true},
    {"PyQt5.QtCore", "QDir", "setCurrent", kProcessSettings, true},
    {"PyQt5.QtCore", "QResource", "registerResource", kProcessSettings, true},
    {"PyQt5.QtCore", "QResource", "unregisterResource", kProcessSettings, true},
    {"PyQt5.QtCore", "QStandardPaths", "setTestModeEnabled", kProcessSettings, true},
    {"PyQt5.QtCore", "QSettings", "setDefaultFormat", kProcessSettings, true},
    {"PyQt5.QtCore", "QAbstractEventDispatcher", "installNativeEventFilter", kProcessSettings, true},
    {"PyQt5.QtCore", "QAbstractEventDispatcher", "removeNativeEventFilter", kProcessSettings, true},
    // (What changes the application object through the methods every object has, calls its
    // setters by name or sends it events: guard_by_default.cpp, with the program's other objects.)
    {"PyQt5.QtCore", "QCoreApplication", "event", kProcessSettings, true, On::App},
    {"PyQt5.QtGui", "QGuiApplication", "event", kProcessSettings, true, On::App},
    {"PyQt5.QtWidgets", "QApplication", "event", kProcessSettings, true, On::App},
    // The program's end, and the threads Qt made for it (the application's own among them).
    {"PyQt5.QtCore", "QCoreApplication", "quit", kProgramLifetime, true},
    {"PyQt5.QtCore", "QCoreApplication", "exit", kProgramLifetime, true},
    {"PyQt5.QtCore", "QThread", "quit", kProgramLifetime, true, On::ProgramMade},
    {"PyQt5.QtCore", "QThread", "exit", kProgramLifetime, true, On::ProgramMade},
    {"PyQt5.QtCore", "QThread", "terminate", kProgramLifetime, true, On::ProgramMade},
    {"PyQt5.QtCore", "QThread", "setPriority", kProcessSettings, true, On::ProgramMade},
    {"PyQt5.QtCore", "QThread", "setStackSize", kProcessSettings, true, On::ProgramMade},
};

// The interpreter's settings and the process's identity: refused to plugin code in the program.
bool given(PyObject* first) { return first != nullptr; }
RefusedCall g_settings[] = {
    {"sys", "setrecursionlimit", METH_O, kProcessSettings, "change how deep the interpreter lets code call"},
    {"sys", "setswitchinterval", METH_O, kProcessSettings, "change how often the interpreter passes between threads"},
    {"sys", "setdlopenflags", METH_O, kProcessSettings, "change how the interpreter loads extension modules"},
    {"sys", "set_int_max_str_digits", METH_FASTCALL | METH_KEYWORDS, kProcessSettings,
     "change the longest number the interpreter converts"},
    {"gc", "set_threshold", METH_VARARGS, kProcessSettings, "change when the interpreter's collector runs"},
    {"gc", "set_debug", METH_O, kProcessSettings, "change what the interpreter's collector keeps"},
    {"gc", "freeze", METH_NOARGS, kProcessSettings, "change what the interpreter's collector keeps"},
    {"gc", "unfreeze", METH_NOARGS, kProcessSettings, "change what the interpreter's collector keeps"},
    {"_thread", "stack_size", METH_VARARGS, kProcessSettings, "change the stack of every new thread", &given},
    {"_socket", "setdefaulttimeout", METH_O, kProcessSettings, "change the timeout of every new socket"},
    {"posix", "setuid", METH_O, kProcessSettings, "change the user and groups Ostrel runs as"},
    {"posix", "seteuid", METH_O, kProcessSettings, "change the user and groups Ostrel runs as"},
    {"posix", "setgid", METH_O, kProcessSettings, "change the user and groups Ostrel runs as"},
    {"posix", "setegid", METH_O, kProcessSettings, "change the user and groups Ostrel runs as"},
    {"posix", "setreuid", METH_FASTCALL, kProcessSettings, "change the user and groups Ostrel runs as"},
    {"posix", "setregid", METH_FASTCALL, kProcessSettings, "change the user and groups Ostrel runs as"},
    {"posix", "setresuid", METH_FASTCALL, kProcessSettings, "change the user and groups Ostrel runs as"},
    {"posix", "setresgid", METH_FASTCALL, kProcessSettings, "change the user and groups Ostrel runs as"},
    {"posix", "setgroups", METH_O, kProcessSettings, "change the user and groups Ostrel runs as"},
    {"posix", "initgroups", METH_FASTCALL, kProcessSettings, "change the user and groups Ostrel runs as"},
    {"posix", "chroot", METH_FASTCALL | METH_KEYWORDS, kProcessSettings, "change the root folder Ostrel sees"},
};

// The application classes, whose every setter is process-wide.
const char* const kApplicationClasses[][2] = {
    {"PyQt5.QtCore", "QCoreApplication"},
    {"PyQt5.QtGui", "QGuiApplication"},
    {"PyQt5.QtWidgets", "QApplication"},
};
const char* const kSetterPrefixes[] = {"set", "add", "remove", "install", "unset"};

// Routes made for the application classes' own setters, kept for the process.
std::deque<std::string>& kept_names() {
  static std::deque<std::string> names;
  return names;
}
std::deque<QtRoute>& kept_routes() {
  static std::deque<QtRoute> routes;
  return routes;
}

bool is_setter(const char* name) {
  for (const char* prefix : kSetterPrefixes)
    if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
  return false;
}

// ---- functions of QtCore's module, changed in its method table so that a fresh import of the
// module gives the checked ones too: the log's handler and format, the registered resources,
// and qFatal, which ends the program ----
struct QtFunction {
  const char* name;
  const char* capability;
  PyCFunction original = nullptr;
};
QtFunction g_qt_functions[] = {
    {"qInstallMessageHandler", kProcessSettings}, {"qSetMessagePattern", kProcessSettings},
    {"qRegisterResourceData", kProcessSettings},  {"qUnregisterResourceData", kProcessSettings},
    {"qFatal", kProgramLifetime},
};

template <size_t I>
PyObject* checked_qt_function(PyObject* self, PyObject* args) {
  QtFunction& f = g_qt_functions[I];
  if (watching() && check(QString::fromLatin1(f.capability), QString::fromLatin1(f.name), true) < 0) return nullptr;
  return f.original(self, args);
}

template <size_t... I>
void watch_qt_functions(PyObject* core, std::index_sequence<I...>) {
  (
      [core] {
        QtFunction& f = g_qt_functions[I];
        if (f.original) return;
        if (PyMethodDef* def = builtin_def(core, f.name, METH_VARARGS, true))
          f.original = swap_in<PyCFunction>(def, &checked_qt_function<I>);
      }(),
      ...);
}

// ---- the working folder: os.chdir and os.fchdir, changed in the os module's method table ----
using FastKw = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
struct FolderChange {
  const char* name;
  FastKw original = nullptr;
};
FolderChange g_folder_changes[] = {{"chdir"}, {"fchdir"}};

template <size_t I>
PyObject* checked_folder_change(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  FolderChange& f = g_folder_changes[I];
  if (watching()) {
    const QString detail = QStringLiteral("os.%1 %2").arg(QLatin1String(f.name), nargs > 0 ? plain_text(args[0]) : QString());
    if (check(QString::fromLatin1(kProcessSettings), detail.trimmed(), true) < 0) return nullptr;
  }
  return f.original(self, args, nargs, kwnames);
}

template <size_t I>
void watch_folder_change(PyObject* posix) {
  FolderChange& f = g_folder_changes[I];
  if (f.original) return;
  if (PyMethodDef* def = builtin_def(posix, f.name, METH_FASTCALL | METH_KEYWORDS, true))
    f.original = swap_in<FastKw>(def, &checked_folder_change<I>);
}

// ---- the C library's locale: _locale.setlocale(category, locale); asking (no locale) passes ----
using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);
Fast g_setlocale = nullptr;

PyObject* checked_setlocale(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs >= 2 && args[1] != Py_None && watching()) {
    const QString detail = QStringLiteral("locale.setlocale %1 %2").arg(plain_text(args[0]), plain_text(args[1]));
    if (check(QString::fromLatin1(kProcessSettings), detail, true) < 0) return nullptr;
  }
  return g_setlocale(self, args, nargs);
}

}  // namespace

void watch_process_wide() {
  std::map<std::string, Ref> modules;
  auto module = [&modules](const char* name) -> PyObject* {
    auto it = modules.find(name);
    if (it == modules.end()) {
      Ref m = Ref::steal(PyImport_ImportModule(name));
      if (!m) PyErr_Clear();  // not installed: nothing reaches it
      it = modules.emplace(name, std::move(m)).first;
    }
    return it->second.get();
  };
  for (const QtRoute& r : kProcessWide) {
    PyObject* mod = module(r.module);
    Ref cls = mod ? qt_attr(mod, r.cls) : Ref();
    if (!cls || !PyType_Check(cls.get()) || !qt_own_entry(cls.get(), r.method)) continue;
    gate_qt_entry(cls.get(), &r);
  }
  for (const auto& [module_name, class_name] : kApplicationClasses) {
    PyObject* mod = module(module_name);
    Ref cls = mod ? qt_attr(mod, class_name) : Ref();
    if (!cls || !PyType_Check(cls.get())) continue;
    qt_own_entry(cls.get(), "instance");  // PyQt adds a class's methods on first use
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.get())->tp_dict;
    std::vector<std::string> setters;
    PyObject *k = nullptr, *v = nullptr;
    Py_ssize_t pos = 0;
    while (dict && PyDict_Next(dict, &pos, &k, &v)) {
      const char* name = PyUnicode_Check(k) ? PyUnicode_AsUTF8(k) : nullptr;
      if (!name) PyErr_Clear();
      if (name && is_setter(name)) setters.emplace_back(name);
    }
    for (const std::string& name : setters) {
      kept_names().push_back(name);
      kept_routes().push_back(QtRoute{module_name, class_name, kept_names().back().c_str(), kProcessSettings, true, On::Any});
      gate_qt_entry(cls.get(), &kept_routes().back());
    }
  }
  if (PyObject* core = module("PyQt5.QtCore")) watch_qt_functions(core, std::make_index_sequence<std::size(g_qt_functions)>{});
  wrap_refused_calls<g_settings>(std::make_index_sequence<std::size(g_settings)>{});
  if (PyObject* posix = module("posix")) {
    watch_folder_change<0>(posix);
    watch_folder_change<1>(posix);
  }
  if (PyObject* locale = module("_locale"); locale && !g_setlocale)
    if (PyMethodDef* def = builtin_def(locale, "setlocale", METH_FASTCALL, true)) g_setlocale = swap_in<Fast>(def, &checked_setlocale);
}

}  // namespace ostrel::guard
