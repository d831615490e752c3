#pragma once
// Refusal by default for what is the process's, not a package's. Include <Python.h> first.
//
// A list of named setters always misses the next one, so the rules here go by kind, over every
// method of every PyQt5 class and the functions of the interpreter's own modules, with a short
// list of calls known to touch only the caller's own objects let through:
// - Static setters of Qt (a static method that returns nothing, or whose name says it sets,
//   adds, removes, installs, registers, clears, resets, enables, ...) change what every part
//   of the program then uses: QPixmapCache's limit, the colour dialog's custom colours, the
//   default item editor factory, the URL whitelist. Refused.
// - Setters of what the whole application shares, called on the program's own instance: the
//   application object itself (pyqtConfigure and setObjectName among them), its style hints,
//   clipboard, input method, screens, session manager, event dispatcher, global thread pool
//   and default log category. A package's own instance of such a class is its own.
// - The interpreter's setters of the same kind (sys, gc, tracemalloc, faulthandler, _thread,
//   and the module functions of QtCore, QtGui and sip): refused. faulthandler's tracebacks of
//   every thread read other packages' stacks: only the calling thread's is written.
// - Nothing that closes, hides, deletes, interrupts or stops an object the program made, by
//   whatever method of whatever class (close, hide, setVisible, deleteLater, quit, exit, wait,
//   requestInterruption, stop, disconnect, setParent, ..., sip.delete and sip's ownership
//   transfers): the program's windows, threads, timers, connections and the application.
// - The program's objects are the program's: of their methods plugin code calls only those that
//   read them (that take nothing and return a value, and whose name says no action; and a short
//   list of reads that take arguments: findChild, property, mapToGlobal, ...), and it hands
//   none of them to a call that is not such a read (a layout of its own taking a program's
//   widget). Nor does it emit their signals.
// - The pointer and the keyboard are the user's: plugin code does not move them
//   (QCursor.setPos), grab them, give the program's widgets the focus, or send or post events
//   to the program's objects (an event made by code would pass for the user's click there).
// "The program made it": a Qt object that Python code did not make, none of whose parents
// Python code made either (a reply of a package's own network manager, the viewport of its own
// scroll area, are the package's), and that the program did not hand a package to build into.
#include "plugins/guard_qt_routes.h"

#include <map>
#include <string>

class QObject;

namespace ostrel::guard {

// Whether `o`, a Qt object (or a value of a Qt class), was made by the program: not by Python
// code, nor (for a QObject) is any of its parents. `qobjects_only`: answers false for what is
// not a QObject (an event handed to a package's filter is the package's to accept). One that
// cannot be told counts as the program's. Interpreter lock held.
bool made_by_program(PyObject* o, bool qobjects_only);

// Whether `o` is an object the whole application shares, the program's own instance of it.
bool application_wide(PyObject* o);

// The host made `o` for a package's own use (a caption of its step editor, the layout of its
// settings page): it counts as the package's while it lives, or until `withdraw_from_packages`.
void count_as_packages(QObject* o);
void withdraw_from_packages(QObject* o);

// Whether `o` is an object of a PyQt5 class; `qobject` (when given) tells whether a QObject.
bool is_qt_wrapper(PyObject* o, bool* qobject);

// ---- what the program's objects hand back, and what a call is handed (guard_program_values.cpp;
// interpreter lock held) ----
// A value of Qt's (not a QObject) that a read of one of the program's objects, or of such a
// value, handed back: it shares the program's data (an editor's text cursor, a list's item, a
// label's picture) and is the program's as that object is.
bool is_program_value(PyObject* o);
// After a read of `from` handed back `result` (or a list or tuple of values): notes the values
// of Qt's in it as the program's when `made(from)` says `from` is the program's.
void note_program_values(PyObject* from, PyObject* result, bool (*made)(PyObject*));
// Notes `v`, which a signal of one of the program's objects hands plugin code, as the program's
// when it is a value of Qt's that shares the program's data.
void note_program_value(PyObject* v);
// The first object in `o`, or among the items of a list, tuple, set or dictionary it is (to a
// small depth), for which `made` answers true; or null.
PyObject* program_thing_in(PyObject* o, bool (*made)(PyObject*));
// A Qt call's arguments with each that Qt would iterate but the guard could not look into again
// as it is (an iterator, a generator, an object whose class iterates it its own way) made a tuple
// of its items, so that what the check reads is what the call gets. false with an error set.
bool materialized(py::Ref& args, py::Ref& kwargs);

// A pyqtBoundSignal's disconnect (the method bound to the signal), before it runs with `slot`
// (null: every connection): refused when the signal is of an object the program made and what
// is disconnected is not a Python callable (all its connections, or one to a slot or signal of
// Qt's, may be the program's own). 0, or -1 with the error set.
int check_program_disconnect(PyObject* disconnect, PyObject* slot);

// The object a pyqtBoundSignal belongs to (borrowed), or null when it cannot be told.
PyObject* signal_owner(PyObject* bound_signal);

// Whether a method's name says its call changes something (set..., add..., remove..., ...).
bool name_says_it_changes(const char* name);

// The check a call of the Qt method `fn` (bound, as the class or object gives it) with `args`
// meets when it runs, made now: for a call Qt would make later. 0, or -1 with the error set.
int check_before_call(PyObject* fn, PyObject* args);

// Puts the interpreter's setters behind the refusal. Interpreter lock held, once, before the
// guard's other steps (whose own checks then run first); throws when one of them is not what
// this expects.
void watch_interpreter_setters();

// Puts Qt's behind it: every method of every PyQt5 class, after the guard's other Qt steps
// (those keep their own checks). Interpreter lock held, once; throws on a Python error.
void watch_by_default();

// Its part for the methods of PyQt5's classes (guard_qt_calls.cpp): each judged at its first
// call, every call checked. `modules` holds QtCore, QtGui and QtWidgets where installed.
void watch_qt_calls(PyObject* qt_core, PyObject* sip, const std::map<std::string, py::Ref>& modules);

}  // namespace ostrel::guard
