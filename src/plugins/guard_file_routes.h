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

// A path operand from a Python argument, read without running Python code (texts, bytes and,
// where `fd_ok`, descriptors); anything else cannot be told.
PathArg path_arg(PyObject* o, int dir_fd = -1, bool fd_ok = true);

// Puts checks into the calls that write without an audit event: os.write and its kin on an
// open descriptor, os.mkfifo and os.mknod, readline's history files, and os.open's dir_fd
// (which its audit event leaves out). Interpreter lock held, once; throws when one of them is
// not what this expects.
void watch_file_writes();

}  // namespace ostrel::guard
