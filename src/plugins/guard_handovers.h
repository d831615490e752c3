#pragma once
// What plugin code hands to the interpreter for later, and native code one package was allowed,
// kept from serving another package. Include <Python.h> first.
//
// The interpreter calls some callables later, from inside whatever code is running then: a
// signal's handler, a fork's callbacks, a codec search or error handler, an asynchronous
// generator's first-iteration and finalizer hooks, a weak reference's callback and a finalizer
// (weakref.finalize), or at the program's end with no package's code running (atexit). Run there, a callable no package made (a
// functools.partial of a built-in) would act with the rights of the package that happened to be
// running, one allowed to run commands say. Handed over by plugin code, each runs under the
// marks of the code that handed it over, as callables handed to Qt do.
//
// An extension module loaded for a package that holds the native capability is native code
// that package was allowed, not the others: its functions, reached from the module table by
// another package, are asked for like native code, and loading it again (the interpreter keeps
// a copy of a module loaded once) is asked for as loading it the first time was.
//
// The file mode mask, like the environment, is the program's: plugin code may not change it.
//
// faulthandler writes tracebacks, from C and without an audit event, to any descriptor it is
// given: one open on the program's files is refused like os.write to it.
#include "plugins/guard_owners.h"

namespace ostrel::guard {

// Puts the marking in front of signal.signal, os.register_at_fork, codecs.register,
// codecs.register_error, sys.set_asyncgen_hooks, atexit.register, weak references' callbacks and
// weakref.finalize, the refusal in front of os.umask, and the descriptor check in front of
// faulthandler's writers.
// Interpreter lock held, once; throws when one of them is not what this expects.
void watch_handovers();

// _imp.create_dynamic's part, before the original runs with `spec`: 0 to go on, -1 with an
// error set when the module is native code and plugin code behind the load does not hold it.
int before_extension_load(PyObject* spec);
// After _imp.create_dynamic or _imp.exec_dynamic made or ran `mod` from `spec` (null: known
// from the module): a native module's own functions are checked from now on for any caller but
// the code that loaded it. 0, or -1 with an error set.
int after_extension_load(PyObject* spec, PyObject* mod);

}  // namespace ostrel::guard
