// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/capability_guard.h"
#include "plugins/guard_builtins.h"
#include "plugins/guard_by_default.h"
#include "plugins/guard_call_args.h"
#include "plugins/guard_owners.h"
#include "plugins/guard_qt_routes.h"
#include "plugins/guard_routes.h"
#include "plugins/python_runtime.h"

#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <utility>

// What plugin code hands to Qt to be called later runs with no more than the rights of the code
// that handed it over, however it is bound: a function, a lambda, a partial, a bound method of
// any object (another package's among them, or one bound with types.MethodType), a Qt method, a
// signal. Qt calls it from inside whatever runs then (the event loop, a pool's thread, another
// package's emission), where the hander's code is no longer on the stack: the call carries the
// hander's marks instead. The object it is bound to is not marked, only this call of it.
//
// A callable PyQt ties to its receiving object (a bound method, a Qt method of an object, a
// partial of either, a signal) keeps that object: PyQt runs it on the receiver's thread, holds
// a bound method's object weakly and drops the connection when the receiver goes. The marked
// form is a bound method of the same object, so PyQt sees the receiver it would have seen.
//
// The routes: signal connections (and disconnections, which find what the connection handed
// Qt), single-shot timers, thread pools (callables and runnables), and every other PyQt method
// that takes a callable to call later: menu and tool bar actions, shortcuts, a dialog's open, a
// host lookup's answer, D-Bus answers and signals, an easing curve's function, the
// application's post routines. Threads started through QThread and calls by name that Qt
// delivers later carry the marks of the code that started or asked for them
// (guard_qt_later_calls.cpp).
namespace ostrel::guard {

using py::Ref;

namespace {

enum class HandOver { Slots, Release, PoolStart, ThreadStart, InvokeStatic, InvokeBound };

// How a marked call reaches what it stands for.
enum class Bind : unsigned char {
  Plain,     // called as it is (nothing ties it to a receiver)
  WithSelf,  // a function called with its object first (a bound method)
  Builtin,   // a Qt (or other built-in) method rebound to its object at each call
  DropSelf,  // a callable that holds its receiver itself (a partial of one, a signal's emit)
};

// What a hand-over is known by, so that a disconnection finds what the connection handed Qt.
struct HandKey {
  Bind bind;
  const void* id;
  QByteArray extra;
  Owner owner;
  bool program_signal;  // connected to a signal of an object the program made
  bool operator<(const HandKey& o) const {
    return std::tie(bind, id, extra, owner, program_signal) < std::tie(o.bind, o.id, o.extra, o.owner, o.program_signal);
  }
};

// PyQt keeps a bound method's object weakly and its function not at all (a class holds it):
// the function of a bound method handed to Qt (the face below) is kept here as long as the
// function it stands for lives (for a Qt method, for the process). Any other form is held by
// PyQt itself.
struct MarkedCall {
  PyObject_HEAD PyObject* target;  // Builtin: the method's module (or null); WithSelf: null once held weakly
  Owner owner;
  Bind bind;
  PyMethodDef* ml;       // Builtin
  PyTypeObject* cls;     // Builtin: the class a method of a heap type belongs to, or null
  PyObject* face;        // WithSelf, Builtin: the function handed to Qt, bound to the receiver
  PyObject* form_ref;    // DropSelf: a weak reference to the form handed to Qt
  PyObject* func_ref;    // WithSelf: a weak reference to the function, which lets go of it
  HandKey* key;          // its entry in the table below, or null
  bool rooted;           // the table holds it
  // Called by a signal of an object the program made: the values of Qt's it hands over (an item
  // of the program's list) are the program's.
  bool program_signal;
};

PyTypeObject g_marked_call_type{};
std::map<HandKey, MarkedCall*> g_marked_calls;  // a reference of its own where rooted

// PyQt's and Qt's types and values, taken before any package runs (held for the process).
PyTypeObject* g_hand_qobject = nullptr;
PyTypeObject* g_hand_signal = nullptr;
PyTypeObject* g_hand_runnable = nullptr;
PyTypeObject* g_hand_partial = nullptr;
PyObject* g_hand_unwrap = nullptr;               // sip.unwrapinstance
PyObject* g_hand_py_created = nullptr;           // sip.ispycreated
PyObject* g_runnable_create = nullptr;           // QRunnable.create as PyQt made it
PyObject* g_face_maker = nullptr;                // face(call) -> a function that calls `call`

// A bound signal as PyQt 5.15 lays it out: the object it belongs to, which PyQt does not tell
// Python code. Used only once a signal of a known object has been read back through it.
struct BoundSignalLayout {
  PyObject_HEAD PyObject* unbound_signal;
  PyObject* bound_pyobject;
  void* bound_qobject;
};
bool g_signal_layout_known = false;

void* qt_object(PyObject* o) {
  if (!o || !g_hand_unwrap || !g_hand_qobject || !PyObject_TypeCheck(o, g_hand_qobject)) return nullptr;
  Ref address = Ref::steal(PyObject_CallOneArg(g_hand_unwrap, o));
  void* cpp = address ? PyLong_AsVoidPtr(address.get()) : nullptr;
  PyErr_Clear();
  return cpp;
}

bool is_qobject(PyObject* o) { return o && g_hand_qobject && PyObject_TypeCheck(o, g_hand_qobject); }

// ---- the marked call ----
// A call Qt makes with more arguments than the callable takes is made again with fewer, as
// PyQt does for any slot (which it cannot do through the face: the face's frame is on the
// error's traceback). Only an error of the call itself (a TypeError without a traceback).
PyObject* call_dropping_extra(PyObject* fn, PyObject* args, Py_ssize_t keep, PyObject* kwargs) {
  Ref a = Ref::borrow(args);
  for (;;) {
    PyObject* r = PyObject_Call(fn, a.get(), kwargs);
    if (r || !PyErr_ExceptionMatches(PyExc_TypeError) || PyTuple_GET_SIZE(a.get()) <= keep) return r;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (tb) {
      PyErr_Restore(type, value, tb);
      return nullptr;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    a = Ref::steal(PyTuple_GetSlice(a.get(), 0, PyTuple_GET_SIZE(a.get()) - 1));
    if (!a) return nullptr;
  }
}

PyObject* marked_call_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* m = reinterpret_cast<MarkedCall*>(self);
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  for (Py_ssize_t i = 0; m->program_signal && i < n; ++i) note_program_value(PyTuple_GET_ITEM(args, i));
  push_mark(m->owner);
  PyObject* r = nullptr;
  if (m->bind == Bind::Plain) {
    r = PyObject_Call(m->target, args, kwargs);
  } else if (m->bind == Bind::WithSelf) {
    // A function gone since (held weakly) is no longer called, as PyQt's own would not be.
    PyObject* fn = m->target ? m->target : PyWeakref_GetObject(m->func_ref);  // borrowed
    r = fn && fn != Py_None ? call_dropping_extra(fn, args, 1, kwargs) : Py_NewRef(Py_None);
  } else if (n < 1) {
    PyErr_SetString(PyExc_TypeError, "a hand-over's receiver is missing");
  } else {
    Ref rest = Ref::steal(PyTuple_GetSlice(args, 1, n));
    Ref fn;
    if (m->bind == Bind::Builtin) {
      fn = Ref::steal(PyCMethod_New(m->ml, PyTuple_GET_ITEM(args, 0), m->target, m->cls));
    } else {
      fn = Ref::borrow(m->target);
    }
    if (rest && fn) r = call_dropping_extra(fn.get(), rest.get(), 0, kwargs);
  }
  pop_mark();
  return r;
}

int marked_call_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* m = reinterpret_cast<MarkedCall*>(self);
  Py_VISIT(m->target);
  Py_VISIT(m->face);
  Py_VISIT(m->form_ref);
  Py_VISIT(m->func_ref);
  return 0;
}

int marked_call_clear(PyObject* self) {
  auto* m = reinterpret_cast<MarkedCall*>(self);
  if (m->key) {
    const auto it = g_marked_calls.find(*m->key);
    if (it != g_marked_calls.end() && it->second == m) g_marked_calls.erase(it);
    delete m->key;
    m->key = nullptr;
  }
  Py_CLEAR(m->target);
  Py_CLEAR(m->face);
  Py_CLEAR(m->form_ref);
  Py_CLEAR(m->func_ref);
  return 0;
}

void marked_call_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  marked_call_clear(self);
  Py_XDECREF(reinterpret_cast<MarkedCall*>(self)->cls);
  PyObject_GC_Del(self);
}

