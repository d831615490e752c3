#pragma once
// What the host hands one package's code (the settings object, the step editor's callbacks)
// answers that package's code only, at every call. Such an object is within reach of every
// package once it is handed over (through a thread's target, Qt's object tree, the collector),
// so whom it was made for decides nothing by itself: who calls it does.
#include "plugins/python_runtime.h"

#include <QString>

#include <functional>

namespace ostrel {

// `fn` as a Python callable that runs only for the package `identity`: while a guard watches,
// every package behind the call (the thread's marks and the frames on the stack) must be that
// package, and code whose owner cannot be told is refused (PermissionError); with
// `window_thread`, it runs on the window's thread only (RuntimeError elsewhere). `what` names
// it in a refusal ("the settings", "the step editor"). Interpreter lock held; throws
// PythonError.
py::Ref _package_callable(const QString& identity, const QString& what, bool window_thread,
                          std::function<py::Ref(py::PyObj* args)> fn);

}  // namespace ostrel
