// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/guard_by_default.h"

#include "device/device_text.h"
#include "plugins/capability_guard.h"
#include "plugins/guard_lifetime.h"
#include "plugins/guard_qt_routes.h"
#include "plugins/guard_routes.h"
#include "plugins/python_runtime.h"

#include <QObject>
#include <QString>

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ostrel::guard {
// Names of their own: the guard's files that read <Python.h> share one compile.
namespace by_default {
namespace {

using py::Ref;

// ---- what the rules go by ----

// A name that says its call changes something: set..., add..., remove..., ...
const char* const kChangeWords[] = {"set",   "add",     "remove", "install", "unset",   "insert",   "register",
                                    "unregister", "clear", "reset", "enable", "disable", "release", "define",
                                    "restore", "change", "abort", "cancel", "close", "kill", "stop",
                                    "quit", "exit", "start", "freeze", "unfreeze", "interrupt", "block",
                                    "cleanup", "initialize"};

// Whether a name begins with a word that says its call changes something (set, add, remove, ...),
// followed by the rest of a name in capitals (setText, not settings).
bool begins_with_change(const char* name) {
  while (*name == '_') ++name;
  for (const char* w : kChangeWords) {
    const size_t n = std::strlen(w);
    if (std::strncmp(name, w, n) == 0 && (name[n] == '\0' || name[n] == '_' || (name[n] >= 'A' && name[n] <= 'Z')))
      return true;
  }
  return false;
}

// ---- who made an object ----
PyTypeObject* g_wrapper_type = nullptr;  // sip.simplewrapper
PyObject* g_qobject = nullptr;            // QObject
PyObject* g_py_created = nullptr;         // sip.ispycreated
PyObject* g_unwrap = nullptr;             // sip.unwrapinstance
PyObject* g_wrap = nullptr;               // sip.wrapinstance

// Objects the host made for a package's own use (a caption of its step editor, the layout of
// its settings page).
std::mutex g_given_m;
std::unordered_set<const QObject*> g_given;
std::unordered_set<const QObject*> g_given_wired;  // their destruction takes them out

bool python_made(PyObject* o) {
  Ref made = Ref::steal(PyObject_CallOneArg(g_py_created, o));
  if (!made) PyErr_Clear();
  return made.get() == Py_True;
}

QObject* cpp_of(PyObject* o) {
  Ref address = Ref::steal(PyObject_CallOneArg(g_unwrap, o));
  void* cpp = address ? PyLong_AsVoidPtr(address.get()) : nullptr;
  if (!cpp) PyErr_Clear();
  return static_cast<QObject*>(cpp);
}

// The object a pyqtBoundSignal belongs to: where PyQt keeps it in the signal (found as the
// guard starts, from a signal of an object of its own), or 0 when it cannot be found.
PyTypeObject* g_bound_signal_type = nullptr;
Py_ssize_t g_signal_owner_offset = 0;

void find_signal_owner() {
  Ref probe = Ref::steal(PyObject_CallNoArgs(g_qobject));
  Ref signal = probe ? Ref::steal(PyObject_GetAttrString(probe.get(), "destroyed")) : Ref();
  if (!signal || Py_TYPE(signal.get()) != g_bound_signal_type) {
    PyErr_Clear();
    return;
  }
  const Py_ssize_t size = g_bound_signal_type->tp_basicsize;
  for (Py_ssize_t at = static_cast<Py_ssize_t>(sizeof(PyObject)); at + static_cast<Py_ssize_t>(sizeof(PyObject*)) <= size;
       at += static_cast<Py_ssize_t>(sizeof(PyObject*))) {
    if (*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(signal.get()) + at) == probe.get()) {
      g_signal_owner_offset = at;
      return;
    }
  }
}

// The built-in functions a module holds, by name.
std::vector<std::pair<std::string, Ref>> builtin_functions(PyObject* mod) {
  std::vector<std::pair<std::string, Ref>> out;
  PyObject* dict = PyModule_GetDict(mod);  // borrowed
  PyObject *k = nullptr, *v = nullptr;
  Py_ssize_t pos = 0;
  while (dict && PyDict_Next(dict, &pos, &k, &v)) {
    const char* name = PyUnicode_Check(k) ? PyUnicode_AsUTF8(k) : nullptr;
    if (!name) {
      PyErr_Clear();
      continue;
    }
    if (PyCFunction_Check(v)) out.emplace_back(name, Ref::borrow(v));
  }
  return out;
}

// ---- the interpreter's setters and the module functions: their C entries swapped for slots
// of the refusal, one per function ----
using Kw = PyObject* (*)(PyObject*, PyObject*, PyObject*);
using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);
using FastKw = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

struct Slot {
  void* original = nullptr;
  const char* capability = nullptr;
  std::string label;
  // Refused only when this answers true for the first argument; null: always.
  bool (*applies)(PyObject* first) = nullptr;
  // Decides with every argument in place of `applies` (faulthandler's thread choice).
  int (*decide)(const Slot& slot, PyObject* args, PyObject* kwargs) = nullptr;
};
constexpr size_t kSlots = 64;
Slot g_slots[kSlots];
size_t g_slots_used = 0;
std::set<PyMethodDef*> g_slotted;

int refuse_slot(const Slot& s, PyObject* first) {
  QString detail = QString::fromStdString(s.label);
  if (first) detail += QLatin1Char(' ') + plain_text(first);
  return check(QString::fromLatin1(s.capability), _first_code_points(detail, 140), true);
}

// 0 to go on, -1 with the refusal set. In a child forked from the program nothing is refused.
int slot_check(size_t i, PyObject* first) {
  const Slot& s = g_slots[i];
  if (!watching() || !in_program_process()) return 0;
  if (s.applies && !s.applies(first)) return 0;
  return refuse_slot(s, first);
}

PyObject* first_of(PyObject* args) {
  return args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
}

template <size_t I>
PyObject* slot_noargs(PyObject* self, PyObject* a) {
  if (slot_check(I, nullptr) < 0) return nullptr;
  return reinterpret_cast<PyCFunction>(g_slots[I].original)(self, a);
}
template <size_t I>
PyObject* slot_one(PyObject* self, PyObject* a) {
  if (slot_check(I, a) < 0) return nullptr;
  return reinterpret_cast<PyCFunction>(g_slots[I].original)(self, a);
}
template <size_t I>
PyObject* slot_varargs(PyObject* self, PyObject* args) {
  if (slot_check(I, first_of(args)) < 0) return nullptr;
  return reinterpret_cast<PyCFunction>(g_slots[I].original)(self, args);
}
template <size_t I>
PyObject* slot_varargs_kw(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Slot& s = g_slots[I];
  if (s.decide) {
    if (watching() && in_program_process() && s.decide(s, args, kwargs) < 0) return nullptr;
  } else if (slot_check(I, first_of(args)) < 0) {
    return nullptr;
  }
  return reinterpret_cast<Kw>(s.original)(self, args, kwargs);
}
template <size_t I>
PyObject* slot_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (slot_check(I, nargs > 0 ? args[0] : nullptr) < 0) return nullptr;
  return reinterpret_cast<Fast>(g_slots[I].original)(self, args, nargs);
}
template <size_t I>
PyObject* slot_fast_kw(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* first = nargs > 0 || (kwnames && PyTuple_GET_SIZE(kwnames) > 0) ? args[0] : nullptr;
  if (slot_check(I, first) < 0) return nullptr;
  return reinterpret_cast<FastKw>(g_slots[I].original)(self, args, nargs, kwnames);
}