// ---- what a callable handed over is, as PyQt will see it ----
struct Analysis {
  Bind bind = Bind::Plain;
  Ref target;
  PyObject* receiver = nullptr;  // borrowed from the callable
  const void* id = nullptr;
  QByteArray extra;
  PyMethodDef* ml = nullptr;
  PyTypeObject* cls = nullptr;
  bool program_signal = false;
};

// The object a partial (of a partial ...) of a bound method or Qt method is bound to, as PyQt
// finds its receiver; null when there is none.
PyObject* partial_receiver(PyObject* slot) {
  Ref held;
  for (int depth = 0; slot && depth < 8 && g_hand_partial && Py_TYPE(slot) == g_hand_partial; ++depth) {
    Ref func = Ref::steal(PyObject_GetAttrString(slot, "func"));
    if (!func) {
      PyErr_Clear();
      return nullptr;
    }
    PyObject* f = func.get();
    PyObject* self = PyMethod_Check(f) ? PyMethod_GET_SELF(f) : PyCFunction_Check(f) ? PyCFunction_GET_SELF(f) : qt_check_self(f);
    if (self || PyMethod_Check(f) || PyCFunction_Check(f)) return is_qobject(self) ? self : nullptr;  // the partial holds it
    held = std::move(func);
    slot = held.get();
  }
  return nullptr;
}

