// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/guard_by_default.h"

#include "device/device_text.h"
#include "plugins/capability_guard.h"
#include "plugins/guard_lifetime.h"
#include "plugins/guard_qt_routes.h"
#include "plugins/guard_routes.h"
#include "plugins/python_runtime.h"

#include <QObject>
#include <QString>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ostrel::guard {
// Names of their own: the guard's files that read <Python.h> share one compile.
namespace by_default {
namespace {

using py::Ref;

// ---- what the rules go by ----

// A name that says its call changes something: set..., add..., remove..., ...
const char* const kChangeWords[] = {"set",   "add",     "remove", "install", "unset",   "insert",   "register",
                                    "unregister", "clear", "reset", "enable", "disable", "release", "define",
                                    "restore", "change", "abort", "cancel", "close", "kill", "stop",
                                    "quit", "exit", "start", "freeze", "unfreeze", "interrupt", "block",
                                    "cleanup", "initialize"};

// Methods, of whatever class, that close, hide, delete, interrupt or stop the object they are
// called on (or detach it from what keeps it working): never on an object the program made.
const char* const kEnders[] = {
    "close", "closeAllWindows", "closeActiveSubWindow", "closeAllSubWindows", "closeReadChannel", "closeWriteChannel",
    "hide", "setHidden", "setVisible", "showMinimized", "setEnabled", "setDisabled", "deleteLater", "destroy", "quit",
    "exit", "terminate", "kill", "abort", "stop", "cancel", "pause", "requestInterruption", "interrupt", "wait",
    "disconnect", "disconnectFromHost", "disconnectFromServer", "killTimer", "setParent", "accept", "reject", "done",
    "unload", "finish", "removePath", "removePaths", "pauseAccepting", "unregisterTimer", "unregisterTimers",
    "unregisterSocketNotifier", "releaseThread", "tryTake",
};

bool is_ender(const char* name) {
  for (const char* e : kEnders)
    if (std::strcmp(name, e) == 0) return true;
  return false;
}

// Static methods that touch only what the caller hands them, or nothing that stays: a message
// box shown, a thread put to sleep, events processed, a tab order between the caller's widgets.
const char* const kStaticAllowed[] = {
    "QApplication.aboutQt",       "QApplication.alert",          "QApplication.beep",
    "QMessageBox.about",          "QMessageBox.aboutQt",         "QCoreApplication.processEvents",
    "QCoreApplication.sendPostedEvents", "QCoreApplication.flush", "QGuiApplication.sync",
    "QThread.sleep",              "QThread.msleep",              "QThread.usleep",
    "QThread.yieldCurrentThread", "QToolTip.showText",           "QToolTip.hideText",
    "QWhatsThis.showText",        "QWhatsThis.hideText",         "QWidget.setTabOrder",
    "QGraphicsWidget.setTabOrder", "QMetaObject.connectSlotsByName", "QItemSelection.split",
    "QFileDialog.saveFileContent", "QFont.cacheStatistics",      "QEvent.registerEventType",
    "QDeadlineTimer.addNSecs",    "QScroller.grabGesture",       "QScroller.ungrabGesture",
    "QOpenGLBuffer.release",      "QOpenGLFramebufferObject.blitFramebuffer",
};

// The same on what the whole application shares: reads that print.
const char* const kSharedAllowed[] = {"QObject.dumpObjectInfo", "QObject.dumpObjectTree"};

bool listed(const char* const* list, size_t n, const std::string& cls, const char* name) {
  const std::string full = cls + '.' + name;
  for (size_t i = 0; i < n; ++i)
    if (full == list[i]) return true;
  return false;
}

// The classes whose one instance the whole application shares.
const char* const kSharedClasses[][2] = {
    {"PyQt5.QtCore", "QCoreApplication"},   {"PyQt5.QtGui", "QStyleHints"},
    {"PyQt5.QtGui", "QClipboard"},          {"PyQt5.QtGui", "QInputMethod"},
    {"PyQt5.QtGui", "QScreen"},             {"PyQt5.QtGui", "QSessionManager"},
    {"PyQt5.QtCore", "QThreadPool"},        {"PyQt5.QtCore", "QAbstractEventDispatcher"},
    {"PyQt5.QtCore", "QLoggingCategory"},
};

// The Qt modules whose every class is looked at.
const char* const kWatchedModules[] = {"PyQt5.QtCore",  "PyQt5.QtGui", "PyQt5.QtWidgets", "PyQt5.QtNetwork",
                                       "PyQt5.QtPrintSupport", "PyQt5.QtHelp", "PyQt5.QtDBus", "PyQt5.QtDesigner"};

// ---- who made an object ----
PyTypeObject* g_wrapper_type = nullptr;  // sip.simplewrapper
PyObject* g_qobject = nullptr;            // QObject
PyObject* g_py_created = nullptr;         // sip.ispycreated
PyObject* g_unwrap = nullptr;             // sip.unwrapinstance
PyObject* g_wrap = nullptr;               // sip.wrapinstance
std::vector<PyTypeObject*> g_shared_types;

// Objects the host made for a package's own use (a caption of its step editor).
std::mutex g_given_m;
std::unordered_set<const QObject*> g_given;

bool python_made(PyObject* o) {
  Ref made = Ref::steal(PyObject_CallOneArg(g_py_created, o));
  if (!made) PyErr_Clear();
  return made.get() == Py_True;
}

QObject* cpp_of(PyObject* o) {
  Ref address = Ref::steal(PyObject_CallOneArg(g_unwrap, o));
  void* cpp = address ? PyLong_AsVoidPtr(address.get()) : nullptr;
  if (!cpp) PyErr_Clear();
  return static_cast<QObject*>(cpp);
}

// The object a pyqtBoundSignal belongs to: where PyQt keeps it in the signal (found as the
// guard starts, from a signal of an object of its own), or 0 when it cannot be found.
PyTypeObject* g_bound_signal_type = nullptr;
Py_ssize_t g_signal_owner_offset = 0;

void find_signal_owner() {
  Ref probe = Ref::steal(PyObject_CallNoArgs(g_qobject));
  Ref signal = probe ? Ref::steal(PyObject_GetAttrString(probe.get(), "destroyed")) : Ref();
  if (!signal || Py_TYPE(signal.get()) != g_bound_signal_type) {
    PyErr_Clear();
    return;
  }
  const Py_ssize_t size = g_bound_signal_type->tp_basicsize;
  for (Py_ssize_t at = static_cast<Py_ssize_t>(sizeof(PyObject)); at + static_cast<Py_ssize_t>(sizeof(PyObject*)) <= size;
       at += static_cast<Py_ssize_t>(sizeof(PyObject*))) {
    if (*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(signal.get()) + at) == probe.get()) {
      g_signal_owner_offset = at;
      return;
    }
  }
}

// The built-in functions a module holds, by name.
std::vector<std::pair<std::string, Ref>> builtin_functions(PyObject* mod) {
  std::vector<std::pair<std::string, Ref>> out;
  PyObject* dict = PyModule_GetDict(mod);  // borrowed
  PyObject *k = nullptr, *v = nullptr;
  Py_ssize_t pos = 0;
  while (dict && PyDict_Next(dict, &pos, &k, &v)) {
    const char* name = PyUnicode_Check(k) ? PyUnicode_AsUTF8(k) : nullptr;
    if (!name) {
      PyErr_Clear();
      continue;
    }
    if (PyCFunction_Check(v)) out.emplace_back(name, Ref::borrow(v));
  }
  return out;
}

// ---- the interpreter's setters and the module functions: their C entries swapped for slots
// of the refusal, one per function ----
using Kw = PyObject* (*)(PyObject*, PyObject*, PyObject*);
using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);
using FastKw = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

