#pragma once
// The arguments of a built-in call the guard stands in front of, as the guard's checks read
// them. Include <Python.h> first.
#include "plugins/python_runtime.h"

#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

namespace ostrel::guard {

// The C entries of built-in functions taking their arguments the fast way.
using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);
using FastKw = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Item `i` of an audit event's or a call's argument tuple; null where there is none.
inline PyObject* tuple_arg(PyObject* args, Py_ssize_t i) {
  return (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > i) ? PyTuple_GET_ITEM(args, i) : nullptr;
}

// The tuple `args` with item `i` replaced by `value`: always a new tuple, since a call may have
// been handed a tuple of its caller's (f(*t)), which must not change. Null with the error set.
inline py::Ref tuple_with(PyObject* args, Py_ssize_t i, PyObject* value) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  py::Ref out = py::Ref::steal(PyTuple_New(n));
  for (Py_ssize_t k = 0; out && k < n; ++k) PyTuple_SET_ITEM(out.get(), k, Py_NewRef(k == i ? value : PyTuple_GET_ITEM(args, k)));
  return out;
}

// A call's arguments, copied so that one may be replaced by what it converted to (a
// descriptor or path that only Python code could tell is read once, and the call gets that).
struct CallArgs {
  std::vector<PyObject*> v;
  Py_ssize_t nargs;
  PyObject* kwnames;
  std::vector<py::Ref> keep;
  CallArgs(PyObject* const* args, Py_ssize_t n, PyObject* kw)
      : v(args, args + n + (kw ? PyTuple_GET_SIZE(kw) : 0)), nargs(n), kwnames(kw) {}
  PyObject** find(Py_ssize_t pos, const char* name) {
    if (pos >= 0 && pos < nargs) return &v[static_cast<size_t>(pos)];
    if (!kwnames || !name) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
      if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, i), name) == 0) return &v[static_cast<size_t>(nargs + i)];
    return nullptr;
  }
  // Replaces a descriptor by the plain number; false with an error set.
  bool fd_at(PyObject** slot, int& fd) {
    if (!PyLong_Check(*slot)) {
      py::Ref i = py::Ref::steal(PyNumber_Index(*slot));
      if (!i) return false;
      *slot = i.get();
      keep.push_back(std::move(i));
    }
    const long value = PyLong_AsLong(*slot);
    if (PyErr_Occurred()) return false;
    fd = value < INT32_MIN || value > INT32_MAX ? -1 : static_cast<int>(value);
    return true;
  }
  // Replaces a path object by its text or bytes; false with an error set.
  bool path_at(PyObject** slot) {
    if (PyUnicode_Check(*slot) || PyBytes_Check(*slot)) return true;
    py::Ref p = py::Ref::steal(PyOS_FSPath(*slot));
    if (!p) return false;
    *slot = p.get();
    keep.push_back(std::move(p));
    return true;
  }
  // dir_fd: absent or None is the working folder.
  bool dir_fd(int& fd) {
    fd = -1;
    PyObject** slot = find(-1, "dir_fd");
    return !slot || *slot == Py_None || fd_at(slot, fd);
  }
};


}  // namespace ostrel::guard