// False with an error set when the callable cannot be handed over marked.
bool analyse(PyObject* slot, Analysis& a) {
  a.id = slot;
  a.target = Ref::borrow(slot);
  if (PyMethod_Check(slot)) {
    a.bind = Bind::WithSelf;
    a.target = Ref::borrow(PyMethod_GET_FUNCTION(slot));
    a.receiver = PyMethod_GET_SELF(slot);
    a.id = a.target.get();
    return true;
  }
  if (PyCFunction_Check(slot) && is_qobject(PyCFunction_GET_SELF(slot))) {
    auto* fn = reinterpret_cast<PyCFunctionObject*>(slot);
    a.bind = Bind::Builtin;
    a.ml = fn->m_ml;
    a.cls = (fn->m_ml->ml_flags & METH_METHOD) ? PyCFunction_GET_CLASS(slot) : nullptr;
    a.target = Ref::borrow(fn->m_module);
    a.receiver = fn->m_self;
    a.id = a.ml;
    return true;
  }
  if (g_hand_signal && PyObject_TypeCheck(slot, g_hand_signal)) {
    // A signal is called through its emit, on the object it belongs to.
    if (!g_signal_layout_known) {
      PyErr_SetString(PyExc_PermissionError, "Ostrel cannot hand over a signal to be emitted later on this PyQt5");
      return false;
    }
    PyObject* owner = reinterpret_cast<BoundSignalLayout*>(slot)->bound_pyobject;
    Ref emitter = Ref::steal(PyObject_GetAttrString(slot, "emit"));
    Ref signature = Ref::steal(PyObject_GetAttrString(slot, "signal"));
    if (!emitter || !signature || !is_qobject(owner)) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_PermissionError, "Ostrel cannot hand over this signal");
      return false;
    }
    a.bind = Bind::DropSelf;
    a.target = emitter;
    a.receiver = owner;
    a.id = owner;
    a.extra = plain_text(signature.get()).toUtf8();
    return true;
  }
  if (PyCFunction_Check(slot) && PyCFunction_GET_SELF(slot) && !PyModule_Check(PyCFunction_GET_SELF(slot))) {
    // A built-in method of another object (a list's append) is made anew at each reading: it
    // is known by its method and its object, which the marked call keeps alive.
    a.id = reinterpret_cast<PyCFunctionObject*>(slot)->m_ml;
    const PyObject* self = PyCFunction_GET_SELF(slot);
    a.extra = QByteArray(reinterpret_cast<const char*>(&self), sizeof self);
    return true;
  }
  PyObject* receiver = partial_receiver(slot);
  if (!receiver) receiver = qt_check_self(slot);
  if (is_qobject(receiver)) {
    a.bind = Bind::DropSelf;
    a.receiver = receiver;
  }
  return true;
}