struct Slot {
  void* original = nullptr;
  const char* capability = nullptr;
  std::string label;
  // Refused only when this answers true for the first argument; null: always.
  bool (*applies)(PyObject* first) = nullptr;
  // Decides with every argument in place of `applies` (faulthandler's thread choice).
  int (*decide)(const Slot& slot, PyObject* args, PyObject* kwargs) = nullptr;
};
constexpr size_t kSlots = 64;
Slot g_slots[kSlots];
size_t g_slots_used = 0;
std::set<PyMethodDef*> g_slotted;

int refuse_slot(const Slot& s, PyObject* first) {
  QString detail = QString::fromStdString(s.label);
  if (first) detail += QLatin1Char(' ') + plain_text(first);
  return check(QString::fromLatin1(s.capability), _first_code_points(detail, 140), true);
}

// 0 to go on, -1 with the refusal set. In a child forked from the program nothing is refused.
int slot_check(size_t i, PyObject* first) {
  const Slot& s = g_slots[i];
  if (!watching() || !in_program_process()) return 0;
  if (s.applies && !s.applies(first)) return 0;
  return refuse_slot(s, first);
}

PyObject* first_of(PyObject* args) {
  return args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
}

template <size_t I>
PyObject* slot_noargs(PyObject* self, PyObject* a) {
  if (slot_check(I, nullptr) < 0) return nullptr;
  return reinterpret_cast<PyCFunction>(g_slots[I].original)(self, a);
}
template <size_t I>
PyObject* slot_one(PyObject* self, PyObject* a) {
  if (slot_check(I, a) < 0) return nullptr;
  return reinterpret_cast<PyCFunction>(g_slots[I].original)(self, a);
}
template <size_t I>
PyObject* slot_varargs(PyObject* self, PyObject* args) {
  if (slot_check(I, first_of(args)) < 0) return nullptr;
  return reinterpret_cast<PyCFunction>(g_slots[I].original)(self, args);
}
template <size_t I>
PyObject* slot_varargs_kw(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Slot& s = g_slots[I];
  if (s.decide) {
    if (watching() && in_program_process() && s.decide(s, args, kwargs) < 0) return nullptr;
  } else if (slot_check(I, first_of(args)) < 0) {
    return nullptr;
  }
  return reinterpret_cast<Kw>(s.original)(self, args, kwargs);
}
template <size_t I>
PyObject* slot_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (slot_check(I, nargs > 0 ? args[0] : nullptr) < 0) return nullptr;
  return reinterpret_cast<Fast>(g_slots[I].original)(self, args, nargs);
}
template <size_t I>
PyObject* slot_fast_kw(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* first = nargs > 0 || (kwnames && PyTuple_GET_SIZE(kwnames) > 0) ? args[0] : nullptr;
  if (slot_check(I, first) < 0) return nullptr;
  return reinterpret_cast<FastKw>(g_slots[I].original)(self, args, nargs, kwnames);
}

