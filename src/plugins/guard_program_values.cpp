// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/guard_by_default.h"

#include "plugins/capability_guard.h"
#include "plugins/guard_call_args.h"
#include "plugins/python_runtime.h"

#include <cstring>
#include <unordered_map>

// What the program's objects hand plugin code is the program's too. A read of one of them hands
// back values of Qt's that share its data: an editor's text cursor edits the editor's text, a
// list's item retexts the list, a label's picture paints the label. Such a value (and what a
// read of it hands back, a cursor's block, an item's parent) is kept to reads as the object it
// came from is, and handed to no call that is not a read. A copy (a size, a colour, a font, an
// image of the picture) shares nothing: it is plugin code's to use.
//
// What a call is handed is what the guard looks at: the items of a list, a tuple, a set or a
// dictionary among its arguments (a menu of a package's taking a list of the program's actions),
// and whatever Qt would iterate that the guard could not look into again as it is (an iterator,
// a generator, an object of a class that iterates it its own way), which the call gets as a
// tuple of the items the guard looked at.
namespace ostrel::guard {
namespace program_values {
namespace {

using py::Ref;

// The values of the program's, each with the weak reference whose end takes it out (null when
// the value's class takes none: then it is kept for the process, still the program's).
std::unordered_map<PyObject*, PyObject*> g_values;
std::unordered_map<PyObject*, PyObject*> g_by_ref;  // weak reference -> value

PyObject* forget(PyObject*, PyObject* ref) {
  const auto it = g_by_ref.find(ref);
  if (it != g_by_ref.end()) {
    g_values.erase(it->second);
    g_by_ref.erase(it);
    Py_DECREF(ref);
  }
  Py_RETURN_NONE;
}

PyMethodDef g_forget_def = {"ostrel_forget_value", &forget, METH_O, nullptr};
PyObject* g_forget = nullptr;

void keep(PyObject* value) {
  if (g_values.count(value)) return;
  if (!g_forget) g_forget = PyCFunction_New(&g_forget_def, nullptr);
  PyObject* ref = g_forget ? PyWeakref_NewRef(value, g_forget) : nullptr;
  if (!ref) {
    PyErr_Clear();
    g_values.emplace(Py_NewRef(value), nullptr);  // (held: its address stays its own)
    return;
  }
  g_values.emplace(value, ref);
  g_by_ref.emplace(ref, value);
}

// A value of Qt's, not a QObject, that no Python code made.
bool qt_value(PyObject* o) {
  bool qobject = false;
  return is_qt_wrapper(o, &qobject) && !qobject && made_by_program(o, false);
}

// Values that stand for a place in a document, however they are handed over: what is done
// through a copy of one is done there.
// (By their names in their module: a value Qt made is of PyQt5's own class.)
const char* const kPlaces[] = {"QTextCursor", "QTextBlock",          "QTextFragment",      "QTextLine",
                               "QTextTableCell", "QTextFrame.iterator", "QTextBlock.iterator"};

// Descriptions Qt keeps that nothing changes through (what one hands on to act on, the object a
// method is invoked on, is judged as that object).
const char* const kUnchangeable[] = {"QMetaObject"};

PyObject* g_py_owned = nullptr;  // sip.ispyowned

// A value handed back that shares the data of what handed it: one Qt keeps (handed back as
// itself, not as a copy Python owns) or a place in a document.
bool shares(PyObject* r) {
  if (r == Py_None || PyUnicode_Check(r) || PyLong_Check(r) || !qt_value(r)) return false;
  PyTypeObject* t = Py_TYPE(r);
  PyObject* qualname = (t->tp_flags & Py_TPFLAGS_HEAPTYPE) ? reinterpret_cast<PyHeapTypeObject*>(t)->ht_qualname : nullptr;
  const char* name = qualname && PyUnicode_Check(qualname) ? PyUnicode_AsUTF8(qualname) : t->tp_name;
  if (!name) PyErr_Clear();
  for (const char* place : kPlaces)
    if (name && std::strcmp(name, place) == 0) return true;
  for (const char* fixed : kUnchangeable)
    if (name && std::strcmp(name, fixed) == 0) return false;
  if (!g_py_owned) {
    Ref sip = Ref::steal(PyImport_ImportModule("PyQt5.sip"));
    g_py_owned = sip ? PyObject_GetAttrString(sip.get(), "ispyowned") : nullptr;
    if (!g_py_owned) {
      PyErr_Clear();
      return true;  // cannot be told: it shares
    }
  }
  Ref owned = Ref::steal(PyObject_CallOneArg(g_py_owned, r));
  if (!owned) PyErr_Clear();
  return owned.get() != Py_True;
}

constexpr int kDepth = 3;

// The containers whose items are looked at where they are: their iteration is the container's
// own (a subclass that iterates another way is made a tuple first).
bool looked_into(PyObject* o) {
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyAnySet_CheckExact(o) || PyDict_Check(o)) return true;
  PyTypeObject* base = PyList_Check(o)     ? &PyList_Type
                       : PyTuple_Check(o)  ? &PyTuple_Type
                       : PyAnySet_Check(o) ? Py_TYPE(o)->tp_base
                                           : nullptr;
  return base && Py_TYPE(o)->tp_iter == base->tp_iter;
}

// What Qt takes as it is: texts, bytes, memory, numbers, its own objects, and what is not iterated.
bool taken_whole(PyObject* o) {
  if (o == Py_None || PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || PyLong_Check(o) || PyFloat_Check(o) ||
      PyObject_CheckBuffer(o) || PyType_Check(o) || is_qt_wrapper(o, nullptr))
    return true;
  return !Py_TYPE(o)->tp_iter && !PySequence_Check(o);
}

}  // namespace

bool is_value(PyObject* o) { return o && !g_values.empty() && g_values.count(o) > 0; }

void note(PyObject* from, PyObject* result, bool (*made)(PyObject*)) {
  bool any = shares(result);
  const bool sequence = PyList_Check(result) || PyTuple_Check(result);
  for (Py_ssize_t i = 0; !any && sequence && i < PySequence_Fast_GET_SIZE(result); ++i)
    any = shares(PySequence_Fast_GET_ITEM(result, i));
  if (!any || !made(from)) return;
  if (!sequence) {
    keep(result);
    return;
  }
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(result); ++i)
    if (shares(PySequence_Fast_GET_ITEM(result, i))) keep(PySequence_Fast_GET_ITEM(result, i));
}