// The function a bound method stood for is gone: its face may go too.
PyObject* let_go(PyObject* self, PyObject*) {
  auto* m = reinterpret_cast<MarkedCall*>(self);
  if (m->rooted) {
    m->rooted = false;
    if (m->key) {
      const auto it = g_marked_calls.find(*m->key);
      if (it != g_marked_calls.end() && it->second == m) g_marked_calls.erase(it);
      delete m->key;
      m->key = nullptr;
    }
    Py_DECREF(self);
  }
  Py_RETURN_NONE;
}
PyMethodDef g_let_go_def = {"_ostrel_let_go", &let_go, METH_O, nullptr};

// The marked call standing for `a` under `owner`, made when `make`; null (no error) when there
// is none.
MarkedCall* marked_for(const Analysis& a, Owner owner, bool make) {
  const HandKey key{a.bind, a.id, a.extra, owner, a.program_signal};
  const auto it = g_marked_calls.find(key);
  // A signal is known by its object's address, which a later object may have: the same signal
  // of the same object only.
  const bool same = it != g_marked_calls.end() &&
                    (a.extra.isEmpty() || PyObject_RichCompareBool(PyCFunction_GET_SELF(it->second->target),
                                                                   PyCFunction_GET_SELF(a.target.get()), Py_EQ) == 1);
  PyErr_Clear();
  if (same) return reinterpret_cast<MarkedCall*>(Py_NewRef(it->second));
  if (!make) return nullptr;
  auto* m = PyObject_GC_New(MarkedCall, &g_marked_call_type);
  if (!m) return nullptr;
  m->target = Py_XNewRef(a.target.get());
  m->owner = owner;
  m->bind = a.bind;
  m->ml = a.ml;
  m->cls = reinterpret_cast<PyTypeObject*>(Py_XNewRef(reinterpret_cast<PyObject*>(a.cls)));
  m->face = m->form_ref = m->func_ref = nullptr;
  m->key = new HandKey(key);
  m->rooted = a.bind == Bind::WithSelf || a.bind == Bind::Builtin;
  m->program_signal = a.program_signal;
  if (it != g_marked_calls.end()) {
    // The stale one keeps no entry (only a signal's can be stale, and it is not rooted).
    delete it->second->key;
    it->second->key = nullptr;
  }
  g_marked_calls[key] = m;
  PyObject_GC_Track(m);
  if (m->rooted) Py_INCREF(m);
  if (a.bind == Bind::WithSelf) {
    // Held weakly, as PyQt holds it: the face goes with the function.
    Ref let_go_fn = Ref::steal(PyCFunction_New(&g_let_go_def, reinterpret_cast<PyObject*>(m)));
    m->func_ref = let_go_fn ? PyWeakref_NewRef(a.target.get(), let_go_fn.get()) : nullptr;
    if (m->func_ref) Py_CLEAR(m->target);
    PyErr_Clear();  // a function nothing can watch is kept, and keeps its face, for the process
  }
  return m;
}

// The form of `m` handed to Qt, bound to `receiver`: the marked call itself; a bound method
// of its face; or, where the callable holds its receiver itself, a partial of that (which PyQt
// holds, and reads the receiver from). New reference, or null with an error set.
PyObject* form_of(MarkedCall* m, PyObject* receiver) {
  if (m->bind == Bind::Plain) return Py_NewRef(reinterpret_cast<PyObject*>(m));
  if (m->bind != Bind::DropSelf) {
    if (!m->face) m->face = PyObject_CallOneArg(g_face_maker, reinterpret_cast<PyObject*>(m));
    return m->face ? PyMethod_New(m->face, receiver) : nullptr;
  }
  if (m->form_ref) {
    PyObject* form = PyWeakref_GetObject(m->form_ref);  // borrowed
    if (form && form != Py_None) return Py_NewRef(form);
  }
  Ref face = Ref::steal(PyObject_CallOneArg(g_face_maker, reinterpret_cast<PyObject*>(m)));
  Ref bound = face ? Ref::steal(PyMethod_New(face.get(), receiver)) : Ref();
  Ref form = bound ? Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(g_hand_partial), bound.get())) : Ref();
  if (!form) return nullptr;
  Py_CLEAR(m->form_ref);
  m->form_ref = PyWeakref_NewRef(form.get(), nullptr);
  if (!m->form_ref) return nullptr;
  return form.release();
}