struct SlotEntries {
  PyCFunction noargs, one, varargs;
  Kw varargs_kw;
  Fast fast;
  FastKw fast_kw;
};
template <size_t... I>
std::array<SlotEntries, sizeof...(I)> slot_entries(std::index_sequence<I...>) {
  return {SlotEntries{&slot_noargs<I>, &slot_one<I>, &slot_varargs<I>, &slot_varargs_kw<I>, &slot_fast<I>, &slot_fast_kw<I>}...};
}
const std::array<SlotEntries, kSlots> g_slot_entries = slot_entries(std::make_index_sequence<kSlots>{});

template <typename F>
PyCFunction as_entry(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}

// Puts the built-in function `fn` behind a slot of the refusal (once: a later guard of the same
// interpreter finds it there).
void refuse_builtin(PyObject* fn, const char* capability, const std::string& label, bool (*applies)(PyObject*) = nullptr,
                    int (*decide)(const Slot&, PyObject*, PyObject*) = nullptr) {
  if (!fn || !PyCFunction_Check(fn)) return;
  PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn)->m_ml;
  if (g_slotted.count(def)) return;
  if (g_slots_used >= kSlots) throw std::runtime_error("more setters than the guard has slots for: " + label);
  const size_t i = g_slots_used;
  const SlotEntries& e = g_slot_entries[i];
  PyCFunction entry = nullptr;
  switch (def->ml_flags & (METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O | METH_FASTCALL | METH_METHOD)) {
    case METH_NOARGS: entry = e.noargs; break;
    case METH_O: entry = e.one; break;
    case METH_VARARGS: entry = e.varargs; break;
    case METH_VARARGS | METH_KEYWORDS: entry = as_entry(e.varargs_kw); break;
    case METH_FASTCALL: entry = as_entry(e.fast); break;
    case METH_FASTCALL | METH_KEYWORDS: entry = as_entry(e.fast_kw); break;
    default: throw std::runtime_error(label + " takes its arguments in an unknown way");
  }
  if (decide && entry != as_entry(e.varargs_kw)) throw std::runtime_error(label + " takes its arguments in an unknown way");
  g_slots[i] = Slot{reinterpret_cast<void*>(def->ml_meth), capability, label, applies, decide};
  def->ml_meth = entry;
  g_slotted.insert(def);
  ++g_slots_used;
}

// faulthandler.dump_traceback(file=sys.stderr, all_threads=True): every thread's stack is other
// packages' code and values; the calling thread's own is its own.
int decide_dump_traceback(const Slot& slot, PyObject* args, PyObject* kwargs) {
  PyObject* all = args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 1 ? PyTuple_GET_ITEM(args, 1) : nullptr;
  if (!all && kwargs && PyDict_Check(kwargs)) all = PyDict_GetItemString(kwargs, "all_threads");  // borrowed
  const int every = all ? PyObject_IsTrue(all) : 1;
  if (every < 0) return -1;
  return every ? refuse_slot(slot, nullptr) : 0;
}

bool program_made_first(PyObject* first) { return first && made_by_program(first, false); }

// ---- the Qt side: the C entry of each method's definition swapped for a slot of the check
// (a class's own entry stays what it was, so PyQt still calls C++'s own virtual methods
// directly for the objects Python code made, and no package can tell the difference) ----
enum class Applies : unsigned char {
  Any,              // every call
  ProgramMade,      // on an object the program made (the one it is bound to, or given first)
  Shared,           // on the program's instance of what the whole application shares
  ProgramReceiver,  // with an object the program made as the receiver (its first argument)
};

struct QtGate {
  const char* module;
  const char* cls;
  const char* method;
  const char* capability;
  Applies applies;
};

struct QtSlot {
  void* original = nullptr;
  const char* capability = nullptr;
  std::string label;  // Class.method
  Applies applies = Applies::Any;
};
constexpr size_t kQtSlots = 640;
QtSlot g_qt_slots[kQtSlots];
size_t g_qt_slots_used = 0;
std::map<PyMethodDef*, size_t> g_qt_slotted;  // a definition -> its slot
PyTypeObject* g_application_type = nullptr;

bool is_application(PyObject* o) {
  return o && g_application_type && PyObject_TypeCheck(o, g_application_type) && made_by_program(o, true);
}

