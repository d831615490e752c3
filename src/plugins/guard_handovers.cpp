// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/guard_handovers.h"

#include "plugins/capability_guard.h"
#include "plugins/guard_builtins.h"
#include "plugins/guard_call_args.h"
#include "plugins/guard_code_origin.h"
#include "plugins/guard_file_routes.h"
#include "plugins/guard_lifetime.h"
#include "plugins/guard_qt_routes.h"
#include "plugins/python_runtime.h"

#include <QString>

#include <algorithm>
#include <stdexcept>
#include <map>
#include <utility>
#include <vector>

namespace ostrel::guard {

using py::Ref;

namespace {

using VarKw = PyObject* (*)(PyObject*, PyObject*, PyObject*);

// `fn` as the interpreter is to keep it: marked with the code handing it over, when that is
// plugin code and it is something to call (not a number such as SIG_DFL, nor None).
Ref handed_over(PyObject* fn) {
  if (!fn || fn == Py_None || !PyCallable_Check(fn) || !watching()) return Ref::borrow(fn);
  const Parties parties = parties_now();
  if (parties.none()) return Ref::borrow(fn);
  return Ref::steal(marked_callable(fn, parties.maker()));
}

// ---- signal.signal(signalnum, handler) ----
Fast g_signal = nullptr;
PyObject* checked_signal(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) return g_signal(self, args, nargs);
  if (check_signal_handler(args[0]) < 0) return nullptr;
  Ref handler = handed_over(args[1]);
  if (!handler) return nullptr;
  PyObject* call[] = {args[0], handler.get()};
  return g_signal(self, call, 2);
}

// ---- os.register_at_fork(*, before, after_in_child, after_in_parent) ----
FastKw g_at_fork = nullptr;
PyObject* checked_at_fork(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  std::vector<Ref> kept;
  std::vector<PyObject*> call(args, args + nargs + nkw);
  for (Py_ssize_t i = nargs; i < nargs + nkw; ++i) {
    Ref fn = handed_over(call[i]);
    if (!fn) return nullptr;
    call[i] = fn.get();
    kept.push_back(std::move(fn));
  }
  return g_at_fork(self, call.data(), nargs, kwnames);
}

// ---- codecs.register(search_function), codecs.register_error(name, handler) ----
PyCFunction g_codec_register = nullptr;
PyObject* checked_codec_register(PyObject* self, PyObject* fn) {
  Ref marked = handed_over(fn);
  return marked ? g_codec_register(self, marked.get()) : nullptr;
}

Fast g_register_error = nullptr;
PyObject* checked_register_error(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) return g_register_error(self, args, nargs);
  Ref handler = handed_over(args[1]);
  if (!handler) return nullptr;
  PyObject* call[] = {args[0], handler.get()};
  return g_register_error(self, call, 2);
}

// ---- sys.set_asyncgen_hooks(firstiter, finalizer): called as any code on the thread first
// iterates or drops an asynchronous generator ----
using VarKwFn = PyObject* (*)(PyObject*, PyObject*, PyObject*);
VarKwFn g_asyncgen_hooks = nullptr;
PyObject* checked_asyncgen_hooks(PyObject* self, PyObject* args, PyObject* kwargs) {
  Ref call_args = Ref::borrow(args), call_kwargs = Ref::borrow(kwargs);
  const char* const names[] = {"firstiter", "finalizer"};
  for (Py_ssize_t i = 0; i < 2; ++i) {
    const bool positional = args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > i;
    PyObject* fn = positional ? PyTuple_GET_ITEM(call_args.get(), i)
                              : (call_kwargs && PyDict_Check(call_kwargs.get()) ? PyDict_GetItemString(call_kwargs.get(), names[i]) : nullptr);
    Ref marked = handed_over(fn);
    if (fn && !marked) return nullptr;
    if (!fn || marked.get() == fn) continue;
    if (positional) {
      call_args = tuple_with(call_args.get(), i, marked.get());
      if (!call_args) return nullptr;
    } else {
      call_kwargs = Ref::steal(PyDict_Copy(call_kwargs.get()));
      if (!call_kwargs || PyDict_SetItemString(call_kwargs.get(), names[i], marked.get()) != 0) return nullptr;
    }
  }
  return g_asyncgen_hooks(self, call_args.get(), call_kwargs.get());
}

// ---- atexit.register(func, *args, **kwargs): called at the program's end, from no package's
// code ----
VarKw g_atexit_register = nullptr;
PyCFunction g_atexit_unregister = nullptr;
PyObject* g_finalizers_at_exit = nullptr;  // weakref.finalize._exitfunc's function
// What each function handed over was registered as (both held), so that unregister finds it.
std::vector<std::pair<PyObject*, PyObject*>> g_at_exit;

