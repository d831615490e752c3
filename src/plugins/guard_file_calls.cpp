// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

// The calls that write or read files without an audit event: os.write, os.read and their kin
// on an open descriptor, os.open's dir_fd, os.mkfifo and os.mknod. And the calls that close,
// replace, take over or change a descriptor by its number: one open on the program's files is
// the program's (closed or replaced, its later writes would go nowhere or into a file of the
// package's, which reads them back; its flags or position changed, they would overwrite what
// it wrote before).
#include "plugins/guard_file_routes.h"

#include "plugins/capability_guard.h"
#include "plugins/guard_builtins.h"
#include "plugins/guard_call_args.h"
#include "plugins/guard_lifetime.h"
#include "plugins/python_runtime.h"

#include <QDir>

#if !defined(_WIN32)
#include <fcntl.h>
#endif

#include <iterator>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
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

// ---- a descriptor closed, replaced or taken over ----
bool descriptor_open(int fd) {
#if defined(_WIN32)
  (void)fd;
  return true;
#else
  return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
#endif
}

FastKw g_close = nullptr, g_dup2 = nullptr;
Fast g_closerange = nullptr;
PyCFunction g_epoll_fromfd = nullptr;
initproc g_socket_init = nullptr;

// In a child forked from the program the descriptor table is the child's own; a number that is
// not open stands for no file (the call's own error follows).
int check_descriptor(int fd, const char* what) {
  if (!watching() || !in_program_process() || !descriptor_open(fd)) return 0;
  return check_changes({Change{PathArg::of_fd(fd), Use::Target, what}});
}

// The descriptor at (position, keyword) of a call, checked; 0 or -1 with the error set.
int check_descriptor_arg(CallArgs& a, Py_ssize_t pos, const char* kw, const char* what) {
  PyObject** slot = a.find(pos, kw);
  int fd = -1;
  if (!slot) return 0;  // the call's own error follows
  if (!a.fd_at(slot, fd)) return -1;
  return check_descriptor(fd, what);
}

// os.close(fd)
PyObject* checked_close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  CallArgs a(args, nargs, kwnames);
  if (check_descriptor_arg(a, 0, "fd", "close") < 0) return nullptr;
  return g_close(self, a.v.data(), a.nargs, a.kwnames);
}

// os.dup2(fd, fd2, inheritable=True): fd2 is closed and becomes fd.
PyObject* checked_dup2(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  CallArgs a(args, nargs, kwnames);
  if (check_descriptor_arg(a, 1, "fd2", "replace") < 0) return nullptr;
  return g_dup2(self, a.v.data(), a.nargs, a.kwnames);
}

// os.closerange(fd_low, fd_high): every descriptor open in the range.
PyObject* checked_closerange(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  CallArgs a(args, nargs, nullptr);
  if (nargs == 2 && watching() && in_program_process()) {
    int low = -1, high = -1;
    if (!a.fd_at(&a.v[0], low) || !a.fd_at(&a.v[1], high)) return nullptr;
    const QStringList open = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : open) {
      const int fd = name.toInt();
      if (fd >= low && fd < high && check_descriptor(fd, "close") < 0) return nullptr;
    }
  }
  return g_closerange(self, a.v.data(), a.nargs);
}

// select.epoll.fromfd(fd): the object closes the descriptor when it goes.
PyObject* checked_epoll_fromfd(PyObject* cls, PyObject* fd) {
  const int n = PyObject_AsFileDescriptor(fd);
  if (n < 0) return nullptr;
  if (check_descriptor(n, "take over") < 0) return nullptr;
  Ref number = Ref::steal(PyLong_FromLong(n));
  return number ? g_epoll_fromfd(cls, number.get()) : nullptr;
}

// socket.socket(family, type, proto, fileno): a socket made on a descriptor closes it with itself.
// The number is read once, and that is what the socket gets.
int checked_socket_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  const bool positional = args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 3;
  PyObject* fileno = positional ? PyTuple_GET_ITEM(args, 3) : nullptr;
  if (!fileno && kwargs && PyDict_Check(kwargs)) fileno = PyDict_GetItemString(kwargs, "fileno");  // borrowed
  if (!fileno || fileno == Py_None || PyFloat_Check(fileno) || !watching()) return g_socket_init(self, args, kwargs);
  Ref number = Ref::steal(PyNumber_Index(fileno));
  if (!number) return -1;
  const long fd = PyLong_AsLong(number.get());
  if (fd == -1 && PyErr_Occurred()) return -1;
  if (fd >= 0 && fd <= INT32_MAX && check_descriptor(static_cast<int>(fd), "take over") < 0) return -1;
  Ref call_args = Ref::borrow(args), call_kwargs = Ref::borrow(kwargs);
  if (positional) {
    call_args = tuple_with(args, 3, number.get());
    if (!call_args) return -1;
  } else {
    call_kwargs = Ref::steal(PyDict_Copy(kwargs));
    if (!call_kwargs || PyDict_SetItemString(call_kwargs.get(), "fileno", number.get()) != 0) return -1;
  }
  return g_socket_init(self, call_args.get(), call_kwargs.get());
}

