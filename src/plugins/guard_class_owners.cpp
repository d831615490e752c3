// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/guard_class_owners.h"

#include "plugins/capability_guard.h"
#include "plugins/guard_builtins.h"
#include "plugins/plugin_guard.h"
#include "plugins/python_runtime.h"

#include <QString>

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace ostrel::guard {

using py::Ref;

namespace {

const QString kOtherCode = QStringLiteral("other_code");

// Held for the process, read and written with the interpreter lock.
bool g_watching = false;
std::set<PyObject*> g_host_modules;     // the SDK's module
std::set<PyObject*> g_library_modules;  // the other modules loaded before the first package
std::set<PyObject*> g_sdk_functions;   // the SDK class's own methods (references held)

// ---- who made a class ----
// A class absent from the table is the host's: it existed before the first package ran, or
// came into being some way nothing here sees.
struct ClassEntry {
  Owner owner;
  PyObject* weak;  // clears the entry when the class goes
};
std::unordered_map<PyObject*, ClassEntry> g_class_makers;
// The makers of the class statements running on this thread, innermost last.
thread_local std::vector<Owner> t_building;

// Weak references whose class has gone, released at the next record (not inside their own
// callback, which the interpreter runs without a reference of its own to them).
std::vector<PyObject*> g_spent_weak;

PyObject* forget_class(PyObject* key, PyObject*) {
  void* p = PyLong_AsVoidPtr(key);
  if (PyErr_Occurred()) PyErr_Clear();
  const auto it = g_class_makers.find(static_cast<PyObject*>(p));
  if (it != g_class_makers.end()) {
    if (it->second.weak) g_spent_weak.push_back(it->second.weak);
    g_class_makers.erase(it);
  }
  Py_RETURN_NONE;
}
PyMethodDef g_forget_def = {"_ostrel_forget_class", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&forget_class)),
                            METH_O, nullptr};

void record_class(PyObject* cls, Owner owner) {
  for (PyObject* weak : g_spent_weak) Py_DECREF(weak);
  g_spent_weak.clear();
  if (g_class_makers.count(cls)) return;
  Ref key = Ref::steal(PyLong_FromVoidPtr(cls));
  Ref forget = key ? Ref::steal(PyCFunction_NewEx(&g_forget_def, key.get(), nullptr)) : Ref();
  PyObject* weak = forget ? PyWeakref_NewRef(cls, forget.get()) : nullptr;
  if (!weak) PyErr_Clear();
  g_class_makers[cls] = ClassEntry{owner, weak};
}

// The classes that existed before the first package: the SDK's are the host's, the others
// the library's.
std::set<PyObject*> g_host_classes, g_library_classes;

// A class not in the table and not the host's is being made on this thread (its
// __init_subclass__ runs before it is recorded) or was made some way nothing here sees.
Owner class_maker(PyObject* cls) {
  const auto it = g_class_makers.find(cls);
  if (it != g_class_makers.end()) return it->second.owner;
  if (g_host_classes.count(cls)) return kHost;
  if (g_library_classes.count(cls)) return kLibrary;
  return t_building.empty() ? kLibrary : t_building.back();
}

bool made_by_sdk(PyObject* cls) {
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
  PyObject* module = dict ? PyDict_GetItemString(dict, "__module__") : nullptr;  // borrowed
  return module && PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "ostrel_host") == 0;
}

// Every class below `cls`, read from the interpreter's own table of subclasses (weak
// references by id), which asks no Python code.
void note_host_classes(PyObject* cls, int depth = 0) {
  if (depth > 64 || g_host_classes.count(cls) || g_library_classes.count(cls)) return;
  (made_by_sdk(cls) ? g_host_classes : g_library_classes).insert(cls);
  PyObject* subs = reinterpret_cast<PyTypeObject*>(cls)->tp_subclasses;
  if (!subs || !PyDict_Check(subs)) return;
  PyObject *k = nullptr, *ref = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(subs, &pos, &k, &ref)) {
    PyObject* sub = PyWeakref_Check(ref) ? PyWeakref_GET_OBJECT(ref) : nullptr;
    if (sub && sub != Py_None && PyType_Check(sub)) note_host_classes(sub, depth + 1);
  }
}