int qt_slot_check(size_t i, PyObject* self, PyObject* args) {
  const QtSlot& s = g_qt_slots[i];
  if (!watching()) return 0;
  // Bound to an object, or called through the class with the object first (a QMetaMethod's
  // invoke works on the object it is given).
  PyObject* target = self && !PyType_Check(self) ? self : first_of(args);
  const char* capability = s.capability;
  switch (s.applies) {
    case Applies::Any:
      break;
    case Applies::ProgramMade:
      if (target && !PyObject_TypeCheck(target, reinterpret_cast<PyTypeObject*>(g_qobject)) && target == self)
        target = first_of(args);
      if (!made_by_program(target, true)) return 0;
      break;
    case Applies::Shared:
      if (!application_wide(target)) return 0;
      break;
    case Applies::ProgramReceiver: {
      PyObject* receiver = first_of(args);
      if (is_application(receiver) || is_application(target)) break;
      if (!made_by_program(receiver, true)) return 0;
      capability = "input_simulation";
      break;
    }
  }
  QString detail = QString::fromStdString(s.label);
  const Py_ssize_t n = args && PyTuple_Check(args) ? PyTuple_GET_SIZE(args) : 0;
  for (Py_ssize_t k = 0; k < n && k < 3; ++k) detail += QLatin1Char(' ') + plain_text(PyTuple_GET_ITEM(args, k));
  return check(QString::fromLatin1(capability), _first_code_points(detail, 140), true);
}

template <size_t I>
PyObject* qt_varargs(PyObject* self, PyObject* args) {
  if (qt_slot_check(I, self, args) < 0) return nullptr;
  return reinterpret_cast<PyCFunction>(g_qt_slots[I].original)(self, args);
}
template <size_t I>
PyObject* qt_varargs_kw(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (qt_slot_check(I, self, args) < 0) return nullptr;
  return reinterpret_cast<Kw>(g_qt_slots[I].original)(self, args, kwargs);
}
struct QtSlotEntries {
  PyCFunction varargs;
  Kw varargs_kw;
};
template <size_t... I>
std::array<QtSlotEntries, sizeof...(I)> qt_slot_entries(std::index_sequence<I...>) {
  return {QtSlotEntries{&qt_varargs<I>, &qt_varargs_kw<I>}...};
}
const std::array<QtSlotEntries, kQtSlots> g_qt_slot_entries = qt_slot_entries(std::make_index_sequence<kQtSlots>{});

// Where a method's definition is: a plain method of a class holds it right after its object
// header (checked as the guard starts against what PyQt hands out for it), or it is found
// through the class.
bool g_descriptor_holds_def = false;

PyMethodDef* def_of(PyObject* cls, PyObject* entry, const char* name) {
  if (g_descriptor_holds_def && entry)
    return *reinterpret_cast<PyMethodDef**>(reinterpret_cast<char*>(entry) + sizeof(PyObject));
  // Under the checks other steps put in front of it.
  PyObject* own = entry ? entry : qt_own_entry(cls, name);
  while (own && qt_check_inner(own)) own = qt_check_inner(own);
  Ref bound = own ? Ref::steal(PyObject_CallMethod(own, "__get__", "OO", Py_None, cls)) : qt_attr(cls, name);
  PyErr_Clear();
  return bound && PyCFunction_Check(bound.get()) ? reinterpret_cast<PyCFunctionObject*>(bound.get())->m_ml : nullptr;
}

// Puts the method definition `def` (of `label`, Class.method) behind a slot of the check. False
// when the guard checks it already.
bool gate_def(PyMethodDef* def, const std::string& label, const char* capability, Applies applies) {
  if (!def || g_qt_slotted.count(def)) return false;
  if (g_qt_slots_used >= kQtSlots) throw std::runtime_error("more Qt setters than the guard has slots for: " + label);
  const size_t i = g_qt_slots_used;
  PyCFunction entry = nullptr;
  switch (def->ml_flags & (METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O | METH_FASTCALL | METH_METHOD)) {
    case METH_VARARGS: entry = g_qt_slot_entries[i].varargs; break;
    case METH_VARARGS | METH_KEYWORDS: entry = as_entry(g_qt_slot_entries[i].varargs_kw); break;
    default: throw std::runtime_error(label + " takes its arguments in an unknown way");
  }
  g_qt_slots[i] = QtSlot{reinterpret_cast<void*>(def->ml_meth), capability, label, applies};
  def->ml_meth = entry;
  g_qt_slotted.emplace(def, i);
  ++g_qt_slots_used;
  return true;
}

// The same for the method `name` of `cls`, found through the class.
bool gate(PyObject* cls, const std::string& cls_name, const char* name, const char* capability, Applies applies) {
  return gate_def(def_of(cls, nullptr, name), cls_name + '.' + name, capability, applies);
}