struct SlotEntries {
  PyCFunction noargs, one, varargs;
  Kw varargs_kw;
  Fast fast;
  FastKw fast_kw;
};
template <size_t... I>
std::array<SlotEntries, sizeof...(I)> slot_entries(std::index_sequence<I...>) {
  return {SlotEntries{&slot_noargs<I>, &slot_one<I>, &slot_varargs<I>, &slot_varargs_kw<I>, &slot_fast<I>, &slot_fast_kw<I>}...};
}
const std::array<SlotEntries, kSlots> g_slot_entries = slot_entries(std::make_index_sequence<kSlots>{});

template <typename F>
PyCFunction as_entry(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}

// Puts the built-in function `fn` behind a slot of the refusal (once: a later guard of the same
// interpreter finds it there).
void refuse_builtin(PyObject* fn, const char* capability, const std::string& label, bool (*applies)(PyObject*) = nullptr,
                    int (*decide)(const Slot&, PyObject*, PyObject*) = nullptr) {
  if (!fn || !PyCFunction_Check(fn)) return;
  PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn)->m_ml;
  if (g_slotted.count(def)) return;
  if (g_slots_used >= kSlots) throw std::runtime_error("more setters than the guard has slots for: " + label);
  const size_t i = g_slots_used;
  const SlotEntries& e = g_slot_entries[i];
  PyCFunction entry = nullptr;
  switch (def->ml_flags & (METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O | METH_FASTCALL | METH_METHOD)) {
    case METH_NOARGS: entry = e.noargs; break;
    case METH_O: entry = e.one; break;
    case METH_VARARGS: entry = e.varargs; break;
    case METH_VARARGS | METH_KEYWORDS: entry = as_entry(e.varargs_kw); break;
    case METH_FASTCALL: entry = as_entry(e.fast); break;
    case METH_FASTCALL | METH_KEYWORDS: entry = as_entry(e.fast_kw); break;
    default: throw std::runtime_error(label + " takes its arguments in an unknown way");
  }
  if (decide && entry != as_entry(e.varargs_kw)) throw std::runtime_error(label + " takes its arguments in an unknown way");
  g_slots[i] = Slot{reinterpret_cast<void*>(def->ml_meth), capability, label, applies, decide};
  def->ml_meth = entry;
  g_slotted.insert(def);
  ++g_slots_used;
}