// What a piece of code made is its owner's; code nobody tagged made after the start is the
// library's (the host's own code made everything it made before the first package).
Owner maker_of_code(Owner code) { return code > kUnknown || code == kUnknown ? code : kLibrary; }

Owner maker_now() {
  if (!t_building.empty()) return t_building.back();
  const Parties p = parties_now();
  return p.none() ? kLibrary : p.maker();
}

bool others_watched() { return g_watching && watching(); }

// Whether the innermost running code is the interpreter's library (or the host's own).
bool library_at_work() {
  PyFrameObject* frame = PyEval_GetFrame();  // borrowed
  if (!frame) return false;
  PyCodeObject* code = PyFrame_GetCode(frame);
  const Owner o = code_owner(reinterpret_cast<PyObject*>(code));
  Py_XDECREF(code);
  return o == kHost || o == kLibrary;
}

// Whether the parties may change what `maker` made: a package's, when every party is among
// its identities; the library's, by the library's own code; the host's and unknown code's,
// never.
bool may_change(Owner maker, const Parties& p) {
  if (p.none()) return true;
  if (maker > kUnknown) {
    if (p.unknown) return false;
    const std::vector<QString> m = members(maker);
    for (const QString& id : p.ids)
      if (std::find(m.begin(), m.end(), id) == m.end()) return false;
    return true;
  }
  if (maker == kLibrary) return library_at_work();
  return false;
}

// may_change for the running code, walking the stack only when the answer needs it: the
// library's own code changing the library's is let through at once.
bool allowed(Owner maker) {
  if (maker == kLibrary && library_at_work()) return true;
  return may_change(maker, parties_now());
}

QString text_in(PyObject* o) {
  Py_ssize_t n = 0;
  const char* s = o && PyUnicode_Check(o) ? PyUnicode_AsUTF8AndSize(o, &n) : nullptr;
  if (!s) {
    PyErr_Clear();
    return QString();
  }
  return QString::fromUtf8(s, static_cast<int>(n));
}

QString module_name_of(PyObject* m) {
  PyObject* dict = PyModule_GetDict(m);  // borrowed
  return text_in(dict ? PyDict_GetItemString(dict, "__name__") : nullptr);
}

// The maker of a module: the host's (the SDK's), the library's (loaded before the first
// package, or any other file), a package's (its file lies in the package's folder), or nobody's
// in particular (made at run time, or not in the module table).
std::optional<Owner> module_maker(PyObject* m) {
  if (g_host_modules.count(m)) return kHost;
  if (g_library_modules.count(m)) return kLibrary;
  PyObject* dict = PyModule_GetDict(m);  // borrowed
  PyObject* file = dict ? PyDict_GetItemString(dict, "__file__") : nullptr;
  const QString path = text_in(file);
  if (path.isEmpty()) return std::nullopt;
  // Only a module others can reach by its name is shared: one being imported, or made from a
  // file and kept by its maker alone, is its maker's.
  PyObject* name = PyDict_GetItemString(dict, "__name__");   // borrowed
  PyObject* table = PyImport_GetModuleDict();                 // borrowed
  if (!name || !table || PyDict_GetItem(table, name) != m) return std::nullopt;
  const QString identity = plugin_guard()._package_identity(path);
  return identity.isEmpty() ? kLibrary : owner_of({identity});
}

bool may_change_module(PyObject* m) {
  const std::optional<Owner> maker = module_maker(m);
  return !maker || allowed(*maker);
}

