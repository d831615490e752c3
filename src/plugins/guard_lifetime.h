#pragma once
// Other programs of the user and the program's own lifetime are not plugin code's, whatever
// it declared (like the environment and the file mode mask). Include <Python.h> first.
//
// - Signals go only to the package's own children: processes started for it (through
//   _posixsubprocess, os.posix_spawn or os.fork), known by their number and start time, so a
//   number the system has since given to another process is not taken for them; their process
//   group where they lead one. A signal to any other process, to the program, its process
//   group or one of its threads is refused; signal 0, which sends nothing, is not.
// - So do waits (a wait reaps what it finds: the program's children, another package's, before
//   their own waits do) and changes of a process's priority, processors and scheduling: for the
//   package's own children only. The program's own priority, processors and scheduling are
//   settings the whole program runs with; every other process is another program.
// - The program's signals are its own: a handler set for any signal whose arrival ends or
//   stops the program, or that the program or Qt handles (every signal but SIGWINCH, SIGURG and
//   SIGCONT); such a signal blocked, or its system calls no longer restarted; the descriptor
//   the interpreter writes arriving signals to; and the timers whose signal ends the program
//   (alarm, setitimer).
// - So are its process group and session (which decide what a terminal's Ctrl+C and hangup
//   reach), its resource limits, its end (os._exit, os.abort, a traceback dump that exits,
//   faulthandler's deliberate crashes).
// In a process forked from the program the package's code runs in a process of its own: none
// of this is checked there.
#include "plugins/guard_routes.h"

namespace ostrel::guard {

// The capabilities such a refusal is recorded under.
inline constexpr const char* kOtherPrograms = "other_programs";
inline constexpr const char* kProgramLifetime = "program_lifetime";
inline constexpr const char* kProcessSettings = "process_settings";
inline constexpr const char* kProgramObjects = "program_objects";

// The audit hook's part for os.kill, os.killpg, signal.pthread_kill, resource.setrlimit and
// resource.prlimit: a Never route when plugin code may not do it, else none. Interpreter lock
// held; runs no Python code.
Route lifetime_route(Ev ev, PyObject* args);

// Whether the running code runs in the program's own process (not in a child forked from it).
bool in_program_process();

// A process the running code started (`pid` the start's result: a number, or a tuple whose
// first item is one): a child of the packages behind the start. Interpreter lock held.
void note_child(PyObject* started);

// signal.signal's part, before a handler is set for `signum`: 0, or -1 with the error set.
int check_signal_handler(PyObject* signum);
// faulthandler's part: `name` (register, dump_traceback_later) with its arguments. 0, or -1
// with the error set.
int check_fault_handler(const char* name, PyObject* args, PyObject* kwargs);

// Puts the checks in front of the calls that raise no audit event (the signal module's,
// os.setsid and its kin, os._exit, os.abort, faulthandler's crashes, the waits, the scheduling
// calls) and the child records after os.fork, os.forkpty and os.posix_spawn. Interpreter lock held, once, before any
// package; throws when one of them is not what this expects.
void watch_lifetime();

}  // namespace ostrel::guard
