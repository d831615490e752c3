#pragma once
// The interpreter's view of the environment (os.environ, os.environb) as the guard keeps it:
// read from the process's own environment at every use and written only through os.putenv and
// os.unsetenv, which plugin code may not call. Include <Python.h> first.

namespace ostrel::guard {

// Puts the views in place of the library's copies. Interpreter lock held, once, before any
// package; throws on a Python error.
void watch_environment();

}  // namespace ostrel::guard
