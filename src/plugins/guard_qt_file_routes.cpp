// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/capability_guard.h"
#include "plugins/guard_file_routes.h"
#include "plugins/guard_owners.h"
#include "plugins/guard_qt_routes.h"
#include "plugins/python_runtime.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <map>
#include <string>
#include <vector>

// Qt's classes that write files, as a package reaches them through PyQt5: each method that
// creates, writes, moves, links, removes or changes a file by name is checked before the
// original runs, like the interpreter's own file calls (guard_file_routes.h). The names are
// read through the classes' own C++ accessors, taken before any package runs, so that code a
// package put on a subclass or on the class itself is never asked where a file is.
namespace ostrel::guard {

using py::Ref;

namespace {

enum class Q {
  FileOpen, SaveFileOpen, TempFileOpen, TempNative, TempDirInit,
  FileRename, FileRemove, FileLink, FileCopy, FilePermissions, FileResize, FileTrash, DeviceChange,
  DirRemove, DirRename, DirMkdir, DirMkpath, DirRmdir, DirRmpath, DirRemoveAll,
  SettingsWrite, SettingsRead, SettingsSetPath, LaterByName, SaveByName, ImageWriterWrite, TextWriterWrite, TempIpc,
  ModelMkdir, ModelRemove, ModelSetData, ModelDrop, SettingsInit, LocalServerRemove, LocalServerListen, HstsStore,
  ReadLater,
};

struct QtFileRoute {
  const char* module;
  const char* cls;
  const char* method;
  Q kind;
};

// A subclass's own route comes before its base's: the base's pass leaves an entry that is
// checked already as it is.
const QtFileRoute kRoutes[] = {
    {"PyQt5.QtCore", "QTemporaryFile", "open", Q::TempFileOpen},
    {"PyQt5.QtCore", "QTemporaryFile", "createNativeFile", Q::TempNative},
    {"PyQt5.QtCore", "QTemporaryDir", "__init__", Q::TempDirInit},
    {"PyQt5.QtCore", "QSaveFile", "open", Q::SaveFileOpen},
    {"PyQt5.QtCore", "QFile", "open", Q::FileOpen},
    {"PyQt5.QtCore", "QFile", "rename", Q::FileRename},
    {"PyQt5.QtCore", "QFile", "remove", Q::FileRemove},
    {"PyQt5.QtCore", "QFile", "link", Q::FileLink},
    {"PyQt5.QtCore", "QFile", "copy", Q::FileCopy},
    {"PyQt5.QtCore", "QFile", "setPermissions", Q::FilePermissions},
    {"PyQt5.QtCore", "QFile", "resize", Q::FileResize},
    {"PyQt5.QtCore", "QFile", "moveToTrash", Q::FileTrash},
    {"PyQt5.QtCore", "QFileDevice", "setPermissions", Q::DeviceChange},
    {"PyQt5.QtCore", "QFileDevice", "resize", Q::DeviceChange},
    {"PyQt5.QtCore", "QFileDevice", "setFileTime", Q::DeviceChange},
    {"PyQt5.QtCore", "QDir", "remove", Q::DirRemove},
    {"PyQt5.QtCore", "QDir", "rename", Q::DirRename},
    {"PyQt5.QtCore", "QDir", "mkdir", Q::DirMkdir},
    {"PyQt5.QtCore", "QDir", "mkpath", Q::DirMkpath},
    {"PyQt5.QtCore", "QDir", "rmdir", Q::DirRmdir},
    {"PyQt5.QtCore", "QDir", "rmpath", Q::DirRmpath},
    {"PyQt5.QtCore", "QDir", "removeRecursively", Q::DirRemoveAll},
    // Made on a file, a settings object writes it by any of its methods (an array, a group,
    // its destructor): the file is checked when it is made, the methods below besides.
    {"PyQt5.QtCore", "QSettings", "__init__", Q::SettingsInit},
    {"PyQt5.QtCore", "QSettings", "setValue", Q::SettingsWrite},
    {"PyQt5.QtCore", "QSettings", "remove", Q::SettingsWrite},
    {"PyQt5.QtCore", "QSettings", "clear", Q::SettingsWrite},
    {"PyQt5.QtCore", "QSettings", "value", Q::SettingsRead},
    {"PyQt5.QtCore", "QSettings", "contains", Q::SettingsRead},
    {"PyQt5.QtCore", "QSettings", "allKeys", Q::SettingsRead},
    {"PyQt5.QtCore", "QSettings", "childKeys", Q::SettingsRead},
    {"PyQt5.QtCore", "QSettings", "childGroups", Q::SettingsRead},
    {"PyQt5.QtCore", "QSettings", "beginReadArray", Q::SettingsRead},
    {"PyQt5.QtCore", "QSettings", "setPath", Q::SettingsSetPath},
    {"PyQt5.QtCore", "QLockFile", "__init__", Q::LaterByName},
    {"PyQt5.QtCore", "QSharedMemory", "create", Q::TempIpc},
    {"PyQt5.QtCore", "QSystemSemaphore", "__init__", Q::TempIpc},
    {"PyQt5.QtGui", "QImage", "save", Q::SaveByName},
    {"PyQt5.QtGui", "QPixmap", "save", Q::SaveByName},
    {"PyQt5.QtGui", "QPicture", "save", Q::SaveByName},
    {"PyQt5.QtGui", "QImageWriter", "write", Q::ImageWriterWrite},
    {"PyQt5.QtGui", "QTextDocumentWriter", "write", Q::TextWriterWrite},
    {"PyQt5.QtGui", "QPdfWriter", "__init__", Q::LaterByName},
    {"PyQt5.QtWidgets", "QFileSystemModel", "mkdir", Q::ModelMkdir},
    {"PyQt5.QtWidgets", "QFileSystemModel", "rmdir", Q::ModelRemove},
    {"PyQt5.QtWidgets", "QFileSystemModel", "remove", Q::ModelRemove},
    {"PyQt5.QtWidgets", "QFileSystemModel", "setData", Q::ModelSetData},
    {"PyQt5.QtWidgets", "QFileSystemModel", "dropMimeData", Q::ModelDrop},
    // The older file model changes files the same ways once it is made writable.
    {"PyQt5.QtWidgets", "QDirModel", "mkdir", Q::ModelMkdir},
    {"PyQt5.QtWidgets", "QDirModel", "rmdir", Q::ModelRemove},
    {"PyQt5.QtWidgets", "QDirModel", "remove", Q::ModelRemove},
    {"PyQt5.QtWidgets", "QDirModel", "setData", Q::ModelSetData},
    {"PyQt5.QtWidgets", "QDirModel", "dropMimeData", Q::ModelDrop},
    // A process's channels redirected to files: Qt opens them itself as the process starts.
    {"PyQt5.QtCore", "QProcess", "setStandardOutputFile", Q::LaterByName},
    {"PyQt5.QtCore", "QProcess", "setStandardErrorFile", Q::LaterByName},
    {"PyQt5.QtCore", "QProcess", "setStandardInputFile", Q::ReadLater},
    {"PyQt5.QtPrintSupport", "QPrinter", "setOutputFileName", Q::LaterByName},
    {"PyQt5.QtHelp", "QHelpEngineCore", "__init__", Q::LaterByName},
    {"PyQt5.QtHelp", "QHelpEngineCore", "setCollectionFile", Q::LaterByName},
    {"PyQt5.QtNetwork", "QNetworkDiskCache", "setCacheDirectory", Q::LaterByName},
    // A network manager keeps the secure-transport hosts it learns in a file of the folder it
    // is given, written as it learns them and when it goes.
    {"PyQt5.QtNetwork", "QNetworkAccessManager", "enableStrictTransportSecurityStore", Q::HstsStore},
    // A local server's name is a file: listening makes it, removeServer removes whatever is there.
    {"PyQt5.QtNetwork", "QLocalServer", "listen", Q::LocalServerListen},
    {"PyQt5.QtNetwork", "QLocalServer", "removeServer", Q::LocalServerRemove},
    {"PyQt5.QtHelp", "QHelpEngineCore", "copyCollectionFile", Q::SaveByName},
};

// The accessors that tell where a file is, taken before any package runs (plain pointers:
// nothing of Python may be released after the interpreter ends).
struct Accessors {
  PyObject* file_name = nullptr;       // QFile.fileName
  PyObject* save_file_name = nullptr;  // QSaveFile.fileName
  PyObject* temp_template = nullptr;   // QTemporaryFile.fileTemplate
  PyObject* settings_name = nullptr;   // QSettings.fileName
  PyObject* dir_file = nullptr;        // QDir.absoluteFilePath
  PyObject* dir_path = nullptr;        // QDir.absolutePath
  PyObject* image_writer_name = nullptr;
  PyObject* text_writer_name = nullptr;
  PyObject* model_path = nullptr;      // QFileSystemModel.filePath
  PyObject* dir_model_path = nullptr;  // QDirModel.filePath
  PyTypeObject* dir_model = nullptr;
  PyObject* mime_urls = nullptr;       // QMimeData.urls
  PyObject* url_local = nullptr;       // QUrl.toLocalFile
  PyTypeObject* file = nullptr;
  PyTypeObject* save_file = nullptr;
  PyTypeObject* temp_file = nullptr;
  PyTypeObject* mime = nullptr;
  PyTypeObject* open_mode = nullptr;   // QIODevice.OpenMode (the flag enum is a number already)
  PyTypeObject* io_device = nullptr;
  PyObject* sip_delete = nullptr;      // sip.delete
  std::map<std::string, PyTypeObject*> classes;  // each route's class
};
Accessors g;

// ---- reading arguments without running a package's code ----
QString text_of(PyObject* o) {
  Py_ssize_t n = 0;
  const char* s = o && PyUnicode_Check(o) ? PyUnicode_AsUTF8AndSize(o, &n) : nullptr;
  if (!s) {
    PyErr_Clear();
    return QString();
  }
  return QString::fromUtf8(s, static_cast<int>(n));
}

// A file name as Qt reads it: a name whose prefix is a search path ("data:x.json") is looked
// up the way QFile looks it up.
PathArg qt_path(const QString& name) {
  QString path = name;
  const int colon = name.indexOf(QLatin1Char(':'));
  if (colon > 1 && !QDir::searchPaths(name.left(colon)).isEmpty()) path = QFileInfo(name).absoluteFilePath();
  return PathArg::of_path(QFile::encodeName(path).toStdString());
}

// What an accessor answers for `self` (and an argument), as a path; unknown when it fails.
PathArg asked(PyObject* accessor, PyObject* self, PyObject* arg = nullptr) {
  if (!accessor || !self) return PathArg::unknown();
  Ref r = Ref::steal(arg ? PyObject_CallFunctionObjArgs(accessor, self, arg, nullptr) : PyObject_CallOneArg(accessor, self));
  if (!r || !PyUnicode_Check(r.get())) {
    PyErr_Clear();
    return PathArg::unknown();
  }
  return qt_path(text_of(r.get()));
}

QString asked_text(PyObject* accessor, PyObject* self, PyObject* arg = nullptr) {
  if (!accessor || !self) return QString();
  Ref r = Ref::steal(arg ? PyObject_CallFunctionObjArgs(accessor, self, arg, nullptr) : PyObject_CallOneArg(accessor, self));
  if (!r) PyErr_Clear();
  return r ? text_of(r.get()) : QString();
}

// A file name argument: text only (the Qt classes take nothing else as a name).
PathArg name_arg(PyObject* o) { return o && PyUnicode_Check(o) ? qt_path(text_of(o)) : PathArg::unknown(); }

// Whether an open mode writes: a number or Qt's own flags type; anything else counts as
// writing.
bool mode_writes(PyObject* mode) {
  long value = -1;
  if (mode && PyLong_Check(mode)) {
    value = PyLong_AsLong(mode);
  } else if (mode && g.open_mode && Py_TYPE(mode) == g.open_mode) {
    Ref n = Ref::steal(PyNumber_Long(mode));
    value = n ? PyLong_AsLong(n.get()) : -1;
  }
  if (PyErr_Occurred()) PyErr_Clear();
  if (value < 0) return true;
  // WriteOnly, Append, Truncate, NewOnly
  return (value & (0x2 | 0x4 | 0x8 | 0x40)) != 0;
}

QString temp_path() { return QDir::tempPath(); }

PathArg in_temp_folder() { return qt_path(temp_path() + QStringLiteral("/ostrel-guard-probe")); }

// The file a QFileDevice works on.
PathArg device_file(PyObject* self) {
  if (g.save_file && PyObject_TypeCheck(self, g.save_file)) return asked(g.save_file_name, self);
  if (g.file && PyObject_TypeCheck(self, g.file)) return asked(g.file_name, self);
  return PathArg::unknown();
}

// The path accessor of a file model: the older model's own, or the file system model's.
PyObject* model_path_of(PyObject* self) {
  return g.dir_model && self && PyObject_TypeCheck(self, g.dir_model) ? g.dir_model_path : g.model_path;
}

Change ch(PathArg where, Use use, const char* what, bool holders = false) {
  return Change{std::move(where), use, what, holders};
}

Change moved_onto(PathArg from, PathArg to, const char* what) {
  Change c{std::move(to), Use::Name, what, true};
  c.link = Change::Link::From;
  c.link_from = std::move(from);
  return c;
}

struct Plan {
  std::vector<Change> changes;
  std::vector<PathArg> reads;  // what it reads (the program's files are not plugin code's to read)
  bool later = false;       // the name is kept and written later
  QString always;           // refused to package code whatever the path
};

// The changes a call makes. `self` is the instance (or null for a class's static form), `a` its
// other positional arguments.
Plan plan_of(Q kind, PyObject* self, const std::vector<PyObject*>& a, bool keywords) {
  Plan p;
  auto arg = [&](size_t i) -> PyObject* { return i < a.size() ? a[i] : nullptr; };
  // The name a static form takes first, or the instance's.
  auto subject = [&](size_t& next) -> PathArg {
    next = self ? 0 : 1;
    return self ? asked(g.file_name, self) : name_arg(arg(0));
  };
  size_t next = 0;
  switch (kind) {
    case Q::FileOpen:
      if (a.size() >= 2 && PyLong_Check(a[0])) {
        const PathArg fd = PathArg::of_fd(static_cast<int>(PyLong_AsLong(a[0])));
        if (mode_writes(a[1])) p.changes.push_back(ch(fd, Use::Target, "open for writing"));
        p.reads.push_back(fd);
      } else {
        if (keywords || mode_writes(arg(0))) p.changes.push_back(ch(asked(g.file_name, self), Use::Target, "open for writing"));
        p.reads.push_back(asked(g.file_name, self));
      }
      break;
    case Q::SaveFileOpen:
      p.changes.push_back(ch(asked(g.save_file_name, self), Use::Target, "open for writing"));
      break;
    case Q::TempFileOpen: {
      const QString open_name = asked_text(g.file_name, self);
      if (!open_name.isEmpty()) p.changes.push_back(ch(qt_path(open_name), Use::Target, "open for writing"));
      p.changes.push_back(ch(asked(g.temp_template, self), Use::Name, "make a temporary file at"));
      break;
    }
    case Q::TempNative:
      p.changes.push_back(ch(in_temp_folder(), Use::Name, "make a temporary file in"));
      break;
    case Q::TempDirInit:
      p.changes.push_back(ch(arg(0) ? name_arg(arg(0)) : in_temp_folder(), Use::Name, "make a temporary folder at"));
      break;
    case Q::FileRename: {
      PathArg from = subject(next);
      PathArg to = name_arg(arg(next));
      p.changes.push_back(ch(from, Use::Name, "rename", true));
      p.changes.push_back(moved_onto(from, to, "rename onto"));
      break;
    }
    case Q::FileRemove:
      p.changes.push_back(ch(subject(next), Use::Name, "remove", true));
      break;
    case Q::FileTrash:
      p.changes.push_back(ch(subject(next), Use::Name, "move to the trash", true));
      break;
    case Q::FileLink: {
      // QFile writes the link's text as the file's name was given.
      const QString text = self ? asked_text(g.file_name, self) : text_of(arg(0));
      next = self ? 0 : 1;
      Change c = ch(name_arg(arg(next)), Use::Name, "make a link at");
      c.link = Change::Link::Text;
      c.link_text = QFile::encodeName(text).toStdString();
      p.changes.push_back(c);
      break;
    }
    case Q::FileCopy: {
      p.reads.push_back(subject(next));
      p.changes.push_back(ch(name_arg(arg(next)), Use::Target, "copy onto"));
      break;
    }
    case Q::FilePermissions:
      p.changes.push_back(ch(subject(next), Use::Target, "change the mode of", true));
      break;
    case Q::FileResize:
      p.changes.push_back(ch(subject(next), Use::Target, "resize"));
      break;
    case Q::DeviceChange:
      if (self) p.changes.push_back(ch(device_file(self), Use::Target, "change", true));
      break;
    case Q::DirRemove:
    case Q::DirRmdir:
      p.changes.push_back(ch(asked(g.dir_file, self, arg(0)), Use::Name, "remove", true));
      break;
    case Q::DirRename: {
      PathArg from = asked(g.dir_file, self, arg(0));
      p.changes.push_back(ch(from, Use::Name, "rename", true));
      p.changes.push_back(moved_onto(from, asked(g.dir_file, self, arg(1)), "rename onto"));
      break;
    }
    case Q::DirMkdir:
      p.changes.push_back(ch(asked(g.dir_file, self, arg(0)), Use::Name, "make a folder at"));
      break;
    case Q::DirMkpath:
      p.changes.push_back(ch(asked(g.dir_file, self, arg(0)), Use::Within, "make folders at"));
      break;
    case Q::DirRmpath:
      p.changes.push_back(ch(asked(g.dir_file, self, arg(0)), Use::Within, "remove"));
      break;
    case Q::DirRemoveAll:
      p.changes.push_back(ch(asked(g.dir_path, self), Use::Name, "remove", true));
      break;
    case Q::SettingsRead:
      p.reads.push_back(asked(g.settings_name, self));
      break;
    case Q::SettingsWrite:
      p.changes.push_back(ch(asked(g.settings_name, self), Use::Target, "change the settings in"));
      p.later = true;
      break;
    case Q::SettingsSetPath:
      p.always = QStringLiteral("move where settings files are kept");
      break;
    case Q::LaterByName:
      // A name (not a device) kept to be written later: a lock, a PDF, a printer's output, a
      // help collection, a disk cache.
      if (arg(0) && PyUnicode_Check(arg(0)) && !text_of(arg(0)).isEmpty()) {
        p.changes.push_back(ch(name_arg(arg(0)), Use::Target, "keep to write later"));
        p.later = true;
      }
      break;
    case Q::HstsStore:
      // No folder: the program's cache folder, which is not among its files.
      if (arg(1) && PyUnicode_Check(arg(1)) && !text_of(arg(1)).isEmpty()) {
        p.changes.push_back(ch(qt_path(text_of(arg(1)) + QStringLiteral("/hstsstore")), Use::Target, "keep to write later"));
        p.later = true;
      }
      break;
    case Q::SaveByName:
      if (arg(0) && PyUnicode_Check(arg(0))) p.changes.push_back(ch(name_arg(arg(0)), Use::Target, "save to"));
      break;
    case Q::ImageWriterWrite:
    case Q::TextWriterWrite: {
      const QString name = asked_text(kind == Q::ImageWriterWrite ? g.image_writer_name : g.text_writer_name, self);
      if (!name.isEmpty()) p.changes.push_back(ch(qt_path(name), Use::Target, "write to"));
      break;
    }
    case Q::TempIpc:
      p.changes.push_back(ch(in_temp_folder(), Use::Name, "make a file in"));
      break;
    case Q::ReadLater:
      // A name kept to be read later (a process's input).
      if (arg(0) && PyUnicode_Check(arg(0)) && !text_of(arg(0)).isEmpty()) p.reads.push_back(name_arg(arg(0)));
      break;
    case Q::SettingsInit:
      p.changes.push_back(ch(asked(g.settings_name, self), Use::Target, "open the settings in"));
      p.later = true;
      break;
    case Q::LocalServerRemove:
    case Q::LocalServerListen: {
      PyObject* name = arg(0);
      if (!name || !PyUnicode_Check(name)) break;  // a descriptor to listen on
      const QString text = text_of(name);
      const QString path = text.startsWith(QLatin1Char('/')) ? text : QDir::cleanPath(temp_path()) + QLatin1Char('/') + text;
      p.changes.push_back(kind == Q::LocalServerRemove ? ch(qt_path(path), Use::Name, "remove", true)
                                                       : ch(qt_path(path), Use::Name, "make a local socket at"));
      break;
    }
    case Q::ModelMkdir: {
      const QString folder = asked_text(model_path_of(self), self, arg(0));
      p.changes.push_back(ch(arg(1) && PyUnicode_Check(arg(1)) ? qt_path(folder + QLatin1Char('/') + text_of(arg(1)))
                                                              : PathArg::unknown(),
                             Use::Name, "make a folder at"));
      break;
    }
    case Q::ModelRemove:
      p.changes.push_back(ch(asked(model_path_of(self), self, arg(0)), Use::Name, "remove", true));
      break;
    case Q::ModelSetData: {
      const PathArg from = asked(model_path_of(self), self, arg(0));
      const QString path = asked_text(model_path_of(self), self, arg(0));
      p.changes.push_back(ch(from, Use::Name, "rename", true));
      p.changes.push_back(moved_onto(from,
                                     arg(1) && PyUnicode_Check(arg(1))
                                         ? qt_path(QFileInfo(path).path() + QLatin1Char('/') + text_of(arg(1)))
                                         : PathArg::unknown(),
                                     "rename onto"));
      break;
    }
    case Q::ModelDrop: {
      p.changes.push_back(ch(asked(model_path_of(self), self, arg(4)), Use::Name, "drop files into"));
      const long action = arg(1) && PyLong_Check(arg(1)) ? PyLong_AsLong(arg(1)) : -1;
      if (PyErr_Occurred()) PyErr_Clear();
      if (action == 1) break;  // a copy leaves its sources alone
      // What is moved or linked away: only Qt's own mime data says which files without asking
      // a package's code.
      if (!arg(0) || !g.mime || Py_TYPE(arg(0)) != g.mime || !g.mime_urls || !g.url_local) {
        p.changes.push_back(ch(PathArg::unknown(), Use::Name, "move", true));
        break;
      }
      Ref urls = Ref::steal(PyObject_CallOneArg(g.mime_urls, arg(0)));
      if (!urls || !PyList_Check(urls.get())) {
        PyErr_Clear();
        p.changes.push_back(ch(PathArg::unknown(), Use::Name, "move", true));
        break;
      }
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(urls.get()); ++i) {
        const QString local = asked_text(g.url_local, PyList_GET_ITEM(urls.get(), i));
        if (!local.isEmpty()) p.changes.push_back(ch(qt_path(local), Use::Name, "move", true));
      }
      break;
    }
  }
  return p;
}

// ---- the checked method ----
struct FileMethod {
  PyObject_HEAD PyObject* original;  // the entry as the class held it
  PyObject* bound;                   // what it gave for an instance or class, or null
  PyObject* self;                    // the instance it was taken from, or null
  const QtFileRoute* route;
};

PyTypeObject g_method_type{};

PyObject* new_method(PyObject* original, PyObject* bound, PyObject* self, const QtFileRoute* route) {
  auto* m = PyObject_GC_New(FileMethod, &g_method_type);
  if (!m) {
    Py_XDECREF(bound);
    return nullptr;
  }
  m->original = Py_NewRef(original);
  m->bound = bound;  // stolen
  m->self = Py_XNewRef(self);
  m->route = route;
  PyObject_GC_Track(m);
  return reinterpret_cast<PyObject*>(m);
}

PyObject* method_get(PyObject* self, PyObject* obj, PyObject* type) {
  auto* m = reinterpret_cast<FileMethod*>(self);
  descrgetfunc get = Py_TYPE(m->original)->tp_descr_get;
  PyObject* bound = get ? get(m->original, obj, type) : Py_NewRef(m->original);
  if (!bound) return nullptr;
  return new_method(m->original, bound, obj == Py_None ? nullptr : obj, m->route);
}

// A settings object is checked once it is made, on the file it has taken: made on the
// program's files it is refused and destroyed at once, before any of its methods can run.
PyObject* settings_made(FileMethod* m, PyObject* target, PyObject* args, PyObject* kwargs) {
  PyObject* made = PyObject_Call(target, args, kwargs);
  if (!made || !watching()) return made;
  PyObject* instance = m->self;
  if (!instance && PyTuple_GET_SIZE(args) > 0) {
    const auto it = g.classes.find(std::string(m->route->module) + '.' + m->route->cls);
    if (it != g.classes.end() && PyObject_TypeCheck(PyTuple_GET_ITEM(args, 0), it->second)) instance = PyTuple_GET_ITEM(args, 0);
  }
  const Plan plan = plan_of(Q::SettingsInit, instance, {}, false);
  if (check_changes(plan.changes, plan.later) == 0) return made;
  Py_DECREF(made);
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  Ref gone = instance && g.sip_delete ? Ref::steal(PyObject_CallOneArg(g.sip_delete, instance)) : Ref();
  PyErr_Restore(type, value, tb);
  return nullptr;
}

PyObject* method_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* m = reinterpret_cast<FileMethod*>(self);
  PyObject* target = m->bound ? m->bound : m->original;
  if (m->route->kind == Q::SettingsInit && PyTuple_Check(args)) return settings_made(m, target, args, kwargs);
  if (watching() && PyTuple_Check(args)) {
    std::vector<PyObject*> a(&PyTuple_GET_ITEM(args, 0), &PyTuple_GET_ITEM(args, 0) + PyTuple_GET_SIZE(args));
    PyObject* instance = m->self;
    if (!instance && !a.empty()) {
      // The class's method called with the instance first, or a static form.
      const auto it = g.classes.find(std::string(m->route->module) + '.' + m->route->cls);
      if (it != g.classes.end() && PyObject_TypeCheck(a.front(), it->second)) {
        instance = a.front();
        a.erase(a.begin());
      }
    }
    const bool keywords = kwargs && PyDict_Check(kwargs) && PyDict_GET_SIZE(kwargs) > 0;
    const Plan plan = plan_of(m->route->kind, instance, a, keywords);
    if (!plan.always.isEmpty()) {
      if (refuse_to_plugins(plan.always) < 0) return nullptr;
    } else if (check_changes(plan.changes, plan.later) < 0 || check_reads(plan.reads, "read") < 0) {
      return nullptr;
    }
  }
  return PyObject_Call(target, args, kwargs);
}

