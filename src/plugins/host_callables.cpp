// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/host_callables.h"

#include "core/credential_store.h"
#include "plugins/capability_guard.h"

namespace ostrel {

namespace {

// Sets the refusal and answers true when the running code may not use what was handed to
// `identity`.
bool refused(const QString& identity, const QString& what, bool window_thread) {
  const QByteArray id = identity.toUtf8(), thing = what.toUtf8();
  const CallingPackages caller = _calling_packages();
  if (caller.guarded) {
    if (caller.unknown || caller.ids.empty()) {
      PyErr_Format(PyExc_PermissionError, "unattributed plugin code may not use %s of plugin '%s'", thing.constData(),
                   id.constData());
      return true;
    }
    for (const QString& party : caller.ids) {
      if (party == identity) continue;
      PyErr_Format(PyExc_PermissionError, "plugin '%s' may not use %s of plugin '%s'", party.toUtf8().constData(),
                   thing.constData(), id.constData());
      return true;
    }
  }
  if (window_thread && !_on_gui_thread()) {
    PyErr_Format(PyExc_RuntimeError, "%s of plugin '%s' is for the window's thread only", thing.constData(), id.constData());
    return true;
  }
  return false;
}

}  // namespace

py::Ref _package_callable(const QString& identity, const QString& what, bool window_thread,
                          std::function<py::Ref(PyObject* args)> fn) {
  return py::make_callable("host_callable", [identity, what, window_thread, fn = std::move(fn)](PyObject* args) {
    if (refused(identity, what, window_thread)) throw py::PythonError(what.toStdString() + " refused");
    return fn(args);
  });
}

}  // namespace ostrel
