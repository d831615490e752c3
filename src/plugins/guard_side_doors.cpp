// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/guard_side_doors.h"

#include "plugins/capability_guard.h"
#include "plugins/guard_builtins.h"
#include "plugins/guard_call_args.h"
#include "plugins/guard_file_routes.h"
#include "plugins/guard_module_loads.h"
#include "plugins/guard_owners.h"
#include "plugins/guard_routes.h"
#include "plugins/python_runtime.h"

#include <QString>

#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::guard {

using py::Ref;

namespace {

// The terminal modules: as imported (first dotted part), and as their definitions name them.
const char* const kTerminalImports[] = {"readline", "curses", "_curses", "_curses_panel"};
const char* const kTerminalModules[] = {"readline", "_curses", "_curses_panel"};

bool listed(const char* name, const char* const* list, size_t count, bool first_part) {
  const char* dot = first_part ? std::strchr(name, '.') : nullptr;
  const size_t n = dot ? static_cast<size_t>(dot - name) : std::strlen(name);
  for (size_t i = 0; i < count; ++i)
    if (std::strlen(list[i]) == n && std::strncmp(name, list[i], n) == 0) return true;
  return false;
}

// ---- a terminal module's function: refused to every call plugin code is behind ----
struct RefusedFunction {
  PyObject_HEAD PyObject* target;
  PyObject* label;
  const char* capability;
};
PyTypeObject g_refused_type{};

PyObject* refused_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* f = reinterpret_cast<RefusedFunction*>(self);
  if (watching() && !parties_now().none() && check(QString::fromLatin1(f->capability), plain_text(f->label), true) < 0)
    return nullptr;
  return PyObject_Call(f->target, args, kwargs);
}

// What describes the function is its own; nothing that reaches it is.
PyObject* refused_getattr(PyObject* self, PyObject* name) {
  for (const char* told : {"__name__", "__qualname__", "__doc__", "__text_signature__"})
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, told) == 0)
      return PyObject_GetAttr(reinterpret_cast<RefusedFunction*>(self)->target, name);
  return PyObject_GenericGetAttr(self, name);
}

int refused_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<RefusedFunction*>(self)->target);
  return 0;
}

int refused_clear(PyObject* self) {
  auto* f = reinterpret_cast<RefusedFunction*>(self);
  Py_CLEAR(f->target);
  Py_CLEAR(f->label);
  return 0;
}

void refused_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  refused_clear(self);
  PyObject_GC_Del(self);
}

void ready_refused_type() {
  static bool done = false;
  if (done) return;
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&g_refused_type), 1);
  g_refused_type.tp_name = "ostrel_refused_function";
  g_refused_type.tp_basicsize = sizeof(RefusedFunction);
  g_refused_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  g_refused_type.tp_dealloc = &refused_dealloc;
  g_refused_type.tp_traverse = &refused_traverse;
  g_refused_type.tp_clear = &refused_clear;
  g_refused_type.tp_call = &refused_call;
  g_refused_type.tp_getattro = &refused_getattr;
  if (PyType_Ready(&g_refused_type) < 0) py::throw_pending();
  done = true;
}

// Every function of the module `mod` (named `name`) behind the refusal.
void refuse_functions(PyObject* mod, const char* name) {
  ready_refused_type();
  PyObject* dict = PyModule_GetDict(mod);  // borrowed
  if (!dict) py::throw_pending();
  std::vector<std::pair<Ref, Ref>> gates;
  PyObject *k = nullptr, *v = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    if (!PyCFunction_Check(v)) continue;
    auto* f = PyObject_GC_New(RefusedFunction, &g_refused_type);
    if (!f) py::throw_pending();
    f->target = Py_NewRef(v);
    f->label = PyUnicode_FromFormat("use %s.%U", name, k);
    f->capability = kTerminal;
    PyObject_GC_Track(f);
    Ref gate = Ref::steal(reinterpret_cast<PyObject*>(f));
    if (!f->label) py::throw_pending();
    gates.emplace_back(Ref::borrow(k), std::move(gate));
  }
  for (const auto& [key, gate] : gates)
    if (PyDict_SetItem(dict, key.get(), gate.get()) != 0) py::throw_pending();
}

// ---- files named to ssl's loaders and to the locale ----
FastKw g_verify_locations = nullptr, g_cert_chain = nullptr;
PyCFunction g_decode_cert = nullptr;
Fast g_bindtextdomain = nullptr;