QString name_of(PyObject* target) {
  if (PyType_Check(target)) return QString::fromUtf8(reinterpret_cast<PyTypeObject*>(target)->tp_name);
  if (PyModule_Check(target)) return QStringLiteral("module ") + module_name_of(target);
  if (PyFunction_Check(target)) return QStringLiteral("function ") + text_in(reinterpret_cast<PyFunctionObject*>(target)->func_qualname);
  return QString::fromUtf8(Py_TYPE(target)->tp_name);
}

[[nodiscard]] int refuse(const QString& verb, PyObject* target, PyObject* name, bool in_hook = false) {
  const QString n = text_in(name);
  const QString detail = QStringLiteral("%1 %2%3").arg(verb, name_of(target), n.isEmpty() ? QString() : QLatin1Char('.') + n);
  return in_hook ? decide_in_hook(kOtherCode, detail, true) : check(kOtherCode, detail, true);
}

// ---- the recording and checking entries; the originals are kept here only ----
using FastKw = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
FastKw g_build_class = nullptr;
newfunc g_type_new = nullptr;
setattrofunc g_type_setattro = nullptr;
setattrofunc g_module_setattro = nullptr;
setattrofunc g_function_setattro = nullptr;

PyObject* recording_build_class(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!others_watched() || nargs < 1 || !PyFunction_Check(args[0])) return g_build_class(self, args, nargs, kwnames);
  const Owner maker = maker_of_code(code_owner(PyFunction_GET_CODE(args[0])));
  t_building.push_back(maker);
  PyObject* cls = g_build_class(self, args, nargs, kwnames);
  t_building.pop_back();
  if (cls && PyType_Check(cls)) record_class(cls, maker);
  return cls;
}

PyObject* recording_type_new(PyTypeObject* meta, PyObject* args, PyObject* kwargs) {
  PyObject* cls = g_type_new(meta, args, kwargs);
  if (cls && PyType_Check(cls) && args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 3 && others_watched())
    record_class(cls, maker_now());
  return cls;
}

int checked_type_setattro(PyObject* cls, PyObject* name, PyObject* value) {
  if (PyType_Check(cls) && others_watched()) {
    if (!allowed(class_maker(cls)) &&
        refuse(value ? QStringLiteral("set") : QStringLiteral("delete"), cls, name) < 0)
      return -1;
  }
  return g_type_setattro(cls, name, value);
}

// Importing a submodule binds it on its parent: the parent gets what the module table holds.
bool binds_submodule(PyObject* m, PyObject* name, PyObject* value) {
  if (!value || !PyModule_Check(value)) return false;
  const QString full = module_name_of(m) + QLatin1Char('.') + text_in(name);
  if (module_name_of(value) != full) return false;
  PyObject* table = PyImport_GetModuleDict();  // borrowed
  Ref key = py::to_py(full);
  return table && PyDict_GetItem(table, key.get()) == value;
}

int checked_module_setattro(PyObject* m, PyObject* name, PyObject* value) {
  if (PyModule_Check(m) && others_watched()) {
    if (!may_change_module(m) && !binds_submodule(m, name, value) &&
        refuse(value ? QStringLiteral("set") : QStringLiteral("delete"), m, name) < 0)
      return -1;
  }
  return g_module_setattro(m, name, value);
}

// A function object belongs to the package whose code it runs; the SDK's methods to the host;
// any other (made by the library or the host at run time, or before) to the library.
Owner function_maker(PyObject* fn) {
  const Owner o = code_owner(PyFunction_GET_CODE(fn));
  if (o > kUnknown || o == kUnknown) return o;
  return g_sdk_functions.count(fn) ? kHost : kLibrary;
}

// The maker of the namespace a function runs in: a host module's is the host's.
Owner globals_maker(PyObject* fn) {
  PyObject* globals = PyFunction_GET_GLOBALS(fn);
  PyObject* name = globals && PyDict_Check(globals) ? PyDict_GetItemString(globals, "__name__") : nullptr;
  PyObject* table = PyImport_GetModuleDict();
  PyObject* m = name && table ? PyDict_GetItem(table, name) : nullptr;
  if (m && PyModule_Check(m) && PyModule_GetDict(m) == globals && g_host_modules.count(m)) return kHost;
  if (g_sdk_functions.count(fn)) return kHost;
  return function_maker(fn);
}

