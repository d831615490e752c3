// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/guard_file_routes.h"
#include "plugins/guard_handovers.h"

#include "plugins/guard_builtins.h"

#include "plugins/capability_guard.h"
#include "plugins/guard_owners.h"
#include "plugins/plugin_guard.h"
#include "plugins/python_runtime.h"

#include <cstdint>
#include <cstdlib>
#ifndef _WIN32
#include <sys/ioctl.h>
#endif
#include <cstring>
#include <stdexcept>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>

#include <QLibrary>
#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace ostrel::guard {

using py::Ref;

namespace {

PyObject* arg_at(PyObject* args, Py_ssize_t i) {
  return (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > i) ? PyTuple_GET_ITEM(args, i) : nullptr;
}

// A descriptor argument of an event: the number, or -1 when it is none.
int int_arg(PyObject* args, Py_ssize_t i) {
  PyObject* o = arg_at(args, i);
  if (!o || !PyLong_Check(o)) return -1;
  const long v = PyLong_AsLong(o);
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return -1;
  }
  return v < INT32_MIN || v > INT32_MAX ? -1 : static_cast<int>(v);
}

bool bytes_of(PyObject* o, std::string& out) {
  if (PyBytes_Check(o)) {
    out.assign(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
    return true;
  }
  if (PyUnicode_Check(o)) {
    Ref b = Ref::steal(PyUnicode_EncodeFSDefault(o));
    if (!b) {
      PyErr_Clear();
      return false;
    }
    out.assign(PyBytes_AS_STRING(b.get()), static_cast<size_t>(PyBytes_GET_SIZE(b.get())));
    return true;
  }
  return false;
}

// os.open's dir_fd, which its audit event leaves out: set around the call for the path object
// the call was given, so that only that call's event takes it.
struct OpenContext {
  PyObject* path = nullptr;
  int dir_fd = -1;
};
thread_local OpenContext t_open;

// Whether an "open" event opens for writing: by its flags, or by its mode (some modules give
// only a mode: "ab" with no flags).
bool opens_for_writing(PyObject* args) {
  PyObject* mode = arg_at(args, 1);
  if (mode && PyUnicode_Check(mode)) {
    Py_ssize_t n = 0;
    const char* m = PyUnicode_AsUTF8AndSize(mode, &n);
    if (!m) {
      PyErr_Clear();
      return true;
    }
    if (std::strpbrk(m, "wax+")) return true;
  }
  PyObject* flags = arg_at(args, 2);
  if (flags && PyLong_Check(flags)) {
    const long f = PyLong_AsLong(flags);
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return true;
    }
    return (f & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
  }
  return false;
}

// A sqlite database name: the file, read both as a plain name and as a "file:" address (the
// event does not say which it is).
std::vector<Change> sqlite_changes(PyObject* database) {
  std::string name;
  if (!database || !bytes_of(database, name)) return {Change{PathArg::unknown(), Use::Target, "open a database at"}};
  if (name.empty() || name == ":memory:") return {};
  std::vector<Change> out{Change{PathArg::of_path(name), Use::Target, "open a database at"}};
  if (name.compare(0, 5, "file:") == 0) {
    std::string rest = name.substr(5);
    if (rest.compare(0, 11, "//localhost") == 0) rest = rest.substr(11);
    else if (rest.compare(0, 2, "//") == 0 && rest.size() > 2 && rest[2] == '/') rest = rest.substr(2);
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string decoded;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%' && i + 2 < rest.size()) {
        decoded += static_cast<char>(std::strtol(rest.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
      } else {
        decoded += rest[i];
      }
    }
    if (!decoded.empty() && decoded != ":memory:") out.push_back(Change{PathArg::of_path(decoded), Use::Target, "open a database at"});
  }
  return out;
}

Change change(PyObject* o, int dir_fd, Use use, const char* what, bool holders = false) {
  return Change{path_arg(o, dir_fd), use, what, holders};
}

// The changes an event makes.
std::vector<Change> changes_of(Ev ev, const char* event, PyObject* args) {
  PyObject* a0 = arg_at(args, 0);
  PyObject* a1 = arg_at(args, 1);
  switch (ev) {
    case Ev::Open: {
      int dir_fd = -1;
      if (t_open.path && t_open.path == a0) dir_fd = t_open.dir_fd;
      return {change(a0, dir_fd, Use::Target, "open for writing")};
    }
    case Ev::Mmap:
      return {Change{PathArg::of_fd(int_arg(args, 0)), Use::Target, "map for writing"}};
    case Ev::Ioctl:
      return {Change{PathArg::of_fd(int_arg(args, 0)), Use::Target, "control"}};
    case Ev::Sqlite:
      return sqlite_changes(a0);
    case Ev::FileOp:
    case Ev::Shutil:
      break;
    default:
      return {};
  }
  const std::string e(event);
  if (e == "os.rename") {
    Change onto = change(a1, int_arg(args, 3), Use::Name, "rename onto", true);
    onto.link = Change::Link::From;
    onto.link_from = path_arg(a0, int_arg(args, 2), false);
    return {change(a0, int_arg(args, 2), Use::Name, "rename", true), onto};
  }
  if (e == "os.remove" || e == "os.rmdir") return {change(a0, int_arg(args, 1), Use::Name, "remove", true)};
  if (e == "os.link") {
    Change at = change(a1, int_arg(args, 3), Use::Name, "make a hard link at");
    at.link = Change::Link::From;
    at.link_from = path_arg(a0, int_arg(args, 2), false);
    return {change(a0, int_arg(args, 2), Use::Target, "make a hard link to"), at};
  }
  if (e == "os.symlink") {
    Change at = change(a1, int_arg(args, 2), Use::Name, "make a link at");
    std::string text;
    if (!a0 || !bytes_of(a0, text)) return {Change{PathArg::unknown(), Use::Name, "make a link to"}};
    at.link = Change::Link::Text;
    at.link_text = text;
    return {at};
  }
  if (e == "os.truncate") return {change(a0, -1, Use::Target, "truncate")};
  if (e == "os.chmod") return {change(a0, int_arg(args, 2), Use::Target, "change the mode of", true)};
  if (e == "os.chown") return {change(a0, int_arg(args, 3), Use::Target, "change the owner of", true)};
  if (e == "os.mkdir") return {change(a0, int_arg(args, 2), Use::Name, "make a folder at")};
  if (e == "os.utime") return {change(a0, int_arg(args, 3), Use::Target, "change the times of")};
  if (e == "os.setxattr" || e == "os.removexattr" || e == "os.chflags" || e == "os.lchflags")
    return {change(a0, -1, Use::Target, "change the attributes of")};
  if (e == "shutil.copyfile" || e == "shutil.copymode" || e == "shutil.copystat")
    return {change(a1, -1, Use::Target, "copy onto")};
  if (e == "shutil.copytree") return {change(a1, -1, Use::Name, "copy a folder to")};
  if (e == "shutil.rmtree") return {change(a0, int_arg(args, 1), Use::Name, "remove", true)};
  if (e == "shutil.move") return {change(a0, -1, Use::Name, "move", true), change(a1, -1, Use::Name, "move onto", true)};
  if (e == "shutil.chown") return {change(a0, -1, Use::Target, "change the owner of", true)};
  if (e == "shutil.make_archive") return {change(a0, -1, Use::Name, "make an archive at")};
  if (e == "shutil.unpack_archive") {
    if (!a1 || a1 == Py_None) return {Change{PathArg::of_path("."), Use::Name, "unpack into"}};
    return {change(a1, -1, Use::Name, "unpack into")};
  }
  return {};
}

std::string first_refusal(const std::vector<Change>& changes, bool deferred) {
  for (const Change& c : changes) {
    std::string why = refusal_of(c, deferred);
    if (!why.empty()) return why;
  }
  return std::string();
}

// Whether a change made through Python is looked at: every one, once the guard watches. The
// host changes its files from C++, which raises no event and calls no wrapper; a change that
// no package frame and no mark stands behind is code run later with no owner (an exit
// function, a collector callback, a finalizer), refused as unattributed.
bool plugin_behind() { return watching(); }

// Only the host's own code is behind the running call: no package, no mark, and no Python
// frame at all. The host reads its files from C++; any Python code on the stack may be running
// for someone else (library code, or the interpreter's own frozen modules, handed over by a
// package to run later).
bool host_only(const Parties& parties) { return parties.none() && PyEval_GetFrame() == nullptr; }

// Every party is the package whose folder this is: a package reads its own files.
bool own_folder(const Parties& parties, const std::string& folder) {
  if (folder.empty() || parties.unknown || parties.ids.empty()) return false;
  const QString id = plugin_guard()._package_identity(QString::fromStdString(folder) + QStringLiteral("/x"));
  if (id.isEmpty()) return false;
  for (const QString& party : parties.ids)
    if (party != id) return false;
  return true;
}

// Why the running code may not read `paths`, or empty. Without `known` parties the paths are
// followed first: most reads of a descriptor reach nothing private, and then nobody need be
// asked who is behind them.
std::string read_refusal(const std::vector<PathArg>& paths, const char* what, const Parties* known = nullptr) {
  std::optional<Parties> parties;
  if (known) parties = *known;
  for (const PathArg& where : paths) {
    const ReadReach reach = read_reach(where, what);
    if (reach.refusal.empty()) continue;
    if (!parties) parties = parties_now();
    if (host_only(*parties)) return std::string();
    if (own_folder(*parties, reach.package)) continue;
    return reach.refusal;
  }
  return std::string();
}

Route read_route(const std::vector<PathArg>& paths, const char* what, const Parties* known = nullptr) {
  const std::string why = read_refusal(paths, what, known);
  if (why.empty()) return {};
  return Route{Kind::Never, QString::fromLatin1(kPrivateValues), QString::fromUtf8(why.data(), static_cast<int>(why.size()))};
}

// ---- calls that write without an audit event ----
using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);
using FastKw = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// A call's arguments, copied so that one may be replaced by what it converted to (a
// descriptor or path that only Python code could tell is read once, and the call gets that).
struct CallArgs {
  std::vector<PyObject*> v;
  Py_ssize_t nargs;
  PyObject* kwnames;
  std::vector<Ref> keep;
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
      Ref i = Ref::steal(PyNumber_Index(*slot));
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
    Ref p = Ref::steal(PyOS_FSPath(*slot));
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
  if (plugin_behind()) {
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
  const OpenContext outer = t_open;
  t_open = OpenContext{*path, dir_fd};
  PyObject* r = g_open(self, a.v.data(), a.nargs, a.kwnames);
  t_open = outer;
  return r;
}

PyObject* checked_make_node(FastKw original, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  CallArgs a(args, nargs, kwnames);
  if (plugin_behind()) {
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

// readline writes its history, whose lines a caller chooses, to any file it names.
Fast g_write_history = nullptr, g_append_history = nullptr;

PyObject* checked_history(Fast original, Py_ssize_t pos, PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  CallArgs a(args, nargs, nullptr);
  if (plugin_behind()) {
    PyObject** name = a.find(pos, nullptr);
    PathArg where;
    if (!name || *name == Py_None) {
      // The library's own default, from HOME as it is now.
      const char* home = std::getenv("HOME");
      where = home ? PathArg::of_path(std::string(home) + "/.history") : PathArg::unknown();
    } else {
      if (!a.path_at(name)) return nullptr;
      where = path_arg(*name, -1, false);
    }
    if (check_changes({Change{where, Use::Target, "write history to"}}) < 0) return nullptr;
  }
  return original(self, a.v.data(), a.nargs);
}

// ... and reads a history file, or an init file, by name: its lines are then the caller's.
Fast g_read_history = nullptr, g_read_init = nullptr;

PyObject* checked_history_read(Fast original, PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  CallArgs a(args, nargs, nullptr);
  if (plugin_behind()) {
    PyObject** name = a.find(0, nullptr);
    if (name && *name != Py_None) {
      if (!a.path_at(name)) return nullptr;
      if (check_reads({path_arg(*name, -1, false)}, "read history from") < 0) return nullptr;
    }
  }
  return original(self, a.v.data(), a.nargs);
}

PyObject* checked_read_history(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return checked_history_read(g_read_history, self, args, nargs);
}
PyObject* checked_read_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return checked_history_read(g_read_init, self, args, nargs);
}

PyObject* checked_write_history(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return checked_history(g_write_history, 0, self, args, nargs);
}
PyObject* checked_append_history(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return checked_history(g_append_history, 1, self, args, nargs);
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

// ---- databases that open their files themselves ----
constexpr int kSqliteAttach = 24;  // SQLITE_ATTACH: ATTACH DATABASE, and VACUUM INTO
constexpr int kSqliteOk = 0, kSqliteDeny = 1;

// SQLite's own setter, from the library the interpreter's module loaded.
using SetAuthorizer = int (*)(void*, int (*)(void*, int, const char*, const char*, const char*, const char*), void*);
SetAuthorizer g_sqlite_set_authorizer = nullptr;
using MethodCall = PyObject* (*)(PyObject*, PyTypeObject*, PyObject* const*, Py_ssize_t, PyObject*);
MethodCall g_set_authorizer = nullptr;
PyTypeObject* g_connection_type = nullptr;
Fast g_dbm_open = nullptr, g_gdbm_open = nullptr;
PyCFunction g_exec_dynamic = nullptr;
Fast g_create_dynamic = nullptr;

// Whether a database file named by a statement may be opened by the running code: false with
// the guard's error set.
bool may_attach(PyObject* file) {
  // A name given by a parameter or an expression is known only as the statement runs, after
  // the last look SQLite gives the authorizer.
  if (file == Py_None)
    return check(QString::fromLatin1(kProgramFiles), QStringLiteral("attach a database named only as the statement runs"), true) == 0;
  const std::vector<Change> changes = sqlite_changes(file);
  std::vector<PathArg> reads;
  for (const Change& c : changes) reads.push_back(c.where);
  return check_changes(changes) == 0 && check_reads(reads, "attach a database at") == 0;
}

// The authorizer SQLite calls with the interpreter lock let go (as it prepares a statement).
int guard_attach_check(void*, int action, const char* file, const char*, const char*, const char*) {
  if (action != kSqliteAttach) return kSqliteOk;
  const PyGILState_STATE gil = PyGILState_Ensure();
  Ref name = file ? Ref::steal(PyUnicode_DecodeFSDefault(file)) : Ref::borrow(Py_None);
  const bool ok = name && may_attach(name.get());
  PyErr_Clear();
  PyGILState_Release(gil);
  return ok ? kSqliteOk : kSqliteDeny;
}

// The authorizer a caller sets goes behind the guard's check: a 1-tuple holds it (or None).
PyObject* guard_authorizer(PyObject* holder, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs >= 2 && PyLong_Check(args[0]) && PyLong_AsLong(args[0]) == kSqliteAttach) {
    const bool ok = may_attach(args[1]);
    PyErr_Clear();
    if (!ok) return PyLong_FromLong(kSqliteDeny);
  }
  if (PyErr_Occurred()) return nullptr;
  PyObject* own = PyTuple_GET_ITEM(holder, 0);
  if (own == Py_None) return PyLong_FromLong(kSqliteOk);
  return PyObject_Vectorcall(own, args, static_cast<size_t>(nargs), nullptr);
}
PyMethodDef g_authorizer_def = {"_ostrel_sqlite_authorizer",
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&guard_authorizer)), METH_FASTCALL,
                                nullptr};

