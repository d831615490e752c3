// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/guard_code_origin.h"

#include "plugins/guard_builtins.h"
#include "plugins/guard_call_args.h"
#include "plugins/guard_class_owners.h"

#include "plugins/guard_owners.h"
#include "plugins/package_digest.h"
#include "plugins/plugin_guard.h"
#include "plugins/python_runtime.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <optional>
#include <stdexcept>

namespace ostrel::guard {

using py::Ref;

namespace {

// Set once before any package runs, read without a lock afterwards.
QStringList g_library_dirs;
QString g_root, g_root_canonical, g_cache_tag;
// Where the interpreter keeps its own extension modules, and the program's bindings (PyQt5
// and its sip) as the interpreter finds them.
QStringList g_stdlib_native_dirs;
QString g_pyqt_dir;

struct PackageFile {
  QString folder;  // below the plugins folder
  QString rel;     // inside the package, "/" between parts
};

std::optional<PackageFile> package_file(const QString& raw) {
  if (raw.isEmpty() || raw.startsWith(QLatin1Char('<')) || g_root.isEmpty()) return std::nullopt;
  const QString path = QDir::cleanPath(raw);
  QString rest;
  if (path.startsWith(g_root + QLatin1Char('/'))) {
    rest = path.mid(g_root.size() + 1);
  } else if (path.startsWith(g_root_canonical + QLatin1Char('/'))) {
    rest = path.mid(g_root_canonical.size() + 1);
  } else {
    return std::nullopt;
  }
  const int slash = rest.indexOf(QLatin1Char('/'));
  if (slash <= 0) return std::nullopt;
  return PackageFile{rest.left(slash), rest.mid(slash + 1)};
}

PackageSnapshotPtr snapshot_of(const PackageFile& f) { return _kept_package_snapshot(g_root + QLatin1Char('/') + f.folder); }

// The library folder holding `path` (symbolic links followed), or empty.
QString library_dir_of(const QString& path) {
  const QString canonical = QFileInfo(path).canonicalFilePath();
  if (canonical.isEmpty()) return QString();
  QString best;
  for (const QString& dir : g_library_dirs)
    if (canonical.startsWith(dir + QLatin1Char('/')) && dir.size() > best.size()) best = dir;
  return best;
}

QString text_of_str(PyObject* o) {
  if (!o || !PyUnicode_Check(o)) return QString();
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) {
    PyErr_Clear();
    return QString();
  }
  return QString::fromUtf8(s, static_cast<int>(n));
}

QString filename_of(PyObject* code) { return text_of_str(reinterpret_cast<PyCodeObject*>(code)->co_filename); }

// The bytes of a source or data object, read without running Python code.
std::optional<QByteArray> bytes_of(PyObject* o) {
  if (!o) return std::nullopt;
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) {
      PyErr_Clear();
      return std::nullopt;
    }
    return QByteArray(s, static_cast<int>(n));
  }
  if (PyBytes_Check(o)) return QByteArray(PyBytes_AS_STRING(o), static_cast<int>(PyBytes_GET_SIZE(o)));
  if (PyObject_CheckBuffer(o)) {
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) != 0) {
      PyErr_Clear();
      return std::nullopt;
    }
    QByteArray b(static_cast<const char*>(view.buf), static_cast<int>(view.len));
    PyBuffer_Release(&view);
    return b;
  }
  return std::nullopt;
}

std::optional<QByteArray> read_file(const QString& path, qint64 skip = 0) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly) || (skip && !f.seek(skip))) return std::nullopt;
  return f.readAll();
}

// The compiled forms of a source file the interpreter keeps beside it.
QStringList cache_names(const QString& source_rel_or_path) {
  const QFileInfo fi(source_rel_or_path);
  const QString folder = fi.path() == QLatin1String(".") ? QString() : fi.path() + QLatin1Char('/');
  const QString stem = fi.fileName().section(QLatin1Char('.'), 0, -2);
  QStringList out;
  for (const char* opt : {"", ".opt-1", ".opt-2"})
    out << folder + QStringLiteral("__pycache__/") + stem + QLatin1Char('.') + g_cache_tag + QLatin1String(opt) +
               QStringLiteral(".pyc");
  return out;
}