int method_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* m = reinterpret_cast<FileMethod*>(self);
  Py_VISIT(m->original);
  Py_VISIT(m->bound);
  Py_VISIT(m->self);
  return 0;
}

int method_clear(PyObject* self) {
  auto* m = reinterpret_cast<FileMethod*>(self);
  Py_CLEAR(m->original);
  Py_CLEAR(m->bound);
  Py_CLEAR(m->self);
  return 0;
}

void method_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  method_clear(self);
  PyObject_GC_Del(self);
}

void ready_type() {
  static bool done = false;
  if (done) return;
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&g_method_type), 1);
  g_method_type.tp_name = "ostrel_guarded_file_method";
  g_method_type.tp_basicsize = sizeof(FileMethod);
  g_method_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  g_method_type.tp_dealloc = &method_dealloc;
  g_method_type.tp_traverse = &method_traverse;
  g_method_type.tp_clear = &method_clear;
  g_method_type.tp_call = &method_call;
  g_method_type.tp_descr_get = &method_get;
  if (PyType_Ready(&g_method_type) < 0) py::throw_pending();
  done = true;
}

void replace_entry(PyObject* cls, const QtFileRoute& route) {
  PyObject* entry = qt_own_entry(cls, route.method);
  Ref inherited;
  if (!entry && std::strcmp(route.method, "__init__") == 0) {
    inherited = qt_attr(cls, route.method);
    entry = inherited.get();
  }
  if (!entry || Py_TYPE(entry) == &g_method_type) return;
  Ref wrapper = Ref::steal(new_method(entry, nullptr, nullptr, &route));
  if (!wrapper || PyObject_SetAttrString(cls, route.method, wrapper.get()) != 0) py::throw_pending();
}