// faulthandler.dump_traceback(file=sys.stderr, all_threads=True): every thread's stack is other
// packages' code and values; the calling thread's own is its own.
int decide_dump_traceback(const Slot& slot, PyObject* args, PyObject* kwargs) {
  PyObject* all = args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 1 ? PyTuple_GET_ITEM(args, 1) : nullptr;
  if (!all && kwargs && PyDict_Check(kwargs)) all = PyDict_GetItemString(kwargs, "all_threads");  // borrowed
  const int every = all ? PyObject_IsTrue(all) : 1;
  if (every < 0) return -1;
  return every ? refuse_slot(slot, nullptr) : 0;
}

bool program_made_first(PyObject* first) { return first && made_by_program(first, false); }

// A second application object would take the first one's place for the whole process.
QtRoute g_application_inits[] = {
    {"PyQt5.QtCore", "QCoreApplication", "__init__", kProcessSettings, true, On::Constructed},
    {"PyQt5.QtGui", "QGuiApplication", "__init__", kProcessSettings, true, On::Constructed},
    {"PyQt5.QtWidgets", "QApplication", "__init__", kProcessSettings, true, On::Constructed},
};

}  // namespace

bool made(PyObject* o, bool qobjects_only) {
  if (!o || !g_wrapper_type || !PyObject_TypeCheck(o, g_wrapper_type)) return false;
  const bool qobject = PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(g_qobject));
  if (qobjects_only && !qobject) return false;
  if (python_made(o)) return false;
  if (!qobject) return true;
  QObject* q = cpp_of(o);
  if (!q) return true;  // cannot be told: the program's
  {
    std::lock_guard<std::mutex> l(g_given_m);
    if (g_given.count(q)) return false;
  }
  int depth = 0;
  for (QObject* p = q->parent(); p && depth < 64; p = p->parent(), ++depth) {
    Ref address = Ref::steal(PyLong_FromVoidPtr(p));
    Ref parent = address ? Ref::steal(PyObject_CallFunctionObjArgs(g_wrap, address.get(), g_qobject, nullptr)) : Ref();
    if (!parent) {
      PyErr_Clear();
      continue;
    }
    if (python_made(parent.get())) return false;
  }
  return true;
}

bool wrapper(PyObject* o, bool* qobject) {
  if (!o || !g_wrapper_type || !PyObject_TypeCheck(o, g_wrapper_type)) return false;
  if (qobject) *qobject = PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(g_qobject));
  return true;
}

