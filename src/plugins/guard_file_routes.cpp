// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/guard_file_routes.h"
#include "plugins/guard_call_args.h"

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
#include <optional>
#include <string>

#include <fcntl.h>

namespace ostrel::guard {

using py::Ref;

namespace {

// A descriptor argument of an event: the number, or -1 when it is none.
int int_arg(PyObject* args, Py_ssize_t i) {
  PyObject* o = guard::tuple_arg(args, i);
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

// os.open's dir_fd, which its audit event leaves out (OpenFrom).
struct OpenContext {
  PyObject* path = nullptr;
  int dir_fd = -1;
};
thread_local OpenContext t_open;

// Whether an "open" event opens for writing: by its flags, or by its mode (some modules give
// only a mode: "ab" with no flags).
bool opens_for_writing(PyObject* args) {
  PyObject* mode = guard::tuple_arg(args, 1);
  if (mode && PyUnicode_Check(mode)) {
    Py_ssize_t n = 0;
    const char* m = PyUnicode_AsUTF8AndSize(mode, &n);
    if (!m) {
      PyErr_Clear();
      return true;
    }
    if (std::strpbrk(m, "wax+")) return true;
  }
  PyObject* flags = guard::tuple_arg(args, 2);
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
std::vector<Change> sqlite_changes_of(PyObject* database) {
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
  PyObject* a0 = guard::tuple_arg(args, 0);
  PyObject* a1 = guard::tuple_arg(args, 1);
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
      return sqlite_changes_of(a0);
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
    PyObject* a0 = guard::tuple_arg(args, 0);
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
  PyObject* address = guard::tuple_arg(args, 1);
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


OpenFrom::OpenFrom(PyObject* path, int dir_fd) : _path(t_open.path), _dir_fd(t_open.dir_fd) {
  t_open = OpenContext{path, dir_fd};
}

OpenFrom::~OpenFrom() { t_open = OpenContext{_path, _dir_fd}; }

std::vector<Change> database_files(PyObject* database) { return sqlite_changes_of(database); }

}  // namespace ostrel::guard