void note_one(PyObject* v) {
  if (v && shares(v)) keep(v);
}

PyObject* thing_in(PyObject* o, bool (*made)(PyObject*), int depth) {
  if (!o) return nullptr;
  if (made(o)) return o;
  if (depth >= kDepth || taken_whole(o) || !looked_into(o)) return nullptr;
  if (PyDict_Check(o)) {
    PyObject *k = nullptr, *v = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (PyObject* p = thing_in(k, made, depth + 1)) return p;
      if (PyObject* p = thing_in(v, made, depth + 1)) return p;
    }
    return nullptr;
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i)
      if (PyObject* p = thing_in(PySequence_Fast_GET_ITEM(o, i), made, depth + 1)) return p;
    return nullptr;
  }
  Py_ssize_t pos = 0;
  PyObject* item = nullptr;
  Py_hash_t hash = 0;
  while (_PySet_NextEntry(o, &pos, &item, &hash))
    if (PyObject* p = thing_in(item, made, depth + 1)) return p;
  return nullptr;
}

bool made_tuple(Ref& o) {
  if (!o || taken_whole(o.get()) || looked_into(o.get())) return true;
  Ref items = Ref::steal(PySequence_Tuple(o.get()));
  if (!items) return false;
  o = items;
  return true;
}

}  // namespace program_values

bool is_program_value(PyObject* o) { return program_values::is_value(o); }

void note_program_values(PyObject* from, PyObject* result, bool (*made)(PyObject*)) {
  program_values::note(from, result, made);
}

void note_program_value(PyObject* v) { program_values::note_one(v); }

PyObject* program_thing_in(PyObject* o, bool (*made)(PyObject*)) { return program_values::thing_in(o, made, 0); }

bool materialized(py::Ref& args, py::Ref& kwargs) {
  using py::Ref;
  if (args && PyTuple_Check(args.get())) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args.get());
    Ref copy;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = Ref::borrow(PyTuple_GET_ITEM(args.get(), i));
      if (!program_values::made_tuple(item)) return false;
      if (item.get() == PyTuple_GET_ITEM(args.get(), i)) continue;
      copy = tuple_with(copy ? copy.get() : args.get(), i, item.get());
      if (!copy) return false;
    }
    if (copy) args = copy;
  }
  if (!kwargs || !PyDict_Check(kwargs.get())) return true;
  Ref copy;
  PyObject *k = nullptr, *v = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs.get(), &pos, &k, &v)) {
    Ref item = Ref::borrow(v);
    if (!program_values::made_tuple(item)) return false;
    if (item.get() == v) continue;
    if (!copy) copy = Ref::steal(PyDict_Copy(kwargs.get()));
    if (!copy || PyDict_SetItem(copy.get(), k, item.get()) != 0) return false;
  }
  if (copy) kwargs = copy;
  return true;
}

}  // namespace ostrel::guard
