// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/guard_library_state.h"

#include "plugins/python_runtime.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#if !defined(_WIN32)
extern char** environ;
#endif

// The environment is the program's (guard_routes.cpp refuses os.putenv and os.unsetenv to plugin
// code), and so is the interpreter's view of it. The library's os.environ keeps a copy in a
// dictionary of its own, which any code can change in place (os.environ._data, or the functions
// it decodes with): a package would put LD_PRELOAD or its own PATH there, and every command
// another package starts with a copy of os.environ (env=dict(os.environ, ...)), or finds through
// os.environ's PATH, would run with it. So os.environ and os.environb become views of the
// process's own environment: read from it at every use, holding nothing of their own, written
// only through os.putenv and os.unsetenv, whose audit events the guard decides.
namespace ostrel::guard {

using py::Ref;

namespace {

struct EnvironView {
  PyObject_HEAD bool bytes;  // os.environb: bytes; os.environ: texts, as the file system encodes them
};

PyTypeObject g_view_type{};
PyObject* g_putenv = nullptr;    // posix.putenv
PyObject* g_unsetenv = nullptr;  // posix.unsetenv
PyObject* g_mapping = nullptr;   // collections.abc.Mapping

EnvironView* view_of(PyObject* o) { return reinterpret_cast<EnvironView*>(o); }

// The process's environment now, each name once (the first wins, as the interpreter reads it).
std::vector<std::pair<std::string, std::string>> entries() {
  std::vector<std::pair<std::string, std::string>> out;
#if !defined(_WIN32)
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    std::string key(*e, static_cast<size_t>(eq - *e));
    bool seen = false;
    for (const auto& [k, v] : out) seen = seen || k == key;
    if (!seen) out.emplace_back(std::move(key), std::string(eq + 1));
  }
#endif
  return out;
}

// A key or value as the environment holds it; false with a TypeError for the wrong type.
bool encode(EnvironView* v, PyObject* o, std::string& out) {
  if (v->bytes) {
    if (!PyBytes_Check(o)) {
      PyErr_Format(PyExc_TypeError, "bytes expected, not %s", Py_TYPE(o)->tp_name);
      return false;
    }
    out.assign(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
    return true;
  }
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "str expected, not %s", Py_TYPE(o)->tp_name);
    return false;
  }
  Ref b = Ref::steal(PyUnicode_EncodeFSDefault(o));
  if (!b) return false;
  out.assign(PyBytes_AS_STRING(b.get()), static_cast<size_t>(PyBytes_GET_SIZE(b.get())));
  return true;
}

PyObject* decode(EnvironView* v, const std::string& s) {
  const auto n = static_cast<Py_ssize_t>(s.size());
  return v->bytes ? PyBytes_FromStringAndSize(s.data(), n) : PyUnicode_DecodeFSDefaultAndSize(s.data(), n);
}

const std::string* find(const std::vector<std::pair<std::string, std::string>>& all, const std::string& key) {
  for (const auto& [k, value] : all)
    if (k == key) return &value;
  return nullptr;
}

// The environment as a dictionary of its own (new reference, or null with the error set).
PyObject* snapshot(EnvironView* v) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [k, value] : entries()) {
    Ref key = Ref::steal(decode(v, k));
    Ref val = Ref::steal(decode(v, value));
    if (!key || !val || PyDict_SetItem(d.get(), key.get(), val.get()) != 0) return nullptr;
  }
  return d.release();
}

PyObject* view_get(PyObject* self, PyObject* key) {
  std::string k;
  if (!encode(view_of(self), key, k)) return nullptr;
  const auto all = entries();
  const std::string* value = find(all, k);
  if (!value) {
    PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
  }
  return decode(view_of(self), *value);
}

