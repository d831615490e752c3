// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/guard_qt_routes.h"

#include "device/device_text.h"
#include "plugins/capability_guard.h"
#include "plugins/guard_call_args.h"
#include "plugins/guard_file_routes.h"
#include "plugins/guard_owners.h"
#include "plugins/guard_routes.h"
#include "plugins/python_runtime.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::guard {

using py::Ref;

namespace {

// ---- the Qt classes that start processes, reach the network or other programs, load native
// code or read the keyboard, as a package sees them through PyQt5 ----
const QtRoute kQtRoutes[] = {
    {"PyQt5.QtCore", "QProcess", "start", "shell"},
    {"PyQt5.QtCore", "QProcess", "startDetached", "shell"},
    {"PyQt5.QtCore", "QProcess", "execute", "shell"},
    {"PyQt5.QtCore", "QProcess", "open", "shell"},
    {"PyQt5.QtCore", "QLibrary", "load", "native"},
    {"PyQt5.QtCore", "QLibrary", "resolve", "native"},
    {"PyQt5.QtCore", "QPluginLoader", "load", "native"},
    {"PyQt5.QtCore", "QPluginLoader", "instance", "native"},
    // Memory and semaphores shared with other programs, reached by their key.
    {"PyQt5.QtCore", "QSharedMemory", "__init__", "network"},
    {"PyQt5.QtCore", "QSharedMemory", "setKey", "network"},
    {"PyQt5.QtCore", "QSharedMemory", "setNativeKey", "network"},
    {"PyQt5.QtCore", "QSystemSemaphore", "__init__", "network"},
    {"PyQt5.QtCore", "QSystemSemaphore", "setKey", "network"},
    // A form builder loads the widget plugins (native code) of the folders it is pointed at.
    {"PyQt5.QtDesigner", "QFormBuilder", "setPluginPath", "native"},
    {"PyQt5.QtDesigner", "QFormBuilder", "addPluginPath", "native"},
    {"PyQt5.QtGui", "QDesktopServices", "openUrl", "shell"},
    // A keyboard grab takes every key the user types, into any window of the session (the
    // window system hands them all to the grabbing window): a keystroke reader.
    {"PyQt5.QtWidgets", "QWidget", "grabKeyboard", "keystrokes"},
    {"PyQt5.QtGui", "QWindow", "setKeyboardGrabEnabled", "keystrokes"},
    {"PyQt5.QtNetwork", "QAbstractSocket", "connectToHost", "network"},
    {"PyQt5.QtNetwork", "QAbstractSocket", "bind", "network"},
    {"PyQt5.QtNetwork", "QAbstractSocket", "setSocketDescriptor", "network"},
    {"PyQt5.QtNetwork", "QUdpSocket", "writeDatagram", "network"},
    {"PyQt5.QtNetwork", "QUdpSocket", "joinMulticastGroup", "network"},
    {"PyQt5.QtNetwork", "QSslSocket", "connectToHostEncrypted", "network"},
    {"PyQt5.QtNetwork", "QTcpServer", "listen", "network"},
    {"PyQt5.QtNetwork", "QTcpServer", "setSocketDescriptor", "network"},
    {"PyQt5.QtNetwork", "QLocalSocket", "connectToServer", "network"},
    // Pointed at its server, a local socket connects by any of its methods (open, say).
    {"PyQt5.QtNetwork", "QLocalSocket", "setServerName", "network"},
    {"PyQt5.QtNetwork", "QLocalSocket", "setSocketDescriptor", "network"},
    {"PyQt5.QtNetwork", "QLocalServer", "listen", "network"},
    {"PyQt5.QtNetwork", "QNetworkAccessManager", "get", "network"},
    {"PyQt5.QtNetwork", "QNetworkAccessManager", "post", "network"},
    {"PyQt5.QtNetwork", "QNetworkAccessManager", "put", "network"},
    {"PyQt5.QtNetwork", "QNetworkAccessManager", "head", "network"},
    {"PyQt5.QtNetwork", "QNetworkAccessManager", "deleteResource", "network"},
    {"PyQt5.QtNetwork", "QNetworkAccessManager", "sendCustomRequest", "network"},
    {"PyQt5.QtNetwork", "QNetworkAccessManager", "createRequest", "network"},
    {"PyQt5.QtNetwork", "QNetworkAccessManager", "connectToHost", "network"},
    {"PyQt5.QtNetwork", "QNetworkAccessManager", "connectToHostEncrypted", "network"},
    {"PyQt5.QtNetwork", "QHostInfo", "lookupHost", "network"},
    {"PyQt5.QtNetwork", "QHostInfo", "fromName", "network"},
    {"PyQt5.QtNetwork", "QDnsLookup", "lookup", "network"},
    // D-Bus reaches the other programs of the session (the keyring among them) like a socket.
    {"PyQt5.QtDBus", "QDBusConnection", "__init__", "network"},
    {"PyQt5.QtDBus", "QDBusConnection", "sessionBus", "network"},
    {"PyQt5.QtDBus", "QDBusConnection", "systemBus", "network"},
    {"PyQt5.QtDBus", "QDBusConnection", "connectToBus", "network"},
    {"PyQt5.QtDBus", "QDBusConnection", "connectToPeer", "network"},
    {"PyQt5.QtDBus", "QDBusInterface", "__init__", "network"},
    {"PyQt5.QtDBus", "QDBusServer", "__init__", "network"},
};

PyTypeObject* g_qobject_type = nullptr;
PyTypeObject* g_qthread_type = nullptr;

// Exact PyQt types whose text the description may ask for, with their C++ toString. Held for
// the process (plain pointers: nothing of Python may be released after the interpreter ends).
struct Describer {
  PyTypeObject* type = nullptr;
  PyObject* text = nullptr;  // callable(obj) -> str, or (for a request) -> QUrl
  bool via_url = false;
};
std::vector<Describer> g_describers;
PyTypeObject* g_url_type = nullptr;
PyObject* g_url_text = nullptr;

QString arg_text(PyObject* o) {
  for (const Describer& d : g_describers) {
    if (Py_TYPE(o) != d.type) continue;
    Ref r = Ref::steal(PyObject_CallOneArg(d.text, o));
    if (r && d.via_url && g_url_text && Py_TYPE(r.get()) == g_url_type) r = Ref::steal(PyObject_CallOneArg(g_url_text, r.get()));
    if (!r) {
      PyErr_Clear();
      break;
    }
    return plain_text(r.get());
  }
  return plain_text(o);
}

QString describe(const QtRoute& route, PyObject* args) {
  QStringList parts;
  const Py_ssize_t n = args && PyTuple_Check(args) ? PyTuple_GET_SIZE(args) : 0;
  for (Py_ssize_t i = 0; i < n && i < 4; ++i) {
    PyObject* a = PyTuple_GET_ITEM(args, i);
    if (a != Py_None && !PyBool_Check(a)) parts << arg_text(a);
  }
  return _first_code_points(
      QStringLiteral("%1.%2 %3").arg(QLatin1String(route.cls), QLatin1String(route.method), parts.join(QLatin1Char(' '))).trimmed(),
      140);
}

// ---- a method of such a class: the route is checked before the original runs ----
struct GatedMethod {
  QtCheckHead head;
  const QtRoute* route;
};

// Static, so immutable: plugin code cannot change its methods or make one of its own.
PyTypeObject g_gated_type{};

PyObject* new_gated(PyObject* original, PyObject* bound, const QtRoute* route) {
  PyObject* g = new_qt_check(&g_gated_type, original, bound);
  if (g) reinterpret_cast<GatedMethod*>(g)->route = route;
  return g;
}

PyObject* gated_get(PyObject* self, PyObject* obj, PyObject* type) {
  auto* g = reinterpret_cast<GatedMethod*>(self);
  PyObject* bound = qt_check_bound(self, obj, type);
  if (!bound) return nullptr;
  return new_gated(g->head.original, bound, g->route);
}

// A network manager works on files too, from C++: a file address (and any address with a
// scheme and no host, which Qt hands its file backend as a file name: "x:path", or "data:x.json"
// through a search path) is read by get and head, and written by put, and by post, delete and
// custom requests were Qt ever to do them. Each is checked as what it does, by the same file
// rules as Python's calls: the program's files are not plugin code's to change, its stores not
// to read, whatever the network answer.
PyTypeObject* g_request_type = nullptr;
PyObject* g_request_url = nullptr;   // QNetworkRequest.url
PyObject* g_url_is_local = nullptr;  // QUrl.isLocalFile
PyObject* g_url_local = nullptr;     // QUrl.toLocalFile
PyObject* g_url_scheme = nullptr;    // QUrl.scheme
PyObject* g_url_authority = nullptr; // QUrl.authority
PyObject* g_url_file_options = nullptr;  // QUrl.RemoveAuthority | RemoveQuery | RemoveFragment

enum class FileUse { Read, Write, Remove };

// What a request of the network manager's method (or its Operation, for createRequest) does
// with a file.
FileUse file_use_of(const QtRoute& route, PyObject* args) {
  const char* m = route.method;
  if (std::strcmp(m, "get") == 0 || std::strcmp(m, "head") == 0) return FileUse::Read;
  if (std::strcmp(m, "deleteResource") == 0) return FileUse::Remove;
  if (std::strcmp(m, "createRequest") == 0) {
    // QNetworkAccessManager.Operation: HeadOperation 1, GetOperation 2, DeleteOperation 5.
    PyObject* op = PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    const long value = op && PyLong_Check(op) ? PyLong_AsLong(op) : -1;
    PyErr_Clear();
    if (value == 1 || value == 2) return FileUse::Read;
    if (value == 5) return FileUse::Remove;
  }
  return FileUse::Write;
}

// The file name Qt's file backend takes from `url`: its local file, or for another scheme with
// no host the address itself; empty when it is no file (a host's address, Qt's resources).
// False with an error set.
bool file_of_url(PyObject* url, QString& name) {
  name.clear();
  Ref local = Ref::steal(PyObject_CallOneArg(g_url_is_local, url));
  if (!local) return false;
  if (local.get() == Py_True) {
    Ref path = Ref::steal(PyObject_CallOneArg(g_url_local, url));
    if (!path) return false;
    name = plain_text(path.get());
    return true;
  }
  Ref scheme = Ref::steal(PyObject_CallOneArg(g_url_scheme, url));
  Ref authority = scheme ? Ref::steal(PyObject_CallOneArg(g_url_authority, url)) : Ref();
  if (!authority) return false;
  const QString s = plain_text(scheme.get()).toLower();
  if (s.isEmpty() || s == QLatin1String("qrc") || s == QLatin1String("ftp") || !plain_text(authority.get()).isEmpty())
    return true;
  // As the backend names the file.
  Ref text = Ref::steal(PyObject_CallFunctionObjArgs(g_url_text, url, g_url_file_options, nullptr));
  if (!text) return false;
  name = plain_text(text.get());
  return true;
}

int check_file_addresses(const QtRoute& route, PyObject* args, PyObject* kwargs) {
  if (!g_request_type || !g_url_type || !g_request_url || !g_url_is_local || !g_url_local || !g_url_scheme ||
      !g_url_authority || !g_url_text || !g_url_file_options)
    return 0;
  const FileUse use = file_use_of(route, args);
  std::vector<PyObject*> given;
  for (Py_ssize_t i = 0; args && PyTuple_Check(args) && i < PyTuple_GET_SIZE(args); ++i) given.push_back(PyTuple_GET_ITEM(args, i));
  PyObject *k = nullptr, *v = nullptr;
  Py_ssize_t pos = 0;
  while (kwargs && PyDict_Check(kwargs) && PyDict_Next(kwargs, &pos, &k, &v)) given.push_back(v);
  for (PyObject* a : given) {
    Ref url;
    // The C++ accessors, whatever a subclass says.
    if (PyObject_TypeCheck(a, g_request_type)) {
      url = Ref::steal(PyObject_CallOneArg(g_request_url, a));
      if (!url) return -1;
    } else if (PyObject_TypeCheck(a, g_url_type)) {
      url = Ref::borrow(a);
    }
    if (!url || !PyObject_TypeCheck(url.get(), g_url_type)) continue;
    QString name;
    if (!file_of_url(url.get(), name)) return -1;
    if (name.isEmpty()) continue;
    const PathArg file = qt_file_path(name);
    if (use == FileUse::Read) {
      if (check_reads({file}, "read through a network manager") < 0) return -1;
    } else if (check_changes({use == FileUse::Remove ? Change{file, Use::Name, "remove through a network manager", true}
                                                     : Change{file, Use::Target, "write through a network manager"}}) < 0) {
      return -1;
    }
  }
  return 0;
}

// sip.unwrapinstance and sip.ispycreated, taken before any package runs: the C++ object behind
// a wrapper, and whether Python code made it.
PyObject* g_unwrap = nullptr;
PyObject* g_py_created = nullptr;

bool is_app(PyObject* o) {
  if (!o || !g_unwrap || !g_qobject_type || !PyObject_TypeCheck(o, g_qobject_type)) return false;
  Ref address = Ref::steal(PyObject_CallOneArg(g_unwrap, o));
  void* cpp = address ? PyLong_AsVoidPtr(address.get()) : nullptr;
  PyErr_Clear();
  return cpp && cpp == static_cast<void*>(QCoreApplication::instance());
}

// Whether the method works on the application object: bound to it, or given it first (a
// method of QObject called through its class, or the meta-object calls that take the object).
bool called_on_app(GatedMethod* g, PyObject* args) {
  if (g->head.bound && PyCFunction_Check(g->head.bound) && is_app(PyCFunction_GET_SELF(g->head.bound))) return true;
  return PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 && is_app(PyTuple_GET_ITEM(args, 0));
}

// Whether `o` is a Qt object the program made (C++, not Python code). One that cannot be told
// counts as the program's.
bool programs_object(PyObject* o) {
  if (!o || !g_qobject_type || !PyObject_TypeCheck(o, g_qobject_type)) return false;
  if (!g_py_created) return true;
  Ref made = Ref::steal(PyObject_CallOneArg(g_py_created, o));
  if (!made) PyErr_Clear();
  return made.get() != Py_True;
}

// Whether the method works on a Qt object the program made: the one it is bound to, or the one
// given first.
bool called_on_programs(GatedMethod* g, PyObject* args) {
  PyObject* self = g->head.bound && PyCFunction_Check(g->head.bound) ? PyCFunction_GET_SELF(g->head.bound) : nullptr;
  if (!self || !g_qobject_type || !PyObject_TypeCheck(self, g_qobject_type))
    self = PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
  return programs_object(self);  // (not a Qt object: the call's own error follows)
}

// Whether the first argument is one of the program's threads (whose slots a call by name reaches).
bool given_programs_thread(PyObject* args) {
  PyObject* first = PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
  return first && g_qthread_type && PyObject_TypeCheck(first, g_qthread_type) && programs_object(first);
}

PyObject* gated_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* g = reinterpret_cast<GatedMethod*>(self);
  const QtRoute& route = *g->route;
  if (route.cls && std::strcmp(route.cls, "QNetworkAccessManager") == 0 && watching() &&
      check_file_addresses(route, args, kwargs) < 0)
    return nullptr;
  bool applies = true;
  switch (route.on) {
    case On::Any: break;
    case On::App: applies = called_on_app(g, args); break;
    case On::AppOrThreads: applies = called_on_app(g, args) || given_programs_thread(args); break;
    case On::AppReceiver: applies = PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 && is_app(PyTuple_GET_ITEM(args, 0)); break;
    case On::ProgramMade: applies = called_on_programs(g, args); break;
  }
  if (applies &&
      check(QString::fromLatin1(route.capability), describe(route, args), route.never) < 0)
    return nullptr;
  return PyObject_Call(g->head.bound ? g->head.bound : g->head.original, args, kwargs);
}

