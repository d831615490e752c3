// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/guard_qt_routes.h"

#include "device/device_text.h"
#include "plugins/capability_guard.h"
#include "plugins/guard_by_default.h"
#include "plugins/guard_call_args.h"
#include "plugins/guard_file_routes.h"
#include "plugins/guard_owners.h"
#include "plugins/guard_routes.h"
#include "plugins/python_runtime.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstring>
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
    // (A keyboard grab, which takes every key the user types into any window of the session:
    // guard_by_default.cpp, with the pointer's.)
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
  PyObject_HEAD PyObject* original;  // the attribute as the class held it
  PyObject* bound;                   // what it gave for an instance or class, or null
  const QtRoute* route;
};

// Static, so immutable: plugin code cannot change its methods or make one of its own.
PyTypeObject g_gated_type{};

PyObject* new_gated(PyObject* original, PyObject* bound, const QtRoute* route) {
  auto* g = PyObject_GC_New(GatedMethod, &g_gated_type);
  if (!g) return nullptr;
  Py_INCREF(original);
  g->original = original;
  g->bound = bound;  // stolen
  g->route = route;
  PyObject_GC_Track(g);
  return reinterpret_cast<PyObject*>(g);
}

PyObject* gated_get(PyObject* self, PyObject* obj, PyObject* type) {
  auto* g = reinterpret_cast<GatedMethod*>(self);
  descrgetfunc get = Py_TYPE(g->original)->tp_descr_get;
  PyObject* bound = get ? get(g->original, obj, type) : (Py_INCREF(g->original), g->original);
  if (!bound) return nullptr;
  return new_gated(g->original, bound, g->route);
}

// A network manager reads local files too (file: addresses), from C++: as private to plugin
// code as a Python read of them, whatever the network answer.
PyTypeObject* g_request_type = nullptr;
PyObject* g_request_url = nullptr;  // QNetworkRequest.url
PyObject* g_url_is_local = nullptr;  // QUrl.isLocalFile
PyObject* g_url_local = nullptr;     // QUrl.toLocalFile

int check_local_reads(PyObject* args, PyObject* kwargs) {
  if (!g_request_type || !g_url_type || !g_request_url || !g_url_is_local || !g_url_local) return 0;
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
    Ref local = Ref::steal(PyObject_CallOneArg(g_url_is_local, url.get()));
    if (!local) return -1;
    if (local.get() != Py_True) continue;
    Ref name = Ref::steal(PyObject_CallOneArg(g_url_local, url.get()));
    if (!name) return -1;
    if (check_reads({path_arg(name.get(), -1, false)}, "read through a network manager") < 0) return -1;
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
  if (g->bound && PyCFunction_Check(g->bound) && is_app(PyCFunction_GET_SELF(g->bound))) return true;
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
  PyObject* self = g->bound && PyCFunction_Check(g->bound) ? PyCFunction_GET_SELF(g->bound) : nullptr;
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
  if (route.cls && std::strcmp(route.cls, "QNetworkAccessManager") == 0 && watching() && check_local_reads(args, kwargs) < 0)
    return nullptr;
  bool applies = true;
  switch (route.on) {
    case On::Any: break;
    case On::App: applies = called_on_app(g, args); break;
    case On::AppOrThreads: applies = called_on_app(g, args) || given_programs_thread(args); break;
    case On::AppReceiver: applies = PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 && is_app(PyTuple_GET_ITEM(args, 0)); break;
    case On::ProgramMade: applies = called_on_programs(g, args); break;
    case On::Constructed: applies = PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0; break;
  }
  if (applies &&
      check(QString::fromLatin1(route.capability), describe(route, args), route.never) < 0)
    return nullptr;
  return PyObject_Call(g->bound ? g->bound : g->original, args, kwargs);
}

int gated_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* g = reinterpret_cast<GatedMethod*>(self);
  Py_VISIT(g->original);
  Py_VISIT(g->bound);
  return 0;
}