PyObject* owner_of_signal(PyObject* signal) {
  if (!signal || !g_bound_signal_type || Py_TYPE(signal) != g_bound_signal_type || g_signal_owner_offset <= 0) return nullptr;
  PyObject* owner = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(signal) + g_signal_owner_offset);
  return owner && g_wrapper_type && PyObject_TypeCheck(owner, g_wrapper_type) ? owner : nullptr;
}

void given(QObject* o) {
  if (!o) return;
  std::lock_guard<std::mutex> l(g_given_m);
  g_given.insert(o);
  if (!g_given_wired.insert(o).second) return;
  QObject::connect(o, &QObject::destroyed, [o] {
    std::lock_guard<std::mutex> l(g_given_m);
    g_given.erase(o);
    g_given_wired.erase(o);
  });
}

void withdrawn(QObject* o) {
  std::lock_guard<std::mutex> l(g_given_m);
  g_given.erase(o);
}

int disconnect_check(PyObject* disconnect, PyObject* slot) {
  if (!watching() || !g_wrapper_type || !disconnect || !PyCFunction_Check(disconnect)) return 0;
  PyObject* signal = PyCFunction_GET_SELF(disconnect);
  if (!signal || !g_bound_signal_type || Py_TYPE(signal) != g_bound_signal_type) return 0;
  // A Python callable was connected by Python code, and is that code's to take back; all the
  // signal's connections, or one to a slot or signal of Qt's, may be the program's own.
  if (slot && PyCallable_Check(slot) && !PyCFunction_Check(slot) && Py_TYPE(slot) != g_bound_signal_type &&
      !PyObject_TypeCheck(slot, g_wrapper_type))
    return 0;
  PyObject* owner = owner_of_signal(signal);
  if (owner && !made(owner, true)) return 0;  // (one that cannot be told is the program's)
  return check(QString::fromLatin1(kProgramLifetime),
               QStringLiteral("disconnect a signal of %1").arg(owner ? plain_text(owner) : QStringLiteral("an object Ostrel made")),
               true);
}

void interpreter_setters() {
  const char* const modules[] = {"sys", "gc", "_tracemalloc", "faulthandler", "_thread"};
  // Left to their own checks, or no setters of the whole process: a thread's start and its own
  // exit, the collector's switch (PyQt's sip turns it off and on for every package), and what
  // the hand-over watch marks.
  const std::set<std::string> own_checks = {
      "sys.exit",          "sys.settrace",         "sys.setprofile",       "sys.set_asyncgen_hooks",
      "gc.enable",         "gc.disable",           "_thread.start_new",    "_thread.start_new_thread",
      "_thread._set_sentinel", "_thread.exit",     "_thread.exit_thread",  "faulthandler.is_enabled"};
  for (const char* module : modules) {
    Ref mod = Ref::steal(PyImport_ImportModule(module));
    if (!mod) {
      PyErr_Clear();
      continue;  // not on this system
    }
    const std::string shown = std::strcmp(module, "_tracemalloc") == 0 ? "tracemalloc" : module;
    for (const auto& [name, fn] : builtin_functions(mod.get())) {
      const std::string full = std::string(module) + '.' + name;
      if (own_checks.count(full)) continue;
      const std::string label = shown + '.' + name;
      if (full == "faulthandler.dump_traceback") {
        refuse_builtin(fn.get(), "introspection", label, nullptr, &decide_dump_traceback);
      } else if (std::strcmp(module, "faulthandler") == 0 && name.compare(0, 1, "_") != 0) {
        // The crash handler's other doors set it for the whole process, or write every
        // thread's stack later.
        refuse_builtin(fn.get(), name.compare(0, 4, "dump") == 0 ? "introspection" : kProcessSettings, label);
      } else if (full == "_thread.interrupt_main") {
        refuse_builtin(fn.get(), kProgramLifetime, label);
      } else if (begins_with_change(name.c_str())) {
        refuse_builtin(fn.get(), kProcessSettings, label);
      }
    }
  }
}

