#pragma once
// Qt's own routes to processes, the network, other programs and native code, as a package
// reaches them through PyQt5: the methods that open them are checked like the interpreter's
// routes; and the callables a package hands to Qt (signal connections, single-shot timers,
// thread pools) run under the marks of the code that handed them over. Include <Python.h>
// first.

namespace ostrel::guard {

// Imports PyQt5's modules that hold such routes (those installed) and puts the checks in
// place, before any package runs. Interpreter lock held, once; throws on a Python error.
void patch_qt_routes();

}  // namespace ostrel::guard
