#pragma once
// Library calls that open a file by a name they are given, from C and without the
// interpreter's "open" event, are reads of that file by the code that calls them
// (guard_file_routes.h), whatever the call is called: ssl's certificate and key loaders
// (SSLContext.load_verify_locations, with the folder it reads certificates from as it
// verifies; load_cert_chain; the decoder _ssl._test_decode_cert) and the folder the locale's
// message catalogues are read from (locale.bindtextdomain). (The host's own picture push reads
// a file by name too: python_host_module.cpp.)
//
// Where a module has no use in this program but such doors, plugin code may not use it at all,
// whatever it declared: the terminal's line editor and screen library (readline, whose
// "$include" reads any file and prints its lines, init files including others, and curses),
// refused as they are imported and at every call of their functions (a copy the host or the
// interpreter keeps included). Include <Python.h> first.

#include <QString>

namespace ostrel::guard {

// The capability a refused terminal module is recorded under.
inline constexpr const char* kTerminal = "terminal";

// `target` (a function) behind the refusal of `capability` to every call plugin code is behind,
// recorded as `label`: what a library's function sets for the whole process (threading's trace
// hook for every later thread, say). New reference, or null with an error set. Interpreter lock
// held.
PyObject* refused_function(PyObject* target, const char* capability, const QString& label);

// Whether `name` (an import's module name) is one of the modules refused outright, by its first
// dotted part.
bool refused_module(const char* name);

// Puts the checks in front of the built-in side doors (locale's). Interpreter lock held, once,
// before any package; throws when one of them is not what this expects. (The extension modules'
// are put in place as they load: watch_side_door_module, guard_module_loads.h.)
void watch_side_doors();

}  // namespace ostrel::guard
