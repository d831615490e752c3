#pragma once
// Built-in functions the guard puts its checks in front of: looked up by name, their calling
// convention confirmed (a different one means a Python this code does not know), and their C
// entry swapped for the guard's, which calls the original it gets back.
#include <Python.h>

#include "plugins/python_runtime.h"

#include <stdexcept>
#include <string>

namespace ostrel::guard {

// The method table entry of `module.name`. A missing one is nullptr when `may_be_missing`
// (a function this system does not have), an error otherwise.
inline PyMethodDef* builtin_def(PyObject* module, const char* name, int flags, bool may_be_missing = false) {
  py::Ref fn = py::Ref::steal(PyObject_GetAttrString(module, name));
  if (!fn && may_be_missing) {
    PyErr_Clear();
    return nullptr;
  }
  if (!fn || !PyCFunction_Check(fn.get())) throw std::runtime_error(std::string(name) + " is not built in");
  PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn.get())->m_ml;
  if ((def->ml_flags & (METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O | METH_FASTCALL)) != flags)
    throw std::runtime_error(std::string(name) + " takes its arguments in an unknown way");
  return def;
}

template <typename F>
F swap_in(PyMethodDef* def, F replacement) {
  F original = reinterpret_cast<F>(reinterpret_cast<void*>(def->ml_meth));
  def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(replacement));
  return original;
}

// The function `name` that `source` (Python code of the guard's own) defines, compiled as the
// file `file` with the interpreter's builtins. New reference; throws when it is not there.
inline py::Ref guard_function(const char* source, const char* file, const char* name) {
  py::Ref code = py::Ref::steal(Py_CompileString(source, file, Py_file_input));
  py::Ref globals = py::Ref::steal(PyDict_New());
  if (!code || !globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) py::throw_pending();
  py::Ref done = py::Ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  if (!done) py::throw_pending();
  PyObject* fn = PyDict_GetItemString(globals.get(), name);  // borrowed
  if (!fn) throw std::runtime_error(std::string("no ") + name + " in " + file);
  return py::Ref::borrow(fn);
}

}  // namespace ostrel::guard