int gated_clear(PyObject* self) {
  auto* g = reinterpret_cast<GatedMethod*>(self);
  Py_CLEAR(g->original);
  Py_CLEAR(g->bound);
  return 0;
}

void gated_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  gated_clear(self);
  PyObject_GC_Del(self);
}

// ---- callables handed to Qt run under the marks of the code that handed them over ----
struct MarkedCall {
  PyObject_HEAD PyObject* target;
  Owner owner;
};

PyTypeObject g_marked_type{};
// (callable, owner) -> its marked form, so that a disconnect finds what connect handed Qt.
std::map<std::pair<PyObject*, Owner>, PyObject*> g_handed;

PyObject* marked_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* m = reinterpret_cast<MarkedCall*>(self);
  push_mark(m->owner);
  PyObject* r = PyObject_Call(m->target, args, kwargs);
  pop_mark();
  return r;
}

int marked_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<MarkedCall*>(self)->target);
  return 0;
}

int marked_clear(PyObject* self) {
  auto* m = reinterpret_cast<MarkedCall*>(self);
  if (m->target) {
    const auto it = g_handed.find({m->target, m->owner});
    if (it != g_handed.end() && it->second == self) g_handed.erase(it);
  }
  Py_CLEAR(m->target);
  return 0;
}

void marked_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  marked_clear(self);
  PyObject_GC_Del(self);
}

PyObject* marked(PyObject* target, Owner owner) {
  const auto it = g_handed.find({target, owner});
  if (it != g_handed.end()) return Py_NewRef(it->second);
  auto* m = PyObject_GC_New(MarkedCall, &g_marked_type);
  if (!m) return nullptr;
  m->target = Py_NewRef(target);
  m->owner = owner;
  PyObject_GC_Track(m);
  g_handed[{target, owner}] = reinterpret_cast<PyObject*>(m);
  return reinterpret_cast<PyObject*>(m);
}

PyTypeObject* g_signal_type = nullptr;
PyTypeObject* g_runnable_type = nullptr;
PyTypeObject* g_partial_type = nullptr;

// A slot that PyQt ties to its receiving QObject (a bound method of one, or a partial of such):
// wrapping it would lose the receiver's thread; its code's owner speaks for it instead.
bool receiver_bound(PyObject* slot) {
  for (int depth = 0; slot && depth < 8; ++depth) {
    if (PyMethod_Check(slot)) return g_qobject_type && PyObject_TypeCheck(PyMethod_GET_SELF(slot), g_qobject_type);
    if (PyCFunction_Check(slot)) {
      PyObject* self = PyCFunction_GET_SELF(slot);
      return self && g_qobject_type && PyObject_TypeCheck(self, g_qobject_type);
    }
    if (!g_partial_type || Py_TYPE(slot) != g_partial_type) return false;
    Ref func = Ref::steal(PyObject_GetAttrString(slot, "func"));
    if (!func) {
      PyErr_Clear();
      return false;
    }
    slot = func.get();  // the partial keeps it alive
  }
  return false;
}

enum class HandOver { Connect, Disconnect, SingleShot, PoolStart, RunnableCreate };

struct HandOverMethod {
  PyObject_HEAD PyObject* original;
  PyObject* bound;
  HandOver kind;
};

PyTypeObject g_handover_type{};

PyObject* new_handover(PyObject* original, PyObject* bound, HandOver kind) {
  auto* h = PyObject_GC_New(HandOverMethod, &g_handover_type);
  if (!h) return nullptr;
  h->original = Py_NewRef(original);
  h->bound = bound;  // stolen
  h->kind = kind;
  PyObject_GC_Track(h);
  return reinterpret_cast<PyObject*>(h);
}

PyObject* handover_get(PyObject* self, PyObject* obj, PyObject* type) {
  auto* h = reinterpret_cast<HandOverMethod*>(self);
  descrgetfunc get = Py_TYPE(h->original)->tp_descr_get;
  PyObject* bound = get ? get(h->original, obj, type) : Py_NewRef(h->original);
  if (!bound) return nullptr;
  return new_handover(h->original, bound, h->kind);
}