[[nodiscard]] int refuse_changed(const PackageFile& f) {
  PyErr_Format(PyExc_PermissionError,
               "'%s' of the plugin package '%s' is not what the trust gate read: it does not run",
               f.rel.toUtf8().constData(), f.folder.toUtf8().constData());
  return -1;
}

// The package a file of its folder belongs to: whoever loads it, its code carries the rights of
// the package that holds it, never those of the code that loads it.
Owner owner_of_package_file(const QString& file) {
  const QString identity = plugin_guard()._package_identity(file);
  return identity.isEmpty() ? kUnknown : owner_of({identity});
}

// Whether the code that asks for code to be made reads it from a file for someone else: the
// interpreter's import system (and any other code of the interpreter or the host: runpy, a
// finder of the library pointed at a folder), as opposed to package code making code of its
// own. What such code makes from a file belongs to the file's owner: a package, the library,
// or (a file outside both) nobody; never to the package whose import happened to load it.
bool read_for_someone_else() {
  PyFrameObject* frame = PyEval_GetFrame();  // borrowed: the caller of compile() or marshal
  if (!frame) return true;
  PyCodeObject* caller = PyFrame_GetCode(frame);
  const Owner owner = code_owner(reinterpret_cast<PyObject*>(caller));
  Py_XDECREF(caller);
  return owner == kHost || owner == kLibrary;
}

// compile() made `code` from `source`.
int claim_compiled(PyObject* code, PyObject* source) {
  const QString file = filename_of(code);
  if (const auto pf = package_file(file)) {
    if (const PackageSnapshotPtr snap = snapshot_of(*pf)) {
      const QByteArray* kept = snap->bytes(pf->rel);
      const auto given = bytes_of(source);
      if (!kept || !given || *given != *kept) return refuse_changed(*pf);
    }
    set_code_owner(code, owner_of_package_file(file));
    return 0;
  }
  if (!library_dir_of(file).isEmpty()) {
    const auto given = bytes_of(source);
    const auto on_disk = given ? read_file(file) : std::nullopt;
    if (given && on_disk && *given == *on_disk) {
      set_code_owner(code, kLibrary);
      return 0;
    }
  }
  const bool from_a_file = !file.startsWith(QLatin1Char('<')) && read_for_someone_else();
  set_code_owner(code, from_a_file ? kUnknown : parties_now().maker());
  return 0;
}

// marshal made `code` (from `data` when the bytes are known). The name the code carries is
// whatever its maker wrote into the data: it speaks for a package or the library only when the
// bytes are theirs.
int claim_unmarshalled_code(PyObject* code, const std::optional<QByteArray>& data, bool for_a_file) {
  if (code_owner(code) != kHost) return 0;
  const QString file = filename_of(code);
  if (const auto pf = package_file(file)) {
    if (const PackageSnapshotPtr snap = snapshot_of(*pf)) {
      bool same = false;
      for (const QString& rel : cache_names(pf->rel)) {
        const QByteArray* kept = snap->bytes(rel);
        if (kept && data && kept->size() >= 16 && kept->mid(16) == *data) same = true;
      }
      if (!same) return refuse_changed(*pf);
    }
    set_code_owner(code, owner_of_package_file(file));
    return 0;
  }
  if (data && !library_dir_of(file).isEmpty()) {
    for (const QString& pyc : cache_names(file)) {
      const QFileInfo fi(pyc);
      if (!fi.isFile() || fi.size() - 16 != data->size()) continue;
      const auto on_disk = read_file(pyc, 16);
      if (on_disk && *on_disk == *data) {
        set_code_owner(code, kLibrary);
        return 0;
      }
    }
  }
  set_code_owner(code, for_a_file ? kUnknown : parties_now().maker());
  return 0;
}