PyObject* checked_atexit_register(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* fn = tuple_arg(args, 0);
  // The library's own runner of the finalizers at exit: each finalizer carries its own marks.
  const bool finalizers = fn && PyMethod_Check(fn) && PyMethod_GET_FUNCTION(fn) == g_finalizers_at_exit;
  Ref marked = finalizers ? Ref::borrow(fn) : handed_over(fn);
  if (fn && !marked) return nullptr;
  if (!fn || marked.get() == fn) return g_atexit_register(self, args, kwargs);
  Ref call = tuple_with(args, 0, marked.get());
  if (!call) return nullptr;
  Ref done = Ref::steal(g_atexit_register(self, call.get(), kwargs));
  if (!done) return nullptr;
  g_at_exit.emplace_back(Py_NewRef(fn), marked.release());
  return Py_NewRef(fn);  // as the decorator form expects
}

PyObject* checked_atexit_unregister(PyObject* self, PyObject* fn) {
  for (auto it = g_at_exit.begin(); it != g_at_exit.end();) {
    const int same = PyObject_RichCompareBool(it->first, fn, Py_EQ);
    if (same < 0) return nullptr;
    if (!same) {
      ++it;
      continue;
    }
    Ref gone = Ref::steal(g_atexit_unregister(self, it->second));
    if (!gone) return nullptr;
    Py_DECREF(it->first);
    Py_DECREF(it->second);
    it = g_at_exit.erase(it);
  }
  return g_atexit_unregister(self, fn);
}

// ---- a weak reference's callback, called as its object goes, inside whatever code drops it
// (weakref.ref(obj, callback) and its subclasses, weakref.proxy); and a finalizer's function
// (weakref.finalize), called then or at the program's end ----
newfunc g_ref_new = nullptr;
PyObject* checked_ref_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* callback = tuple_arg(args, 1);
  Ref marked = handed_over(callback);
  if (callback && !marked) return nullptr;
  if (!callback || marked.get() == callback) return g_ref_new(type, args, kwargs);
  Ref call = tuple_with(args, 1, marked.get());
  return call ? g_ref_new(type, call.get(), kwargs) : nullptr;
}

Fast g_proxy = nullptr;
PyObject* checked_proxy(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) return g_proxy(self, args, nargs);
  Ref marked = handed_over(args[1]);
  if (!marked) return nullptr;
  PyObject* const call[] = {args[0], marked.get()};
  return g_proxy(self, call, 2);
}

PyObject* hand_over_one(PyObject*, PyObject* fn) { return handed_over(fn).release(); }
PyMethodDef g_hand_over_one_def = {"_ostrel_handed_over", &hand_over_one, METH_O, nullptr};

// weakref.finalize's constructor, its function handed over as it is given.
void mark_finalizers() {
  if (g_finalizers_at_exit) return;
  Ref weakref = Ref::steal(PyImport_ImportModule("weakref"));
  Ref finalize = weakref ? Ref::steal(PyObject_GetAttrString(weakref.get(), "finalize")) : Ref();
  PyObject* dict = finalize && PyType_Check(finalize.get()) ? reinterpret_cast<PyTypeObject*>(finalize.get())->tp_dict : nullptr;
  PyObject* init = dict ? PyDict_GetItemString(dict, "__init__") : nullptr;        // borrowed
  PyObject* at_exit = dict ? PyDict_GetItemString(dict, "_exitfunc") : nullptr;     // borrowed
  Ref at_exit_fn = at_exit ? Ref::steal(PyObject_GetAttrString(at_exit, "__func__")) : Ref();
  if (!init || !PyFunction_Check(init) || !at_exit_fn) throw std::runtime_error("weakref.finalize is not what the guard expects");
  static const char kSource[] =
      "def wrap(init, hand):\n"
      "    def __init__(self, obj, func, /, *args, **kwargs):\n"
      "        init(self, obj, hand(func), *args, **kwargs)\n"
      "    return __init__\n";
  Ref wrap = guard_function(kSource, "<ostrel finalizer>", "wrap");
  Ref hand = Ref::steal(PyCFunction_New(&g_hand_over_one_def, nullptr));
  Ref wrapped = hand ? Ref::steal(PyObject_CallFunctionObjArgs(wrap.get(), init, hand.get(), nullptr)) : Ref();
  if (!wrapped || PyObject_SetAttrString(finalize.get(), "__init__", wrapped.get()) != 0) py::throw_pending();
  g_finalizers_at_exit = at_exit_fn.release();
}