// Whether a name begins with a word that says its call changes something (set, add, remove, ...),
// followed by the rest of a name in capitals (setText, not settings).
bool begins_with_change(const char* name) {
  while (*name == '_') ++name;
  for (const char* w : kChangeWords) {
    const size_t n = std::strlen(w);
    if (std::strncmp(name, w, n) == 0 && (name[n] == '\0' || name[n] == '_' || (name[n] >= 'A' && name[n] <= 'Z')))
      return true;
  }
  return false;
}

// What a method's signatures (its docstring, one overload a line) say of it: static (no
// `self`), whether every overload returns nothing, and whether any takes arguments.
struct Shape {
  bool known = false;
  bool is_static = false;
  bool returns_nothing = true;
  bool takes_arguments = false;
};

Shape shape_of(const PyMethodDef* def, std::string_view cls_name) {
  Shape s;
  if (!def || !def->ml_doc) return s;
  const std::string_view doc(def->ml_doc);
  size_t start = 0;
  while (start < doc.size()) {
    size_t end = doc.find('\n', start);
    if (end == std::string_view::npos) end = doc.size();
    const std::string_view line = doc.substr(start, end - start);
    start = end + 1;
    const size_t open = line.find('(');
    if (open == std::string_view::npos) continue;
    s.known = true;
    const bool with_self = line.substr(open + 1, 4) == "self";
    // A hand-written signature names its class (QObject.pyqtConfigure(...)): a method of objects.
    const bool names_class = line.size() > cls_name.size() && line.substr(0, cls_name.size()) == cls_name &&
                             line[cls_name.size()] == '.';
    if (!with_self && !names_class) s.is_static = true;
    if (line.find("->") != std::string_view::npos) s.returns_nothing = false;
    const size_t close = line.find(')', open);
    std::string_view inside = close == std::string_view::npos ? std::string_view() : line.substr(open + 1, close - open - 1);
    if (with_self) inside = inside.size() > 4 ? inside.substr(5) : std::string_view();
    if (inside.find_first_not_of(" ,") != std::string_view::npos) s.takes_arguments = true;
  }
  return s;
}

std::string short_name(PyObject* cls) {
  const char* full = reinterpret_cast<PyTypeObject*>(cls)->tp_name;
  const char* dot = std::strrchr(full, '.');
  return dot ? dot + 1 : full;
}

struct QtClass {
  PyObject* cls;
  const char* module;
};

// A second application object would take the first one's place for the whole process.
QtRoute g_application_inits[] = {
    {"PyQt5.QtCore", "QCoreApplication", "__init__", kProcessSettings, true, On::Constructed},
    {"PyQt5.QtGui", "QGuiApplication", "__init__", kProcessSettings, true, On::Constructed},
    {"PyQt5.QtWidgets", "QApplication", "__init__", kProcessSettings, true, On::Constructed},
};

// Named gates, before the rules by kind: the pointer and the keyboard (the user's), the events
// the program's objects handle, and what changes the program's objects through the methods
// every object has.
const QtGate kNamedGates[] = {
    {"PyQt5.QtGui", "QCursor", "setPos", "input_simulation", Applies::Any},
    {"PyQt5.QtWidgets", "QWidget", "grabMouse", "input_simulation", Applies::Any},
    {"PyQt5.QtGui", "QWindow", "setMouseGrabEnabled", "input_simulation", Applies::Any},
    {"PyQt5.QtWidgets", "QWidget", "grabKeyboard", "input_simulation", Applies::Any},
    {"PyQt5.QtGui", "QWindow", "setKeyboardGrabEnabled", "input_simulation", Applies::Any},
    {"PyQt5.QtWidgets", "QWidget", "setFocus", "input_simulation", Applies::ProgramMade},
    {"PyQt5.QtWidgets", "QWidget", "activateWindow", "input_simulation", Applies::ProgramMade},
    {"PyQt5.QtGui", "QWindow", "requestActivate", "input_simulation", Applies::ProgramMade},
    {"PyQt5.QtCore", "QObject", "event", "input_simulation", Applies::ProgramMade},
    {"PyQt5.QtCore", "QObject", "eventFilter", "input_simulation", Applies::ProgramMade},
    {"PyQt5.QtCore", "QCoreApplication", "sendEvent", kProcessSettings, Applies::ProgramReceiver},
    {"PyQt5.QtCore", "QCoreApplication", "postEvent", kProcessSettings, Applies::ProgramReceiver},
    {"PyQt5.QtCore", "QCoreApplication", "notify", kProcessSettings, Applies::ProgramReceiver},
    {"PyQt5.QtGui", "QGuiApplication", "notify", kProcessSettings, Applies::ProgramReceiver},
    {"PyQt5.QtWidgets", "QApplication", "notify", kProcessSettings, Applies::ProgramReceiver},
    // An event filter on the program's objects sees the keys typed into them.
    {"PyQt5.QtCore", "QObject", "installEventFilter", kProcessSettings, Applies::ProgramMade},
    {"PyQt5.QtCore", "QObject", "removeEventFilter", kProcessSettings, Applies::ProgramMade},
    {"PyQt5.QtCore", "QObject", "setParent", kProcessSettings, Applies::ProgramMade},
    {"PyQt5.QtCore", "QObject", "moveToThread", kProcessSettings, Applies::ProgramMade},
    {"PyQt5.QtCore", "QObject", "blockSignals", kProcessSettings, Applies::ProgramMade},
    // Every way to set a property of what the application shares is one route.
    {"PyQt5.QtCore", "QObject", "setProperty", kProcessSettings, Applies::Shared},
    {"PyQt5.QtCore", "QObject", "pyqtConfigure", kProcessSettings, Applies::Shared},
    // ... and a slot or property of the program's objects reached by its name.
    {"PyQt5.QtCore", "QMetaObject", "invokeMethod", kProcessSettings, Applies::ProgramMade},
    {"PyQt5.QtCore", "QMetaMethod", "invoke", kProcessSettings, Applies::ProgramMade},
    {"PyQt5.QtCore", "QMetaProperty", "write", kProcessSettings, Applies::ProgramMade},
    {"PyQt5.QtCore", "QMetaProperty", "reset", kProcessSettings, Applies::ProgramMade},
};

}  // namespace