// `slot` as it is handed to Qt under `owner` (`make`: a connection; otherwise a
// disconnection, which finds what the connection handed Qt; `program_signal`: to or from a signal
// of an object the program made). New reference, or null with an error set; `slot` itself when
// nothing was handed over for it.
PyObject* handed_form(PyObject* slot, Owner owner, bool make, bool program_signal = false) {
  Analysis a;
  if (!analyse(slot, a)) return nullptr;
  a.program_signal = program_signal;
  Ref m = Ref::steal(reinterpret_cast<PyObject*>(marked_for(a, owner, make)));
  if (!m) return PyErr_Occurred() ? nullptr : Py_NewRef(slot);
  return form_of(reinterpret_cast<MarkedCall*>(m.get()), a.receiver);
}

// ---- the methods that take callables ----
struct HandOverMethod {
  QtCheckHead head;
  HandOver kind;
};

PyTypeObject g_hand_over_type{};

PyObject* new_hand_over(PyObject* original, PyObject* bound, HandOver kind) {
  PyObject* h = new_qt_check(&g_hand_over_type, original, bound);
  if (h) reinterpret_cast<HandOverMethod*>(h)->kind = kind;
  return h;
}

PyObject* hand_over_get(PyObject* self, PyObject* obj, PyObject* type) {
  auto* h = reinterpret_cast<HandOverMethod*>(self);
  PyObject* bound = qt_check_bound(self, obj, type);
  if (!bound) return nullptr;
  return new_hand_over(h->head.original, bound, h->kind);
}

// A runnable handed to a pool runs through a runnable of the guard's, whose function carries
// the marks: the pool calls the runnable's run (its own, a partial put in its place, ...) from
// a thread of its own.
Ref marked_runnable(PyObject* runnable, Owner owner) {
  Ref run = Ref::steal(PyObject_GetAttrString(runnable, "run"));
  if (!run) return Ref();
  Ref form = Ref::steal(handed_form(run.get(), owner, true));
  if (!form) return Ref();
  return Ref::steal(PyObject_CallOneArg(g_runnable_create, form.get()));
}

// Every callable among the arguments in its handed form (a runnable too, for a pool).
bool hand_over_arguments(HandOver kind, Owner owner, Ref& args, Ref& kwargs, bool program_signal = false) {
  const bool make = kind != HandOver::Release;
  auto replaced = [&](PyObject* o) -> Ref {
    if (kind == HandOver::PoolStart && g_hand_runnable && PyObject_TypeCheck(o, g_hand_runnable) && g_runnable_create)
      return marked_runnable(o, owner);
    if (!PyCallable_Check(o)) return Ref::borrow(o);
    return Ref::steal(handed_form(o, owner, make, program_signal));
  };
  const Py_ssize_t n = PyTuple_GET_SIZE(args.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* o = PyTuple_GET_ITEM(args.get(), i);
    Ref r = replaced(o);
    if (!r) return false;
    if (r.get() == o) continue;
    args = tuple_with(args.get(), i, r.get());
    if (!args) return false;
  }
  if (!kwargs || !PyDict_Check(kwargs.get()) || PyDict_GET_SIZE(kwargs.get()) == 0) return true;
  Ref copy = Ref::steal(PyDict_Copy(kwargs.get()));
  if (!copy) return false;
  PyObject *k = nullptr, *v = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs.get(), &pos, &k, &v)) {
    Ref r = replaced(v);
    if (!r) return false;
    if (r.get() != v && PyDict_SetItem(copy.get(), k, r.get()) != 0) return false;
  }
  kwargs = copy;
  return true;
}

PyObject* thread_start(HandOverMethod* h, PyObject* target, PyObject* args, PyObject* kwargs) {
  PyObject* self = h->head.bound && PyCFunction_Check(h->head.bound) ? PyCFunction_GET_SELF(h->head.bound) : nullptr;
  if (!is_qobject(self) && PyTuple_GET_SIZE(args) > 0) self = PyTuple_GET_ITEM(args, 0);  // QThread.start(thread)
  note_thread_start(self);
  return PyObject_Call(target, args, kwargs);
}