// An accessor as the class holds it now (before any package can change the class).
PyObject* keep(PyObject* module, const char* cls, const char* name) {
  if (!module) return nullptr;
  Ref c = qt_attr(module, cls);
  return c ? qt_attr(c.get(), name).release() : nullptr;
}

PyTypeObject* keep_type(PyObject* module, const char* cls) {
  if (!module) return nullptr;
  Ref c = qt_attr(module, cls);
  return c && PyType_Check(c.get()) ? reinterpret_cast<PyTypeObject*>(c.release()) : nullptr;
}

// ---- the checks stay where they are ----
std::map<PyTypeObject*, setattrofunc> g_class_setattr;

bool is_check(PyObject* o) { return o && (Py_TYPE(o) == &g_method_type || is_qt_check(o)); }

int guarded_class_setattr(PyObject* cls, PyObject* name, PyObject* value) {
  const auto it = g_class_setattr.find(Py_TYPE(cls));
  const setattrofunc original = it != g_class_setattr.end() ? it->second : PyType_Type.tp_setattro;
  if (PyType_Check(cls) && PyUnicode_Check(name)) {
    PyObject* current = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), name);  // borrowed
    if (is_check(current) && watching()) {
      const QString detail = QString::fromUtf8(reinterpret_cast<PyTypeObject*>(cls)->tp_name) + QLatin1Char('.') + text_of(name);
      return check(QStringLiteral("guard_checks"), (value ? QStringLiteral("replace ") : QStringLiteral("remove ")) + detail, true);
    }
  }
  return original(cls, name, value);
}

