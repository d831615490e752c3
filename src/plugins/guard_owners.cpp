// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/guard_owners.h"

#include "plugins/capability_guard.h"
#include "plugins/plugin_guard.h"
#include "plugins/python_runtime.h"

#include <QDebug>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace ostrel::guard {

using py::Ref;

namespace {

// ---- owners: interned sets of identities; values from 3 on index the table ----
struct OwnerTable {
  std::mutex m;
  std::vector<std::vector<QString>> sets;
  std::map<std::vector<QString>, Owner> index;
};
OwnerTable& owner_table() {
  static OwnerTable t;
  return t;
}

std::atomic<Py_ssize_t> g_code_extra{-1};

// The marks of this thread, innermost last.
thread_local std::vector<Owner> t_marks;

void add_members(Parties& p, Owner owner) {
  if (owner == kHost || owner == kLibrary) return;
  if (owner == kUnknown) {
    p.unknown = true;
    return;
  }
  for (const QString& id : members(owner))
    if (std::find(p.ids.begin(), p.ids.end(), id) == p.ids.end()) p.ids.push_back(id);
}

}  // namespace

Owner owner_of(std::vector<QString> identities) {
  identities.erase(std::remove_if(identities.begin(), identities.end(), [](const QString& s) { return s.isEmpty(); }),
                   identities.end());
  if (identities.empty()) return kUnknown;
  std::sort(identities.begin(), identities.end());
  identities.erase(std::unique(identities.begin(), identities.end()), identities.end());
  OwnerTable& t = owner_table();
  std::lock_guard<std::mutex> l(t.m);
  const auto it = t.index.find(identities);
  if (it != t.index.end()) return it->second;
  t.sets.push_back(identities);
  const Owner owner = static_cast<Owner>(t.sets.size() + 2);
  t.index.emplace(std::move(identities), owner);
  return owner;
}

std::vector<QString> members(Owner owner) {
  if (owner <= kUnknown) return {};
  OwnerTable& t = owner_table();
  std::lock_guard<std::mutex> l(t.m);
  const size_t i = static_cast<size_t>(owner - 3);
  return i < t.sets.size() ? t.sets[i] : std::vector<QString>{QStringLiteral("?")};
}

bool enable_code_owners() {
  if (g_code_extra.load() >= 0) return true;
  g_code_extra = _PyEval_RequestCodeExtraIndex(nullptr);
  if (g_code_extra.load() >= 0) return true;
  PyErr_Clear();
  qWarning("capability guard: no code object slot; plugin code is known only by its marks");
  return false;
}

Owner code_owner(PyObject* code) {
  const Py_ssize_t index = g_code_extra.load();
  void* slot = nullptr;
  if (index < 0 || !code || !PyCode_Check(code)) return kHost;
  if (_PyCode_GetExtra(code, index, &slot) != 0) {
    PyErr_Clear();
    return kHost;
  }
  return slot ? reinterpret_cast<Owner>(slot) - 1 : kHost;
}

namespace {
// The slot holds the owner plus one, so that an untouched slot (null) reads as the host's.
void set_owner_rec(PyObject* code, Owner owner, int depth) {
  const Py_ssize_t index = g_code_extra.load();
  if (index < 0 || depth > 200 || !code || !PyCode_Check(code)) return;
  void* slot = nullptr;
  if (_PyCode_GetExtra(code, index, &slot) != 0) {
    PyErr_Clear();
    return;
  }
  if (slot) return;  // the first owner keeps it: nothing moves code from one owner to another
  if (_PyCode_SetExtra(code, index, reinterpret_cast<void*>(owner + 1)) != 0) {
    PyErr_Clear();
    return;
  }
  PyObject* consts = reinterpret_cast<PyCodeObject*>(code)->co_consts;
  if (!consts || !PyTuple_Check(consts)) return;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) set_owner_rec(PyTuple_GET_ITEM(consts, i), owner, depth + 1);
}
}  // namespace

void set_code_owner(PyObject* code, Owner owner) { set_owner_rec(code, owner, 0); }

void push_mark(Owner owner) { t_marks.push_back(owner); }

void pop_mark() {
  if (!t_marks.empty()) t_marks.pop_back();
}

Parties parties_now() {
  Parties p;
  for (const Owner m : t_marks) add_members(p, m);
  PyFrameObject* frame = PyEval_GetFrame();
  Py_XINCREF(frame);
  while (frame) {
    PyCodeObject* code = PyFrame_GetCode(frame);
    add_members(p, code_owner(reinterpret_cast<PyObject*>(code)));
    Py_XDECREF(code);
    PyFrameObject* back = PyFrame_GetBack(frame);
    Py_DECREF(frame);
    frame = back;
  }
  return p;
}

