// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/guard_library_state.h"

#include "plugins/guard_lifetime.h"
#include "plugins/guard_side_doors.h"
#include "plugins/python_runtime.h"

#include <QString>

#include <cstring>
#include <stdexcept>
#include <string>

// The library's functions that set, for the whole process, what every package then uses. A
// package calls them on its own behalf, but what they set is the program's: refused to plugin
// code, whatever it declared (guard_library_state.h). They are Python functions of library
// modules, so they are replaced in their module's namespace (which plugin code may not write)
// by a refusal that calls them for anyone else: now for the modules loaded already, and as the
// import system loads a module (_load_unlocked) or loads it anew (_exec, for a reload).
namespace ostrel::guard {

using py::Ref;

namespace {

struct LibrarySetter {
  const char* module;
  const char* name;
  const char* capability;
};
const LibrarySetter kSetters[] = {
    {"urllib.request", "install_opener", kProcessSettings},
    {"threading", "settrace", "introspection"},
    {"threading", "setprofile", "introspection"},
    {"threading", "settrace_all_threads", "introspection"},
    {"threading", "setprofile_all_threads", "introspection"},
};

// Every setter of the module `mod` behind the refusal (those behind it already stay). 0, or -1
// with the error set.
int gate_setters(PyObject* mod) {
  if (!mod || !PyModule_Check(mod)) return 0;
  const char* name = PyModule_GetName(mod);
  if (!name) {
    PyErr_Clear();
    return 0;
  }
  PyObject* dict = PyModule_GetDict(mod);  // borrowed
  for (const LibrarySetter& s : kSetters) {
    if (std::strcmp(s.module, name) != 0) continue;
    PyObject* fn = dict ? PyDict_GetItemString(dict, s.name) : nullptr;  // borrowed
    if (!fn || !PyFunction_Check(fn)) continue;
    Ref gate = Ref::steal(refused_function(fn, s.capability, QStringLiteral("%1.%2").arg(QLatin1String(s.module), QLatin1String(s.name))));
    if (!gate || PyDict_SetItemString(dict, s.name, gate.get()) != 0) return -1;
  }
  return 0;
}

// importlib._bootstrap's own, held for the process.
PyObject* g_load_unlocked = nullptr;  // _load_unlocked(spec) -> module
PyObject* g_exec = nullptr;           // _exec(spec, module) -> module

PyObject* loaded(PyObject* mod) {
  if (mod && gate_setters(mod) < 0) {
    Py_DECREF(mod);
    return nullptr;
  }
  return mod;
}

PyObject* checked_load_unlocked(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return loaded(PyObject_Vectorcall(g_load_unlocked, args, static_cast<size_t>(nargs), nullptr));
}

PyObject* checked_exec(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return loaded(PyObject_Vectorcall(g_exec, args, static_cast<size_t>(nargs), nullptr));
}

PyMethodDef g_load_unlocked_def = {"_load_unlocked", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&checked_load_unlocked)),
                                   METH_FASTCALL, nullptr};
PyMethodDef g_exec_def = {"_exec", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&checked_exec)), METH_FASTCALL, nullptr};

// Puts `def` in place of the function `name` of the import system's module; the original is kept.
void replace_in_bootstrap(PyObject* bootstrap, const char* name, PyMethodDef* def, PyObject*& original) {
  if (original) return;
  Ref fn = Ref::steal(PyObject_GetAttrString(bootstrap, name));
  if (!fn || !PyFunction_Check(fn.get())) throw std::runtime_error(std::string("importlib._bootstrap.") + name + " is not what the guard expects");
  Ref checked = Ref::steal(PyCFunction_New(def, nullptr));
  if (!checked || PyObject_SetAttrString(bootstrap, name, checked.get()) != 0) py::throw_pending();
  original = fn.release();
}

}  // namespace

void watch_library_setters() {
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  for (const LibrarySetter& s : kSetters) {
    PyObject* mod = modules && PyDict_Check(modules) ? PyDict_GetItemString(modules, s.module) : nullptr;  // borrowed
    if (mod && gate_setters(mod) < 0) py::throw_pending();
  }
  Ref bootstrap = Ref::steal(PyImport_ImportModule("_frozen_importlib"));
  if (!bootstrap) py::throw_pending();
  replace_in_bootstrap(bootstrap.get(), "_load_unlocked", &g_load_unlocked_def, g_load_unlocked);
  replace_in_bootstrap(bootstrap.get(), "_exec", &g_exec_def, g_exec);
}

}  // namespace ostrel::guard