// Every metatype of the Qt classes that hold a check (sip's wrapper type) sets and deletes
// class attributes through the guarded call.
void keep_checks_in_place(const std::map<std::string, Ref>& modules) {
  for (const auto& [name, m] : modules) {
    if (!m) continue;
    PyObject* dict = PyModule_GetDict(m.get());
    PyObject *k = nullptr, *v = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &k, &v)) {
      if (!PyType_Check(v)) continue;
      PyTypeObject* meta = Py_TYPE(v);
      if (meta == &PyType_Type || (meta->tp_flags & Py_TPFLAGS_HEAPTYPE) || g_class_setattr.count(meta)) continue;
      if (meta->tp_setattro == &guarded_class_setattr) continue;
      g_class_setattr.emplace(meta, meta->tp_setattro);
      meta->tp_setattro = &guarded_class_setattr;
    }
  }
}

void take_accessors(PyObject* core, PyObject* gui, PyObject* widgets) {
  g.file_name = keep(core, "QFile", "fileName");
  g.save_file_name = keep(core, "QSaveFile", "fileName");
  g.temp_template = keep(core, "QTemporaryFile", "fileTemplate");
  g.settings_name = keep(core, "QSettings", "fileName");
  g.dir_file = keep(core, "QDir", "absoluteFilePath");
  g.dir_path = keep(core, "QDir", "absolutePath");
  g.mime_urls = keep(core, "QMimeData", "urls");
  g.url_local = keep(core, "QUrl", "toLocalFile");
  g.image_writer_name = keep(gui, "QImageWriter", "fileName");
  g.text_writer_name = keep(gui, "QTextDocumentWriter", "fileName");
  g.model_path = keep(widgets, "QFileSystemModel", "filePath");
  g.dir_model_path = keep(widgets, "QDirModel", "filePath");
  g.dir_model = keep_type(widgets, "QDirModel");
  g.file = keep_type(core, "QFile");
  g.save_file = keep_type(core, "QSaveFile");
  g.temp_file = keep_type(core, "QTemporaryFile");
  g.mime = keep_type(core, "QMimeData");
  g.io_device = keep_type(core, "QIODevice");
  if (g.io_device) g.open_mode = keep_type(reinterpret_cast<PyObject*>(g.io_device), "OpenMode");
  Ref sip = Ref::steal(PyImport_ImportModule("PyQt5.sip"));
  if (!sip) PyErr_Clear();
  g.sip_delete = sip ? qt_attr(sip.get(), "delete").release() : nullptr;
}

}  // namespace