PyObject* hand_over_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* h = reinterpret_cast<HandOverMethod*>(self);
  PyObject* target = h->head.bound ? h->head.bound : h->head.original;
  if (!PyTuple_Check(args) || !watching()) return PyObject_Call(target, args, kwargs);
  switch (h->kind) {
    case HandOver::ThreadStart:
      return thread_start(h, target, args, kwargs);
    case HandOver::InvokeStatic:
    case HandOver::InvokeBound:
      return invoke_by_name(h->kind == HandOver::InvokeStatic, h->head.bound, target, args, kwargs);
    default:
      break;
  }
  // All the connections of a signal of the program's, or one to Qt's own slot, are the program's.
  if (h->kind == HandOver::Release &&
      check_program_disconnect(target, PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr) < 0)
    return nullptr;
  const Parties parties = parties_now();
  // The host's own calls hand over what the host made.
  if (parties.none()) return PyObject_Call(target, args, kwargs);
  // A connection to a signal of the program's objects.
  PyObject* signal = h->head.bound && PyCFunction_Check(h->head.bound) ? PyCFunction_GET_SELF(h->head.bound) : nullptr;
  PyObject* owner = signal && g_hand_signal && Py_TYPE(signal) == g_hand_signal ? signal_owner(signal) : nullptr;
  const bool program_signal = owner && made_by_program(owner, true);
  Ref a = Ref::borrow(args), kw = Ref::borrow(kwargs);
  if (!hand_over_arguments(h->kind, parties.maker(), a, kw, program_signal)) return nullptr;
  return PyObject_Call(target, a.get(), kw.get());
}

void ready_hand_over_types() {
  static bool done = false;
  if (done) return;
  for (PyTypeObject* t : {&g_marked_call_type, &g_hand_over_type}) Py_SET_REFCNT(reinterpret_cast<PyObject*>(t), 1);
  g_marked_call_type.tp_name = "ostrel_marked_callable";
  g_marked_call_type.tp_basicsize = sizeof(MarkedCall);
  g_marked_call_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  g_marked_call_type.tp_dealloc = &marked_call_dealloc;
  g_marked_call_type.tp_traverse = &marked_call_traverse;
  g_marked_call_type.tp_clear = &marked_call_clear;
  g_marked_call_type.tp_call = &marked_call_call;
  g_hand_over_type.tp_name = "ostrel_handover_method";
  g_hand_over_type.tp_basicsize = sizeof(HandOverMethod);
  g_hand_over_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  g_hand_over_type.tp_dealloc = &qt_check_dealloc;
  g_hand_over_type.tp_traverse = &qt_check_traverse;
  g_hand_over_type.tp_clear = &qt_check_clear;
  g_hand_over_type.tp_call = &hand_over_call;
  g_hand_over_type.tp_descr_get = &hand_over_get;
  if (PyType_Ready(&g_marked_call_type) < 0 || PyType_Ready(&g_hand_over_type) < 0) py::throw_pending();
  done = true;
}

// The function a marked call is handed to Qt as (bound to the receiver): a plain Python
// function of the host's, since PyQt reads a bound method's function as one.
void make_face_maker() {
  if (g_face_maker) return;
  static const char kSource[] =
      "def face(call):\n"
      "    def slot(*args, **kwargs):\n"
      "        return call(*args, **kwargs)\n"
      "    return slot\n";
  g_face_maker = guard_function(kSource, "<ostrel hand-over>", "face").release();
}

// Whether a bound signal tells its object where PyQt 5.15 keeps it: read back on one of a
// known object.
void learn_signal_layout(PyObject* core) {
  Ref cls = qt_attr(core, "QObject");
  Ref obj = cls ? Ref::steal(PyObject_CallNoArgs(cls.get())) : Ref();
  Ref sig = obj ? Ref::steal(PyObject_GetAttrString(obj.get(), "destroyed")) : Ref();
  PyErr_Clear();
  if (!sig || !g_hand_signal || Py_TYPE(sig.get()) != g_hand_signal ||
      static_cast<size_t>(g_hand_signal->tp_basicsize) < sizeof(BoundSignalLayout))
    return;
  const auto* layout = reinterpret_cast<BoundSignalLayout*>(sig.get());
  g_signal_layout_known = layout->bound_pyobject == obj.get() && layout->bound_qobject == qt_object(obj.get());
}