bool made(PyObject* o, bool qobjects_only) {
  if (!o || !g_wrapper_type || !PyObject_TypeCheck(o, g_wrapper_type)) return false;
  const bool qobject = PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(g_qobject));
  if (qobjects_only && !qobject) return false;
  if (python_made(o)) return false;
  if (!qobject) return true;
  QObject* q = cpp_of(o);
  if (!q) return true;  // cannot be told: the program's
  {
    std::lock_guard<std::mutex> l(g_given_m);
    if (g_given.count(q)) return false;
  }
  int depth = 0;
  for (QObject* p = q->parent(); p && depth < 64; p = p->parent(), ++depth) {
    Ref address = Ref::steal(PyLong_FromVoidPtr(p));
    Ref parent = address ? Ref::steal(PyObject_CallFunctionObjArgs(g_wrap, address.get(), g_qobject, nullptr)) : Ref();
    if (!parent) {
      PyErr_Clear();
      continue;
    }
    if (python_made(parent.get())) return false;
  }
  return true;
}

bool shared(PyObject* o) {
  if (!o) return false;
  for (PyTypeObject* t : g_shared_types)
    if (PyObject_TypeCheck(o, t)) return made(o, false);
  return false;
}

void given(QObject* o) {
  if (!o) return;
  {
    std::lock_guard<std::mutex> l(g_given_m);
    g_given.insert(o);
  }
  QObject::connect(o, &QObject::destroyed, [o] {
    std::lock_guard<std::mutex> l(g_given_m);
    g_given.erase(o);
  });
}

int disconnect_check(PyObject* disconnect, PyObject* slot) {
  if (!watching() || !g_wrapper_type || !disconnect || !PyCFunction_Check(disconnect)) return 0;
  PyObject* signal = PyCFunction_GET_SELF(disconnect);
  if (!signal || !g_bound_signal_type || Py_TYPE(signal) != g_bound_signal_type) return 0;
  // A Python callable was connected by Python code, and is that code's to take back; all the
  // signal's connections, or one to a slot or signal of Qt's, may be the program's own.
  if (slot && PyCallable_Check(slot) && !PyCFunction_Check(slot) && Py_TYPE(slot) != g_bound_signal_type &&
      !PyObject_TypeCheck(slot, g_wrapper_type))
    return 0;
  PyObject* owner = g_signal_owner_offset > 0 ? *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(signal) + g_signal_owner_offset)
                                              : nullptr;
  if (owner && !PyObject_TypeCheck(owner, g_wrapper_type)) owner = nullptr;
  if (owner && !made(owner, true)) return 0;  // (one that cannot be told is the program's)
  return check(QString::fromLatin1(kProgramLifetime),
               QStringLiteral("disconnect a signal of %1").arg(owner ? plain_text(owner) : QStringLiteral("an object Ostrel made")),
               true);
}

int precheck(PyObject* fn, PyObject* args) {
  if (!fn || !PyCFunction_Check(fn)) return 0;
  const auto it = g_qt_slotted.find(reinterpret_cast<PyCFunctionObject*>(fn)->m_ml);
  return it == g_qt_slotted.end() ? 0 : qt_slot_check(it->second, PyCFunction_GET_SELF(fn), args);
}