int claim_unmarshalled(PyObject* result, const std::optional<QByteArray>& data, bool for_a_file, int depth = 0) {
  if (depth > 8) return 0;
  if (PyCode_Check(result)) return claim_unmarshalled_code(result, depth == 0 ? data : std::nullopt, for_a_file);
  if (PyTuple_Check(result) || PyList_Check(result)) {
    Ref seq = Ref::steal(PySequence_Fast(result, ""));
    if (!seq) return -1;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i)
      if (claim_unmarshalled(PySequence_Fast_GET_ITEM(seq.get(), i), std::nullopt, for_a_file, depth + 1) < 0) return -1;
    return 0;
  }
  if (PyDict_Check(result)) {
    PyObject *k = nullptr, *v = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(result, &pos, &k, &v))
      if (claim_unmarshalled(k, std::nullopt, for_a_file, depth + 1) < 0 ||
          claim_unmarshalled(v, std::nullopt, for_a_file, depth + 1) < 0)
        return -1;
    return 0;
  }
  if (PyAnySet_Check(result)) {
    Ref seq = Ref::steal(PySequence_List(result));
    return seq ? claim_unmarshalled(seq.get(), std::nullopt, for_a_file, depth) : -1;
  }
  return 0;
}

// ---- the originals, kept here only ----
using FastKw = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
FastKw g_compile = nullptr;
FastKw g_replace = nullptr;
PyCFunction g_loads = nullptr;
PyCFunction g_load = nullptr;
newfunc g_code_new = nullptr;
newfunc g_function_new = nullptr;

PyObject* find_arg(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Py_ssize_t pos, const char* name) {
  if (pos < nargs) return args[pos];
  if (!kwnames) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
    if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, i), name) == 0) return args[nargs + i];
  return nullptr;
}

// Whether every code object of the tree is `owner`'s (or nobody's yet, to become `owner`'s).
bool tree_is(PyObject* code, Owner owner, int depth = 0) {
  const Owner o = code_owner(code);
  if (o != owner && o != kHost) return false;
  if (depth > 200) return false;
  PyObject* consts = reinterpret_cast<PyCodeObject*>(code)->co_consts;
  for (Py_ssize_t i = 0; consts && i < PyTuple_GET_SIZE(consts); ++i) {
    PyObject* c = PyTuple_GET_ITEM(consts, i);
    if (PyCode_Check(c) && !tree_is(c, owner, depth + 1)) return false;
  }
  return true;
}

// A copy of the code tree that is `owner`'s throughout: what someone builds from code another
// made is the builder's.
Ref owned_copy(PyObject* code, Owner owner, int depth = 0) {
  if (depth > 200) return Ref();
  PyObject* consts = reinterpret_cast<PyCodeObject*>(code)->co_consts;
  const Py_ssize_t n = consts ? PyTuple_GET_SIZE(consts) : 0;
  Ref copied = Ref::steal(PyTuple_New(n));
  if (!copied) return Ref();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* c = PyTuple_GET_ITEM(consts, i);
    Ref item = PyCode_Check(c) ? owned_copy(c, owner, depth + 1) : Ref::borrow(c);
    if (!item) return Ref();
    PyTuple_SET_ITEM(copied.get(), i, item.release());
  }
  Ref kwnames = Ref::steal(Py_BuildValue("(s)", "co_consts"));
  if (!kwnames) return Ref();
  PyObject* call_args[] = {copied.get()};
  Ref copy = Ref::steal(g_replace(code, call_args, 0, kwnames.get()));
  if (copy) set_code_owner(copy.get(), owner);
  return copy;
}

PyObject* checked_compile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* result = g_compile(self, args, nargs, kwnames);
  if (!result || !PyCode_Check(result) || code_owner(result) != kHost) return result;
  if (claim_compiled(result, find_arg(args, nargs, kwnames, 0, "source")) < 0) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