PathArg qt_file_path(const QString& name) { return qt_path(name); }

void patch_qt_file_routes() {
  ready_type();
  std::map<std::string, Ref> modules;
  for (const QtFileRoute& r : kRoutes) {
    if (modules.count(r.module)) continue;
    Ref m = Ref::steal(PyImport_ImportModule(r.module));
    if (!m) PyErr_Clear();  // not installed: nothing reaches it
    modules.emplace(r.module, std::move(m));
  }
  PyObject* core = modules["PyQt5.QtCore"].get();
  if (!core) return;  // no PyQt5: nobody reaches Qt from Python
  PyObject* gui = modules["PyQt5.QtGui"].get();
  PyObject* widgets = modules["PyQt5.QtWidgets"].get();
  // Once, before any package: a later guard of the same interpreter (tests) must not take what
  // a package has put on a class since.
  static bool accessors_taken = false;
  if (!accessors_taken) take_accessors(core, gui, widgets);
  accessors_taken = true;

  for (const QtFileRoute& r : kRoutes) {
    PyObject* mod = modules[r.module].get();
    if (!mod) continue;
    Ref base = qt_attr(mod, r.cls);
    if (!base || !PyType_Check(base.get())) continue;
    const std::string key = std::string(r.module) + '.' + r.cls;
    if (!g.classes.count(key)) g.classes.emplace(key, reinterpret_cast<PyTypeObject*>(Py_NewRef(base.get())));
    // The class and every class of the loaded Qt modules that derives from it and declares the
    // method again.
    std::vector<PyObject*> classes{base.get()};
    for (const auto& [name, m] : modules) {
      if (!m) continue;
      PyObject* dict = PyModule_GetDict(m.get());
      PyObject *k = nullptr, *v = nullptr;
      Py_ssize_t pos = 0;
      while (PyDict_Next(dict, &pos, &k, &v))
        if (PyType_Check(v) && v != base.get() &&
            PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(v), reinterpret_cast<PyTypeObject*>(base.get())))
          classes.push_back(v);
    }
    for (PyObject* cls : classes) {
      if (cls != base.get() && !qt_own_entry(cls, r.method)) continue;
      replace_entry(cls, r);
    }
  }
  // The modules of the process and network checks too.
  for (const char* name : {"PyQt5.QtNetwork", "PyQt5.QtDBus"}) {
    if (modules.count(name)) continue;
    Ref m = Ref::steal(PyImport_ImportModule(name));
    if (!m) PyErr_Clear();
    modules.emplace(name, std::move(m));
  }
  keep_checks_in_place(modules);
}

}  // namespace ostrel::guard