void interpreter_setters() {
  const char* const modules[] = {"sys", "gc", "_tracemalloc", "faulthandler", "_thread"};
  // Left to their own checks, or no setters of the whole process: a thread's start and its own
  // exit, the collector's switch (PyQt's sip turns it off and on for every package), and what
  // the hand-over watch marks.
  const std::set<std::string> own_checks = {
      "sys.exit",          "sys.settrace",         "sys.setprofile",       "sys.set_asyncgen_hooks",
      "gc.enable",         "gc.disable",           "_thread.start_new",    "_thread.start_new_thread",
      "_thread._set_sentinel", "_thread.exit",     "_thread.exit_thread",  "faulthandler.is_enabled"};
  for (const char* module : modules) {
    Ref mod = Ref::steal(PyImport_ImportModule(module));
    if (!mod) {
      PyErr_Clear();
      continue;  // not on this system
    }
    const std::string shown = std::strcmp(module, "_tracemalloc") == 0 ? "tracemalloc" : module;
    for (const auto& [name, fn] : builtin_functions(mod.get())) {
      const std::string full = std::string(module) + '.' + name;
      if (own_checks.count(full)) continue;
      const std::string label = shown + '.' + name;
      if (full == "faulthandler.dump_traceback") {
        refuse_builtin(fn.get(), "introspection", label, nullptr, &decide_dump_traceback);
      } else if (std::strcmp(module, "faulthandler") == 0 && name.compare(0, 1, "_") != 0) {
        // The crash handler's other doors set it for the whole process, or write every
        // thread's stack later.
        refuse_builtin(fn.get(), name.compare(0, 4, "dump") == 0 ? "introspection" : kProcessSettings, label);
      } else if (full == "_thread.interrupt_main") {
        refuse_builtin(fn.get(), kProgramLifetime, label);
      } else if (begins_with_change(name.c_str())) {
        refuse_builtin(fn.get(), kProcessSettings, label);
      }
    }
  }
}

