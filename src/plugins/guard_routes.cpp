// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/guard_routes.h"
#include "plugins/guard_call_args.h"

#include "device/device_text.h"
#include "plugins/capability_guard.h"
#include "plugins/guard_code_origin.h"
#include "plugins/guard_lifetime.h"
#include "plugins/guard_side_doors.h"
#include "plugins/python_runtime.h"

#include <QFileInfo>
#include <QStringList>

#include <cstring>
#include <iterator>
#include <stdexcept>

namespace ostrel::guard {

namespace {

// Turns a Python audit event into an answer for the guard. classify_event first sorts the event
// name into an Ev using character tests and string comparisons alone. route_of then reads the
// event's argument tuple and returns a Route: the capability to ask for, or a refusal, with a
// short description for the user. The descriptions come from text helpers that read Python objects
// directly, so describing a call runs none of its objects' code. Process starts through
// _posixsubprocess are handled apart: watch_process_starts replaces the C entry once, and the
// replacement asks the guard itself before forwarding to the saved original.
bool starts(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The text of a str, without running Python code (errors replaced).
QString str_text(PyObject* o) {
  Py_ssize_t n = 0;
  // Fails for a str that has no UTF-8 form, such as one with a lone surrogate. The whole text then
  // reads "?" and the error is cleared, so that no exception stays pending after a mere
  // description.
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s) return QString::fromUtf8(s, static_cast<int>(n));
  PyErr_Clear();
  return QStringLiteral("?");
}

// Declared ahead because join_items and repr_text call each other, one level deeper each time.
QString repr_text(PyObject* o, int depth);

// `seq` must be a tuple or a list: the PySequence_Fast macros below read its storage without
// checking. With as_repr the items are quoted and separated by commas, otherwise they are plain
// and separated by blanks: ["ls", "-l"] gives ls -l.
QString join_items(PyObject* seq, int depth, bool as_repr) {
  QStringList parts;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  // Items after the 32nd are dropped without a mark, which bounds the work done for a huge
  // argument list.
  for (Py_ssize_t i = 0; i < n && i < 32; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
    parts << (as_repr ? repr_text(item, depth + 1) : plain_text(item));
  }
  return parts.join(as_repr ? QStringLiteral(", ") : QStringLiteral(" "));
}

// A Python-like repr of texts, numbers and tuples, as str() of an address tuple reads.
QString repr_text(PyObject* o, int depth) {
  // The outermost object has depth 0 and its items depth 1, so anything nested at depth 5 is
  // written as dots. This also ends the walk when a list written in this form contains itself.
  if (depth > 4) return QStringLiteral("...");
  if (PyUnicode_Check(o)) {
    QString t = str_text(o);
    // Backslashes are doubled first. In the other order, the backslash put before a quote would
    // itself be doubled and the quote would no longer read as escaped.
    t.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('\''), QLatin1String("\\'"));
    return QLatin1Char('\'') + t + QLatin1Char('\'');
  }
  if (PyTuple_Check(o)) {
    const QString inner = join_items(o, depth, true);
    // A tuple of one keeps its comma, as in Python: ('a',) against ('a', 1).
    return QLatin1Char('(') + inner + (PyTuple_GET_SIZE(o) == 1 ? QStringLiteral(",)") : QStringLiteral(")"));
  }
  if (PyList_Check(o)) return QLatin1Char('[') + join_items(o, depth, true) + QLatin1Char(']');
  return plain_text(o);
}

QString cut(const QString& s) { return _first_code_points(s, 140); }

// Looked for anywhere inside the requested symbol, with case respected, so suffixed forms such as
// SetWindowsHookExW match too. The same holds for the process symbols below, where "exec" also
// covers execve and "fork" covers vfork.
const char* const kKeystrokeSyms[] = {"SetWindowsHookEx", "GetAsyncKeyState", "GetKeyboardState",
                                      "GetKeyState",      "GetRawInputData",  "RegisterRawInputDevices"};
// Symbols that start or take over processes: Windows's, and the C library's.
const char* const kProcessSyms[] = {"CreateProcess", "CreateRemoteThread", "WriteProcessMemory", "VirtualAllocEx",
                                    "OpenProcess",   "ShellExecute",       "WinExec",            "NtCreateThreadEx",
                                    "QueueUserAPC",  "SetThreadContext",   "system",             "exec",
                                    "posix_spawn",   "fork",               "clone",              "popen"};
// Compared with the whole first dotted part of a module name: pynput.mouse matches, pynputs does
// not.
const char* const kKeystrokeMods[] = {"pynput", "keyboard", "pyWinhook", "pyxhook", "pyHook"};
// Modules that reach native code from Python: loading them is loading native code.
const char* const kNativeMods[] = {"ctypes", "_ctypes", "cffi", "_cffi_backend"};
// NIS lookups ask the domain's servers over RPC.
const char* const kNetworkMods[] = {"nis"};

// Null for a missing object, for anything but a str, and for a str without a UTF-8 form, with no
// error left set. The bytes belong to the str object, so the pointer must not be used after that
// object is gone.
const char* utf8_of(PyObject* o) {
  if (!o || !PyUnicode_Check(o)) return nullptr;
  const char* s = PyUnicode_AsUTF8(o);
  if (!s) PyErr_Clear();
  return s;
}

// Both length and text must agree: ctypes.util is cut to its first 6 characters and matches
// "ctypes", while ctypeslib has 9 and does not. `name` must not be null.
bool first_part_is(const char* name, const char* const* list, size_t count) {
  const char* dot = std::strchr(name, '.');
  const size_t n = dot ? static_cast<size_t>(dot - name) : std::strlen(name);
  for (size_t i = 0; i < count; ++i)
    if (std::strlen(list[i]) == n && std::strncmp(name, list[i], n) == 0) return true;
  return false;
}

// Qt's test library synthesises mouse and keyboard input that Qt takes for the user's own
// (spontaneous events); the consent bar and the allow-all switch trust exactly that. No
// plugin may load it, under its own module name or another, nor its library through ctypes.
bool qt_test_import(PyObject* args) {
  // The last dotted part has to be exactly QtTest, so the module is found under whichever package
  // holds it.
  if (const char* name = utf8_of(guard::tuple_arg(args, 0))) {
    const char* dot = std::strrchr(name, '.');
    if (std::strcmp(dot ? dot + 1 : name, "QtTest") == 0) return true;
  }
  // The file is looked at as well, because the module name can be chosen freely by the code that
  // loads it. Only the part after the last slash or backslash counts, and a prefix is enough since
  // a platform suffix follows: QtTest.abi3.so matches.
  if (const char* path = utf8_of(guard::tuple_arg(args, 1))) {
    const char* file = path;
    for (const char* c = path; *c; ++c)
      if (*c == '/' || *c == '\\') file = c + 1;
    if (std::strncmp(file, "QtTest", 6) == 0) return true;
  }
  return false;
}

// Matches inside the file name because libraries carry a prefix and a version around it, as in
// libQt5Test.so.5. The last test covers the Python binding's own file, loaded as a plain library.
bool qt_test_library(const QString& name) {
  const QString file = QFileInfo(name).fileName();
  return file.contains(QLatin1String("Qt5Test")) || file.contains(QLatin1String("Qt6Test")) ||
         file.startsWith(QLatin1String("QtTest"));
}

// Only selects which capability is asked for; either answer is gated. The word may stand anywhere
// in the command and in any case. Popen and fork_exec also count "pwsh", os.system does not.
QString shell_or_powershell(const QString& command, bool pwsh_too) {
  const QString low = command.toLower();
  return (low.contains(QLatin1String("powershell")) || (pwsh_too && low.contains(QLatin1String("pwsh"))))
             ? QStringLiteral("powershell")
             : QStringLiteral("shell");
}

QString popen_command(PyObject* args) {
  // The event carries the executable first and the argument list second. The list says more, so
  // the executable is used only when the list is missing or None.
  PyObject* cmd = guard::tuple_arg(args, 1);
  if (!cmd || cmd == Py_None) cmd = guard::tuple_arg(args, 0);
  if (!cmd || cmd == Py_None) return QString();
  // The program and its arguments joined by blanks; a command given as one text, unchanged.
  if (PyTuple_Check(cmd) || PyList_Check(cmd)) return join_items(cmd, 0, false);
  return plain_text(cmd);
}

// The numbers are Linux's address families. -1 also arrives here when the event's family is not an
// int or does not fit a long. A number without a text of its own is shown as it is.
QString family_name(long family) {
  switch (family) {
    case -1: return QStringLiteral("socket on an open file descriptor");
    case 2: return QStringLiteral("AF_INET socket");
    case 10: return QStringLiteral("AF_INET6 socket");
    case 16: return QStringLiteral("AF_NETLINK socket");
    case 17: return QStringLiteral("AF_PACKET socket");
    default: return QStringLiteral("socket of family %1").arg(family);
  }
}

// Cuts the description only now, so callers classify on the full text before handing it over. An
// empty detail is allowed where the capability says enough.
Route gated(const QString& capability, const QString& detail) { return Route{Kind::Gated, capability, cut(detail)}; }

Route import_route(PyObject* args) {
  // Comes before the name is required, since this test can also answer from the file name alone.
  if (qt_test_import(args)) return Route{Kind::Never, QStringLiteral("input_simulation"), cut(plain_text(guard::tuple_arg(args, 0)))};
  const char* name = utf8_of(guard::tuple_arg(args, 0));
  if (!name) return {};
  if (first_part_is(name, kKeystrokeMods, std::size(kKeystrokeMods))) return gated(QStringLiteral("keystrokes"), QString());
  // Outright refusals and specific capabilities are settled by name before the file is considered;
  // a match here never gets as far as the general native check.
  if (refused_module(name)) return Route{Kind::Never, QString::fromLatin1(kTerminal), QString::fromUtf8(name)};
  if (first_part_is(name, kNativeMods, std::size(kNativeMods))) return gated(QStringLiteral("native"), QString::fromUtf8(name));
  // The interpreter's own modules that reach other programs over the network from C, where no
  // socket event tells: asked for as the network, as they load.
  if (first_part_is(name, kNetworkMods, std::size(kNetworkMods))) return gated(QStringLiteral("network"), QString::fromUtf8(name));
  // An extension module (the event the interpreter raises as it loads one: a file name and
  // three Nones): native code, unless it is one of the interpreter's own under its own name.
  PyObject* file = guard::tuple_arg(args, 1);
  // An ordinary import event has no file name, or has the search path in third place, and ends
  // here: when such an import goes on to load an extension, that raises its own event.
  if (!file || !PyUnicode_Check(file) || PyTuple_GET_SIZE(args) != 5 || guard::tuple_arg(args, 2) != Py_None) return {};
  // Any answer but 0 and 1 means the Python error is already set, so the Error route has to stop
  // the call and let that error through.
  switch (extension_check(QString::fromUtf8(name), str_text(file))) {
    case 0: return {};
    case 1: return gated(QStringLiteral("native"), str_text(file));
    default: return Route{Kind::Error, QString(), QString()};
  }
}

}  // namespace