void ready_types() {
  static bool done = false;
  if (done) return;
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&g_gated_type), 1);
  g_gated_type.tp_name = "ostrel_guarded_method";
  g_gated_type.tp_basicsize = sizeof(GatedMethod);
  g_gated_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  g_gated_type.tp_dealloc = &qt_check_dealloc;
  g_gated_type.tp_traverse = &qt_check_traverse;
  g_gated_type.tp_clear = &qt_check_clear;
  g_gated_type.tp_call = &gated_call;
  g_gated_type.tp_descr_get = &gated_get;
  if (PyType_Ready(&g_gated_type) < 0) py::throw_pending();
  done = true;
}

}  // namespace

PyObject* new_qt_check(PyTypeObject* type, PyObject* original, PyObject* bound) {
  auto* h = reinterpret_cast<QtCheckHead*>(_PyObject_GC_New(type));
  if (!h) {
    Py_XDECREF(bound);
    return nullptr;
  }
  h->original = Py_NewRef(original);
  h->bound = bound;
  PyObject_GC_Track(h);
  return reinterpret_cast<PyObject*>(h);
}

int qt_check_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* h = reinterpret_cast<QtCheckHead*>(self);
  Py_VISIT(h->original);
  Py_VISIT(h->bound);
  return 0;
}