void qt_by_default() {
  Ref sip = Ref::steal(PyImport_ImportModule("PyQt5.sip"));
  Ref core = Ref::steal(PyImport_ImportModule("PyQt5.QtCore"));
  if (!sip || !core) {
    PyErr_Clear();
    return;  // no PyQt5: nobody reaches Qt from Python
  }
  if (!g_py_created) {
    g_wrapper_type = reinterpret_cast<PyTypeObject*>(qt_attr(sip.get(), "simplewrapper").release());
    g_py_created = qt_attr(sip.get(), "ispycreated").release();
    g_unwrap = qt_attr(sip.get(), "unwrapinstance").release();
    g_wrap = qt_attr(sip.get(), "wrapinstance").release();
    g_qobject = qt_attr(core.get(), "QObject").release();
    g_bound_signal_type = reinterpret_cast<PyTypeObject*>(qt_attr(core.get(), "pyqtBoundSignal").release());
    find_signal_owner();
  }
  if (!g_wrapper_type || !PyType_Check(reinterpret_cast<PyObject*>(g_wrapper_type)) || !g_py_created || !g_unwrap ||
      !g_wrap || !g_qobject)
    throw std::runtime_error("sip is not what the guard expects");

  std::map<std::string, Ref> modules;
  for (const char* name : {"PyQt5.QtCore", "PyQt5.QtGui", "PyQt5.QtWidgets"}) {
    Ref m = Ref::steal(PyImport_ImportModule(name));
    if (!m) PyErr_Clear();  // not installed: nothing reaches it
    else modules.emplace(name, std::move(m));
  }
  // A second application object, through the class's own constructor.
  for (QtRoute& r : g_application_inits) {
    const auto it = modules.find(r.module);
    Ref cls = it == modules.end() ? Ref() : qt_attr(it->second.get(), r.cls);
    if (cls && PyType_Check(cls.get())) gate_qt_entry(cls.get(), &r);
  }
  // Every method of every class, at its call.
  watch_qt_calls(core.get(), sip.get(), modules);

  // The module functions of Qt's that set what the whole process runs with, and sip's deletion
  // and ownership calls on the program's objects.
  const std::set<std::string> stream_manipulators = {"qSetRealNumberPrecision", "qSetPadChar", "qSetFieldWidth"};
  const char* const qt_prefixes[] = {"qAdd", "qRemove", "qInstall", "qRegister", "qUnregister", "qSet",
                                     "pyqtRemove", "pyqtRestore", "pyqtSet", "qt_set", "qsrand"};
  for (const char* module : {"PyQt5.QtCore", "PyQt5.QtGui", "PyQt5.QtWidgets"}) {
    const auto it = modules.find(module);
    if (it == modules.end()) continue;
    for (const auto& [name, fn] : builtin_functions(it->second.get())) {
      if (stream_manipulators.count(name)) continue;
      for (const char* p : qt_prefixes) {
        if (name.compare(0, std::strlen(p), p) != 0) continue;
        refuse_builtin(fn.get(), kProcessSettings, std::string(module + std::strlen("PyQt5.")) + '.' + name);
        break;
      }
    }
  }
  for (const char* name : {"delete", "transferto", "transferback", "setdeleted", "assign"})
    if (Ref fn = qt_attr(sip.get(), name)) refuse_builtin(fn.get(), kProgramLifetime, std::string("sip.") + name, &program_made_first);
  for (const char* name : {"setdestroyonexit", "enableautoconversion", "enableoverflowchecking", "settracemask", "setapi"})
    if (Ref fn = qt_attr(sip.get(), name)) refuse_builtin(fn.get(), kProcessSettings, std::string("sip.") + name);
}

}  // namespace by_default

bool made_by_program(PyObject* o, bool qobjects_only) { return by_default::made(o, qobjects_only); }
bool is_qt_wrapper(PyObject* o, bool* qobject) { return by_default::wrapper(o, qobject); }
void count_as_packages(QObject* o) { by_default::given(o); }
void withdraw_from_packages(QObject* o) { by_default::withdrawn(o); }
int check_program_disconnect(PyObject* disconnect, PyObject* slot) { return by_default::disconnect_check(disconnect, slot); }
PyObject* signal_owner(PyObject* bound_signal) { return by_default::owner_of_signal(bound_signal); }
bool name_says_it_changes(const char* name) { return by_default::begins_with_change(name); }
void watch_interpreter_setters() { by_default::interpreter_setters(); }
void watch_by_default() { by_default::qt_by_default(); }

}  // namespace ostrel::guard