struct HandOverRoute {
  const char* module;
  const char* cls;
  const char* method;
  HandOver kind;
};

const HandOverRoute kHandOvers[] = {
    {"PyQt5.QtCore", "pyqtBoundSignal", "connect", HandOver::Slots},
    {"PyQt5.QtCore", "pyqtBoundSignal", "disconnect", HandOver::Release},
    {"PyQt5.QtCore", "QTimer", "singleShot", HandOver::Slots},
    {"PyQt5.QtCore", "QThreadPool", "start", HandOver::PoolStart},
    {"PyQt5.QtCore", "QThreadPool", "tryStart", HandOver::PoolStart},
    {"PyQt5.QtCore", "QRunnable", "create", HandOver::Slots},
    {"PyQt5.QtCore", "QThread", "start", HandOver::ThreadStart},
    {"PyQt5.QtCore", "QMetaObject", "invokeMethod", HandOver::InvokeStatic},
    {"PyQt5.QtCore", "QMetaMethod", "invoke", HandOver::InvokeBound},
    {"PyQt5.QtCore", "QEasingCurve", "setCustomType", HandOver::Slots},
    {"PyQt5.QtWidgets", "QMenu", "addAction", HandOver::Slots},
    {"PyQt5.QtWidgets", "QMenuBar", "addAction", HandOver::Slots},
    {"PyQt5.QtWidgets", "QToolBar", "addAction", HandOver::Slots},
    {"PyQt5.QtWidgets", "QShortcut", "__init__", HandOver::Slots},
    {"PyQt5.QtWidgets", "QColorDialog", "open", HandOver::Slots},
    {"PyQt5.QtWidgets", "QFileDialog", "open", HandOver::Slots},
    {"PyQt5.QtWidgets", "QFontDialog", "open", HandOver::Slots},
    {"PyQt5.QtWidgets", "QInputDialog", "open", HandOver::Slots},
    {"PyQt5.QtWidgets", "QMessageBox", "open", HandOver::Slots},
    {"PyQt5.QtWidgets", "QProgressDialog", "open", HandOver::Slots},
    {"PyQt5.QtPrintSupport", "QPageSetupDialog", "open", HandOver::Slots},
    {"PyQt5.QtPrintSupport", "QPrintDialog", "open", HandOver::Slots},
    {"PyQt5.QtPrintSupport", "QPrintPreviewDialog", "open", HandOver::Slots},
    {"PyQt5.QtNetwork", "QHostInfo", "lookupHost", HandOver::Slots},
    {"PyQt5.QtDBus", "QDBusConnection", "connect", HandOver::Slots},
    {"PyQt5.QtDBus", "QDBusConnection", "disconnect", HandOver::Release},
    {"PyQt5.QtDBus", "QDBusConnection", "callWithCallback", HandOver::Slots},
    {"PyQt5.QtDBus", "QDBusAbstractInterface", "callWithCallback", HandOver::Slots},
};

PyTypeObject* kept_type(PyObject* module, const char* name) {
  Ref t = module ? qt_attr(module, name) : Ref();
  return t && PyType_Check(t.get()) ? reinterpret_cast<PyTypeObject*>(t.release()) : nullptr;
}

void take_hand_over_types(PyObject* core) {
  if (g_hand_qobject) return;
  g_hand_qobject = kept_type(core, "QObject");
  g_hand_signal = kept_type(core, "pyqtBoundSignal");
  g_hand_runnable = kept_type(core, "QRunnable");
  if (g_hand_runnable) g_runnable_create = qt_attr(reinterpret_cast<PyObject*>(g_hand_runnable), "create").release();
  Ref functools = Ref::steal(PyImport_ImportModule("functools"));
  if (functools) g_hand_partial = kept_type(functools.get(), "partial");
  Ref sip = Ref::steal(PyImport_ImportModule("PyQt5.sip"));
  if (sip) {
    g_hand_unwrap = qt_attr(sip.get(), "unwrapinstance").release();
    g_hand_py_created = qt_attr(sip.get(), "ispycreated").release();
  }
  PyErr_Clear();
  learn_signal_layout(core);
  take_later_call_types(core);
}