// ---- os.umask(mask): the mode every file the program makes from then on gets ----
PyCFunction g_umask = nullptr;
PyObject* checked_umask(PyObject* self, PyObject* mask) {
  // (The host sets none from Python: one with no package behind it is code run later with no
  // owner, an exit function say, refused as unattributed.)
  if (watching() && check(QStringLiteral("environment"), QStringLiteral("file mode mask ") + plain_text(mask), true) < 0)
    return nullptr;
  return g_umask(self, mask);
}

// ---- faulthandler's writers: the descriptor each writes to, by position and keyword ----
struct TracebackWriter {
  const char* name;
  Py_ssize_t pos;
  VarKw original = nullptr;
};
TracebackWriter g_tb_writers[] = {
    {"dump_traceback", 0},
    {"enable", 0},
    {"dump_traceback_later", 2},
    {"register", 1},
};

template <size_t I>
PyObject* checked_tb_writer(PyObject* self, PyObject* args, PyObject* kwargs) {
  TracebackWriter& w = g_tb_writers[I];
  if (check_fault_handler(w.name, args, kwargs) < 0) return nullptr;
  if (!watching() || parties_now().none()) return w.original(self, args, kwargs);
  // The file as faulthandler takes it: a descriptor, an object with fileno(), or sys.stderr.
  PyObject* file = nullptr;
  if (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > w.pos) file = PyTuple_GET_ITEM(args, w.pos);
  if (!file && kwargs && PyDict_Check(kwargs)) file = PyDict_GetItemString(kwargs, "file");  // borrowed
  Ref given = Ref::borrow(file);
  if (!file || file == Py_None) {
    given = Ref::borrow(PySys_GetObject("stderr"));
    if (!given || given.get() == Py_None) return w.original(self, args, kwargs);  // it refuses itself
  }
  const int fd = PyObject_AsFileDescriptor(given.get());
  if (fd < 0) return nullptr;
  if (check_changes({Change{PathArg::of_fd(fd), Use::Target, "write tracebacks to"}}) < 0) return nullptr;
  if (!file || file == Py_None || PyLong_Check(file)) return w.original(self, args, kwargs);
  // The descriptor checked is the one written to: an object's fileno() is not asked again.
  Ref number = Ref::steal(PyLong_FromLong(fd));
  if (!number) return nullptr;
  if (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > w.pos) {
    Ref copy = tuple_with(args, w.pos, number.get());
    if (!copy) return nullptr;
    return w.original(self, copy.get(), kwargs);
  }
  Ref kw = Ref::steal(PyDict_Copy(kwargs));
  if (!kw || PyDict_SetItemString(kw.get(), "file", number.get()) != 0) return nullptr;
  return w.original(self, args, kw.get());
}

template <size_t... I>
void wrap_tb_writers(PyObject* module, std::index_sequence<I...>) {
  const VarKw checked[] = {&checked_tb_writer<I>...};
  for (size_t i = 0; i < sizeof...(I); ++i) {
    if (g_tb_writers[i].original) continue;
    if (PyMethodDef* def = builtin_def(module, g_tb_writers[i].name, METH_VARARGS | METH_KEYWORDS, true))
      g_tb_writers[i].original = swap_in<VarKw>(def, checked[i]);
  }
}

// ---- native modules: their own functions, gated for callers other than their loader ----
struct NativeGate {
  PyObject_HEAD PyObject* target;
  PyObject* label;
  Owner owner;
};
PyTypeObject g_native_gate_type{};

// The loader (and the host, and the library's code on no package's behalf) calls through at
// once; anyone else is asked for native code.
PyObject* native_gate_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* g = reinterpret_cast<NativeGate*>(self);
  if (watching()) {
    const Parties parties = parties_now();
    bool own = parties.none();
    if (!own && !parties.unknown && g->owner > kUnknown) {
      std::vector<QString> ids = parties.ids;
      std::sort(ids.begin(), ids.end());
      own = ids == members(g->owner);
    }
    if (!own && check(QStringLiteral("native"), plain_text(g->label)) < 0) return nullptr;
  }
  return PyObject_Call(g->target, args, kwargs);
}

// What describes the function is its own; nothing that reaches it (its __call__, say) is.
PyObject* native_gate_getattr(PyObject* self, PyObject* name) {
  for (const char* told : {"__name__", "__qualname__", "__doc__", "__module__", "__text_signature__"})
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, told) == 0)
      return PyObject_GetAttr(reinterpret_cast<NativeGate*>(self)->target, name);
  return PyObject_GenericGetAttr(self, name);
}