// The argument that is the callable handed over, or -1.
Py_ssize_t handed_index(HandOver kind, PyObject* args) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  switch (kind) {
    case HandOver::Connect:
    case HandOver::Disconnect:
    case HandOver::RunnableCreate:
      return n > 0 ? 0 : -1;
    case HandOver::PoolStart:
      return n > 0 && !(g_runnable_type && PyObject_TypeCheck(PyTuple_GET_ITEM(args, 0), g_runnable_type)) ? 0 : -1;
    case HandOver::SingleShot:
      for (Py_ssize_t i = n - 1; i >= 1; --i)
        if (PyCallable_Check(PyTuple_GET_ITEM(args, i))) return i;
      return -1;
  }
  return -1;
}

PyObject* handover_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* h = reinterpret_cast<HandOverMethod*>(self);
  PyObject* target = h->bound ? h->bound : h->original;
  const Py_ssize_t i = PyTuple_Check(args) ? handed_index(h->kind, args) : -1;
  PyObject* slot = i >= 0 ? PyTuple_GET_ITEM(args, i) : nullptr;
  if (!slot || !PyCallable_Check(slot) || (g_signal_type && PyObject_TypeCheck(slot, g_signal_type)) ||
      Py_TYPE(slot) == &g_marked_type || receiver_bound(slot)) {
    // Every connection of a signal of the program's, or one to Qt's own slot, is the program's.
    if (h->kind == HandOver::Disconnect && check_program_disconnect(target, slot) < 0) return nullptr;
    return PyObject_Call(target, args, kwargs);
  }
  if (h->kind == HandOver::Disconnect && check_program_disconnect(target, slot) < 0) return nullptr;
  const Parties parties = parties_now();
  Ref replacement;
  if (h->kind == HandOver::Disconnect) {
    const auto it = g_handed.find({slot, parties.none() ? kUnknown : parties.maker()});
    if (it == g_handed.end()) return PyObject_Call(target, args, kwargs);
    replacement = Ref::borrow(it->second);
  } else {
    if (parties.none()) return PyObject_Call(target, args, kwargs);
    replacement = Ref::steal(marked(slot, parties.maker()));
    if (!replacement) return nullptr;
  }
  Ref changed = tuple_with(args, i, replacement.get());
  if (!changed) return nullptr;
  return PyObject_Call(target, changed.get(), kwargs);
}

int handover_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* h = reinterpret_cast<HandOverMethod*>(self);
  Py_VISIT(h->original);
  Py_VISIT(h->bound);
  return 0;
}

int handover_clear(PyObject* self) {
  auto* h = reinterpret_cast<HandOverMethod*>(self);
  Py_CLEAR(h->original);
  Py_CLEAR(h->bound);
  return 0;
}

void handover_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  handover_clear(self);
  PyObject_GC_Del(self);
}

void ready_types() {
  static bool done = false;
  if (done) return;
  for (PyTypeObject* t : {&g_gated_type, &g_marked_type, &g_handover_type}) Py_SET_REFCNT(reinterpret_cast<PyObject*>(t), 1);
  g_gated_type.tp_name = "ostrel_guarded_method";
  g_gated_type.tp_basicsize = sizeof(GatedMethod);
  g_gated_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  g_gated_type.tp_dealloc = &gated_dealloc;
  g_gated_type.tp_traverse = &gated_traverse;
  g_gated_type.tp_clear = &gated_clear;
  g_gated_type.tp_call = &gated_call;
  g_gated_type.tp_descr_get = &gated_get;
  g_marked_type.tp_name = "ostrel_marked_callable";
  g_marked_type.tp_basicsize = sizeof(MarkedCall);
  g_marked_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  g_marked_type.tp_dealloc = &marked_dealloc;
  g_marked_type.tp_traverse = &marked_traverse;
  g_marked_type.tp_clear = &marked_clear;
  g_marked_type.tp_call = &marked_call;
  g_handover_type.tp_name = "ostrel_handover_method";
  g_handover_type.tp_basicsize = sizeof(HandOverMethod);
  g_handover_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  g_handover_type.tp_dealloc = &handover_dealloc;
  g_handover_type.tp_traverse = &handover_traverse;
  g_handover_type.tp_clear = &handover_clear;
  g_handover_type.tp_call = &handover_call;
  g_handover_type.tp_descr_get = &handover_get;
  if (PyType_Ready(&g_gated_type) < 0 || PyType_Ready(&g_marked_type) < 0 || PyType_Ready(&g_handover_type) < 0)
    py::throw_pending();
  done = true;
}

