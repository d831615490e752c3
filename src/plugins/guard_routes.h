#pragma once
// The routes the capability guard watches: which audit events lead to a process, the network,
// native code, the keystrokes or into other plugins' objects, which of them concern the owners
// of code, and how each is described to the user. Include <Python.h> first.
#include <QString>

namespace ostrel::guard {

// The first look at an event: one switch and a few comparisons, nothing allocated, for every
// event of the process.
enum class Ev : unsigned char {
  None,
  Popen,
  System,
  ExecSpawn,
  Fork,
  SocketNew,
  SocketUse,     // connect, bind, sendto, sendmsg
  NameLookup,    // getaddrinfo, gethostbyname, gethostbyaddr, getnameinfo
  Environ,       // os.putenv, os.unsetenv
  Dlopen,
  Dlsym,
  CtypesOther,   // every other ctypes event: native code at work
  SqliteExtension, // SQLite told to load a library (or to let its statements load one)
  Import,
  Introspection, // gc's object walks, other threads' frames, tracing and profiling, audit hooks
  Exec,          // a code object about to run
  SetAttr,       // an attribute set through object.__setattr__ (a function's __code__, say)
  // Other programs and the program's lifetime (guard_lifetime.h):
  Kill,          // os.kill
  KillGroup,     // os.killpg
  ThreadSignal,  // signal.pthread_kill
  SetLimit,      // resource.setrlimit
  ProcessLimit,  // resource.prlimit
  // Changes of files (guard_file_routes.h):
  Open,          // a file opened (for writing or not: the file route looks)
  FileOp,        // os.rename, os.remove, os.mkdir, os.chmod, ...
  Shutil,        // shutil's own events (copy, move, remove a tree, archives)
  Sqlite,        // a database file opened
  Mmap,          // a file mapped into memory
  Ioctl,         // a device or file controlled through its descriptor
  SqliteHandle,  // a database connection made: the guard's authorizer goes on it
};
// The kinds the file route decides.
inline bool is_file_event(Ev ev) { return ev >= Ev::Open; }
Ev classify_event(const char* event);

enum class Kind {
  None,   // not the guard's concern
  Gated,  // allowed when every party holds `capability`
  Never,  // refused to plugin code whatever it declared
  Error,  // refused already, with the Python error set
};

struct Route {
  Kind kind = Kind::None;
  QString capability;
  QString detail;
};

// The capability and description of a gated event (Exec and SetAttr are the owners' concern,
// the file events the file route's: both give None). Runs no Python code: a description is read from texts, numbers, tuples and
// lists only.
Route route_of(Ev ev, PyObject* args);

// Text of an audit argument without running Python code: texts as they are, bytes decoded,
// numbers, tuples and lists written out; anything else by its type's name.
QString plain_text(PyObject* o);

// `_posixsubprocess.fork_exec` starts a process without an audit event: it is checked like a
// process start. Interpreter lock held, once; throws when it is not what this expects.
void watch_process_starts();

}  // namespace ostrel::guard
