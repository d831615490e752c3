#pragma once
// Qt's own routes to processes, the network, other programs, native code and the keyboard, as a
// package reaches them through PyQt5: the methods that open them are checked like the interpreter's
// routes; and what a package hands to Qt to call later (signal connections, timers, thread
// pools, threads, calls by name, ...) runs under the marks of the code that handed it over
// (guard_qt_handovers.cpp). Include <Python.h> first.

#include "plugins/guard_owners.h"
#include "plugins/python_runtime.h"

#include <functional>

namespace ostrel::guard {

struct PathArg;

// Which calls of a route are checked: every one, or only those on a particular object.
enum class On : unsigned char {
  Any,
  App,          // on the application object (bound to it, or given it first: a method of QObject)
  AppOrThreads, // ... or given one of the program's threads first (their slots called by name)
  AppReceiver,  // with the application object as the receiver, the first argument (its events)
  ProgramMade,  // on a Qt object the program made, not Python code (a thread of the program's)
};

// A method of a Qt class that is checked before it runs.
struct QtRoute {
  const char* module;
  const char* cls;
  const char* method;
  const char* capability;
  bool never = false;   // refused to plugin code whatever it declared
  On on = On::Any;
};

// Imports PyQt5's modules that hold such routes (those installed) and puts the checks in
// place, before any package runs. Interpreter lock held, once; throws on a Python error.
void patch_qt_routes();

// Puts the check of `route` (kept for the process) in place of the entry `route.method` of
// `cls`. Interpreter lock held; throws on a Python error.
void gate_qt_entry(PyObject* cls, const QtRoute* route);

// Puts `make(entry)` in place of the class's entry `name` (for __init__, of the one it
// inherits), in front of any check there already, unless a check for which `same` holds stands
// there already. Interpreter lock held; throws on a Python error.
void wrap_qt_entry(PyObject* cls, const char* name, const std::function<bool(PyObject*)>& same,
                   const std::function<PyObject*(PyObject*)>& make);

// The process-wide settings of Qt (guard_process_wide.cpp): refused to plugin code.
void watch_process_wide();

// Qt opening an address by itself (a link a label or a text browser follows, a message box's
// link): checked like the call plugin code would make for it (guard_qt_opener.cpp).
void watch_qt_opener();

// What package code hands Qt to be called later runs under the marks of the code that handed
// it over, however it is bound, on the thread Qt would have run it on (guard_qt_handovers.cpp).
// Interpreter lock held, once patch_qt_routes has taken PyQt's types.
void patch_qt_handovers();

// The C++ object behind a QObject's wrapper, or null; whether Python code made a Qt object.
// Interpreter lock held.
void* qt_object_of(PyObject* o);
bool qt_made_by_python(PyObject* o);

// What Qt runs later, elsewhere, for what a package started or asked for through it
// (guard_qt_later_calls.cpp). Interpreter lock held.
// Takes Qt's types for them, before any package runs.
void take_later_call_types(PyObject* qt_core);
// A thread Python code made (`thread`) is about to start: it runs under the running code's marks.
void note_thread_start(PyObject* thread);
// QMetaObject.invokeMethod (`static_form`) or QMetaMethod.invoke (`bound`: the entry bound to its
// method, or to the class), `target` the original call: one Qt would make later is made there
// under the caller's marks. The call's result, or null with an error set.
PyObject* invoke_by_name(bool static_form, PyObject* bound, PyObject* target, PyObject* args, PyObject* kwargs);

// `target` as a callable that runs under the mark of `owner` (guard_owners.h): what plugin code
// hands over to be called later, from inside whatever code runs then. New reference, or null
// with an error set. Interpreter lock held.
PyObject* marked_callable(PyObject* target, Owner owner);

// What every check on a Qt entry begins with: the entry it stands in front of, and what that
// gave for an instance or class (null for the class's own entry).
struct QtCheckHead {
  PyObject_HEAD PyObject* original;
  PyObject* bound;
};
// A new check of `type` (whose objects begin with the head) in front of `original`, with
// `bound` (stolen); its own fields are the caller's to set. Null with an error set.
PyObject* new_qt_check(PyTypeObject* type, PyObject* original, PyObject* bound);
// The collector's and deallocation slots of such a check type, and the original's form for an
// instance or class (new reference, or null with an error set).
int qt_check_traverse(PyObject* self, visitproc visit, void* arg);
int qt_check_clear(PyObject* self);
void qt_check_dealloc(PyObject* self);
PyObject* qt_check_bound(PyObject* self, PyObject* obj, PyObject* type);

// Whether a class attribute is one of the checks patch_qt_routes put in place; what such a check
// stands in front of (null for anything else); the object a check taken from an instance is
// bound to (null when none).
bool is_qt_check(PyObject* o);
PyObject* qt_check_inner(PyObject* o);
PyObject* qt_check_self(PyObject* o);
// The same for the hand-over checks alone.
bool is_hand_over_check(PyObject* o);
PyObject* hand_over_inner(PyObject* o);
PyObject* hand_over_self(PyObject* o);

// The same for Qt's classes that write files (QFile, QSaveFile, QTemporaryFile, QDir, QSettings,
// QLockFile, image and document writers, ...): none may change the program's own files
// (guard_file_routes.h). Then no plugin code may remove or replace a check on a Qt class: a
// method a base class declares too would answer in its place, and on an object Qt made itself
// (a writer's device, say) it reaches the very call the check stood before.
void patch_qt_file_routes();

// A file name as Qt's file classes read it (a name whose prefix is a search path is looked up
// there).
PathArg qt_file_path(const QString& name);

// The attribute `name` of `o`, or null with the error cleared. Interpreter lock held.
py::Ref qt_attr(PyObject* o, const char* name);

// The class's own entry `name` (after PyQt has put its methods into the class), or null;
// borrowed. Interpreter lock held.
PyObject* qt_own_entry(PyObject* cls, const char* name);

}  // namespace ostrel::guard
