// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/capability_guard.h"
#include "plugins/guard_call_args.h"
#include "plugins/guard_owners.h"
#include "plugins/guard_qt_routes.h"
#include "plugins/python_runtime.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

// What a package starts or asks for through Qt that Qt runs later, elsewhere, with none of the
// package's code on the stack: a thread it starts through QThread (whatever its run is: its
// own method, a partial put on the class or the object) runs under the marks of the code that
// started it; a call by name Qt delivers later (queued, or blocking on another thread) is made
// there, as a direct call, under the marks of the code that asked for it (guard_qt_handovers.cpp
// for the callables handed over).
namespace ostrel::guard {

using py::Ref;

namespace {

PyTypeObject* g_hand_connection_type = nullptr;  // Qt.ConnectionType
PyTypeObject* g_hand_return_arg = nullptr;       // QGenericReturnArgument
PyTypeObject* g_hand_meta_method = nullptr;      // QMetaMethod
PyObject* g_direct_connection = nullptr;         // Qt.DirectConnection

// ---- threads started through QThread: the new thread carries the starter's marks ----
std::mutex g_thread_marks_lock;
std::map<QThread*, Owner> g_thread_marks;
std::set<QThread*> g_threads_wired;

void mark_thread(QThread* thread, Owner owner, bool marked) {
  std::lock_guard<std::mutex> l(g_thread_marks_lock);
  if (!marked) {
    g_thread_marks.erase(thread);
    return;
  }
  g_thread_marks[thread] = owner;
  if (!g_threads_wired.insert(thread).second) return;
  // `started` comes from the new thread itself, before its run.
  QObject::connect(thread, &QThread::started, [thread] {
    std::lock_guard<std::mutex> l(g_thread_marks_lock);
    const auto it = g_thread_marks.find(thread);
    if (it != g_thread_marks.end()) push_mark(it->second);
  });
  QObject::connect(thread, &QObject::destroyed, [thread] {
    std::lock_guard<std::mutex> l(g_thread_marks_lock);
    g_thread_marks.erase(thread);
    g_threads_wired.erase(thread);
  });
}

// ---- calls by name that Qt delivers later ----
// What the deferred call needs; dropped with the interpreter lock held.
struct Deferred {
  Ref fn, args, kwargs, result;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  Owner owner = kUnknown;
  ~Deferred() {
    if (!py::running()) {
      // Nothing of Python may be touched any more.
      (void)fn.release(), (void)args.release(), (void)kwargs.release(), (void)result.release();
      return;
    }
    py::Gil gil;
    fn = Ref();
    args = Ref();
    kwargs = Ref();
    result = Ref();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
  }
  void run() {
    py::Gil gil;
    if (!gil.ok()) return;
    push_mark(owner);
    result = Ref::steal(PyObject_Call(fn.get(), args.get(), kwargs.get()));
    pop_mark();
    if (!result) {
      PyErr_Fetch(&type, &value, &tb);
      // Queued: nobody waits for the error; it is reported like a slot's.
      if (!waited) {
        PyErr_Restore(type, value, tb);
        type = value = tb = nullptr;
        PyErr_Print();
      }
    }
  }
  bool waited = false;
};

// Where a call by name finds its object and connection type, and the name of the method.
struct Invoked {
  Py_ssize_t object_at = 0, type_at = 2;
  QByteArray name;
};

Invoked invoked(bool static_form, PyObject* bound, PyObject* args) {
  Invoked out;
  PyObject* meta = nullptr;
  if (static_form) {
    PyObject* member = tuple_arg(args, 1);
    if (member && PyUnicode_Check(member)) out.name = QByteArray(PyUnicode_AsUTF8(member));
    if (member && PyBytes_Check(member)) out.name = QByteArray(PyBytes_AS_STRING(member));
  } else {
    // meta_method.invoke(obj, ...), or QMetaMethod.invoke(meta_method, obj, ...)
    meta = bound && PyCFunction_Check(bound) ? PyCFunction_GET_SELF(bound) : nullptr;
    if (!meta || !g_hand_meta_method || !PyObject_TypeCheck(meta, g_hand_meta_method)) {
      meta = tuple_arg(args, 0);
      out.object_at = 1;
    }
    out.type_at = out.object_at + 1;
  }
  if (meta && g_hand_meta_method && PyObject_TypeCheck(meta, g_hand_meta_method)) {
    Ref name = Ref::steal(PyObject_CallMethod(meta, "name", nullptr));
    Ref raw = name ? Ref::steal(PyObject_Bytes(name.get())) : Ref();
    if (raw && PyBytes_Check(raw.get())) out.name = QByteArray(PyBytes_AS_STRING(raw.get()));
  }
  PyErr_Clear();
  return out;
}

// invokeMethod(obj, member, [type], ...) or meta_method.invoke(obj, [type], ...): a call Qt
// makes later (queued, or blocking on another thread) is made there under the marks of the code
// that asked for it, as a direct call of the same method. A direct call runs here and now. A
// thread's start by name starts it with those marks, as its start does.
}  // namespace

// A thread Python code made is about to start: it runs with the marks of the code starting it.
// (The program's threads run the program's code.)
void note_thread_start(PyObject* self) {
  auto* thread = qobject_cast<QThread*>(static_cast<QObject*>(qt_object_of(self)));
  if (!thread || !qt_made_by_python(self)) return;
  const Parties parties = parties_now();
  mark_thread(thread, parties.maker(), !parties.none());
}

void take_later_call_types(PyObject* core) {
  if (g_hand_meta_method) return;
  auto kept = [](PyObject* module, const char* name) -> PyTypeObject* {
    Ref t = module ? qt_attr(module, name) : Ref();
    return t && PyType_Check(t.get()) ? reinterpret_cast<PyTypeObject*>(t.release()) : nullptr;
  };
  g_hand_return_arg = kept(core, "QGenericReturnArgument");
  g_hand_meta_method = kept(core, "QMetaMethod");
  if (Ref qt = qt_attr(core, "Qt")) {
    g_hand_connection_type = kept(qt.get(), "ConnectionType");
    g_direct_connection = qt_attr(qt.get(), "DirectConnection").release();
  }
  PyErr_Clear();
}

PyObject* invoke_by_name(bool static_form, PyObject* bound, PyObject* target, PyObject* args, PyObject* kwargs) {
  const Invoked at = invoked(static_form, bound, args);
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  const Py_ssize_t type_at = at.type_at;
  if (n <= at.object_at || !g_direct_connection || !g_hand_connection_type) return PyObject_Call(target, args, kwargs);
  const Parties parties = parties_now();
  PyObject* object_arg = PyTuple_GET_ITEM(args, at.object_at);
  auto* object = static_cast<QObject*>(qt_object_of(object_arg));
  if (parties.none() || !object) return PyObject_Call(target, args, kwargs);
  if (at.name == "start") note_thread_start(object_arg);
  PyObject* given = n > type_at && PyObject_TypeCheck(PyTuple_GET_ITEM(args, type_at), g_hand_connection_type)
                        ? PyTuple_GET_ITEM(args, type_at)
                        : nullptr;
  const long type = given ? (PyLong_AsLong(given) & 0x7f) : static_cast<long>(Qt::AutoConnection);
  if (PyErr_Occurred()) return nullptr;
  const bool elsewhere = object->thread() != QThread::currentThread();
  const bool later = type == Qt::QueuedConnection || (type == Qt::AutoConnection && elsewhere);
  const bool blocking = type == Qt::BlockingQueuedConnection;
  if (!later && !(blocking && elsewhere)) return PyObject_Call(target, args, kwargs);
  // A queued call with a return value is refused by Qt itself.
  for (Py_ssize_t i = 0; later && g_hand_return_arg && i < n; ++i)
    if (PyObject_TypeCheck(PyTuple_GET_ITEM(args, i), g_hand_return_arg)) return PyObject_Call(target, args, kwargs);
  auto deferred = std::make_shared<Deferred>();
  deferred->fn = Ref::borrow(target);
  deferred->owner = parties.maker();
  deferred->kwargs = Ref::borrow(kwargs);
  if (given) {
    deferred->args = tuple_with(args, type_at, g_direct_connection);
  } else {
    Ref front = Ref::steal(PyTuple_GetSlice(args, 0, std::min(n, type_at)));
    Ref back = Ref::steal(PyTuple_GetSlice(args, std::min(n, type_at), n));
    Ref direct = Ref::steal(PyTuple_Pack(1, g_direct_connection));
    Ref head = front && direct ? Ref::steal(PySequence_Concat(front.get(), direct.get())) : Ref();
    deferred->args = head && back ? Ref::steal(PySequence_Concat(head.get(), back.get())) : Ref();
  }
  if (!deferred->args) return nullptr;
  if (later) {
    const bool queued = QMetaObject::invokeMethod(object, [deferred] { deferred->run(); }, Qt::QueuedConnection);
    return PyBool_FromLong(queued);
  }
  deferred->waited = true;
  bool done = false;
  Py_BEGIN_ALLOW_THREADS
  done = QMetaObject::invokeMethod(object, [deferred] { deferred->run(); }, Qt::BlockingQueuedConnection);
  Py_END_ALLOW_THREADS
  if (!done) Py_RETURN_FALSE;
  if (!deferred->result) {
    PyErr_Restore(deferred->type, deferred->value, deferred->tb);
    deferred->type = deferred->value = deferred->tb = nullptr;
    return nullptr;
  }
  return Py_NewRef(deferred->result.get());
}

}  // namespace ostrel::guard