// ---- thread marks ----
// The thread start of `_thread` (start_new_thread, its old name start_new, and threading's own
// reference to it) is replaced in the module's method table itself, so that every function
// object made from it, now or by a fresh import of the module, starts threads through the
// marking start; the original is kept here only.
namespace {

PyCFunction g_original_start = nullptr;

// One thread start from plugin code: the owner the new thread is to carry and what it runs.
struct PendingMark {
  Owner owner;
  Ref target;
  bool used = false;
};

void drop_pending_mark(PyObject* capsule) {
  delete static_cast<PendingMark*>(PyCapsule_GetPointer(capsule, "ostrel.thread_mark"));
}

// The new thread's first call: mark the thread, run the target, unmark. It counts only once,
// at the bottom of a thread that is not the GUI thread: code that got hold of it cannot run
// something else under another plugin's mark.
PyObject* marked_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* pending = static_cast<PendingMark*>(PyCapsule_GetPointer(self, "ostrel.thread_mark"));
  if (!pending) return nullptr;
  if (pending->used || PyEval_GetFrame() != nullptr || _on_guarded_gui_thread()) {
    PyErr_SetString(PyExc_PermissionError, "a plugin thread's start can run only once, as that thread's start");
    return nullptr;
  }
  pending->used = true;
  const size_t depth = t_marks.size();
  t_marks.push_back(pending->owner);
  PyObject* r = PyObject_Call(pending->target.get(), args, kwargs);
  t_marks.resize(depth);
  return r;
}
PyMethodDef g_marked_run_def = {"_ostrel_marked_run", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&marked_run)),
                                METH_VARARGS | METH_KEYWORDS, nullptr};

// start_new_thread(function, args[, kwargs]): a thread started while package code (or a mark)
// is on the stack carries all of them.
PyObject* marking_start(PyObject* self, PyObject* args) {
  PyObject *fn = nullptr, *fargs = nullptr, *kw = nullptr;
  if (!PyArg_ParseTuple(args, "OO|O:start_new_thread", &fn, &fargs, &kw)) return nullptr;
  Ref target = Ref::borrow(fn);
  try {
    const Parties parties = parties_now();
    if (!parties.none()) {
      Ref capsule = Ref::steal(PyCapsule_New(new PendingMark{parties.maker(), Ref::borrow(fn), false},
                                             "ostrel.thread_mark", &drop_pending_mark));
      Ref marked = capsule ? Ref::steal(PyCFunction_NewEx(&g_marked_run_def, capsule.get(), nullptr)) : Ref();
      // A plugin's thread never starts unmarked.
      if (!marked) return nullptr;
      target = marked;
    }
  } catch (const std::exception& e) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  Ref call = Ref::steal(kw ? PyTuple_Pack(3, target.get(), fargs, kw) : PyTuple_Pack(2, target.get(), fargs));
  if (!call) return nullptr;
  return g_original_start(self, call.get());
}

}  // namespace

void wrap_thread_start() {
  Ref thread_mod = Ref::steal(PyImport_ImportModule("_thread"));
  if (!thread_mod) py::throw_pending();
  for (const char* name : {"start_new_thread", "start_new"}) {
    Ref fn = Ref::steal(PyObject_GetAttrString(thread_mod.get(), name));
    if (!fn) {
      PyErr_Clear();
      continue;  // the old name is gone in later versions
    }
    if (!PyCFunction_Check(fn.get())) throw std::runtime_error(std::string("_thread.") + name + " is not built in");
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn.get())->m_ml;
    if (def->ml_meth == reinterpret_cast<PyCFunction>(&marking_start)) continue;
    if ((def->ml_flags & (METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O | METH_FASTCALL)) != METH_VARARGS)
      throw std::runtime_error(std::string("_thread.") + name + " takes its arguments in an unknown way");
    if (g_original_start && def->ml_meth != g_original_start)
      throw std::runtime_error(std::string("_thread.") + name + " is not the thread start");
    g_original_start = def->ml_meth;
    def->ml_meth = &marking_start;
  }
  if (!g_original_start) throw std::runtime_error("_thread has no thread start");
}

}  // namespace ostrel::guard

namespace ostrel {

PackageMark::PackageMark(const QString& identity) {
  if (identity.isEmpty()) return;
  guard::push_mark(guard::owner_of({identity}));
  _pushed = true;
}

PackageMark::~PackageMark() {
  if (_pushed) guard::pop_mark();
}

}  // namespace ostrel