// Null and None both give an empty text. A tuple is written like its repr and a list as its items
// joined by blanks: ('a', 1) stays ('a', 1), while ['a', 1] becomes a 1.
QString plain_text(PyObject* o) {
  if (!o || o == Py_None) return QString();
  if (PyUnicode_Check(o)) return str_text(o);
  if (PyBytes_Check(o)) return QString::fromUtf8(PyBytes_AS_STRING(o), static_cast<int>(PyBytes_GET_SIZE(o)));
  if (PyByteArray_Check(o)) return QString::fromUtf8(PyByteArray_AS_STRING(o), static_cast<int>(PyByteArray_GET_SIZE(o)));
  // Must stand before the int test: bool is a subclass of int, so True would otherwise read as 1.
  if (PyBool_Check(o)) return o == Py_True ? QStringLiteral("True") : QStringLiteral("False");
  if (PyLong_Check(o)) {
    int overflow = 0;
    // A value outside 64 bits, such as 2**63, sets `overflow` and not an exception, and is
    // described in words instead of by the -1 returned for it.
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (PyErr_Occurred()) PyErr_Clear();
    return overflow ? QStringLiteral("<large number>") : QString::number(v);
  }
  if (PyFloat_Check(o)) return QString::number(PyFloat_AS_DOUBLE(o));
  if (PyTuple_Check(o)) return repr_text(o, 0);
  if (PyList_Check(o)) return join_items(o, 0, false);
  // Only the type's name is used, because str() or repr() could run code belonging to the object.
  return QLatin1Char('<') + QString::fromUtf8(Py_TYPE(o)->tp_name) + QLatin1Char('>');
}