int checked_function_setattro(PyObject* fn, PyObject* name, PyObject* value) {
  if (PyFunction_Check(fn) && others_watched()) {
    if (!allowed(function_maker(fn)) &&
        refuse(value ? QStringLiteral("set") : QStringLiteral("delete"), fn, name) < 0)
      return -1;
  }
  return g_function_setattro(fn, name, value);
}

// ---- namespaces: another's is handed over as a copy ----
enum class Ns { ModuleDict, FuncGlobals, FuncBuiltins, FuncDict, FuncKwdefaults, FuncClosure, FrameGlobals, FrameBuiltins, FrameLocals };

struct NsGetter {
  PyObject_HEAD PyObject* original;  // the descriptor the type held
  Ns kind;
};
PyTypeObject g_ns_type{};

// The maker of the code a frame runs: the SDK's namespace is the host's, other code nobody
// tagged the library's.
Owner frame_maker(PyFrameObject* frame) {
  PyCodeObject* code = PyFrame_GetCode(frame);
  const Owner o = code_owner(reinterpret_cast<PyObject*>(code));
  Py_XDECREF(code);
  if (o > kUnknown || o == kUnknown) return o;
  Ref globals = Ref::steal(PyFrame_GetGlobals(frame));
  for (PyObject* host : g_host_modules)
    if (globals && PyModule_GetDict(host) == globals.get()) return kHost;
  return kLibrary;
}

bool hand_over_real(Ns kind, PyObject* obj) {
  switch (kind) {
    case Ns::ModuleDict:
      return may_change_module(obj);
    case Ns::FuncBuiltins:
    case Ns::FrameBuiltins:
      return parties_now().none();  // one namespace for every module
    case Ns::FuncGlobals:
    case Ns::FuncDict:
    case Ns::FuncKwdefaults:
    case Ns::FuncClosure:
      return PyFunction_Check(obj) && allowed(globals_maker(obj));
    case Ns::FrameGlobals:
    case Ns::FrameLocals:
      return PyFrame_Check(obj) && allowed(frame_maker(reinterpret_cast<PyFrameObject*>(obj)));
  }
  return false;
}

// Another's namespace as plugin code sees it: a dict of the same names (so that reading,
// dir() and eval work) whose every change through its methods is refused and recorded; what C
// code stores into it directly changes the copy only.
PyTypeObject* g_foreign_ns_type = nullptr;

PyObject* foreign_refused(PyObject*, PyObject*) {
  if (check(kOtherCode, QStringLiteral("write into the namespace of other code"), true) < 0) return nullptr;
  PyErr_SetString(PyExc_PermissionError, "plugin code may not write into the namespace of other code");
  return nullptr;
}
PyObject* foreign_refused_kw(PyObject* self, PyObject* args, PyObject*) { return foreign_refused(self, args); }
int foreign_ass(PyObject* self, PyObject* key, PyObject*) { return foreign_refused(self, key) ? 0 : -1; }
PyObject* foreign_ior(PyObject* self, PyObject* other) { return foreign_refused(self, other); }

PyMethodDef g_foreign_methods[] = {
    {"update", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&foreign_refused_kw)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"pop", &foreign_refused, METH_VARARGS, nullptr},
    {"popitem", &foreign_refused, METH_VARARGS, nullptr},
    {"clear", &foreign_refused, METH_VARARGS, nullptr},
    {"setdefault", &foreign_refused, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void make_foreign_ns_type() {
  if (g_foreign_ns_type) return;
  PyType_Slot type_slots[] = {
      {Py_mp_ass_subscript, reinterpret_cast<void*>(&foreign_ass)},
      {Py_nb_inplace_or, reinterpret_cast<void*>(&foreign_ior)},
      {Py_tp_methods, g_foreign_methods},
      {0, nullptr},
  };
  PyType_Spec spec = {"ostrel_foreign_namespace", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, type_slots};
  Ref bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyDict_Type)));
  PyObject* type = bases ? PyType_FromSpecWithBases(&spec, bases.get()) : nullptr;
  if (!type) py::throw_pending();
  g_foreign_ns_type = reinterpret_cast<PyTypeObject*>(type);
}

