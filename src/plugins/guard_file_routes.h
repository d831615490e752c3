#pragma once
// Plugin code may not change the program's own files (guard_file_paths.h): every route by
// which Python code creates, writes, truncates, moves, links, removes or changes the mode of a
// file there is refused, whatever the package declared, its signature or the allow-all switch.
// Nothing a plugin can write decides what is trusted or allowed, and every file there is read
// by the host as its own (its settings, stores, macros, packages), so no question is asked:
// the user could not judge it, and one Allow would give everything. The host's own writes
// (its C++ code, or Python code no package is behind) pass. Include <Python.h> first.
#include "plugins/guard_file_paths.h"
#include "plugins/guard_routes.h"

#include <QString>

#include <vector>

namespace ostrel::guard {

// The capability a refused change is recorded under.
inline constexpr const char* kProgramFiles = "program_files";
// The capability a refused read of the program's private files is recorded under: refused to
// plugin code whatever it declared, like a change. A package reaches its own values through the
// host, and only its own.
inline constexpr const char* kPrivateValues = "private_values";

// The audit hook's part: the interpreter's events that change files (Ev::Open and the
// others classify_event gives for them). A Never route when package code is behind a change
// of the program's files, else none. Interpreter lock held; runs no Python code.
Route file_route(Ev ev, const char* event, PyObject* args);
// Whether an "open" event opens for reading only (the commonest event of all, which the hook
// lets pass before anything else).
bool opens_for_reading(PyObject* args);

// socket.bind on a file name (a local socket) makes that file: a Never route when package code
// is behind it and the name is among the program's files, else none (the network gate still
// looks at the bind).
Route socket_file_route(PyObject* args);

// A change some other route is about to make (a Qt class, a call the interpreter does not
// report): 0 to go on, -1 with a PermissionError set when package code is behind it and it
// reaches the program's files. Interpreter lock held.
int check_changes(const std::vector<Change>& changes, bool deferred = false);
// Refused to package code whatever its target: 0 for the host, else -1 with the error set.
int refuse_to_plugins(const QString& detail);

// A read some route is about to make of `paths` (a Qt class pointed at a file, a call the
// interpreter does not report): 0 to go on, -1 with a PermissionError set when it reaches the
// program's private files (guard_file_paths.h) and anyone but the host's own code is behind
// it; a package's own folder is the package's to read. Interpreter lock held.
int check_reads(const std::vector<PathArg>& paths, const char* what);

// A path operand from a Python argument, read without running Python code (texts, bytes and,
// where `fd_ok`, descriptors); anything else cannot be told.
PathArg path_arg(PyObject* o, int dir_fd = -1, bool fd_ok = true);

// os.open's dir_fd, which its audit event leaves out: while one lives, this thread's "open"
// event for `path` (the very object the call was given) is taken from the folder `dir_fd`.
class OpenFrom {
 public:
  OpenFrom(PyObject* path, int dir_fd);
  ~OpenFrom();
  OpenFrom(const OpenFrom&) = delete;
  OpenFrom& operator=(const OpenFrom&) = delete;

 private:
  PyObject* _path;  // the one it stands in front of
  int _dir_fd;
};

// The files a database name (sqlite3's, plain or "file:" address) opens.
std::vector<Change> database_files(PyObject* database);

// Puts checks into the calls that write or read without an audit event: os.write, os.read and
// their kin on an open descriptor, os.mkfifo and os.mknod, and os.open's dir_fd (which its
// audit event leaves out). Interpreter lock held, once; throws when one of them is not what
// this expects. (The dbm databases, which open their files themselves, and SQLite's
// connections are watched as they load: guard_module_loads.h.)
void watch_file_writes();

// SQLite opens the files a statement names (ATTACH DATABASE, VACUUM INTO) itself: every
// connection gets an authorizer of the guard's, kept in front of any the caller sets, that
// refuses them where a connection to them would be refused. The audit hook's part, for
// "sqlite3.connect/handle": 0, or -1 with an error set when the authorizer cannot be put in
// place. Interpreter lock held.
int on_sqlite_handle(PyObject* args);

}  // namespace ostrel::guard
