#pragma once
// Extension modules as the interpreter makes them (_imp.create_dynamic, _imp.exec_dynamic),
// before any Python code sees them: whether the load is native code the running code may
// load (guard_handovers.h), and the checks each kind of module needs in place from its first
// call. Include <Python.h> first.

namespace ostrel::guard {

// Puts the watch in front of the interpreter's extension-module loads, and watches those
// loaded already. Interpreter lock held, once, before any package; throws when the
// interpreter is not what this expects.
void watch_module_loads();

// Each concern's part, for a module made (`executed`: and run); throws when the module is not
// what it expects (the module then does not load).
// The dbm modules and SQLite (guard_databases.cpp).
void watch_database_module(PyObject* mod, bool executed);
// The modules that open files by the names they are given, and those refused outright
// (guard_side_doors.h).
void watch_side_door_module(PyObject* mod, bool executed);

}  // namespace ostrel::guard