PyObject* copy_of(PyObject* value) {
  if (PyDict_Check(value)) return PyObject_CallOneArg(reinterpret_cast<PyObject*>(g_foreign_ns_type), value);
  if (PyTuple_Check(value)) {
    // A closure: cells of the same contents, not the function's own.
    const Py_ssize_t n = PyTuple_GET_SIZE(value);
    Ref out = Ref::steal(PyTuple_New(n));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyTuple_GET_ITEM(value, i);
      PyObject* copy = PyCell_Check(item) ? PyCell_New(PyCell_GET(item)) : Py_NewRef(item);
      if (!copy) return nullptr;
      PyTuple_SET_ITEM(out.get(), i, copy);
    }
    return out.release();
  }
  return Py_NewRef(value);
}

PyObject* ns_get(PyObject* self, PyObject* obj, PyObject* type) {
  auto* g = reinterpret_cast<NsGetter*>(self);
  if (!obj || obj == Py_None) return Py_NewRef(self);
  descrgetfunc get = Py_TYPE(g->original)->tp_descr_get;
  PyObject* value = get ? get(g->original, obj, type) : nullptr;
  if (!value || value == Py_None || !others_watched() || hand_over_real(g->kind, obj)) return value;
  PyObject* copy = copy_of(value);
  Py_DECREF(value);
  return copy;
}

int ns_set(PyObject* self, PyObject* obj, PyObject* value) {
  auto* g = reinterpret_cast<NsGetter*>(self);
  descrsetfunc set = Py_TYPE(g->original)->tp_descr_set;
  if (!set) {
    PyErr_SetString(PyExc_AttributeError, "readonly attribute");
    return -1;
  }
  return set(g->original, obj, value);
}

int ns_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<NsGetter*>(self)->original);
  return 0;
}

void ns_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  Py_CLEAR(reinterpret_cast<NsGetter*>(self)->original);
  PyObject_GC_Del(self);
}

void ready_ns_type() {
  static bool done = false;
  if (done) return;
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&g_ns_type), 1);
  g_ns_type.tp_name = "ostrel_guarded_namespace";
  g_ns_type.tp_basicsize = sizeof(NsGetter);
  g_ns_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  g_ns_type.tp_dealloc = &ns_dealloc;
  g_ns_type.tp_traverse = &ns_traverse;
  g_ns_type.tp_descr_get = &ns_get;
  g_ns_type.tp_descr_set = &ns_set;
  if (PyType_Ready(&g_ns_type) < 0) py::throw_pending();
  done = true;
}

struct NsEntry {
  PyTypeObject* type;
  const char* name;
  Ns kind;
};

// The wrapper descriptor `type.name` (__setattr__, __delattr__) that calls `slot` directly.
PyWrapperDescrObject* slot_wrapper(PyTypeObject* type, const char* name, void* slot) {
  PyObject* d = PyDict_GetItemString(type->tp_dict, name);  // borrowed
  if (!d || Py_TYPE(d) != &PyWrapperDescr_Type) throw std::runtime_error(std::string(type->tp_name) + "." + name + " is not a slot wrapper");
  auto* w = reinterpret_cast<PyWrapperDescrObject*>(d);
  if (w->d_wrapped != slot) throw std::runtime_error(std::string(type->tp_name) + "." + name + " calls something unknown");
  return w;
}

