// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

// The interpreter's databases, which open their files themselves: SQLite's connections and
// the files its statements name, and the dbm modules.
#include "plugins/guard_file_routes.h"

#include "plugins/capability_guard.h"
#include "plugins/guard_builtins.h"
#include "plugins/guard_call_args.h"
#include "plugins/guard_module_loads.h"
#include "plugins/python_runtime.h"

#include <stdexcept>
#include <string>

#include <QLibrary>
#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace ostrel::guard {

using py::Ref;

namespace {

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

// Whether a database file named by a statement may be opened by the running code: false with
// the guard's error set.
bool may_attach(PyObject* file) {
  // A name given by a parameter or an expression is known only as the statement runs, after
  // the last look SQLite gives the authorizer.
  if (file == Py_None)
    return check(QString::fromLatin1(kProgramFiles), QStringLiteral("attach a database named only as the statement runs"), true) == 0;
  const std::vector<Change> changes = database_files(file);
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
void watch_databases(PyObject* mod, bool executed) {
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

PyObject* checked_dbm(Fast original, PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  CallArgs a(args, nargs, nullptr);
  if (watching() && nargs >= 1) {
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

int on_sqlite_handle(PyObject* args) {
  PyObject* conn = guard::tuple_arg(args, 0);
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

void watch_database_module(PyObject* mod, bool executed) { watch_databases(mod, executed); }


}  // namespace ostrel::guard