void qt_by_default() {
  Ref sip = Ref::steal(PyImport_ImportModule("PyQt5.sip"));
  Ref core = Ref::steal(PyImport_ImportModule("PyQt5.QtCore"));
  if (!sip || !core) {
    PyErr_Clear();
    return;  // no PyQt5: nobody reaches Qt from Python
  }
  if (!g_py_created) {
    g_wrapper_type = reinterpret_cast<PyTypeObject*>(qt_attr(sip.get(), "simplewrapper").release());
    g_py_created = qt_attr(sip.get(), "ispycreated").release();
    g_unwrap = qt_attr(sip.get(), "unwrapinstance").release();
    g_wrap = qt_attr(sip.get(), "wrapinstance").release();
    g_qobject = qt_attr(core.get(), "QObject").release();
    g_bound_signal_type = reinterpret_cast<PyTypeObject*>(qt_attr(core.get(), "pyqtBoundSignal").release());
    g_application_type = reinterpret_cast<PyTypeObject*>(qt_attr(core.get(), "QCoreApplication").release());
    find_signal_owner();
  }
  if (!g_wrapper_type || !PyType_Check(reinterpret_cast<PyObject*>(g_wrapper_type)) || !g_py_created || !g_unwrap ||
      !g_wrap || !g_qobject)
    throw std::runtime_error("sip is not what the guard expects");

  std::map<std::string, Ref> modules;
  std::vector<QtClass> classes;
  for (const char* name : kWatchedModules) {
    Ref m = Ref::steal(PyImport_ImportModule(name));
    if (!m) {
      PyErr_Clear();  // not installed: nothing reaches it
      continue;
    }
    PyObject* dict = PyModule_GetDict(m.get());
    PyObject *k = nullptr, *v = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &k, &v))
      if (PyType_Check(v) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(v), g_wrapper_type)) classes.push_back({v, name});
    modules.emplace(name, std::move(m));
  }
  auto class_of = [&modules](const char* module, const char* name) -> Ref {
    const auto it = modules.find(module);
    Ref cls = it == modules.end() ? Ref() : qt_attr(it->second.get(), name);
    return cls && PyType_Check(cls.get()) ? cls : Ref();
  };
  if (g_shared_types.empty()) {
    for (const auto& [module, name] : kSharedClasses)
      if (Ref cls = class_of(module, name)) g_shared_types.push_back(reinterpret_cast<PyTypeObject*>(cls.release()));
  }
  // The classes a shared instance's methods come from (QObject's among them).
  std::set<PyObject*> shared_bases;
  for (PyTypeObject* t : g_shared_types) {
    PyObject* mro = t->tp_mro;
    for (Py_ssize_t i = 0; mro && PyTuple_Check(mro) && i < PyTuple_GET_SIZE(mro); ++i) {
      PyObject* base = PyTuple_GET_ITEM(mro, i);
      if (base != reinterpret_cast<PyObject*>(g_wrapper_type) && PyType_Check(base) &&
          PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(base), g_wrapper_type))
        shared_bases.insert(base);
    }
  }

  // The named gates first; a second application object through the class's own constructor.
  for (const QtGate& g : kNamedGates)
    if (Ref cls = class_of(g.module, g.cls)) gate(cls.get(), g.cls, g.method, g.capability, g.applies);
  for (QtRoute& r : g_application_inits)
    if (Ref cls = class_of(r.module, r.cls)) gate_qt_entry(cls.get(), &r);

  // Then every method of every class, by what it is. One some other step checks already is no
  // plain method any more, and keeps that check.
  PyObject* plain = qt_own_entry(g_qobject, "objectName");
  if (!plain) throw std::runtime_error("QObject has no methods the guard knows");
  PyTypeObject* plain_type = Py_TYPE(plain);
  if (Ref bound = qt_attr(g_qobject, "objectName"); bound && PyCFunction_Check(bound.get()))
    g_descriptor_holds_def = plain_type->tp_basicsize >= static_cast<Py_ssize_t>(sizeof(PyObject) + sizeof(PyMethodDef*)) &&
                             *reinterpret_cast<PyMethodDef**>(reinterpret_cast<char*>(plain) + sizeof(PyObject)) ==
                                 reinterpret_cast<PyCFunctionObject*>(bound.get())->m_ml;
  for (const QtClass& c : classes) {
    Ref all = qt_attr(c.cls, "__dict__");  // PyQt adds a class's methods on first use
    PyObject* dict = reinterpret_cast<PyTypeObject*>(c.cls)->tp_dict;
    if (!dict) continue;
    // (Entries held while their class is changed below.)
    std::vector<std::pair<const char*, Ref>> entries;
    PyObject *k = nullptr, *v = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &k, &v)) {
      if (Py_TYPE(v) != plain_type || !PyUnicode_Check(k)) continue;
      const char* name = PyUnicode_AsUTF8(k);
      if (!name) {
        PyErr_Clear();
        continue;
      }
      if (std::strncmp(name, "__", 2) != 0) entries.emplace_back(name, Ref::borrow(v));
    }
    const std::string cls_name = short_name(c.cls);
    const bool shared = shared_bases.count(c.cls) > 0;
    const bool qobject_class = PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(c.cls), reinterpret_cast<PyTypeObject*>(g_qobject));
    for (const auto& [n, entry] : entries) {
      PyMethodDef* def = def_of(c.cls, entry.get(), n);
      const Shape shape = shape_of(def, cls_name);
      // (Ending is what a QObject of the program's may not suffer; a value of Qt's of the same
      // method name, an event's accept or a timer id's stop, is its holder's.)
      if (is_ender(n) && qobject_class) {
        gate_def(def, cls_name + '.' + n, kProgramLifetime, shape.is_static ? Applies::Any : Applies::ProgramMade);
        continue;
      }
      if (!shape.known || !(shape.returns_nothing || (begins_with_change(n) && shape.takes_arguments))) continue;
      if (shape.is_static) {
        if (!listed(kStaticAllowed, std::size(kStaticAllowed), cls_name, n)) gate_def(def, cls_name + '.' + n, kProcessSettings, Applies::Any);
      } else if (shared && !listed(kSharedAllowed, std::size(kSharedAllowed), cls_name, n)) {
        gate_def(def, cls_name + '.' + n, kProcessSettings, Applies::Shared);
      }
    }
  }

  // The module functions of Qt's that set what the whole process runs with, and sip's deletion
  // and ownership calls on the program's objects.
  const std::set<std::string> stream_manipulators = {"qSetRealNumberPrecision", "qSetPadChar", "qSetFieldWidth"};
  const char* const qt_prefixes[] = {"qAdd", "qRemove", "qInstall", "qRegister", "qUnregister", "qSet",
                                     "pyqtRemove", "pyqtRestore", "pyqtSet", "qt_set", "qsrand"};
  for (const char* module : {"PyQt5.QtCore", "PyQt5.QtGui", "PyQt5.QtWidgets"}) {
    const auto it = modules.find(module);
    if (it == modules.end()) continue;
    for (const auto& [name, fn] : builtin_functions(it->second.get())) {
      if (stream_manipulators.count(name)) continue;
      for (const char* p : qt_prefixes) {
        if (name.compare(0, std::strlen(p), p) != 0) continue;
        refuse_builtin(fn.get(), kProcessSettings, std::string(module + std::strlen("PyQt5.")) + '.' + name);
        break;
      }
    }
  }
  for (const char* name : {"delete", "transferto", "transferback", "setdeleted", "assign"})
    if (Ref fn = qt_attr(sip.get(), name)) refuse_builtin(fn.get(), kProgramLifetime, std::string("sip.") + name, &program_made_first);
  for (const char* name : {"setdestroyonexit", "enableautoconversion", "enableoverflowchecking", "settracemask", "setapi"})
    if (Ref fn = qt_attr(sip.get(), name)) refuse_builtin(fn.get(), kProcessSettings, std::string("sip.") + name);
}

}  // namespace by_default

bool made_by_program(PyObject* o, bool qobjects_only) { return by_default::made(o, qobjects_only); }
bool application_wide(PyObject* o) { return by_default::shared(o); }
void count_as_packages(QObject* o) { by_default::given(o); }
int check_program_disconnect(PyObject* disconnect, PyObject* slot) { return by_default::disconnect_check(disconnect, slot); }
int check_before_call(PyObject* fn, PyObject* args) { return by_default::precheck(fn, args); }
void watch_interpreter_setters() { by_default::interpreter_setters(); }
void watch_by_default() { by_default::qt_by_default(); }

}  // namespace ostrel::guard
