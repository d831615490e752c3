#pragma once
// Built-in functions refused to plugin code in the program's own process whatever they are
// called with (or whenever their first argument asks for a change): the program's end, its
// session, its timers, and the settings the whole process runs with. Each table entry names the
// function, its calling convention (confirmed as it is wrapped) and what the refusal records;
// the guard's check is put in front of its C entry. Include <Python.h> first.
#include "plugins/guard_builtins.h"
#include "plugins/guard_call_args.h"

#include <QString>

#include <stdexcept>
#include <string>
#include <utility>

namespace ostrel::guard {

struct RefusedCall {
  const char* module;
  const char* name;
  int flags;
  const char* capability;
  const char* detail;
  // Refused only when this answers true for the call's first argument (null when it has none);
  // no function: refused always.
  bool (*changes)(PyObject* first) = nullptr;
  void* original = nullptr;
};

// The check behind every entry: 0 to go on, -1 with the refusal set. Outside the program's own
// process (a child forked from it) nothing is refused. Interpreter lock held.
int refuse_call_in_program(const RefusedCall& call, PyObject* first);

namespace refused_detail {

template <RefusedCall* T, size_t I>
int check(PyObject* first) {
  const RefusedCall& r = T[I];
  if (r.changes && !r.changes(first)) return 0;
  return refuse_call_in_program(r, first);
}
inline PyObject* first_of_tuple(PyObject* args) {
  return args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
}
template <RefusedCall* T, size_t I>
PyObject* noargs(PyObject* self, PyObject* arg) {
  if (check<T, I>(nullptr) < 0) return nullptr;
  return reinterpret_cast<PyCFunction>(T[I].original)(self, arg);
}
template <RefusedCall* T, size_t I>
PyObject* one(PyObject* self, PyObject* arg) {
  if (check<T, I>(arg) < 0) return nullptr;
  return reinterpret_cast<PyCFunction>(T[I].original)(self, arg);
}
template <RefusedCall* T, size_t I>
PyObject* varargs(PyObject* self, PyObject* args) {
  if (check<T, I>(first_of_tuple(args)) < 0) return nullptr;
  return reinterpret_cast<PyCFunction>(T[I].original)(self, args);
}
template <RefusedCall* T, size_t I>
PyObject* varargs_kw(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (check<T, I>(first_of_tuple(args)) < 0) return nullptr;
  return reinterpret_cast<PyCFunctionWithKeywords>(T[I].original)(self, args, kwargs);
}
template <RefusedCall* T, size_t I>
PyObject* fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (check<T, I>(nargs > 0 ? args[0] : nullptr) < 0) return nullptr;
  return reinterpret_cast<Fast>(T[I].original)(self, args, nargs);
}
template <RefusedCall* T, size_t I>
PyObject* fast_kw(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* first = nargs > 0 ? args[0] : (kwnames && PyTuple_GET_SIZE(kwnames) > 0 ? args[0] : nullptr);
  if (check<T, I>(first) < 0) return nullptr;
  return reinterpret_cast<FastKw>(T[I].original)(self, args, nargs, kwnames);
}

template <RefusedCall* T, size_t I>
void wrap_one(PyObject* mod) {
  RefusedCall& r = T[I];
  if (r.original) return;
  PyMethodDef* def = builtin_def(mod, r.name, r.flags, true);
  if (!def) return;
  void* original = nullptr;
  switch (r.flags) {
    case METH_NOARGS: original = reinterpret_cast<void*>(swap_in<PyCFunction>(def, &noargs<T, I>)); break;
    case METH_O: original = reinterpret_cast<void*>(swap_in<PyCFunction>(def, &one<T, I>)); break;
    case METH_VARARGS: original = reinterpret_cast<void*>(swap_in<PyCFunction>(def, &varargs<T, I>)); break;
    case METH_VARARGS | METH_KEYWORDS:
      original = reinterpret_cast<void*>(swap_in<PyCFunctionWithKeywords>(def, &varargs_kw<T, I>));
      break;
    case METH_FASTCALL: original = reinterpret_cast<void*>(swap_in<Fast>(def, &fast<T, I>)); break;
    case METH_FASTCALL | METH_KEYWORDS: original = reinterpret_cast<void*>(swap_in<FastKw>(def, &fast_kw<T, I>)); break;
    default: throw std::runtime_error(std::string(r.name) + ": no wrapper for its calling convention");
  }
  r.original = original;
}

}  // namespace refused_detail

// Puts the refusal in front of every entry of the table `T` (of N entries) whose module this
// system has. Interpreter lock held; throws when a function is not what its entry says.
template <RefusedCall* T, size_t... I>
void wrap_refused_calls(std::index_sequence<I...>) {
  (
      [] {
        py::Ref mod = py::Ref::steal(PyImport_ImportModule(T[I].module));
        if (!mod) {
          PyErr_Clear();
          return;  // no such module on this system
        }
        refused_detail::wrap_one<T, I>(mod.get());
      }(),
      ...);
}

}  // namespace ostrel::guard