// `e` must not be null. Branches step `e` past a matched prefix and compare the rest:
// "sqlite3.connect" moves on by 8 to "connect". Names not recognised give None, except under
// "ctypes.".
Ev classify_event(const char* e) {
  switch (e[0]) {
    case 's':
      // The second letter settles these three groups and each returns at once, so a new event
      // starting with "su", "sh" or "sq" has to be added inside its group; the tests further down
      // never see it.
      if (e[1] == 'u') return std::strcmp(e, "subprocess.Popen") == 0 ? Ev::Popen : Ev::None;
      if (e[1] == 'h') return starts(e, "shutil.") ? Ev::Shutil : Ev::None;
      if (e[1] == 'q') {
        if (!starts(e, "sqlite3.")) return Ev::None;
        e += 8;
        if (std::strcmp(e, "connect") == 0) return Ev::Sqlite;
        if (std::strcmp(e, "connect/handle") == 0) return Ev::SqliteHandle;
        if (std::strcmp(e, "load_extension") == 0 || std::strcmp(e, "enable_load_extension") == 0) return Ev::SqliteExtension;
        return Ev::None;
      }
      if (starts(e, "signal.")) return std::strcmp(e + 7, "pthread_kill") == 0 ? Ev::ThreadSignal : Ev::None;
      if (starts(e, "socket.")) {
        e += 7;
        if (std::strcmp(e, "__new__") == 0) return Ev::SocketNew;
        if (std::strcmp(e, "connect") == 0 || std::strcmp(e, "bind") == 0 || std::strcmp(e, "sendto") == 0 ||
            std::strcmp(e, "sendmsg") == 0)
          return Ev::SocketUse;
        if (std::strcmp(e, "getaddrinfo") == 0 || std::strcmp(e, "gethostbyname") == 0 ||
            std::strcmp(e, "gethostbyaddr") == 0 || std::strcmp(e, "getnameinfo") == 0)
          return Ev::NameLookup;
        return Ev::None;
      }
      if (starts(e, "sys.")) {
        e += 4;
        if (std::strcmp(e, "setprofile") == 0 || std::strcmp(e, "settrace") == 0 || std::strcmp(e, "addaudithook") == 0 ||
            std::strcmp(e, "_current_frames") == 0 || std::strcmp(e, "_current_exceptions") == 0)
          return Ev::Introspection;
      }
      return Ev::None;
    case 'o':
      if (e[1] == 'p') return std::strcmp(e, "open") == 0 ? Ev::Open : Ev::None;
      // The tests run left to right and stop at the first mismatch, so a short name is not read
      // beyond its terminating zero.
      if (e[1] == 's' && e[2] == '.') {
        e += 3;
        switch (e[0]) {
          case 's':
            if (std::strcmp(e, "system") == 0) return Ev::System;
            if (std::strcmp(e, "spawn") == 0) return Ev::ExecSpawn;
            if (std::strcmp(e, "symlink") == 0 || std::strcmp(e, "setxattr") == 0) return Ev::FileOp;
            return Ev::None;
          case 'e':
            return std::strcmp(e, "exec") == 0 ? Ev::ExecSpawn : Ev::None;
          case 'k':
            if (std::strcmp(e, "kill") == 0) return Ev::Kill;
            return std::strcmp(e, "killpg") == 0 ? Ev::KillGroup : Ev::None;
          case 'p':
            if (std::strcmp(e, "putenv") == 0) return Ev::Environ;
            return std::strcmp(e, "posix_spawn") == 0 ? Ev::ExecSpawn : Ev::None;
          case 'f':
            return (std::strcmp(e, "fork") == 0 || std::strcmp(e, "forkpty") == 0) ? Ev::Fork : Ev::None;
          case 'r':
            return (std::strcmp(e, "rename") == 0 || std::strcmp(e, "remove") == 0 || std::strcmp(e, "rmdir") == 0 ||
                    std::strcmp(e, "removexattr") == 0)
                       ? Ev::FileOp
                       : Ev::None;
          case 'l':
            return (std::strcmp(e, "link") == 0 || std::strcmp(e, "lchflags") == 0) ? Ev::FileOp : Ev::None;
          case 't':
            return std::strcmp(e, "truncate") == 0 ? Ev::FileOp : Ev::None;
          case 'c':
            return (std::strcmp(e, "chmod") == 0 || std::strcmp(e, "chown") == 0 || std::strcmp(e, "chflags") == 0)
                       ? Ev::FileOp
                       : Ev::None;
          case 'm':
            return std::strcmp(e, "mkdir") == 0 ? Ev::FileOp : Ev::None;
          case 'u':
            if (std::strcmp(e, "unsetenv") == 0) return Ev::Environ;
            return std::strcmp(e, "utime") == 0 ? Ev::FileOp : Ev::None;
          default:
            return Ev::None;
        }
      }
      // Reached by names in "o" that begin with neither "op" nor "os.".
      return std::strcmp(e, "object.__setattr__") == 0 ? Ev::SetAttr : Ev::None;
    case 'm':
      return std::strcmp(e, "mmap.__new__") == 0 ? Ev::Mmap : Ev::None;
    case 'r':
      if (!starts(e, "resource.")) return Ev::None;
      if (std::strcmp(e + 9, "setrlimit") == 0) return Ev::SetLimit;
      return std::strcmp(e + 9, "prlimit") == 0 ? Ev::ProcessLimit : Ev::None;
    case 'f':
      return std::strcmp(e, "fcntl.ioctl") == 0 ? Ev::Ioctl : Ev::None;
    case 'c':
      if (!starts(e, "ctypes.")) return Ev::None;
      if (std::strcmp(e + 7, "dlsym") == 0 || std::strcmp(e + 7, "dlsym/handle") == 0) return Ev::Dlsym;
      // An unlisted ctypes event still counts as native code, so one added by a newer interpreter
      // is gated and does not slip into None.
      return std::strcmp(e + 7, "dlopen") == 0 ? Ev::Dlopen : Ev::CtypesOther;
    case 'i':
      return std::strcmp(e, "import") == 0 ? Ev::Import : Ev::None;
    case 'e':
      return std::strcmp(e, "exec") == 0 ? Ev::Exec : Ev::None;
    case 'g':
      // The prefixes cover gc.get_objects, and both gc.get_referrers and gc.get_referents.
      return (starts(e, "gc.get_ob") || starts(e, "gc.get_refe")) ? Ev::Introspection : Ev::None;
    default:
      return Ev::None;
  }
}

