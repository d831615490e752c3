#pragma once
// What the interpreter's library keeps for the whole process, as the guard keeps it. Include
// <Python.h> first.
//
// - The environment's view (os.environ, os.environb, guard_environ.cpp): read from the process's
//   own environment at every use and written only through os.putenv and os.unsetenv, which
//   plugin code may not call.
// - The library's functions that set what every package then uses (guard_library_setters.cpp):
//   the opener every urllib.request.urlopen goes through (a proxy of one package's would carry
//   every other package's requests, their keys among them), and the trace and profile functions
//   threading gives every thread it starts (refused to that thread, it would never run). They
//   are refused to plugin code, put in place as their module loads, and again when it is
//   loaded anew.

namespace ostrel::guard {

// Puts the views in place of the library's copies. Interpreter lock held, once, before any
// package; throws on a Python error.
void watch_environment();

// Puts the refusal in front of the setters of the modules loaded already, and in the import
// system's loading of modules, for those that load later. Interpreter lock held, once, before
// any package; throws on a Python error.
void watch_library_setters();

}  // namespace ostrel::guard