// ---- the module's own functions that take callables: changed in its method table, which
// every copy of the module shares ----
struct HandOverFunction {
  const char* name;
  HandOver kind;
  PyCFunction original = nullptr;
};
HandOverFunction g_hand_over_functions[] = {
    {"qAddPostRoutine", HandOver::Slots},
    {"qAddPreRoutine", HandOver::Slots},
    {"qRemovePostRoutine", HandOver::Release},
};

template <size_t I>
PyObject* hand_over_function(PyObject* self, PyObject* args) {
  HandOverFunction& f = g_hand_over_functions[I];
  if (!PyTuple_Check(args) || !watching()) return f.original(self, args);
  const Parties parties = parties_now();
  if (parties.none()) return f.original(self, args);
  Ref a = Ref::borrow(args), kw;
  if (!hand_over_arguments(f.kind, parties.maker(), a, kw)) return nullptr;
  return f.original(self, a.get());
}

template <size_t... I>
void watch_hand_over_functions(PyObject* core, std::index_sequence<I...>) {
  (
      [core] {
        HandOverFunction& f = g_hand_over_functions[I];
        if (f.original) return;
        if (PyMethodDef* def = builtin_def(core, f.name, METH_VARARGS, true))
          f.original = swap_in<PyCFunction>(def, &hand_over_function<I>);
      }(),
      ...);
}

}  // namespace

void* qt_object_of(PyObject* o) { return qt_object(o); }

bool qt_made_by_python(PyObject* o) {
  if (!o || !g_hand_py_created) return false;
  Ref made = Ref::steal(PyObject_CallOneArg(g_hand_py_created, o));
  PyErr_Clear();
  return made.get() == Py_True;
}

PyObject* marked_callable(PyObject* target, Owner owner) {
  ready_hand_over_types();
  Analysis a;
  a.target = Ref::borrow(target);
  a.id = target;
  return reinterpret_cast<PyObject*>(marked_for(a, owner, true));
}

bool is_hand_over_check(PyObject* o) { return o && Py_TYPE(o) == &g_hand_over_type; }

PyObject* hand_over_inner(PyObject* o) {
  return is_hand_over_check(o) ? reinterpret_cast<HandOverMethod*>(o)->head.original : nullptr;
}

PyObject* hand_over_self(PyObject* o) {
  if (!is_hand_over_check(o)) return nullptr;
  PyObject* bound = reinterpret_cast<HandOverMethod*>(o)->head.bound;
  return bound && PyCFunction_Check(bound) ? PyCFunction_GET_SELF(bound) : nullptr;
}

void patch_qt_handovers() {
  ready_hand_over_types();
  Ref core = Ref::steal(PyImport_ImportModule("PyQt5.QtCore"));
  if (!core) {
    PyErr_Clear();
    return;  // no PyQt5: nobody reaches Qt from Python
  }
  take_hand_over_types(core.get());
  make_face_maker();
  watch_hand_over_functions(core.get(), std::make_index_sequence<std::size(g_hand_over_functions)>{});
  std::map<std::string, Ref> modules;
  for (const HandOverRoute& r : kHandOvers) {
    auto it = modules.find(r.module);
    if (it == modules.end()) {
      Ref m = Ref::steal(PyImport_ImportModule(r.module));
      if (!m) PyErr_Clear();  // not installed: nothing reaches it
      it = modules.emplace(r.module, std::move(m)).first;
    }
    if (!it->second) continue;
    const HandOver kind = r.kind;
    auto same = [kind](PyObject* o) { return is_hand_over_check(o) && reinterpret_cast<HandOverMethod*>(o)->kind == kind; };
    auto make = [kind](PyObject* entry) { return new_hand_over(entry, nullptr, kind); };
    Ref cls = qt_attr(it->second.get(), r.cls);
    if (!cls || !PyType_Check(cls.get())) continue;
    wrap_qt_entry(cls.get(), r.method, same, make);
  }
}

}  // namespace ostrel::guard