// Takes the kind found by classify_event together with the same event's argument tuple; each case
// relies on the argument positions of its own events.
Route route_of(Ev ev, PyObject* args) {
  switch (ev) {
    case Ev::Popen: {
      const QString command = popen_command(args);
      return gated(shell_or_powershell(command, true), command);
    }
    case Ev::System: {
      const QString command = plain_text(guard::tuple_arg(args, 0));
      return gated(shell_or_powershell(command, false), command);
    }
    case Ev::ExecSpawn:
      return gated(QStringLiteral("shell"), QString());
    case Ev::Fork:
      return gated(QStringLiteral("shell"), QStringLiteral("fork"));
    case Ev::SocketNew: {
      PyObject* family = guard::tuple_arg(args, 1);
      // A number too large for a long gives -1 with an exception set, which is cleared below; the
      // socket is then still gated, as family -1.
      const long f = family && PyLong_Check(family) ? PyLong_AsLong(family) : -1;
      if (PyErr_Occurred()) PyErr_Clear();
      if (f == 1) return {};  // AF_UNIX: its connect, bind and sends are each gated
      return gated(QStringLiteral("network"), family_name(f));
    }
    case Ev::SocketUse:
      return gated(QStringLiteral("network"), plain_text(guard::tuple_arg(args, 1)));
    case Ev::NameLookup: {
      PyObject* host = guard::tuple_arg(args, 0);
      PyObject* port = guard::tuple_arg(args, 1);
      QString detail = plain_text(host);
      // Only getaddrinfo's port is added this way, giving host:443. The type test keeps out second
      // arguments that are neither numbers nor texts, and None adds no colon.
      if (port && port != Py_None && (PyLong_Check(port) || PyUnicode_Check(port)))
        detail += QLatin1Char(':') + plain_text(port);
      return gated(QStringLiteral("network"), detail);
    }
    case Ev::Dlopen: {
      const QString name = plain_text(guard::tuple_arg(args, 0));
      if (qt_test_library(name)) return Route{Kind::Never, QStringLiteral("input_simulation"), cut(name)};
      // Opening a library without a name yields a handle on the running program, through which its
      // loaded symbols can be reached, so it is gated like any other library.
      return gated(QStringLiteral("native"), name.isEmpty() ? QStringLiteral("the program itself") : name);
    }
    case Ev::Dlsym: {
      QString symbol;
      // Takes the first text or bytes argument that is not empty. The library object or handle
      // that comes before the symbol is neither, so it is passed over.
      for (Py_ssize_t i = 0; args && PyTuple_Check(args) && i < PyTuple_GET_SIZE(args) && symbol.isEmpty(); ++i) {
        PyObject* a = PyTuple_GET_ITEM(args, i);
        if (PyUnicode_Check(a)) symbol = str_text(a);
        if (PyBytes_Check(a)) symbol = QString::fromLatin1(PyBytes_AS_STRING(a), static_cast<int>(PyBytes_GET_SIZE(a)));
      }
      // The narrower capabilities are tried first and native is what remains: GetKeyState asks for
      // keystrokes, CreateProcessW for shell, strlen for native.
      for (const char* s : kKeystrokeSyms)
        if (symbol.contains(QLatin1String(s))) return gated(QStringLiteral("keystrokes"), symbol);
      for (const char* s : kProcessSyms)
        if (symbol.contains(QLatin1String(s))) return gated(QStringLiteral("shell"), symbol);
      return gated(QStringLiteral("native"), symbol);
    }
    case Ev::CtypesOther:
      return gated(QStringLiteral("native"), QString());
    case Ev::SqliteExtension: {
      // enable_load_extension(False) loads nothing.
      PyObject* what = guard::tuple_arg(args, 1);
      // Comparing by identity is enough because Python has a single False object. True goes on to
      // the fixed text below, and a library path is shown as given.
      if (what == Py_False) return {};
      return gated(QStringLiteral("native"), PyBool_Check(what) ? QStringLiteral("SQLite extensions") : plain_text(what));
    }
    case Ev::Import:
      return import_route(args);
    case Ev::Introspection:
      return Route{Kind::Never, QStringLiteral("introspection"), QString()};
    case Ev::Kill:
    case Ev::KillGroup:
    case Ev::ThreadSignal:
    case Ev::SetLimit:
    case Ev::ProcessLimit:
      // Signals and limits are not gated by kind alone: lifetime_route decides from the event and
      // its arguments.
      return lifetime_route(ev, args);
    case Ev::Environ:
      // The environment is the program's: the commands it and every package start are found
      // through it (PATH) and run with it (LD_PRELOAD and the like).
      return Route{Kind::Never, QStringLiteral("environment"), cut(plain_text(guard::tuple_arg(args, 0)))};
    default:
      break;
  }
  return {};
}

