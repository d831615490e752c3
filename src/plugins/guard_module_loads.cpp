// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/guard_module_loads.h"

#include "plugins/guard_builtins.h"
#include "plugins/guard_call_args.h"
#include "plugins/guard_handovers.h"
#include "plugins/python_runtime.h"

#include <stdexcept>

namespace ostrel::guard {

using py::Ref;

namespace {

PyCFunction g_exec_dynamic = nullptr;
Fast g_create_dynamic = nullptr;

void watch_module(PyObject* mod, bool executed) {
  watch_database_module(mod, executed);
  watch_side_door_module(mod, executed);
}

// A module the guard cannot watch does not load: the result, or null with the error set.
PyObject* watched(PyObject* r, PyObject* mod, bool executed) {
  if (!r) return nullptr;
  try {
    watch_module(mod, executed);
  } catch (const std::exception& e) {
    Py_DECREF(r);
    PyErr_Format(PyExc_PermissionError, "Ostrel cannot watch this module: %s", e.what());
    return nullptr;
  }
  if (PyErr_Occurred()) {
    Py_DECREF(r);
    return nullptr;
  }
  return r;
}

PyObject* checked_exec_dynamic(PyObject* self, PyObject* mod) {
  PyObject* r = g_exec_dynamic(self, mod);
  if (r && after_extension_load(nullptr, mod) < 0) {
    Py_DECREF(r);
    return nullptr;
  }
  return watched(r, mod, true);
}

PyObject* checked_create_dynamic(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  // The interpreter hands out a copy of a module loaded once without telling: asked for here.
  if (nargs >= 1 && before_extension_load(args[0]) < 0) return nullptr;
  PyObject* mod = g_create_dynamic(self, args, nargs);
  if (mod && nargs >= 1 && after_extension_load(args[0], mod) < 0) {
    Py_DECREF(mod);
    return nullptr;
  }
  return watched(mod, mod, false);
}

}  // namespace

void watch_module_loads() {
  if (g_exec_dynamic) return;
  Ref imp = Ref::steal(PyImport_ImportModule("_imp"));
  if (!imp) py::throw_pending();
  PyMethodDef* exec_def = builtin_def(imp.get(), "exec_dynamic", METH_O);
  PyMethodDef* create_def = builtin_def(imp.get(), "create_dynamic", METH_FASTCALL);
  g_exec_dynamic = swap_in<PyCFunction>(exec_def, &checked_exec_dynamic);
  g_create_dynamic = swap_in<Fast>(create_def, &checked_create_dynamic);
  // Loaded already (by the host, or built in): watched now.
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  PyObject* copy = modules ? PyDict_Copy(modules) : nullptr;
  Ref held = Ref::steal(copy);
  PyObject *k = nullptr, *v = nullptr;
  Py_ssize_t pos = 0;
  while (copy && PyDict_Next(copy, &pos, &k, &v))
    if (PyModule_Check(v)) watch_module(v, true);
  PyErr_Clear();
}

}  // namespace ostrel::guard