// Every metatype made so far from type's own entries takes the checked ones.
void patch_metatypes(PyTypeObject* base, int depth = 0) {
  if (depth > 32) return;
  Ref subs = Ref::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(base), "__subclasses__", nullptr));
  if (!subs || !PyList_Check(subs.get())) {
    PyErr_Clear();
    return;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(subs.get()); ++i) {
    auto* t = reinterpret_cast<PyTypeObject*>(PyList_GET_ITEM(subs.get(), i));
    if (t->tp_setattro == g_type_setattro) t->tp_setattro = &checked_type_setattro;
    if (t->tp_new == g_type_new) t->tp_new = &recording_type_new;
    PyType_Modified(t);
    patch_metatypes(t, depth + 1);
  }
}

}  // namespace

void watch_changes_of_others() {
  if (g_watching) return;
  ready_ns_type();
  make_foreign_ns_type();
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  if (!builtins) py::throw_pending();
  PyMethodDef* build_def = builtin_def(builtins.get(), "__build_class__", METH_FASTCALL | METH_KEYWORDS);
  if (!PyType_Type.tp_new || !PyType_Type.tp_setattro || !PyModule_Type.tp_setattro)
    throw std::runtime_error("classes or modules are set in an unknown way");
  PyWrapperDescrObject* type_set = slot_wrapper(&PyType_Type, "__setattr__", reinterpret_cast<void*>(PyType_Type.tp_setattro));
  PyWrapperDescrObject* type_del = slot_wrapper(&PyType_Type, "__delattr__", reinterpret_cast<void*>(PyType_Type.tp_setattro));
  PyWrapperDescrObject* mod_set = slot_wrapper(&PyModule_Type, "__setattr__", reinterpret_cast<void*>(PyModule_Type.tp_setattro));
  PyWrapperDescrObject* mod_del = slot_wrapper(&PyModule_Type, "__delattr__", reinterpret_cast<void*>(PyModule_Type.tp_setattro));
  if (PyDict_GetItemString(PyFunction_Type.tp_dict, "__setattr__"))
    throw std::runtime_error("functions set attributes in an unknown way");
  const NsEntry entries[] = {
      {&PyModule_Type, "__dict__", Ns::ModuleDict},        {&PyFunction_Type, "__globals__", Ns::FuncGlobals},
      {&PyFunction_Type, "__builtins__", Ns::FuncBuiltins}, {&PyFunction_Type, "__dict__", Ns::FuncDict},
      {&PyFunction_Type, "__kwdefaults__", Ns::FuncKwdefaults}, {&PyFunction_Type, "__closure__", Ns::FuncClosure},
      {&PyFrame_Type, "f_globals", Ns::FrameGlobals},      {&PyFrame_Type, "f_builtins", Ns::FrameBuiltins},
      {&PyFrame_Type, "f_locals", Ns::FrameLocals},
  };
  std::vector<std::pair<const NsEntry*, Ref>> getters;
  for (const NsEntry& e : entries) {
    PyObject* original = PyDict_GetItemString(e.type->tp_dict, e.name);  // borrowed
    if (!original) throw std::runtime_error(std::string(e.type->tp_name) + "." + e.name + " is missing");
    if (Py_TYPE(original) == &g_ns_type) continue;
    if (!Py_TYPE(original)->tp_descr_get) throw std::runtime_error(std::string(e.type->tp_name) + "." + e.name + " is no descriptor");
    auto* g = PyObject_GC_New(NsGetter, &g_ns_type);
    if (!g) py::throw_pending();
    g->original = Py_NewRef(original);
    g->kind = e.kind;
    PyObject_GC_Track(g);
    getters.emplace_back(&e, Ref::steal(reinterpret_cast<PyObject*>(g)));
  }

  // Everything checked above: swap.
  g_build_class = swap_in<FastKw>(build_def, &recording_build_class);
  g_type_new = PyType_Type.tp_new;
  g_type_setattro = PyType_Type.tp_setattro;
  g_module_setattro = PyModule_Type.tp_setattro;
  g_function_setattro = PyFunction_Type.tp_setattro ? PyFunction_Type.tp_setattro : PyObject_GenericSetAttr;
  PyType_Type.tp_new = &recording_type_new;
  PyType_Type.tp_setattro = &checked_type_setattro;
  for (PyWrapperDescrObject* w : {type_set, type_del}) w->d_wrapped = reinterpret_cast<void*>(&checked_type_setattro);
  PyModule_Type.tp_setattro = &checked_module_setattro;
  for (PyWrapperDescrObject* w : {mod_set, mod_del}) w->d_wrapped = reinterpret_cast<void*>(&checked_module_setattro);
  PyFunction_Type.tp_setattro = &checked_function_setattro;
  for (auto& [e, g] : getters) {
    if (PyDict_SetItemString(e->type->tp_dict, e->name, g.get()) != 0) py::throw_pending();
    PyType_Modified(e->type);
  }
  PyType_Modified(&PyType_Type);
  PyType_Modified(&PyModule_Type);
  PyType_Modified(&PyFunction_Type);
  patch_metatypes(&PyType_Type);
  g_watching = true;
}