PyObject* native_gate_repr(PyObject* self) { return PyObject_Repr(reinterpret_cast<NativeGate*>(self)->target); }

int native_gate_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<NativeGate*>(self)->target);
  return 0;
}

int native_gate_clear(PyObject* self) {
  auto* g = reinterpret_cast<NativeGate*>(self);
  Py_CLEAR(g->target);
  Py_CLEAR(g->label);
  return 0;
}

void native_gate_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  native_gate_clear(self);
  PyObject_GC_Del(self);
}

void ready_native_gate() {
  static bool done = false;
  if (done) return;
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&g_native_gate_type), 1);
  g_native_gate_type.tp_name = "ostrel_native_function";
  g_native_gate_type.tp_basicsize = sizeof(NativeGate);
  g_native_gate_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  g_native_gate_type.tp_dealloc = &native_gate_dealloc;
  g_native_gate_type.tp_traverse = &native_gate_traverse;
  g_native_gate_type.tp_clear = &native_gate_clear;
  g_native_gate_type.tp_call = &native_gate_call;
  g_native_gate_type.tp_getattro = &native_gate_getattr;
  g_native_gate_type.tp_repr = &native_gate_repr;
  if (PyType_Ready(&g_native_gate_type) < 0) py::throw_pending();
  done = true;
}

// Native modules and the owner of the code that loaded each (references held for the process).
std::map<PyObject*, Owner> g_native_modules;

// The name and file a spec names, read from a ModuleSpec's own fields (no code of the
// caller's runs in between, so the file checked is the file loaded); false when it is not one.
bool spec_fields(PyObject* spec, QString& name, QString& file) {
  static PyObject* spec_type = nullptr;
  if (!spec_type) {
    Ref machinery = Ref::steal(PyImport_ImportModule("importlib.machinery"));
    Ref type = machinery ? Ref::steal(PyObject_GetAttrString(machinery.get(), "ModuleSpec")) : Ref();
    if (!type) {
      PyErr_Clear();
      return false;
    }
    spec_type = type.release();
  }
  if (!spec || reinterpret_cast<PyObject*>(Py_TYPE(spec)) != spec_type) return false;
  PyObject** dict_slot = _PyObject_GetDictPtr(spec);
  PyObject* dict = dict_slot ? *dict_slot : nullptr;
  if (!dict || !PyDict_Check(dict)) return false;
  PyObject* n = PyDict_GetItemString(dict, "name");    // borrowed
  PyObject* o = PyDict_GetItemString(dict, "origin");  // borrowed
  if (!n || !o || !PyUnicode_CheckExact(n) || !PyUnicode_CheckExact(o)) return false;
  name = plain_text(n);
  file = plain_text(o);
  return true;
}

int wrap_module_functions(PyObject* mod, Owner owner) {
  ready_native_gate();
  PyObject* dict = PyModule_GetDict(mod);  // borrowed
  if (!dict) return -1;
  const QString module_name = plain_text(Ref::steal(PyModule_GetNameObject(mod)).get());
  PyErr_Clear();
  std::vector<std::pair<Ref, Ref>> gates;
  PyObject *k = nullptr, *v = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    if (!PyCFunction_Check(v) || PyCFunction_GET_SELF(v) != mod) continue;
    auto* g = PyObject_GC_New(NativeGate, &g_native_gate_type);
    if (!g) return -1;
    g->target = Py_NewRef(v);
    g->owner = owner;
    g->label = PyUnicode_FromString((module_name + QLatin1Char('.') + plain_text(k)).toUtf8().constData());
    PyObject_GC_Track(g);
    Ref gate = Ref::steal(reinterpret_cast<PyObject*>(g));
    if (!g->label) return -1;
    gates.emplace_back(Ref::borrow(k), std::move(gate));
  }
  for (const auto& [key, gate] : gates)
    if (PyDict_SetItem(dict, key.get(), gate.get()) != 0) return -1;
  return 0;
}

}  // namespace

int before_extension_load(PyObject* spec) {
  if (!watching()) return 0;
  const Parties parties = parties_now();
  if (parties.none()) return 0;
  QString name, file;
  if (!spec_fields(spec, name, file)) return check(QStringLiteral("native"), QStringLiteral("a module from a spec of its own"));
  // Decided as the interpreter's event for the load is (which a kept copy does not raise).
  Ref event = Ref::steal(Py_BuildValue("(ssOOO)", name.toUtf8().constData(), file.toUtf8().constData(), Py_None,
                                       Py_None, Py_None));
  if (!event) return -1;
  const Route route = route_of(Ev::Import, event.get());
  if (route.kind == Kind::Error) return -1;
  if (route.kind == Kind::None) return 0;
  return check(route.capability, route.detail, route.kind == Kind::Never);
}