int qt_check_clear(PyObject* self) {
  auto* h = reinterpret_cast<QtCheckHead*>(self);
  Py_CLEAR(h->original);
  Py_CLEAR(h->bound);
  return 0;
}

void qt_check_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  qt_check_clear(self);
  PyObject_GC_Del(self);
}

PyObject* qt_check_bound(PyObject* self, PyObject* obj, PyObject* type) {
  PyObject* original = reinterpret_cast<QtCheckHead*>(self)->original;
  descrgetfunc get = Py_TYPE(original)->tp_descr_get;
  return get ? get(original, obj, type) : Py_NewRef(original);
}

py::Ref qt_attr(PyObject* o, const char* name) {
  py::Ref r = py::Ref::steal(PyObject_GetAttrString(o, name));
  if (!r) PyErr_Clear();
  return r;
}

PyObject* qt_own_entry(PyObject* cls, const char* name) {
  qt_attr(cls, name);  // PyQt adds a class's methods on first use
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
  return dict ? PyDict_GetItemString(dict, name) : nullptr;
}

void wrap_qt_entry(PyObject* cls, const char* name, const std::function<bool(PyObject*)>& same,
                   const std::function<PyObject*(PyObject*)>& make) {
  PyObject* entry = qt_own_entry(cls, name);
  Ref inherited;
  if (!entry && std::strcmp(name, "__init__") == 0) {
    inherited = qt_attr(cls, name);
    entry = inherited.get();
  }
  if (!entry) return;
  // Checks of different kinds stand one before the other; one already in place stays single.
  for (PyObject* inner = entry; inner; inner = qt_check_inner(inner))
    if (same(inner)) return;
  Ref wrapper = Ref::steal(make(entry));
  if (!wrapper || PyObject_SetAttrString(cls, name, wrapper.get()) != 0) py::throw_pending();
}