// Writes go through os.putenv and os.unsetenv: their audit events decide, as for any caller.
int view_set(PyObject* self, PyObject* key, PyObject* value) {
  std::string k;
  if (!encode(view_of(self), key, k)) return -1;
  Ref encoded_key = Ref::steal(PyBytes_FromStringAndSize(k.data(), static_cast<Py_ssize_t>(k.size())));
  if (!encoded_key) return -1;
  if (!value) {
    const bool present = find(entries(), k) != nullptr;
    Ref r = Ref::steal(PyObject_CallOneArg(g_unsetenv, encoded_key.get()));
    if (!r) return -1;
    if (!present) {
      PyErr_SetObject(PyExc_KeyError, key);
      return -1;
    }
    return 0;
  }
  std::string v;
  if (!encode(view_of(self), value, v)) return -1;
  Ref encoded_value = Ref::steal(PyBytes_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
  if (!encoded_value) return -1;
  PyObject* call[] = {encoded_key.get(), encoded_value.get()};
  Ref r = Ref::steal(PyObject_Vectorcall(g_putenv, call, 2, nullptr));
  return r ? 0 : -1;
}

Py_ssize_t view_len(PyObject*) { return static_cast<Py_ssize_t>(entries().size()); }

int view_contains(PyObject* self, PyObject* key) {
  std::string k;
  if (!encode(view_of(self), key, k)) return -1;
  return find(entries(), k) ? 1 : 0;
}

PyObject* view_iter(PyObject* self) {
  Ref d = Ref::steal(snapshot(view_of(self)));
  Ref keys = d ? Ref::steal(PyDict_Keys(d.get())) : Ref();
  return keys ? PyObject_GetIter(keys.get()) : nullptr;
}

PyObject* view_repr(PyObject* self) {
  Ref d = Ref::steal(snapshot(view_of(self)));
  return d ? PyUnicode_FromFormat("environ(%R)", d.get()) : nullptr;
}

// Another mapping as a dictionary, or NotImplemented (new references; null with the error set).
PyObject* as_dict(PyObject* o) {
  if (Py_TYPE(o) == &g_view_type) return snapshot(view_of(o));
  if (PyDict_Check(o)) return PyDict_Copy(o);
  const int mapping = g_mapping ? PyObject_IsInstance(o, g_mapping) : 0;
  if (mapping < 0) return nullptr;
  if (!mapping) Py_RETURN_NOTIMPLEMENTED;
  Ref d = Ref::steal(PyDict_New());
  if (!d || PyDict_Merge(d.get(), o, 1) != 0) return nullptr;
  return d.release();
}

PyObject* view_compare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  Ref mine = Ref::steal(snapshot(view_of(self)));
  Ref theirs = mine ? Ref::steal(as_dict(other)) : Ref();
  if (!theirs || theirs.get() == Py_NotImplemented) return theirs.release();
  return PyObject_RichCompare(mine.get(), theirs.get(), op);
}

// a | b, with the view on either side: a new dictionary, the right side winning.
PyObject* view_or(PyObject* a, PyObject* b) {
  Ref left = Ref::steal(as_dict(a));
  if (!left || left.get() == Py_NotImplemented) return left.release();
  Ref right = Ref::steal(as_dict(b));
  if (!right || right.get() == Py_NotImplemented) return right.release();
  if (PyDict_Update(left.get(), right.get()) != 0) return nullptr;
  return left.release();
}

int update_from(PyObject* self, PyObject* args, PyObject* kwargs) {
  Ref d = Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(&PyDict_Type), args, kwargs));
  if (!d) return -1;
  PyObject *k = nullptr, *v = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(d.get(), &pos, &k, &v))
    if (view_set(self, k, v) != 0) return -1;
  return 0;
}

PyObject* view_ior(PyObject* self, PyObject* other) {
  Ref args = Ref::steal(PyTuple_Pack(1, other));
  if (!args || update_from(self, args.get(), nullptr) != 0) return nullptr;
  return Py_NewRef(self);
}

// ---- the methods of a mutable mapping ----
PyObject* m_keys(PyObject* self, PyObject*) {
  Ref d = Ref::steal(snapshot(view_of(self)));
  return d ? PyObject_CallMethod(d.get(), "keys", nullptr) : nullptr;
}
PyObject* m_items(PyObject* self, PyObject*) {
  Ref d = Ref::steal(snapshot(view_of(self)));
  return d ? PyObject_CallMethod(d.get(), "items", nullptr) : nullptr;
}
PyObject* m_values(PyObject* self, PyObject*) {
  Ref d = Ref::steal(snapshot(view_of(self)));
  return d ? PyObject_CallMethod(d.get(), "values", nullptr) : nullptr;
}
PyObject* m_copy(PyObject* self, PyObject*) { return snapshot(view_of(self)); }

PyObject* m_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 2) return PyErr_Format(PyExc_TypeError, "get expected 1 or 2 arguments, got %zd", nargs);
  const int has = view_contains(self, args[0]);
  if (has < 0) return nullptr;
  if (has) return view_get(self, args[0]);
  return Py_NewRef(nargs == 2 ? args[1] : Py_None);
}

PyObject* m_setdefault(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) return PyErr_Format(PyExc_TypeError, "setdefault expected 2 arguments, got %zd", nargs);
  const int has = view_contains(self, args[0]);
  if (has < 0 || (!has && view_set(self, args[0], args[1]) != 0)) return nullptr;
  return view_get(self, args[0]);
}