PyObject* checked_loads(PyObject* self, PyObject* data) {
  PyObject* result = g_loads(self, data);
  if (!result) return nullptr;
  if (claim_unmarshalled(result, bytes_of(data), read_for_someone_else()) < 0) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

PyObject* checked_load(PyObject* self, PyObject* file) {
  PyObject* result = g_load(self, file);
  if (!result) return nullptr;
  if (claim_unmarshalled(result, std::nullopt, read_for_someone_else()) < 0) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

// A code object made or changed at run time: its maker's, down to the code it holds.
PyObject* made_code(PyObject* result) {
  if (!result || !PyCode_Check(result)) return result;
  const Owner maker = parties_now().maker();
  if (tree_is(result, maker)) {
    set_code_owner(result, maker);
    return result;
  }
  Ref copy = owned_copy(result, maker);
  Py_DECREF(result);
  return copy.release();
}

PyObject* checked_replace(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return made_code(g_replace(self, args, nargs, kwnames));
}

PyObject* checked_code_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return made_code(g_code_new(type, args, kwargs));
}

// FunctionType(code, globals, ...): a function built from code someone else made runs a copy
// of that code that is the builder's, so it never runs under the maker's rights.
PyObject* checked_function_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* code = args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
  if (!code && kwargs && PyDict_Check(kwargs)) code = PyDict_GetItemString(kwargs, "code");
  if (!code || !PyCode_Check(code)) return g_function_new(type, args, kwargs);
  const Owner maker = parties_now().maker();
  if (code_owner(code) == maker && tree_is(code, maker)) return g_function_new(type, args, kwargs);
  Ref copy = owned_copy(code, maker);
  if (!copy) return nullptr;
  if (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0) {
    Ref new_args = tuple_with(args, 0, copy.get());
    if (!new_args) return nullptr;
    return g_function_new(type, new_args.get(), kwargs);
  }
  Ref new_kwargs = Ref::steal(PyDict_Copy(kwargs));
  if (!new_kwargs || PyDict_SetItemString(new_kwargs.get(), "code", copy.get()) != 0) return nullptr;
  return g_function_new(type, args, new_kwargs.get());
}


}  // namespace

void set_code_places(const QStringList& library_dirs, const QString& plugins_root, const QString& cache_tag) {
  g_library_dirs.clear();
  for (const QString& d : library_dirs) {
    const QString canonical = QFileInfo(d).canonicalFilePath();
    if (!canonical.isEmpty() && QFileInfo(canonical).isDir()) g_library_dirs << canonical;
  }
  g_root = QDir::cleanPath(QFileInfo(plugins_root).absoluteFilePath());
  const QString canonical = QFileInfo(g_root).canonicalFilePath();
  g_root_canonical = canonical.isEmpty() ? g_root : canonical;
  // A library folder never covers the plugins folder.
  g_library_dirs.erase(std::remove_if(g_library_dirs.begin(), g_library_dirs.end(),
                                      [](const QString& d) {
                                        return g_root_canonical == d || g_root_canonical.startsWith(d + QLatin1Char('/'));
                                      }),
                       g_library_dirs.end());
  g_cache_tag = cache_tag;
  g_stdlib_native_dirs.clear();
  g_pyqt_dir.clear();
  for (const QString& d : g_library_dirs) {
    if (QFileInfo(d).fileName() == QLatin1String("lib-dynload")) g_stdlib_native_dirs << d;
    // The first PyQt5 on the path is the one every import finds.
    if (g_pyqt_dir.isEmpty() && QFileInfo::exists(d + QStringLiteral("/PyQt5/__init__.py")))
      g_pyqt_dir = QFileInfo(d + QStringLiteral("/PyQt5")).canonicalFilePath();
  }
}

QString package_folder_of(const QString& path) {
  const auto f = package_file(path);
  return f ? f->folder : QString();
}

void watch_code_making() {
  if (g_compile) return;
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  Ref marshal = Ref::steal(PyImport_ImportModule("marshal"));
  if (!builtins || !marshal) py::throw_pending();
  PyMethodDef* compile_def = builtin_def(builtins.get(), "compile", METH_FASTCALL | METH_KEYWORDS);
  PyMethodDef* loads_def = builtin_def(marshal.get(), "loads", METH_O);
  PyMethodDef* load_def = builtin_def(marshal.get(), "load", METH_O);
  Ref replace = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyCode_Type), "replace"));
  if (!replace || !PyObject_TypeCheck(replace.get(), &PyMethodDescr_Type)) throw std::runtime_error("code.replace is not built in");
  PyMethodDef* replace_def = reinterpret_cast<PyMethodDescrObject*>(replace.get())->d_method;
  if ((replace_def->ml_flags & (METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O | METH_FASTCALL)) !=
      (METH_FASTCALL | METH_KEYWORDS))
    throw std::runtime_error("code.replace takes its arguments in an unknown way");
  if (!PyCode_Type.tp_new || !PyFunction_Type.tp_new) throw std::runtime_error("code or function cannot be made");

  g_compile = swap_in<FastKw>(compile_def, &checked_compile);
  g_loads = swap_in<PyCFunction>(loads_def, &checked_loads);
  g_load = swap_in<PyCFunction>(load_def, &checked_load);
  g_replace = swap_in<FastKw>(replace_def, &checked_replace);
  g_code_new = PyCode_Type.tp_new;
  PyCode_Type.tp_new = &checked_code_new;
  g_function_new = PyFunction_Type.tp_new;
  PyFunction_Type.tp_new = &checked_function_new;
}