// ---- _posixsubprocess.fork_exec ----
namespace {

// The original C entry, null until the wrapper is in place. It also marks the work as done.
PyCFunction g_fork_exec = nullptr;

// Has the signature of a METH_VARARGS function, the convention confirmed before it is installed.
// The capability is chosen from the full command and only the shown text is cut, so a "powershell"
// beyond the cut still counts. A refusal returns before the original runs, so no process exists by
// then.
PyObject* checked_fork_exec(PyObject* self, PyObject* args) {
  const QString command = plain_text(guard::tuple_arg(args, 0));
  if (check(shell_or_powershell(command, true), cut(command)) < 0) return nullptr;
  PyObject* pid = g_fork_exec(self, args);
  // Null means the start failed with its own Python error, which is passed on; only a process that
  // was really started is noted.
  if (pid) note_child(pid);
  return pid;
}

}  // namespace

void watch_process_starts() {
  // A second pass would save the wrapper as the original, and the wrapper would then call itself
  // without end.
  if (g_fork_exec) return;
  py::Ref mod = py::Ref::steal(PyImport_ImportModule("_posixsubprocess"));
  if (!mod) {
    PyErr_Clear();
    return;  // no such module on this system: nothing starts processes that way
  }
  py::Ref fn = py::Ref::steal(PyObject_GetAttrString(mod.get(), "fork_exec"));
  // Has to be confirmed before the cast below, which reads the object's memory as that of a
  // built-in function.
  if (!fn || !PyCFunction_Check(fn.get())) throw std::runtime_error("_posixsubprocess.fork_exec is not built in");
  // The function object only points to this definition, so changing the entry also reaches
  // references to fork_exec that other modules took earlier.
  PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn.get())->m_ml;
  // The wrapper receives a tuple of arguments. Under another convention the interpreter would pass
  // something else in its place, so a mismatch throws and leaves the entry untouched.
  if ((def->ml_flags & (METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O | METH_FASTCALL)) != METH_VARARGS)
    throw std::runtime_error("_posixsubprocess.fork_exec takes its arguments in an unknown way");
  // Saved before the swap, so the wrapper has an original to forward to from its first call.
  g_fork_exec = def->ml_meth;
  def->ml_meth = &checked_fork_exec;
}

}  // namespace ostrel::guard