PyObject* checked_set_authorizer(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  PyObject* own = nullptr;
  if (nargs == 1 && nkw == 0) own = args[0];
  if (nargs == 0 && nkw == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "authorizer_callback") == 0)
    own = args[0];
  // Anything else, or what is not callable, gets the original's own error.
  if (!own || (own != Py_None && !PyCallable_Check(own))) return g_set_authorizer(self, cls, args, nargs, kwnames);
  Ref holder = Ref::steal(PyTuple_Pack(1, own));
  Ref check = holder ? Ref::steal(PyCFunction_NewEx(&g_authorizer_def, holder.get(), nullptr)) : Ref();
  if (!check) return nullptr;
  PyObject* argv[] = {check.get()};
  return g_set_authorizer(self, cls, argv, 1, nullptr);
}

PyObject* checked_dbm_open(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* checked_gdbm_open(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

// A function of SQLite itself, as the interpreter's module loaded it (never another copy).
void* sqlite_symbol(const char* name) {
#if defined(_WIN32)
  // The interpreter's module links sqlite3.dll: it is loaded already, and this takes the same.
  return reinterpret_cast<void*>(QLibrary::resolve(QStringLiteral("sqlite3"), name));
#else
  void* lib = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
  return lib ? ::dlsym(lib, name) : nullptr;
#endif
}

// The interpreter's database modules as they are loaded, before any Python code sees them: the
// dbm modules' functions exist once the module is made, SQLite's connection type once it has
// run (`executed`).
void watch_loaded_module(PyObject* mod, bool executed) {
  PyModuleDef* def = PyModule_Check(mod) ? PyModule_GetDef(mod) : nullptr;
  if (!def || !def->m_name) return;
  const std::string name(def->m_name);
  if (name == "_dbm" && !g_dbm_open) {
    if (PyMethodDef* open_def = builtin_def(mod, "open", METH_FASTCALL, true)) g_dbm_open = swap_in<Fast>(open_def, &checked_dbm_open);
  } else if (name == "_gdbm" && !g_gdbm_open) {
    if (PyMethodDef* open_def = builtin_def(mod, "open", METH_FASTCALL, true)) g_gdbm_open = swap_in<Fast>(open_def, &checked_gdbm_open);
  } else if (name == "_sqlite3" && !g_set_authorizer && executed) {
    Ref type = Ref::steal(PyObject_GetAttrString(mod, "Connection"));
    if (!type || !PyType_Check(type.get())) throw std::runtime_error("_sqlite3.Connection is not a type");
    auto* t = reinterpret_cast<PyTypeObject*>(type.get());
    PyObject* desc = t->tp_dict ? PyDict_GetItemString(t->tp_dict, "set_authorizer") : nullptr;
    if (!desc || !PyObject_TypeCheck(desc, &PyMethodDescr_Type)) throw std::runtime_error("set_authorizer is not built in");
    PyMethodDef* m = reinterpret_cast<PyMethodDescrObject*>(desc)->d_method;
    if ((m->ml_flags & (METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O | METH_FASTCALL | METH_METHOD)) !=
        (METH_METHOD | METH_FASTCALL | METH_KEYWORDS))
      throw std::runtime_error("set_authorizer takes its arguments in an unknown way");
    // SQLite itself, as the module loaded it.
    void* sym = sqlite_symbol("sqlite3_set_authorizer");
    if (!sym) throw std::runtime_error("SQLite's authorizer cannot be reached");
    g_sqlite_set_authorizer = reinterpret_cast<SetAuthorizer>(sym);
    Py_INCREF(type.get());
    g_connection_type = t;
    g_set_authorizer = swap_in<MethodCall>(m, &checked_set_authorizer);
  }
}

// A database module the guard cannot watch does not load: the result, or null with the error set.
PyObject* watched(PyObject* r, PyObject* mod, bool executed) {
  if (!r) return nullptr;
  try {
    watch_loaded_module(mod, executed);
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

PyObject* checked_dbm(Fast original, PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  CallArgs a(args, nargs, nullptr);
  if (plugin_behind() && nargs >= 1) {
    if (!a.path_at(&a.v[0])) return nullptr;
    std::string flags = "r";
    if (nargs >= 2 && PyUnicode_Check(a.v[1])) {
      const char* f = PyUnicode_AsUTF8(a.v[1]);
      if (!f) return nullptr;
      flags = f;
    }
    // The names the libraries make of it.
    std::vector<PathArg> files;
    const PathArg base = path_arg(a.v[0], -1, false);
    files.push_back(base);
    if (base.kind == PathArg::Kind::Path)
      for (const char* ext : {".db", ".dir", ".pag"}) files.push_back(PathArg::of_path(base.path + ext));
    if (flags.find_first_of("wcn") != std::string::npos) {
      std::vector<Change> changes;
      for (const PathArg& f : files) changes.push_back(Change{f, Use::Target, "open a database at"});
      if (check_changes(changes) < 0) return nullptr;
    }
    if (check_reads(files, "open a database at") < 0) return nullptr;
  }
  return original(self, a.v.data(), a.nargs);
}

PyObject* checked_dbm_open(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return checked_dbm(g_dbm_open, self, args, nargs);
}
PyObject* checked_gdbm_open(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return checked_dbm(g_gdbm_open, self, args, nargs);
}

}  // namespace

PathArg path_arg(PyObject* o, int dir_fd, bool fd_ok) {
  if (!o) return PathArg::unknown();
  if (PyLong_Check(o)) {
    if (!fd_ok) return PathArg::unknown();
    const long v = PyLong_AsLong(o);
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return PathArg::unknown();
    }
    return PathArg::of_fd(static_cast<int>(v));
  }
  std::string path;
  if (!bytes_of(o, path)) return PathArg::unknown();
  return PathArg::of_path(path, dir_fd);
}

bool opens_for_reading(PyObject* args) { return !opens_for_writing(args); }

Route file_route(Ev ev, const char* event, PyObject* args) {
  if (ev == Ev::Open && !opens_for_writing(args)) {
    if (!plugin_behind()) return {};
    // The commonest event of all: the host's own reads (from C++, with no frame) pass before
    // any path is followed.
    const Parties parties = parties_now();
    if (host_only(parties)) return {};
    PyObject* a0 = arg_at(args, 0);
    const int dir_fd = t_open.path && t_open.path == a0 ? t_open.dir_fd : -1;
    return read_route({path_arg(a0, dir_fd)}, "read", &parties);
  }
  if (ev == Ev::SqliteHandle) return on_sqlite_handle(args) < 0 ? Route{Kind::Error, QString(), QString()} : Route{};
#ifdef TIOCSTI
  // Input pushed into a terminal is typed there as the user's: the shell that started the
  // program runs it as a command once the program is gone.
  if (ev == Ev::Ioctl && plugin_behind() && int_arg(args, 1) == TIOCSTI)
    return Route{Kind::Never, QStringLiteral("input_simulation"), QStringLiteral("push input into a terminal")};
#endif
  if (ev == Ev::Mmap) {
    // An anonymous map writes no file; one its caller made read-only or private reads it.
    const int fd = int_arg(args, 0);
    const int access = int_arg(args, 2);
    if (fd < 0) return {};
    if (access == 1 || access == 3) return plugin_behind() ? read_route({PathArg::of_fd(fd)}, "map for reading") : Route{};
  }
  if (!plugin_behind()) return {};
  const std::string why = first_refusal(changes_of(ev, event, args), false);
  if (why.empty()) return {};
  return Route{Kind::Never, QString::fromLatin1(kProgramFiles), QString::fromUtf8(why.data(), static_cast<int>(why.size()))};
}

Route socket_file_route(PyObject* args) {
  PyObject* address = arg_at(args, 1);
  if (!address || !(PyUnicode_Check(address) || PyBytes_Check(address))) return {};
  std::string name;
  // An abstract socket's name (a leading NUL) is no file.
  if (!bytes_of(address, name) || name.empty() || name[0] == '\0' || !plugin_behind()) return {};
  const std::string why = refusal_of(Change{PathArg::of_path(name), Use::Name, "make a socket at"});
  if (why.empty()) return {};
  return Route{Kind::Never, QString::fromLatin1(kProgramFiles), QString::fromUtf8(why.data(), static_cast<int>(why.size()))};
}

int check_changes(const std::vector<Change>& changes, bool deferred) {
  if (!plugin_behind()) return 0;
  const std::string why = first_refusal(changes, deferred);
  if (why.empty()) return 0;
  return check(QString::fromLatin1(kProgramFiles), QString::fromUtf8(why.data(), static_cast<int>(why.size())), true);
}

int check_reads(const std::vector<PathArg>& paths, const char* what) {
  if (!plugin_behind()) return 0;
  const std::string why = read_refusal(paths, what);
  if (why.empty()) return 0;
  return check(QString::fromLatin1(kPrivateValues), QString::fromUtf8(why.data(), static_cast<int>(why.size())), true);
}

int refuse_to_plugins(const QString& detail) {
  if (!plugin_behind()) return 0;
  return check(QString::fromLatin1(kProgramFiles), detail, true);
}

int on_sqlite_handle(PyObject* args) {
  PyObject* conn = arg_at(args, 0);
  if (!conn || !g_connection_type || !g_sqlite_set_authorizer || !PyObject_TypeCheck(conn, g_connection_type)) {
    PyErr_SetString(PyExc_PermissionError, "Ostrel cannot watch this database connection");
    return -1;
  }
  // The connection's SQLite handle, its first field; set now, before its statements run (the
  // interpreter's own setter refuses a connection whose start has not finished).
  struct ConnectionHead {
    PyObject_HEAD
    void* db;
  };
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
  void* db = reinterpret_cast<ConnectionHead*>(conn)->db;
#else
  void* db = nullptr;  // a connection laid out in a way this code does not know
#endif
  if (!db || g_sqlite_set_authorizer(db, &guard_attach_check, nullptr) != kSqliteOk) {
    PyErr_SetString(PyExc_PermissionError, "Ostrel cannot watch this database connection");
    return -1;
  }
  return 0;
}

void watch_sqlite() {
  if (g_exec_dynamic) return;
  Ref imp = Ref::steal(PyImport_ImportModule("_imp"));
  if (!imp) py::throw_pending();
  PyMethodDef* exec_def = builtin_def(imp.get(), "exec_dynamic", METH_O);
  PyMethodDef* create_def = builtin_def(imp.get(), "create_dynamic", METH_FASTCALL);
  g_exec_dynamic = swap_in<PyCFunction>(exec_def, &checked_exec_dynamic);
  g_create_dynamic = swap_in<Fast>(create_def, &checked_create_dynamic);
  // Loaded already (by the host): watched now.
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  for (const char* name : {"_sqlite3", "_dbm", "_gdbm"}) {
    PyObject* mod = modules ? PyDict_GetItemString(modules, name) : nullptr;
    if (mod) watch_loaded_module(mod, true);
  }
}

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
  // Loaded now, before any package: a package that imports it later gets the checked calls.
  Ref readline = Ref::steal(PyImport_ImportModule("readline"));
  if (!readline) {
    PyErr_Clear();
    return;
  }
  if (!g_write_history) {
    if (PyMethodDef* def = builtin_def(readline.get(), "write_history_file", METH_FASTCALL, true))
      g_write_history = swap_in<Fast>(def, &checked_write_history);
  }
  if (!g_read_history) {
    if (PyMethodDef* def = builtin_def(readline.get(), "read_history_file", METH_FASTCALL, true))
      g_read_history = swap_in<Fast>(def, &checked_read_history);
  }
  if (!g_read_init) {
    if (PyMethodDef* def = builtin_def(readline.get(), "read_init_file", METH_FASTCALL, true))
      g_read_init = swap_in<Fast>(def, &checked_read_init);
  }
  if (!g_append_history) {
    if (PyMethodDef* def = builtin_def(readline.get(), "append_history_file", METH_FASTCALL, true))
      g_append_history = swap_in<Fast>(def, &checked_append_history);
  }
}

}  // namespace ostrel::guard
