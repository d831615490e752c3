// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

// The calls that write or read files without an audit event: os.write, os.read and their kin
// on an open descriptor, os.open's dir_fd, os.mkfifo and os.mknod.
#include "plugins/guard_file_routes.h"

#include "plugins/capability_guard.h"
#include "plugins/guard_builtins.h"
#include "plugins/guard_call_args.h"
#include "plugins/python_runtime.h"

#include <iterator>
#include <string>
#include <utility>

namespace ostrel::guard {

using py::Ref;

namespace {

// os.write, os.read and their kin, by the position and keyword of the descriptor they write
// to and of the one they read from (-1: none).
struct FdCall {
  const char* name;
  bool keywords;
  Py_ssize_t pos;
  const char* kw;
  Py_ssize_t read_pos = -1;
  const char* read_kw = nullptr;
  void* original = nullptr;
};
FdCall g_fd_writers[] = {
    {"write", false, 0, nullptr},
    {"pwrite", false, 0, nullptr},
    {"writev", false, 0, nullptr},
    {"pwritev", false, 0, nullptr},
    {"posix_fallocate", false, 0, nullptr},
    {"sendfile", true, 0, "out_fd", 1, "in_fd"},
    {"copy_file_range", true, 1, "dst", 0, "src"},
    {"splice", true, 1, "dst", 0, "src"},
    {"read", false, -1, nullptr, 0, nullptr},
    {"pread", false, -1, nullptr, 0, nullptr},
    {"readv", false, -1, nullptr, 0, nullptr},
    {"preadv", false, -1, nullptr, 0, nullptr},
};

PyObject* call_original(void* original, bool keywords, PyObject* self, CallArgs& a) {
  if (keywords) return reinterpret_cast<FastKw>(original)(self, a.v.data(), a.nargs, a.kwnames);
  return reinterpret_cast<Fast>(original)(self, a.v.data(), a.nargs);
}

template <size_t I>
PyObject* checked_fd_writer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  FdCall& w = g_fd_writers[I];
  CallArgs a(args, nargs, w.keywords ? kwnames : nullptr);
  if (watching()) {
    if (w.pos >= 0) {
      PyObject** slot = a.find(w.pos, w.kw);
      int fd = -1;
      if (slot && !a.fd_at(slot, fd)) return nullptr;
      if (slot && check_changes({Change{PathArg::of_fd(fd), Use::Target, "write to"}}) < 0) return nullptr;
    }
    if (w.read_pos >= 0) {
      PyObject** slot = a.find(w.read_pos, w.read_kw);
      int fd = -1;
      if (slot && !a.fd_at(slot, fd)) return nullptr;
      if (slot && check_reads({PathArg::of_fd(fd)}, "read from") < 0) return nullptr;
    }
  }
  return call_original(w.original, w.keywords, self, a);
}

template <size_t I>
PyObject* checked_fd_writer_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return checked_fd_writer<I>(self, args, nargs, nullptr);
}

// os.open with dir_fd; os.mkfifo and os.mknod (no audit event at all).
FastKw g_open = nullptr, g_mkfifo = nullptr, g_mknod = nullptr;

PyObject* checked_open(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  CallArgs a(args, nargs, kwnames);
  int dir_fd = -1;
  PyObject** path = a.find(0, "path");
  if (!path || !a.dir_fd(dir_fd)) return path ? nullptr : g_open(self, args, nargs, kwnames);
  if (dir_fd < 0) return g_open(self, a.v.data(), a.nargs, a.kwnames);
  if (!a.path_at(path)) return nullptr;
  const OpenFrom from(*path, dir_fd);
  return g_open(self, a.v.data(), a.nargs, a.kwnames);
}

PyObject* checked_make_node(FastKw original, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  CallArgs a(args, nargs, kwnames);
  if (watching()) {
    int dir_fd = -1;
    PyObject** path = a.find(0, "path");
    if (path && (!a.path_at(path) || !a.dir_fd(dir_fd))) return nullptr;
    const PathArg where = path ? path_arg(*path, dir_fd, false) : PathArg::unknown();
    if (check_changes({Change{where, Use::Name, "make a special file at"}}) < 0) return nullptr;
  }
  return original(self, a.v.data(), a.nargs, a.kwnames);
}

PyObject* checked_mkfifo(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return checked_make_node(g_mkfifo, self, args, nargs, kwnames);
}
PyObject* checked_mknod(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return checked_make_node(g_mknod, self, args, nargs, kwnames);
}

template <size_t... I>
void wrap_fd_writers(PyObject* posix, std::index_sequence<I...>) {
  (
      [&] {
        FdCall& w = g_fd_writers[I];
        if (w.original) return;
        PyMethodDef* def = builtin_def(posix, w.name, w.keywords ? (METH_FASTCALL | METH_KEYWORDS) : METH_FASTCALL, true);
        if (!def) return;
        w.original = w.keywords ? reinterpret_cast<void*>(swap_in<FastKw>(def, &checked_fd_writer<I>))
                                : reinterpret_cast<void*>(swap_in<Fast>(def, &checked_fd_writer_fast<I>));
      }(),
      ...);
}

}  // namespace

void watch_file_writes() {
  Ref posix = Ref::steal(PyImport_ImportModule("posix"));
  if (!posix) {
    PyErr_Clear();
    return;  // no such module on this system
  }
  wrap_fd_writers(posix.get(), std::make_index_sequence<std::size(g_fd_writers)>{});
  if (!g_open) {
    if (PyMethodDef* def = builtin_def(posix.get(), "open", METH_FASTCALL | METH_KEYWORDS, true)) g_open = swap_in<FastKw>(def, &checked_open);
  }
  if (!g_mkfifo) {
    if (PyMethodDef* def = builtin_def(posix.get(), "mkfifo", METH_FASTCALL | METH_KEYWORDS, true))
      g_mkfifo = swap_in<FastKw>(def, &checked_mkfifo);
  }
  if (!g_mknod) {
    if (PyMethodDef* def = builtin_def(posix.get(), "mknod", METH_FASTCALL | METH_KEYWORDS, true))
      g_mknod = swap_in<FastKw>(def, &checked_mknod);
  }
}

}  // namespace ostrel::guard