// The path arguments (position, keyword) of a call, read as the call would, checked as reads.
PyObject* checked_paths(FastKw original, std::initializer_list<std::pair<Py_ssize_t, const char*>> paths,
                        const char* what, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  CallArgs a(args, nargs, kwnames);
  if (watching()) {
    std::vector<PathArg> reads;
    for (const auto& [pos, kw] : paths) {
      PyObject** slot = a.find(pos, kw);
      if (!slot || *slot == Py_None) continue;
      if (!a.path_at(slot)) return nullptr;
      reads.push_back(path_arg(*slot, -1, false));
    }
    if (!reads.empty() && check_reads(reads, what) < 0) return nullptr;
  }
  return original(self, a.v.data(), a.nargs, a.kwnames);
}

// SSLContext.load_verify_locations(cafile=None, capath=None, cadata=None): the folder is read
// as the context verifies, so it is checked as it is named.
PyObject* checked_verify_locations(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return checked_paths(g_verify_locations, {{0, "cafile"}, {1, "capath"}}, "read certificates from", self, args, nargs,
                       kwnames);
}

// SSLContext.load_cert_chain(certfile, keyfile=None, password=None)
PyObject* checked_cert_chain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return checked_paths(g_cert_chain, {{0, "certfile"}, {1, "keyfile"}}, "read a certificate or key from", self, args,
                       nargs, kwnames);
}

// _ssl._test_decode_cert(path)
PyObject* checked_decode_cert(PyObject* self, PyObject* path) {
  if (!watching()) return g_decode_cert(self, path);
  Ref given = Ref::steal(PyOS_FSPath(path));
  if (!given) return nullptr;
  if (check_reads({path_arg(given.get(), -1, false)}, "read a certificate from") < 0) return nullptr;
  return g_decode_cert(self, given.get());
}

// locale.bindtextdomain(domain, dir): the catalogues are read from the folder later, by name.
PyObject* checked_bindtextdomain(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || args[1] == Py_None || !watching()) return g_bindtextdomain(self, args, nargs);
  CallArgs a(args, nargs, nullptr);
  if (!a.path_at(&a.v[1])) return nullptr;
  if (check_reads({path_arg(a.v[1], -1, false)}, "read message catalogues from") < 0) return nullptr;
  return g_bindtextdomain(self, a.v.data(), a.nargs);
}

// A method of a type the module defines, its C entry (shared by every copy of the type).
PyMethodDef* method_def(PyObject* mod, const char* type_name, const char* name, int flags) {
  Ref type = Ref::steal(PyObject_GetAttrString(mod, type_name));
  if (!type || !PyType_Check(type.get())) throw std::runtime_error(std::string(type_name) + " is not a type");
  PyObject* dict = reinterpret_cast<PyTypeObject*>(type.get())->tp_dict;
  PyObject* desc = dict ? PyDict_GetItemString(dict, name) : nullptr;  // borrowed
  if (!desc || !PyObject_TypeCheck(desc, &PyMethodDescr_Type)) throw std::runtime_error(std::string(name) + " is not built in");
  PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(desc)->d_method;
  if ((def->ml_flags & (METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O | METH_FASTCALL | METH_METHOD)) != flags)
    throw std::runtime_error(std::string(name) + " takes its arguments in an unknown way");
  return def;
}

void watch_ssl(PyObject* mod) {
  if (!g_verify_locations) {
    g_verify_locations = swap_in<FastKw>(method_def(mod, "_SSLContext", "load_verify_locations", METH_FASTCALL | METH_KEYWORDS),
                                         &checked_verify_locations);
  }
  if (!g_cert_chain) {
    g_cert_chain = swap_in<FastKw>(method_def(mod, "_SSLContext", "load_cert_chain", METH_FASTCALL | METH_KEYWORDS),
                                   &checked_cert_chain);
  }
  if (!g_decode_cert) {
    if (PyMethodDef* def = builtin_def(mod, "_test_decode_cert", METH_O, true))
      g_decode_cert = swap_in<PyCFunction>(def, &checked_decode_cert);
  }
}

// ---- names other programs reach: POSIX shared memory and named semaphores ----
// A segment or semaphore made or removed by name is reached by every program that knows the
// name, as QSharedMemory's key is: asked for as the network, before it is made (or removed).
// A refusal then leaves nothing behind, as a refusal of a later step would not: the library
// starts its resource tracker's process after the segment is made.
FastKw g_shm_open = nullptr, g_shm_unlink = nullptr;
PyCFunction g_sem_unlink = nullptr;
newfunc g_semlock_new = nullptr;

int check_shared_name(const char* what, PyObject* name) {
  if (!watching()) return 0;
  return check(QStringLiteral("network"), QString::fromLatin1(what) + QLatin1Char(' ') + plain_text(name));
}

// _posixshmem.shm_open(path, flags, mode=0o777), shm_unlink(path)
PyObject* checked_shm_open(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  CallArgs a(args, nargs, kwnames);
  PyObject** path = a.find(0, "path");
  if (path && check_shared_name("open the shared memory", *path) < 0) return nullptr;
  return g_shm_open(self, args, nargs, kwnames);
}