PyObject* m_pop(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 2) return PyErr_Format(PyExc_TypeError, "pop expected 1 or 2 arguments, got %zd", nargs);
  const int has = view_contains(self, args[0]);
  if (has < 0) return nullptr;
  if (!has) {
    if (nargs == 2) return Py_NewRef(args[1]);
    PyErr_SetObject(PyExc_KeyError, args[0]);
    return nullptr;
  }
  Ref value = Ref::steal(view_get(self, args[0]));
  if (!value || view_set(self, args[0], nullptr) != 0) return nullptr;
  return value.release();
}

PyObject* m_popitem(PyObject* self, PyObject*) {
  const auto all = entries();
  if (all.empty()) {
    PyErr_SetString(PyExc_KeyError, "popitem(): environment is empty");
    return nullptr;
  }
  Ref key = Ref::steal(decode(view_of(self), all.front().first));
  Ref value = Ref::steal(decode(view_of(self), all.front().second));
  if (!key || !value || view_set(self, key.get(), nullptr) != 0) return nullptr;
  return PyTuple_Pack(2, key.get(), value.get());
}

PyObject* m_clear(PyObject* self, PyObject*) {
  for (const auto& [k, value] : entries()) {
    Ref key = Ref::steal(decode(view_of(self), k));
    if (!key || view_set(self, key.get(), nullptr) != 0) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* m_update(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (update_from(self, args, kwargs) != 0) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef g_view_methods[] = {
    {"keys", &m_keys, METH_NOARGS, nullptr},
    {"items", &m_items, METH_NOARGS, nullptr},
    {"values", &m_values, METH_NOARGS, nullptr},
    {"copy", &m_copy, METH_NOARGS, nullptr},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&m_get)), METH_FASTCALL, nullptr},
    {"setdefault", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&m_setdefault)), METH_FASTCALL, nullptr},
    {"pop", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&m_pop)), METH_FASTCALL, nullptr},
    {"popitem", &m_popitem, METH_NOARGS, nullptr},
    {"clear", &m_clear, METH_NOARGS, nullptr},
    {"update", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&m_update)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMappingMethods g_view_mapping = {&view_len, &view_get, &view_set};
PySequenceMethods g_view_sequence{};
PyNumberMethods g_view_number{};

void ready_view_type() {
  static bool done = false;
  if (done) return;
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&g_view_type), 1);
  g_view_sequence.sq_contains = &view_contains;
  g_view_number.nb_or = &view_or;
  g_view_number.nb_inplace_or = &view_ior;
  g_view_type.tp_name = "environ";
  g_view_type.tp_basicsize = sizeof(EnvironView);
  g_view_type.tp_flags = Py_TPFLAGS_DEFAULT;
  g_view_type.tp_as_mapping = &g_view_mapping;
  g_view_type.tp_as_sequence = &g_view_sequence;
  g_view_type.tp_as_number = &g_view_number;
  g_view_type.tp_iter = &view_iter;
  g_view_type.tp_repr = &view_repr;
  g_view_type.tp_richcompare = &view_compare;
  g_view_type.tp_hash = PyObject_HashNotImplemented;
  g_view_type.tp_methods = g_view_methods;
  if (PyType_Ready(&g_view_type) < 0) py::throw_pending();
  done = true;
}

PyObject* new_view(bool bytes) {
  auto* v = PyObject_New(EnvironView, &g_view_type);
  if (v) v->bytes = bytes;
  return reinterpret_cast<PyObject*>(v);
}

}  // namespace

void watch_environment() {
#if !defined(_WIN32)
  if (g_putenv) return;
  Ref posix = Ref::steal(PyImport_ImportModule("posix"));
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
  if (!posix || !os || !abc) py::throw_pending();
  Ref putenv = Ref::steal(PyObject_GetAttrString(posix.get(), "putenv"));
  Ref unsetenv = Ref::steal(PyObject_GetAttrString(posix.get(), "unsetenv"));
  Ref mapping = Ref::steal(PyObject_GetAttrString(abc.get(), "Mapping"));
  Ref mutable_mapping = Ref::steal(PyObject_GetAttrString(abc.get(), "MutableMapping"));
  if (!putenv || !unsetenv || !mapping || !mutable_mapping) py::throw_pending();
  ready_view_type();
  Ref text = Ref::steal(new_view(false));
  Ref bytes = Ref::steal(new_view(true));
  if (!text || !bytes) py::throw_pending();
  Ref registered = Ref::steal(PyObject_CallMethod(mutable_mapping.get(), "register", "O", &g_view_type));
  if (!registered || PyObject_SetAttrString(os.get(), "environ", text.get()) != 0 ||
      PyObject_SetAttrString(os.get(), "environb", bytes.get()) != 0)
    py::throw_pending();
  g_mapping = mapping.release();
  g_unsetenv = unsetenv.release();
  g_putenv = putenv.release();
#endif
}

}  // namespace ostrel::guard