void note_host_modules(PyObject* sdk_class) {
  // The interpreter makes the classes of its syntax trees at the first compile that needs
  // them, setting their attributes: before any package.
  PyCompilerFlags flags;
  flags.cf_flags = PyCF_ONLY_AST;
  flags.cf_feature_version = PY_MINOR_VERSION;
  Ref tree = Ref::steal(Py_CompileStringExFlags("0", "<ostrel>", Py_eval_input, &flags, -1));
  PyErr_Clear();
  PyObject* host = PyImport_AddModule("ostrel_host");  // borrowed
  if (host) g_host_modules.insert(host);
  PyErr_Clear();
  PyObject* table = PyImport_GetModuleDict();  // borrowed
  PyObject *k = nullptr, *v = nullptr;
  Py_ssize_t pos = 0;
  while (table && PyDict_Next(table, &pos, &k, &v))
    if (PyModule_Check(v) && v != host) g_library_modules.insert(v);
  note_host_classes(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  if (sdk_class && PyType_Check(sdk_class)) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(sdk_class)->tp_dict;
    pos = 0;
    while (dict && PyDict_Next(dict, &pos, &k, &v))
      if (PyFunction_Check(v) && g_sdk_functions.insert(v).second) Py_INCREF(v);
  }
}

int on_class_assignment(PyObject* obj, PyObject* value) {
  if (!others_watched() || !obj) return 0;
  const Parties p = parties_now();
  if (p.none()) return 0;
  static PyObject* const kName = PyUnicode_InternFromString("__class__");
  if (PyModule_Check(obj)) {
    if (!may_change_module(obj)) return refuse(QStringLiteral("change the class of"), obj, nullptr, true);
    return 0;
  }
  if (!may_change(class_maker(reinterpret_cast<PyObject*>(Py_TYPE(obj))), p) ||
      (value && PyType_Check(value) && !may_change(class_maker(value), p)))
    return refuse(QStringLiteral("set the class of an object of"), reinterpret_cast<PyObject*>(Py_TYPE(obj)), kName, true);
  return 0;
}

Owner hook_owner(PyObject* callable, PyObject* instance, Owner own) {
  PyObject* fn = callable;
  bool bound_to_instance = false;
  if (PyMethod_Check(callable)) {
    PyObject* self = PyMethod_GET_SELF(callable);
    fn = PyMethod_GET_FUNCTION(callable);
    bound_to_instance = self == instance || self == reinterpret_cast<PyObject*>(Py_TYPE(instance));
    // Someone else's choice of `self` for a package's function is not the package's call.
    if (!bound_to_instance) return kUnknown;
  }
  if (!PyFunction_Check(fn)) return kUnknown;  // a partial, a built-in, an object with __call__
  const Owner o = code_owner(PyFunction_GET_CODE(fn));
  if (o == own || o > kUnknown) return o;
  if (bound_to_instance && g_sdk_functions.count(fn)) return own;  // the SDK's method on its own instance
  return kUnknown;
}

}  // namespace ostrel::guard