int after_extension_load(PyObject* spec, PyObject* mod) {
  if (!watching() || !mod || !PyModule_Check(mod)) return 0;
  const auto known = g_native_modules.find(mod);
  if (known != g_native_modules.end()) return wrap_module_functions(mod, known->second);
  if (!spec) return 0;
  QString name, file;
  if (!spec_fields(spec, name, file)) {
    // Made from a spec of plugin code's own (asked for as native code before it loaded).
    if (parties_now().none()) return 0;
  } else {
    const int native = extension_check(name, file);
    if (native < 0) return -1;
    if (native == 0) return 0;
  }
  const Parties parties = parties_now();
  const Owner owner = parties.none() ? kHost : parties.maker();
  g_native_modules.emplace(Py_NewRef(mod), owner);
  return wrap_module_functions(mod, owner);
}

void watch_handovers() {
  Ref signal_mod = Ref::steal(PyImport_ImportModule("_signal"));
  if (!signal_mod) py::throw_pending();
  if (!g_signal) g_signal = swap_in<Fast>(builtin_def(signal_mod.get(), "signal", METH_FASTCALL), &checked_signal);
  Ref codecs = Ref::steal(PyImport_ImportModule("_codecs"));
  if (!codecs) py::throw_pending();
  if (!g_codec_register)
    g_codec_register = swap_in<PyCFunction>(builtin_def(codecs.get(), "register", METH_O), &checked_codec_register);
  if (!g_register_error)
    g_register_error = swap_in<Fast>(builtin_def(codecs.get(), "register_error", METH_FASTCALL), &checked_register_error);
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  if (!sys) py::throw_pending();
  if (!g_asyncgen_hooks)
    g_asyncgen_hooks = swap_in<VarKwFn>(builtin_def(sys.get(), "set_asyncgen_hooks", METH_VARARGS | METH_KEYWORDS),
                                        &checked_asyncgen_hooks);
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) py::throw_pending();
  mark_finalizers();
  if (!g_atexit_register)
    g_atexit_register = swap_in<VarKw>(builtin_def(atexit.get(), "register", METH_VARARGS | METH_KEYWORDS), &checked_atexit_register);
  if (!g_atexit_unregister)
    g_atexit_unregister = swap_in<PyCFunction>(builtin_def(atexit.get(), "unregister", METH_O), &checked_atexit_unregister);
  Ref weak = Ref::steal(PyImport_ImportModule("_weakref"));
  if (!weak) py::throw_pending();
  if (!g_proxy) g_proxy = swap_in<Fast>(builtin_def(weak.get(), "proxy", METH_FASTCALL), &checked_proxy);
  if (!g_ref_new) {
    // The type as the interpreter holds it (the library's own, not a copy the program was linked with).
    Ref ref = Ref::steal(PyObject_GetAttrString(weak.get(), "ref"));
    if (!ref || !PyType_Check(ref.get()) || !reinterpret_cast<PyTypeObject*>(ref.get())->tp_new)
      throw std::runtime_error("weakref.ref is not what the guard expects");
    auto* type = reinterpret_cast<PyTypeObject*>(ref.get());
    g_ref_new = type->tp_new;
    type->tp_new = &checked_ref_new;
  }
  Ref fault = Ref::steal(PyImport_ImportModule("faulthandler"));
  if (!fault) {
    PyErr_Clear();
  } else {
    wrap_tb_writers(fault.get(), std::make_index_sequence<std::size(g_tb_writers)>{});
  }
  Ref posix = Ref::steal(PyImport_ImportModule("posix"));
  if (!posix) {
    PyErr_Clear();
    return;  // no such module on this system
  }
  if (!g_umask) {
    if (PyMethodDef* def = builtin_def(posix.get(), "umask", METH_O, true)) g_umask = swap_in<PyCFunction>(def, &checked_umask);
  }
  if (!g_at_fork) {
    if (PyMethodDef* def = builtin_def(posix.get(), "register_at_fork", METH_FASTCALL | METH_KEYWORDS, true))
      g_at_fork = swap_in<FastKw>(def, &checked_at_fork);
  }
}

}  // namespace ostrel::guard