void gate_qt_entry(PyObject* cls, const QtRoute* route) {
  ready_types();
  wrap_qt_entry(
      cls, route->method,
      [route](PyObject* o) { return Py_TYPE(o) == &g_gated_type && reinterpret_cast<GatedMethod*>(o)->route == route; },
      [route](PyObject* entry) { return new_gated(entry, nullptr, route); });
}

bool is_qt_check(PyObject* o) { return o && (Py_TYPE(o) == &g_gated_type || is_hand_over_check(o)); }

PyObject* qt_check_inner(PyObject* o) {
  if (o && Py_TYPE(o) == &g_gated_type) return reinterpret_cast<GatedMethod*>(o)->head.original;
  return hand_over_inner(o);
}

PyObject* qt_check_self(PyObject* o) {
  if (!o || Py_TYPE(o) != &g_gated_type) return hand_over_self(o);
  PyObject* bound = reinterpret_cast<GatedMethod*>(o)->head.bound;
  return bound && PyCFunction_Check(bound) ? PyCFunction_GET_SELF(bound) : nullptr;
}

void patch_qt_routes() {
  ready_types();
  Ref core = Ref::steal(PyImport_ImportModule("PyQt5.QtCore"));
  if (!core) {
    PyErr_Clear();
    return;  // no PyQt5: nobody reaches Qt from Python
  }
  g_qobject_type = reinterpret_cast<PyTypeObject*>(qt_attr(core.get(), "QObject").release());
  g_qthread_type = reinterpret_cast<PyTypeObject*>(qt_attr(core.get(), "QThread").release());
  if (!g_unwrap) {
    Ref sip = Ref::steal(PyImport_ImportModule("PyQt5.sip"));
    if (sip) g_unwrap = qt_attr(sip.get(), "unwrapinstance").release();
    if (sip) g_py_created = qt_attr(sip.get(), "ispycreated").release();
    PyErr_Clear();
  }
  if (Ref url = qt_attr(core.get(), "QUrl")) {
    g_url_type = reinterpret_cast<PyTypeObject*>(url.get());
    g_url_text = qt_attr(url.get(), "toString").release();
    if (g_url_text) g_describers.push_back({g_url_type, g_url_text, false});
    url.release();
  }

  std::map<std::string, Ref> modules;
  for (const QtRoute& r : kQtRoutes) {
    auto it = modules.find(r.module);
    if (it == modules.end()) {
      Ref m = Ref::steal(PyImport_ImportModule(r.module));
      if (!m) PyErr_Clear();  // not installed: nothing reaches it
      it = modules.emplace(r.module, std::move(m)).first;
    }
    if (!it->second) continue;
    Ref base = qt_attr(it->second.get(), r.cls);
    if (!base || !PyType_Check(base.get())) continue;
    // The class and every class of the loaded Qt modules that derives from it and declares the
    // method again.
    std::vector<PyObject*> classes{base.get()};
    for (const auto& [name, mod] : modules) {
      if (!mod) continue;
      PyObject* dict = PyModule_GetDict(mod.get());
      PyObject *k = nullptr, *v = nullptr;
      Py_ssize_t pos = 0;
      while (PyDict_Next(dict, &pos, &k, &v))
        if (PyType_Check(v) && v != base.get() && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(v),
                                                                  reinterpret_cast<PyTypeObject*>(base.get())))
          classes.push_back(v);
    }
    for (PyObject* cls : classes) {
      if (cls != base.get() && !qt_own_entry(cls, r.method)) continue;
      gate_qt_entry(cls, &r);
    }
  }
  if (Ref network = modules["PyQt5.QtNetwork"]) {
    if (Ref request = qt_attr(network.get(), "QNetworkRequest"))
      if (Ref url_of = qt_attr(request.get(), "url"))
        g_describers.push_back({reinterpret_cast<PyTypeObject*>(request.release()), url_of.release(), true});
    if (Ref request = qt_attr(network.get(), "QNetworkRequest")) {
      g_request_url = qt_attr(request.get(), "url").release();
      g_request_type = reinterpret_cast<PyTypeObject*>(request.release());
    }
    if (g_url_type) {
      PyObject* url = reinterpret_cast<PyObject*>(g_url_type);
      g_url_is_local = qt_attr(url, "isLocalFile").release();
      g_url_local = qt_attr(url, "toLocalFile").release();
      g_url_scheme = qt_attr(url, "scheme").release();
      g_url_authority = qt_attr(url, "authority").release();
      Ref remove_authority = qt_attr(url, "RemoveAuthority"), remove_query = qt_attr(url, "RemoveQuery"),
          remove_fragment = qt_attr(url, "RemoveFragment");
      Ref both = remove_authority && remove_query ? Ref::steal(PyNumber_Or(remove_authority.get(), remove_query.get())) : Ref();
      g_url_file_options = both && remove_fragment ? PyNumber_Or(both.get(), remove_fragment.get()) : nullptr;
      PyErr_Clear();
    }
    if (Ref address = qt_attr(network.get(), "QHostAddress"))
      if (Ref text = qt_attr(address.get(), "toString"))
        g_describers.push_back({reinterpret_cast<PyTypeObject*>(address.release()), text.release(), false});
  }

  // What package code hands Qt to call later (guard_qt_handovers.cpp).
  patch_qt_handovers();
}

}  // namespace ostrel::guard