PyObject* checked_shm_unlink(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  CallArgs a(args, nargs, kwnames);
  PyObject** path = a.find(0, "path");
  if (path && check_shared_name("remove the shared memory", *path) < 0) return nullptr;
  return g_shm_unlink(self, args, nargs, kwnames);
}

// _multiprocessing.sem_unlink(name)
PyObject* checked_sem_unlink(PyObject* self, PyObject* name) {
  if (check_shared_name("remove the named semaphore", name) < 0) return nullptr;
  return g_sem_unlink(self, name);
}

// _multiprocessing.SemLock(kind, value, maxvalue, name, unlink): a semaphore kept under its
// name (not removed at once, as the fork context does).
PyObject* checked_semlock_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto given = [&](Py_ssize_t pos, const char* name) -> PyObject* {
    if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) > pos) return PyTuple_GET_ITEM(args, pos);
    return kwargs && PyDict_Check(kwargs) ? PyDict_GetItemString(kwargs, name) : nullptr;  // borrowed
  };
  PyObject* name = given(3, "name");
  PyObject* unlink = given(4, "unlink");
  if (name && name != Py_None && unlink) {
    const int removed = PyObject_IsTrue(unlink);
    if (removed < 0) return nullptr;
    if (!removed && check_shared_name("make the named semaphore", name) < 0) return nullptr;
  }
  return g_semlock_new(type, args, kwargs);
}

void watch_shared_names(PyObject* mod, const char* name) {
  if (std::strcmp(name, "_posixshmem") == 0) {
    if (!g_shm_open)
      if (PyMethodDef* def = builtin_def(mod, "shm_open", METH_FASTCALL | METH_KEYWORDS, true))
        g_shm_open = swap_in<FastKw>(def, &checked_shm_open);
    if (!g_shm_unlink)
      if (PyMethodDef* def = builtin_def(mod, "shm_unlink", METH_FASTCALL | METH_KEYWORDS, true))
        g_shm_unlink = swap_in<FastKw>(def, &checked_shm_unlink);
    return;
  }
  if (!g_sem_unlink)
    if (PyMethodDef* def = builtin_def(mod, "sem_unlink", METH_O, true)) g_sem_unlink = swap_in<PyCFunction>(def, &checked_sem_unlink);
  Ref type = Ref::steal(PyObject_GetAttrString(mod, "SemLock"));
  if (!type) {
    PyErr_Clear();
    return;  // no named semaphores on this system
  }
  if (!PyType_Check(type.get())) throw std::runtime_error("SemLock is not a type");
  auto* t = reinterpret_cast<PyTypeObject*>(type.get());
  if (t->tp_new == &checked_semlock_new) return;
  if (g_semlock_new && t->tp_new != g_semlock_new) throw std::runtime_error("SemLock is made in an unknown way");
  g_semlock_new = t->tp_new;
  t->tp_new = &checked_semlock_new;
}

}  // namespace

PyObject* refused_function(PyObject* target, const char* capability, const QString& label) {
  ready_refused_type();
  auto* f = PyObject_GC_New(RefusedFunction, &g_refused_type);
  if (!f) return nullptr;
  f->target = Py_NewRef(target);
  f->label = PyUnicode_FromString(label.toUtf8().constData());
  f->capability = capability;
  PyObject_GC_Track(f);
  if (!f->label) {
    Py_DECREF(f);
    return nullptr;
  }
  return reinterpret_cast<PyObject*>(f);
}

bool refused_module(const char* name) {
  return name && listed(name, kTerminalImports, std::size(kTerminalImports), true);
}

void watch_side_door_module(PyObject* mod, bool executed) {
  PyModuleDef* def = PyModule_Check(mod) ? PyModule_GetDef(mod) : nullptr;
  if (!def || !def->m_name) return;
  if (listed(def->m_name, kTerminalModules, std::size(kTerminalModules), false)) {
    refuse_functions(mod, def->m_name);
  } else if (std::strcmp(def->m_name, "_ssl") == 0 && executed) {
    // Its context type exists once the module has run.
    watch_ssl(mod);
  } else if ((std::strcmp(def->m_name, "_posixshmem") == 0 || std::strcmp(def->m_name, "_multiprocessing") == 0) &&
             executed) {
    watch_shared_names(mod, def->m_name);
  }
}

void watch_side_doors() {
  Ref locale = Ref::steal(PyImport_ImportModule("_locale"));
  if (!locale) {
    PyErr_Clear();
    return;  // no such module on this system
  }
  if (!g_bindtextdomain) {
    if (PyMethodDef* def = builtin_def(locale.get(), "bindtextdomain", METH_FASTCALL, true))
      g_bindtextdomain = swap_in<Fast>(def, &checked_bindtextdomain);
  }
}

}  // namespace ostrel::guard