// Puts `wrapper(entry)` in place of the class's entry `name`; for __init__, of the one it inherits.
template <typename Make>
void replace_entry(PyObject* cls, const char* name, Make make) {
  PyObject* entry = qt_own_entry(cls, name);
  Ref inherited;
  if (!entry && std::strcmp(name, "__init__") == 0) {
    inherited = qt_attr(cls, name);
    entry = inherited.get();
  }
  if (!entry || Py_TYPE(entry) == &g_gated_type || Py_TYPE(entry) == &g_handover_type) return;
  Ref wrapper = Ref::steal(make(entry));
  if (!wrapper || PyObject_SetAttrString(cls, name, wrapper.get()) != 0) py::throw_pending();
}

}  // namespace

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

void gate_qt_entry(PyObject* cls, const QtRoute* route) {
  ready_types();
  replace_entry(cls, route->method, [route](PyObject* entry) { return new_gated(entry, nullptr, route); });
}

PyObject* marked_callable(PyObject* target, Owner owner) {
  ready_types();
  return marked(target, owner);
}

bool is_qt_check(PyObject* o) { return o && (Py_TYPE(o) == &g_gated_type || Py_TYPE(o) == &g_handover_type); }

void patch_qt_routes() {
  ready_types();
  Ref functools = Ref::steal(PyImport_ImportModule("functools"));
  if (functools) g_partial_type = reinterpret_cast<PyTypeObject*>(qt_attr(functools.get(), "partial").release());
  PyErr_Clear();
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
  g_signal_type = reinterpret_cast<PyTypeObject*>(qt_attr(core.get(), "pyqtBoundSignal").release());
  g_runnable_type = reinterpret_cast<PyTypeObject*>(qt_attr(core.get(), "QRunnable").release());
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
      replace_entry(cls, r.method, [&r](PyObject* entry) { return new_gated(entry, nullptr, &r); });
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
      g_url_is_local = qt_attr(reinterpret_cast<PyObject*>(g_url_type), "isLocalFile").release();
      g_url_local = qt_attr(reinterpret_cast<PyObject*>(g_url_type), "toLocalFile").release();
    }
    if (Ref address = qt_attr(network.get(), "QHostAddress"))
      if (Ref text = qt_attr(address.get(), "toString"))
        g_describers.push_back({reinterpret_cast<PyTypeObject*>(address.release()), text.release(), false});
  }

  const std::pair<const char*, std::pair<const char*, HandOver>> handovers[] = {
      {"pyqtBoundSignal", {"connect", HandOver::Connect}},   {"pyqtBoundSignal", {"disconnect", HandOver::Disconnect}},
      {"QTimer", {"singleShot", HandOver::SingleShot}},      {"QThreadPool", {"start", HandOver::PoolStart}},
      {"QThreadPool", {"tryStart", HandOver::PoolStart}},    {"QRunnable", {"create", HandOver::RunnableCreate}},
  };
  for (const auto& [cls_name, what] : handovers) {
    Ref cls = qt_attr(core.get(), cls_name);
    if (!cls || !PyType_Check(cls.get())) continue;
    const HandOver kind = what.second;
    replace_entry(cls.get(), what.first, [kind](PyObject* entry) { return new_handover(entry, nullptr, kind); });
  }
}

}  // namespace ostrel::guard