int on_exec(PyObject* code) {
  if (!code || !PyCode_Check(code)) return 0;
  const Owner owner = code_owner(code);
  // Code nobody speaks for (a module read from a file outside every package and the library)
  // runs wherever it is loaded, with no rights: nothing gated passes with it on the stack.
  if (owner == kLibrary || owner == kUnknown) return 0;
  if (owner == kHost) {
    // The interpreter's frozen modules are its own; any other code not yet owned was made
    // just now from a text (exec and eval of a string): its maker's.
    if (filename_of(code).startsWith(QLatin1String("<frozen "))) return 0;
    set_code_owner(code, parties_now().maker());
    return 0;
  }
  if (owner == parties_now().maker()) return 0;
  PyErr_SetString(PyExc_PermissionError, "plugin code may not run code that other plugin code made");
  return -1;
}

int on_set_attr(PyObject* args) {
  if (!args || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 3) return 0;
  PyObject* obj = PyTuple_GET_ITEM(args, 0);
  PyObject* name = PyTuple_GET_ITEM(args, 1);
  PyObject* value = PyTuple_GET_ITEM(args, 2);
  if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__class__") == 0) return on_class_assignment(obj, value);
  if (!PyFunction_Check(obj) || !PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, "__code__") != 0 ||
      !PyCode_Check(value))
    return 0;
  const Parties parties = parties_now();
  const Owner owner = code_owner(value);
  if (parties.none() && (owner == kHost || owner == kLibrary)) return 0;
  if (owner == parties.maker() && tree_is(value, owner)) return 0;
  PyErr_SetString(PyExc_PermissionError, "plugin code may not give a function code that other code made");
  return -1;
}

int extension_check(const QString& name, const QString& file) {
  if (const auto pf = package_file(file)) {
    if (const PackageSnapshotPtr snap = snapshot_of(*pf)) {
      const auto bytes = read_file(file);
      const std::string pinned = snap->pins.value(pf->rel.toStdString(), std::string());
      if (!bytes || pinned != QCryptographicHash::hash(*bytes, QCryptographicHash::Sha256).toHex().toStdString())
        return refuse_changed(*pf);
    }
    return 1;
  }
  // The interpreter's own modules, each from its own file under its own name, and PyQt5's.
  // Everything else (every other binding on the path, a file a package put anywhere, a module
  // loaded under another's name) is native code. The interpreter's test modules, the ones that
  // run other interpreters (Tcl, sub-interpreters) and ctypes are not its library.
  const QFileInfo fi(QFileInfo(file).canonicalFilePath());
  if (!fi.isFile()) return 1;
  const QString folder = fi.path();
  const QString stem = fi.fileName().section(QLatin1Char('.'), 0, 0);
  if (g_stdlib_native_dirs.contains(folder) && name == stem) {
    static const char* const kNotLibrary[] = {"_test", "_xx", "xx", "_ctypes", "_tkinter"};
    for (const char* prefix : kNotLibrary)
      if (stem.startsWith(QLatin1String(prefix))) return 1;
    return 0;
  }
  // Of PyQt5, only the modules whose routes the guard knows: a PyQt5 module the user installs
  // later (its SVG writer, web sockets, SQL, multimedia) reaches files and the network by
  // classes nothing here checks, so it is native code like any other binding.
  static const char* const kKnownPyQt[] = {"sip",      "Qt",         "QtCore",  "QtGui",  "QtWidgets", "QtNetwork",
                                           "QtDBus",   "QtHelp",     "QtXml",   "QtTest", "QtDesigner",
                                           "QtPrintSupport"};
  if (!g_pyqt_dir.isEmpty() && folder == g_pyqt_dir && name == QStringLiteral("PyQt5.") + stem)
    for (const char* known : kKnownPyQt)
      if (stem == QLatin1String(known)) return 0;
  return 1;
}

}  // namespace ostrel::guard