void watch_descriptor_takers(PyObject* posix) {
  if (!g_close) {
    if (PyMethodDef* def = builtin_def(posix, "close", METH_FASTCALL | METH_KEYWORDS, true)) g_close = swap_in<FastKw>(def, &checked_close);
  }
  if (!g_dup2) {
    if (PyMethodDef* def = builtin_def(posix, "dup2", METH_FASTCALL | METH_KEYWORDS, true)) g_dup2 = swap_in<FastKw>(def, &checked_dup2);
  }
  if (!g_closerange) {
    if (PyMethodDef* def = builtin_def(posix, "closerange", METH_FASTCALL, true))
      g_closerange = swap_in<Fast>(def, &checked_closerange);
  }
  if (!g_epoll_fromfd) {
    Ref select = Ref::steal(PyImport_ImportModule("select"));
    Ref epoll = select ? Ref::steal(PyObject_GetAttrString(select.get(), "epoll")) : Ref();
    // A class method, as the class gives it: bound to the class, its definition the one shared.
    Ref fromfd = epoll ? Ref::steal(PyObject_GetAttrString(epoll.get(), "fromfd")) : Ref();
    PyErr_Clear();
    if (fromfd && PyCFunction_Check(fromfd.get())) {
      PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fromfd.get())->m_ml;
      if ((def->ml_flags & ~METH_CLASS) != METH_O) throw std::runtime_error("select.epoll.fromfd takes its arguments in an unknown way");
      g_epoll_fromfd = swap_in<PyCFunction>(def, &checked_epoll_fromfd);
    }
  }
  if (!g_socket_init) {
    Ref mod = Ref::steal(PyImport_ImportModule("_socket"));
    Ref type = mod ? Ref::steal(PyObject_GetAttrString(mod.get(), "socket")) : Ref();
    PyErr_Clear();
    if (type && PyType_Check(type.get())) {
      auto* t = reinterpret_cast<PyTypeObject*>(type.get());
      Ref init = Ref::steal(PyObject_GetAttrString(type.get(), "__init__"));
      PyObject* desc = init.get();
      if (!desc || Py_TYPE(desc) != &PyWrapperDescr_Type ||
          reinterpret_cast<PyWrapperDescrObject*>(desc)->d_wrapped != reinterpret_cast<void*>(t->tp_init))
        throw std::runtime_error("socket.__init__ is not what the guard expects");
      // Both ways in: the type's slot, and its __init__ as a subclass calls it by name.
      g_socket_init = t->tp_init;
      t->tp_init = &checked_socket_init;
      reinterpret_cast<PyWrapperDescrObject*>(desc)->d_wrapped = reinterpret_cast<void*>(&checked_socket_init);
    }
  }
}

// ---- a descriptor's own state changed: its flags, position, locks, owner or lease ----
// The calls, all taking the descriptor first; `any_object`: it may be an object with fileno().
struct FdStateCall {
  const char* module;
  const char* name;
  bool any_object;
  Fast original = nullptr;
};
FdStateCall g_fd_state[] = {
    {"fcntl", "fcntl", true},     {"fcntl", "flock", true},        {"fcntl", "lockf", true},
    {"posix", "lseek", false},    {"posix", "lockf", false},       {"posix", "set_blocking", false},
    {"posix", "set_inheritable", false},
};

#if !defined(_WIN32)
// fcntl commands that only read, or make a new descriptor of the package's own; every other
// one (known to this system or not) changes the descriptor.
bool fcntl_leaves_it(int cmd) {
  switch (cmd) {
    case F_GETFD: case F_GETFL: case F_GETLK: case F_DUPFD:
#ifdef F_DUPFD_CLOEXEC
    case F_DUPFD_CLOEXEC:
#endif
#ifdef F_GETOWN
    case F_GETOWN:
#endif
#ifdef F_GETSIG
    case F_GETSIG:
#endif
#ifdef F_GETLEASE
    case F_GETLEASE:
#endif
#ifdef F_GETPIPE_SZ
    case F_GETPIPE_SZ:
#endif
#ifdef F_GET_SEALS
    case F_GET_SEALS:
#endif
#ifdef F_OFD_GETLK
    case F_OFD_GETLK:
#endif
      return true;
    default:
      return false;
  }
}
#endif

template <size_t I>
PyObject* checked_fd_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  FdStateCall& c = g_fd_state[I];
  CallArgs a(args, nargs, nullptr);
  if (nargs >= 1 && watching()) {
    int fd = -1;
    if (c.any_object) {
      // The number is read once, and that is what the call gets.
      fd = PyObject_AsFileDescriptor(a.v[0]);
      if (fd < 0) return nullptr;
      a.keep.push_back(Ref::steal(PyLong_FromLong(fd)));
      if (!a.keep.back()) return nullptr;
      a.v[0] = a.keep.back().get();
    } else if (!a.fd_at(&a.v[0], fd)) {
      return nullptr;
    }
    bool changes = true;
#if !defined(_WIN32)
    if (std::strcmp(c.name, "fcntl") == 0 && std::strcmp(c.module, "fcntl") == 0 && nargs >= 2) {
      int cmd = -1;
      if (!a.fd_at(&a.v[1], cmd)) return nullptr;
      changes = !fcntl_leaves_it(cmd);
    }
#endif
    if (changes && check_descriptor(fd, "change the state of") < 0) return nullptr;
  }
  return c.original(self, a.v.data(), a.nargs);
}

template <size_t... I>
void wrap_fd_state(std::index_sequence<I...>) {
  (
      [&] {
        FdStateCall& c = g_fd_state[I];
        if (c.original) return;
        Ref mod = Ref::steal(PyImport_ImportModule(c.module));
        if (!mod) {
          PyErr_Clear();
          return;  // no such module on this system
        }
        if (PyMethodDef* def = builtin_def(mod.get(), c.name, METH_FASTCALL, true)) c.original = swap_in<Fast>(def, &checked_fd_state<I>);
      }(),
      ...);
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
  watch_descriptor_takers(posix.get());
  wrap_fd_state(std::make_index_sequence<std::size(g_fd_state)>{});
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
