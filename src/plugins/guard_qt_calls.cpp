// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/guard_by_default.h"

#include "plugins/guard_builtins.h"

#include "device/device_text.h"
#include "plugins/capability_guard.h"
#include "plugins/guard_lifetime.h"
#include "plugins/guard_qt_routes.h"
#include "plugins/python_runtime.h"

#include <QString>

#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// Every method of every PyQt5 class is judged by kind when plugin code calls it, not when the
// guard starts: PyQt5 puts a class's methods into the class only when the class is first used,
// and putting all of them in at once (to look at each) costs the start more than anything else
// the guard does. The call itself is where the check sits: every PyQt5 method is a built-in
// function that takes its arguments as a tuple, and each such call goes through the call slot
// of the built-in function type (or through its `__call__`), both of which the guard holds.
// So no method can be reached before it is judged: the first call of a method finds the class
// that holds it, decides what the method is once, and each call after that applies it. The class
// is PyQt5's own, whatever the call is bound to: a method of a class of PyQt5's put into a class
// of a package's, or bound to an object of another class (which PyQt5 ignores for a static
// method), is the method it is. A method PyQt5 made as a function of a type of its own (a
// signal's emit) is called through its method descriptor as often as through the call above:
// its check sits in its own entry.
namespace ostrel::guard {
namespace qt_calls {
namespace {

using py::Ref;

// ---- what the rules go by ----

// Methods, of whatever QObject class, that close, hide, delete, interrupt or stop the object
// they are called on (or detach it from what keeps it working): never on an object the program
// made.
const char* const kEnders[] = {
    "close", "closeAllWindows", "closeActiveSubWindow", "closeAllSubWindows", "closeReadChannel", "closeWriteChannel",
    "hide", "setHidden", "setVisible", "showMinimized", "setEnabled", "setDisabled", "deleteLater", "destroy", "quit",
    "exit", "terminate", "kill", "abort", "stop", "cancel", "pause", "requestInterruption", "interrupt", "wait",
    "disconnect", "disconnectFromHost", "disconnectFromServer", "killTimer", "setParent", "accept", "reject", "done",
    "unload", "finish", "removePath", "removePaths", "pauseAccepting", "unregisterTimer", "unregisterTimers",
    "unregisterSocketNotifier", "releaseThread", "tryTake",
};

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
    "QOpenGLBuffer.release",      "QOpenGLFramebufferObject.blitFramebuffer", "QTimer.singleShot",
};

// What reads the state of an object though it takes arguments, or prints it: the only such
// methods plugin code may call on the program's objects (beside those that take nothing and
// return a value).
const char* const kReads[] = {
    "QObject.findChild",      "QObject.findChildren",   "QObject.property",       "QObject.inherits",
    "QObject.dumpObjectInfo", "QObject.dumpObjectTree", "QWidget.isAncestorOf",   "QWidget.isVisibleTo",
    "QWidget.isEnabledTo",    "QWidget.testAttribute",  "QWidget.mapTo",          "QWidget.mapFrom",
    "QWidget.mapToGlobal",    "QWidget.mapFromGlobal",  "QWidget.mapToParent",    "QWidget.mapFromParent",
    "QWidget.childAt",
    // The application's style draws and measures for whoever asks.
    "QStyle.standardIcon",    "QStyle.standardPixmap",  "QStyle.pixelMetric",     "QStyle.styleHint",
    "QStyle.subElementRect",  "QStyle.subControlRect",  "QStyle.sizeFromContents", "QStyle.layoutSpacing",
    "QStyle.combinedLayoutSpacing", "QStyle.hitTestComplexControl", "QStyle.itemTextRect", "QStyle.itemPixmapRect",
    "QStyle.generatedIconPixmap", "QStyle.drawPrimitive", "QStyle.drawControl", "QStyle.drawComplexControl",
    "QStyle.drawItemText",    "QStyle.drawItemPixmap",
};

// Words that say a method acts though it takes nothing and returns a value (a dialog's exec, a
// socket's readAll, a server's nextPendingConnection, a window's takeCentralWidget): not a read.
const char* const kActionWords[] = {
    "exec",   "take",    "read",   "submit", "commit", "flush",  "next",    "jump",   "detach",   "attach",
    "lock",   "try",     "acquire", "open",  "wait",   "grab",   "pop",     "receive", "create",  "get",
    "toggle", "trigger", "click",  "show",   "select", "undo",   "redo",    "load",   "save",     "send",
    "process", "activate", "run",  "write",  "apply",  "move",   "resize",  "scroll", "sort",     "append",
    "delete", "destroy", "update", "repaint", "raise", "lower",  "adjust",  "accept", "reject",   "done",
    "allows", "win",     "reset",  "restart", "refresh", "reload", "rewind", "skip",  "peek",     "dump",
};

bool begins_with(const char* name, const char* word) {
  while (*name == '_') ++name;
  const size_t n = std::strlen(word);
  return std::strncmp(name, word, n) == 0 && (name[n] == '\0' || name[n] == '_' || (name[n] >= 'A' && name[n] <= 'Z'));
}

bool names_an_action(const char* name) {
  if (name_says_it_changes(name)) return true;
  for (const char* w : kActionWords)
    if (begins_with(name, w)) return true;
  return false;
}

bool is_ender(const char* name) {
  for (const char* e : kEnders)
    if (std::strcmp(name, e) == 0) return true;
  return false;
}

template <size_t N>
bool listed(const char* const (&list)[N], const std::string& label) {
  for (const char* entry : list)
    if (label == entry) return true;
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
// ... and what uses that instance as it is meant to be used, by any code: the global thread
// pool running a runnable.
const char* const kSharedAllowed[] = {"QObject.dumpObjectInfo", "QObject.dumpObjectTree", "QThreadPool.start",
                                      "QThreadPool.tryStart"};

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

// Named gates, before the rules by kind (for the class named and every class derived from it):
// the pointer and the keyboard (the user's), the events the program's objects handle, and what
// changes the program's objects through the methods every object has.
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
    // An event filter on the program's objects sees the keys typed into them.
    {"PyQt5.QtCore", "QObject", "installEventFilter", kProcessSettings, Applies::ProgramMade},
    {"PyQt5.QtCore", "QObject", "removeEventFilter", kProcessSettings, Applies::ProgramMade},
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

// What a method's signatures (its docstring, one overload a line) say of it: static (no
// `self` in any), whether every overload returns nothing or every one returns a value, whether any
// takes arguments, and whether one can be called with none (each of its arguments has a default).
struct Shape {
  bool known = false;
  bool is_static = true;  // every overload (a method with static overloads beside others is a method of objects)
  bool returns_nothing = true;
  bool always_returns = true;
  bool takes_arguments = false;
  bool callable_bare = false;
};

// Whether every parameter of a signature's list (between its brackets, `self` left out) has a
// default.
bool all_defaulted(std::string_view params) {
  int depth = 0;
  bool has_default = false, any = false;
  for (const char c : params) {
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (depth > 0) continue;
    if (c == '=') has_default = true;
    if (c == ',') {
      if (any && !has_default) return false;
      any = has_default = false;
      continue;
    }
    if (c != ' ') any = true;
  }
  return !any || has_default;
}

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
    if (with_self || names_class) s.is_static = false;
    // The closing bracket of the parameters (a default may hold brackets of its own).
    size_t close = std::string_view::npos;
    int depth = 0;
    for (size_t i = open; i < line.size(); ++i) {
      if (line[i] == '(') ++depth;
      if (line[i] == ')' && --depth == 0) {
        close = i;
        break;
      }
    }
    if (close == std::string_view::npos) {
      s.always_returns = false;
      s.takes_arguments = true;
      continue;
    }
    if (line.find("->", close) != std::string_view::npos) s.returns_nothing = false;
    else s.always_returns = false;
    std::string_view inside = line.substr(open + 1, close - open - 1);
    if (with_self) inside = inside.size() > 4 ? inside.substr(5) : std::string_view();
    if (inside.find_first_not_of(" ,") != std::string_view::npos) s.takes_arguments = true;
    if (all_defaulted(inside)) s.callable_bare = true;
  }
  if (!s.known) s.always_returns = s.is_static = false;
  return s;
}

std::string short_name(PyTypeObject* cls) {
  const char* dot = std::strrchr(cls->tp_name, '.');
  return dot ? dot + 1 : cls->tp_name;
}

// ---- what the guard holds of PyQt5 (for the process: nothing of Python is released) ----
PyTypeObject* g_wrapper_type = nullptr;      // sip.simplewrapper
PyTypeObject* g_qobject_type = nullptr;      // QObject
PyTypeObject* g_application_type = nullptr;  // QCoreApplication
PyTypeObject* g_bound_signal_type = nullptr; // pyqtBoundSignal
PyTypeObject* g_method_descriptor = nullptr; // sip.methoddescriptor
std::vector<PyTypeObject*> g_shared_types;
std::set<PyTypeObject*> g_shared_bases;      // the classes a shared instance's methods come from
std::vector<std::pair<PyTypeObject*, const QtGate*>> g_named;

ternaryfunc g_cfunction_call = nullptr;      // the built-in function type's own call
ternaryfunc g_cmethod_call = nullptr;        // ... and its subtype's

// ---- what each method is, decided at its first call ----
struct Verdict {
  bool qt = false;                // a method of a PyQt5 class
  const char* capability = nullptr;  // a rule of its own (named, ending, static, shared), or none
  Applies applies = Applies::Any;
  bool is_static = false;
  bool on_qobjects = false;       // a method of a QObject class
  bool read = false;              // a read: passes on the program's objects and with them
  bool bare_read = false;         // ... when called with no arguments
  std::string label;              // Class.method
};
std::unordered_map<const PyMethodDef*, Verdict> g_verdicts;

bool is_wrapper(PyObject* o) { return o && g_wrapper_type && PyObject_TypeCheck(o, g_wrapper_type); }
bool is_wrapper_class(PyObject* o) {
  return o && PyType_Check(o) && g_wrapper_type && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(o), g_wrapper_type);
}

// ---- the classes PyQt5 made: those its own modules hold (a module that PyQt5 did not make,
// put into the interpreter's table under one of its names, holds none of them) ----
std::unordered_set<const PyTypeObject*> g_genuine;
std::unordered_set<const PyObject*> g_genuine_modules;  // walked (held for the process)
Py_ssize_t g_modules_seen = -1;

void take_genuine(PyTypeObject* t, int depth) {
  if (!g_genuine.insert(t).second || depth >= 3 || !t->tp_dict) return;
  PyObject *k = nullptr, *v = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(t->tp_dict, &pos, &k, &v))
    if (is_wrapper_class(v)) take_genuine(reinterpret_cast<PyTypeObject*>(v), depth + 1);  // a nested class
}

// Takes the classes of the PyQt5 modules loaded since the last walk.
void walk_genuine() {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  if (!modules || PyDict_GET_SIZE(modules) == g_modules_seen) return;
  g_modules_seen = PyDict_GET_SIZE(modules);
  PyObject *k = nullptr, *m = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(modules, &pos, &k, &m)) {
    if (!PyModule_Check(m) || g_genuine_modules.count(m)) continue;
    // Made by PyQt5's own extension code from its module definition, not by Python code.
    const PyModuleDef* def = PyModule_GetDef(m);
    if (!def || !def->m_name || std::strncmp(def->m_name, "PyQt5.", 6) != 0) continue;
    g_genuine_modules.insert(Py_NewRef(m));
    PyObject *ck = nullptr, *cls = nullptr;
    Py_ssize_t cpos = 0;
    while (PyDict_Next(PyModule_GetDict(m), &cpos, &ck, &cls))
      if (is_wrapper_class(cls)) take_genuine(reinterpret_cast<PyTypeObject*>(cls), 0);
  }
  PyErr_Clear();
}

bool genuine(PyTypeObject* t) {
  if (g_genuine.count(t)) return true;
  walk_genuine();
  return g_genuine.count(t) > 0;
}

// Whether the entry `entry` of `cls` stands for the method definition `def`: a method
// descriptor of it, or a check of the guard's in front of one.
bool entry_is(PyObject* entry, PyTypeObject* cls, const PyMethodDef* def) {
  for (int depth = 0; entry && depth < 8; ++depth) {
    if (Py_TYPE(entry) == g_method_descriptor) {
      descrgetfunc get = Py_TYPE(entry)->tp_descr_get;
      Ref fn = get ? Ref::steal(get(entry, nullptr, reinterpret_cast<PyObject*>(cls))) : Ref();
      if (!fn) PyErr_Clear();
      return fn && PyCFunction_Check(fn.get()) && reinterpret_cast<PyCFunctionObject*>(fn.get())->m_ml == def;
    }
    PyObject* inner = qt_check_inner(entry);
    entry = inner ? inner : qt_file_check_inner(entry);
  }
  return false;
}

// The class (of those in `mro`) whose own dictionary holds `def`, or null. Only a class of
// PyQt5's whose methods it has put in place can hold it, and its dictionary is read as it is.
PyTypeObject* holder_in(PyObject* mro, const PyMethodDef* def, PyObject* name) {
  for (Py_ssize_t i = 0; mro && PyTuple_Check(mro) && i < PyTuple_GET_SIZE(mro); ++i) {
    auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (!is_wrapper_class(reinterpret_cast<PyObject*>(t)) || !t->tp_dict || !genuine(t)) continue;
    PyObject* entry = PyDict_GetItemWithError(t->tp_dict, name);  // borrowed
    if (!entry) {
      PyErr_Clear();
      continue;
    }
    if (entry_is(entry, t, def)) return t;
  }
  return nullptr;
}

// Every class of the PyQt5 modules loaded now, to `visit` until it answers true.
template <typename Visit>
PyTypeObject* find_loaded_class(Visit visit) {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  PyObject *k = nullptr, *m = nullptr;
  Py_ssize_t pos = 0;
  while (modules && PyDict_Next(modules, &pos, &k, &m)) {
    const char* module_name = PyUnicode_Check(k) ? PyUnicode_AsUTF8(k) : nullptr;
    if (!module_name) PyErr_Clear();
    if (!module_name || std::strncmp(module_name, "PyQt5.", 6) != 0 || !PyModule_Check(m)) continue;
    PyObject *ck = nullptr, *cls = nullptr;
    Py_ssize_t cpos = 0;
    while (PyDict_Next(PyModule_GetDict(m), &cpos, &ck, &cls))
      if (is_wrapper_class(cls) && visit(reinterpret_cast<PyTypeObject*>(cls))) return reinterpret_cast<PyTypeObject*>(cls);
  }
  return nullptr;
}

// The holder of a method whose object (or first argument) says nothing of it: one called
// through its class (a static one, say), or bound to an object of another class.
PyTypeObject* holder_anywhere(const PyMethodDef* def, PyObject* name) {
  walk_genuine();
  for (const PyTypeObject* c : g_genuine) {
    auto* t = const_cast<PyTypeObject*>(c);
    PyObject* entry = t->tp_dict ? PyDict_GetItemWithError(t->tp_dict, name) : nullptr;
    if (!entry) PyErr_Clear();
    if (entry && entry_is(entry, t, def)) return t;
  }
  return nullptr;
}

// The first class of PyQt5's that `type` derives from.
PyTypeObject* genuine_base(PyTypeObject* type) {
  PyObject* mro = type->tp_mro;
  for (Py_ssize_t i = 0; mro && PyTuple_Check(mro) && i < PyTuple_GET_SIZE(mro); ++i) {
    auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (is_wrapper_class(reinterpret_cast<PyObject*>(t)) && genuine(t)) return t;
  }
  return type;
}

Verdict decide(PyTypeObject* holder, const PyMethodDef* def) {
  Verdict v;
  v.qt = true;
  const std::string cls = short_name(holder);
  const char* n = def->ml_name;
  v.label = cls + '.' + n;
  const Shape shape = shape_of(def, cls);
  v.is_static = shape.is_static;
  v.on_qobjects = g_qobject_type && PyType_IsSubtype(holder, g_qobject_type);
  v.read = listed(kReads, v.label) || (g_shared_bases.count(holder) && listed(kSharedAllowed, v.label));
  v.bare_read = shape.always_returns && shape.callable_bare && !shape.is_static && !names_an_action(n);
  for (const auto& [named_cls, gate] : g_named) {
    if (std::strcmp(gate->method, n) != 0 || !PyType_IsSubtype(holder, named_cls)) continue;
    v.capability = gate->capability;
    v.applies = gate->applies;
    v.read = v.bare_read = false;
    return v;
  }
  // (Ending is what a QObject of the program's may not suffer; a value of Qt's of the same
  // method name, an event's accept or a timer id's stop, is its holder's.)
  if (is_ender(n) && v.on_qobjects) {
    v.capability = kProgramLifetime;
    v.applies = shape.is_static ? Applies::Any : Applies::ProgramMade;
    v.read = v.bare_read = false;
    return v;
  }
  const bool setter = shape.known && (shape.returns_nothing || (name_says_it_changes(n) && shape.takes_arguments));
  if (setter && shape.is_static && !listed(kStaticAllowed, v.label)) {
    v.capability = kProcessSettings;
    v.applies = Applies::Any;
  } else if (setter && !shape.is_static && g_shared_bases.count(holder) && !listed(kSharedAllowed, v.label)) {
    v.capability = kProcessSettings;
    v.applies = Applies::Shared;
  }
  return v;
}

// `self`: the Qt object the method is bound to, or null (called through its class, or bound to
// something that is none of Qt's).
const Verdict& verdict_of(PyCFunctionObject* fn, PyObject* self, PyObject* args) {
  const PyMethodDef* def = fn->m_ml;
  const auto it = g_verdicts.find(def);
  if (it != g_verdicts.end()) return it->second;
  Ref name = Ref::steal(PyUnicode_FromString(def->ml_name));
  PyTypeObject* holder = nullptr;
  if (name) {
    PyObject* first = args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    if (self) holder = holder_in(Py_TYPE(self)->tp_mro, def, name.get());
    if (!holder && !self && is_wrapper(first)) holder = holder_in(Py_TYPE(first)->tp_mro, def, name.get());
    if (!holder) holder = holder_anywhere(def, name.get());
    // Bound to a Qt object whose classes do not show it (nothing should): judged as a method of
    // the object's own class of PyQt5's, never let through unjudged.
    if (!holder && self) holder = genuine_base(Py_TYPE(self));
  }
  PyErr_Clear();
  // A method no PyQt5 class holds is none of these rules' (a static method of another type).
  return g_verdicts.emplace(def, holder ? decide(holder, def) : Verdict{}).first->second;
}

PyObject* first_of(PyObject* args) {
  return args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
}

bool program_made(PyObject* o) { return made_by_program(o, true); }

bool is_application(PyObject* o) {
  return o && g_application_type && PyObject_TypeCheck(o, g_application_type) && program_made(o);
}

int refuse(const char* capability, const std::string& label, PyObject* on, PyObject* args) {
  QString detail = QString::fromStdString(label);
  if (on) detail += QLatin1Char(' ') + plain_text(on);
  const Py_ssize_t n = args && PyTuple_Check(args) ? PyTuple_GET_SIZE(args) : 0;
  for (Py_ssize_t k = 0; k < n && k < 3; ++k)
    if (PyTuple_GET_ITEM(args, k) != on) detail += QLatin1Char(' ') + plain_text(PyTuple_GET_ITEM(args, k));
  return check(QString::fromLatin1(capability), _first_code_points(detail, 140), true);
}

// A rule of the method's own: 0 to go on, -1 with the refusal set, 1 when it refused nothing
// and the rules for every method follow.
int own_rule(const Verdict& v, PyObject* self, PyObject* args) {
  // Bound to an object, or called through the class with the object first (a QMetaMethod's
  // invoke works on the object it is given).
  PyObject* target = self && !PyType_Check(self) ? self : first_of(args);
  const char* capability = v.capability;
  switch (v.applies) {
    case Applies::Any:
      break;
    case Applies::ProgramMade:
      if (target && g_qobject_type && !PyObject_TypeCheck(target, g_qobject_type) && target == self) target = first_of(args);
      if (!program_made(target)) return 1;
      break;
    case Applies::Shared:
      if (!application_wide(target)) return 1;
      break;
    case Applies::ProgramReceiver: {
      PyObject* receiver = first_of(args);
      if (is_application(receiver) || is_application(target)) break;
      if (!program_made(receiver)) return 1;
      capability = "input_simulation";
      break;
    }
  }
  return refuse(capability, v.label, nullptr, args) < 0 ? -1 : 0;
}

// A signal of the program's objects emitted by plugin code would speak for the program.
int check_emit(PyObject* signal) {
  PyObject* owner = signal_owner(signal);
  if (owner && !program_made(owner)) return 0;
  return check(QString::fromLatin1(kProgramObjects),
               QStringLiteral("emit a signal of %1").arg(owner ? plain_text(owner) : QStringLiteral("an object Ostrel made")), true);
}

// What a call that passed leaves to do: the arguments it is to get (where the check made a
// tuple of an iterator among them), and the object it read, whose values what it hands back
// share.
struct Passed {
  Ref args, kwargs;
  PyObject* read_of = nullptr;
};

bool program_made_or_value(PyObject* o) { return is_program_value(o) || program_made(o); }

// `passed`: null for a check made before a call Qt makes later (nothing is left to do then).
int check_call(PyObject* fn, PyObject* args, PyObject* kwargs, Passed* passed) {
  auto* f = reinterpret_cast<PyCFunctionObject*>(fn);
  PyObject* self = f->m_self;
  if (self && PyModule_Check(self)) return 0;  // a module's function: its own checks, if any
  if (self && g_bound_signal_type && Py_TYPE(self) == g_bound_signal_type) return 0;  // (its emit checks itself)
  // Bound to something that is none of Qt's: another type's method, or one of PyQt5's that a
  // package bound there (PyQt5 ignores it for a static method), judged as called through its class.
  if (self && !is_wrapper(self)) self = nullptr;
  const Verdict& v = verdict_of(f, self, args);
  if (!v.qt) return 0;
  if (passed) {
    passed->args = Ref::borrow(args);
    passed->kwargs = Ref::borrow(kwargs);
    if (!materialized(passed->args, passed->kwargs)) return -1;
    args = passed->args.get();
    kwargs = passed->kwargs.get();
  }
  if (v.capability) {
    const int r = own_rule(v, self, args);
    if (r <= 0) return r;
  }
  // The program's objects are the program's: only a read of them passes, and so are the values
  // a read of them hands back.
  PyObject* target = !v.is_static ? (self ? self : first_of(args)) : nullptr;
  const Py_ssize_t given = (args && PyTuple_Check(args) ? PyTuple_GET_SIZE(args) : 0) - (target && !self ? 1 : 0) +
                           (kwargs && PyDict_Check(kwargs) ? PyDict_GET_SIZE(kwargs) : 0);
  if (v.read || (v.bare_read && given == 0)) {
    if (passed) passed->read_of = target;
    return 0;
  }
  if (v.on_qobjects ? program_made(target) : is_program_value(target)) return refuse(kProgramObjects, v.label, target, args);
  // ... and none of them is handed to a call that changes something (a package's own layout
  // taking one of the program's widgets, its widget put into a window of the program's), on
  // its own or among the items of a list.
  const Py_ssize_t n = args && PyTuple_Check(args) ? PyTuple_GET_SIZE(args) : 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* a = PyTuple_GET_ITEM(args, i);
    if (a == target) continue;
    if (PyObject* p = program_thing_in(a, &program_made_or_value)) return refuse(kProgramObjects, v.label, p, args);
  }
  PyObject *k = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (kwargs && PyDict_Check(kwargs) && PyDict_Next(kwargs, &pos, &k, &value))
    if (PyObject* p = program_thing_in(value, &program_made_or_value)) return refuse(kProgramObjects, v.label, p, args);
  return 0;
}

PyObject* passed_call(ternaryfunc call, PyObject* fn, PyObject* args, PyObject* kwargs) {
  if (!watching()) return call(fn, args, kwargs);
  Passed passed;
  if (check_call(fn, args, kwargs, &passed) < 0) return nullptr;
  PyObject* r = call(fn, passed.args ? passed.args.get() : args, passed.args ? passed.kwargs.get() : kwargs);
  if (r && passed.read_of) note_program_values(passed.read_of, r, &program_made_or_value);
  return r;
}

PyObject* checked_call(PyObject* fn, PyObject* args, PyObject* kwargs) { return passed_call(g_cfunction_call, fn, args, kwargs); }

PyObject* checked_cmethod_call(PyObject* fn, PyObject* args, PyObject* kwargs) {
  return passed_call(g_cmethod_call, fn, args, kwargs);
}

// A signal's emit, however it is reached (its method descriptor is called without the call
// above, as a method call compiles).
PyCFunction g_emit = nullptr;
PyObject* checked_emit(PyObject* signal, PyObject* args) {
  if (watching() && check_emit(signal) < 0) return nullptr;
  return g_emit(signal, args);
}

void hold_the_emit() {
  if (g_emit) return;
  PyObject* entry = g_bound_signal_type->tp_dict ? PyDict_GetItemString(g_bound_signal_type->tp_dict, "emit") : nullptr;
  PyMethodDef* def = entry && Py_TYPE(entry) == &PyMethodDescr_Type ? reinterpret_cast<PyMethodDescrObject*>(entry)->d_method : nullptr;
  if (!def || (def->ml_flags & (METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O | METH_FASTCALL)) != METH_VARARGS)
    throw std::runtime_error("a signal's emit is not what the guard expects");
  g_emit = swap_in<PyCFunction>(def, &checked_emit);
}

// A Qt object made with one of the program's objects among its arguments (its parent, most
// often) is put into that object: a label laid over the consent bar's question, a button in a
// window of the program's. The same rule as for a call.
initproc g_wrapper_init = nullptr;  // sip's own, which every PyQt5 class inherits

int checked_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!watching()) return g_wrapper_init(self, args, kwargs);
  // Made again over an object the program made: its own object goes, a new one takes its place
  // in what the program holds.
  if ((qt_object_of(self) && program_made(self)) || is_program_value(self))
    return refuse(kProgramLifetime, short_name(Py_TYPE(self)) + ".__init__", self, args);
  Ref a = Ref::borrow(args), kw = Ref::borrow(kwargs);
  if (!materialized(a, kw)) return -1;
  const Py_ssize_t n = a && PyTuple_Check(a.get()) ? PyTuple_GET_SIZE(a.get()) : 0;
  PyObject* given = nullptr;
  for (Py_ssize_t i = 0; i < n && !given; ++i) given = program_thing_in(PyTuple_GET_ITEM(a.get(), i), &program_made_or_value);
  PyObject *k = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (!given && kw && PyDict_Check(kw.get()) && PyDict_Next(kw.get(), &pos, &k, &value))
    given = program_thing_in(value, &program_made_or_value);
  if (given && refuse(kProgramObjects, short_name(Py_TYPE(self)), given, nullptr) < 0) return -1;
  return g_wrapper_init(self, a.get(), kw.get());
}

// Every PyQt5 class loaded now takes the checked constructor in place of sip's (those made
// later inherit it), and so does the `__init__` that reaches sip's by name.
void hold_the_init() {
  if (g_wrapper_init) return;
  PyObject* named = g_wrapper_type->tp_dict ? PyDict_GetItemString(g_wrapper_type->tp_dict, "__init__") : nullptr;
  auto* wrapper = named && Py_TYPE(named) == &PyWrapperDescr_Type ? reinterpret_cast<PyWrapperDescrObject*>(named) : nullptr;
  if (!g_wrapper_type->tp_init || !wrapper || wrapper->d_wrapped != reinterpret_cast<void*>(g_wrapper_type->tp_init))
    throw std::runtime_error("PyQt5's objects are not made as the guard expects");
  g_wrapper_init = g_wrapper_type->tp_init;
  std::vector<PyTypeObject*> classes{g_wrapper_type};
  find_loaded_class([&classes](PyTypeObject* t) {
    classes.push_back(t);
    return false;
  });
  for (PyTypeObject* t : classes) {
    // (sip's own base classes too, which the others were made from.)
    for (PyTypeObject* base = t; base && base != &PyBaseObject_Type; base = base->tp_base)
      if (base->tp_init == g_wrapper_init) base->tp_init = &checked_init;
  }
  wrapper->d_wrapped = reinterpret_cast<void*>(&checked_init);
}

PyTypeObject* type_of(PyObject* module, const char* name) {
  Ref t = module ? qt_attr(module, name) : Ref();
  return t && PyType_Check(t.get()) ? reinterpret_cast<PyTypeObject*>(t.release()) : nullptr;
}

// The call slot of the built-in function type, and the `__call__` that reaches it by name.
void hold_the_call() {
  if (g_cfunction_call) return;
  PyObject* named = PyDict_GetItemString(PyCFunction_Type.tp_dict, "__call__");  // borrowed
  auto* wrapper = named && Py_TYPE(named) == &PyWrapperDescr_Type ? reinterpret_cast<PyWrapperDescrObject*>(named) : nullptr;
  if (!PyCFunction_Type.tp_call || !wrapper || wrapper->d_wrapped != reinterpret_cast<void*>(PyCFunction_Type.tp_call) ||
      PyCFunction_Type.tp_vectorcall_offset == 0)
    throw std::runtime_error("built-in functions are not called as the guard expects");
  g_cfunction_call = PyCFunction_Type.tp_call;
  g_cmethod_call = PyCMethod_Type.tp_call ? PyCMethod_Type.tp_call : g_cfunction_call;
  PyCFunction_Type.tp_call = &checked_call;
  PyCMethod_Type.tp_call = &checked_cmethod_call;
  wrapper->d_wrapped = reinterpret_cast<void*>(&checked_call);
}

}  // namespace

void watch(PyObject* core, PyObject* sip, const std::map<std::string, Ref>& modules) {
  if (!g_wrapper_type) {
    g_wrapper_type = type_of(sip, "simplewrapper");
    g_qobject_type = type_of(core, "QObject");
    g_application_type = type_of(core, "QCoreApplication");
    g_bound_signal_type = type_of(core, "pyqtBoundSignal");
    Ref plain = g_qobject_type ? Ref::borrow(qt_own_entry(reinterpret_cast<PyObject*>(g_qobject_type), "objectName")) : Ref();
    g_method_descriptor = plain ? Py_TYPE(plain.get()) : nullptr;
  }
  if (!g_wrapper_type || !g_qobject_type || !g_method_descriptor || !g_bound_signal_type)
    throw std::runtime_error("PyQt5 is not what the guard expects");
  auto class_of = [&modules](const char* module, const char* name) -> PyTypeObject* {
    const auto it = modules.find(module);
    return it == modules.end() ? nullptr : type_of(it->second.get(), name);
  };
  if (g_shared_types.empty()) {
    for (const auto& [module, name] : kSharedClasses)
      if (PyTypeObject* t = class_of(module, name)) g_shared_types.push_back(t);
    for (PyTypeObject* t : g_shared_types) {
      PyObject* mro = t->tp_mro;
      for (Py_ssize_t i = 0; mro && PyTuple_Check(mro) && i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (base != reinterpret_cast<PyObject*>(g_wrapper_type) && is_wrapper_class(base))
          g_shared_bases.insert(reinterpret_cast<PyTypeObject*>(base));
      }
    }
  }
  if (g_named.empty()) {
    for (const QtGate& g : kNamedGates)
      if (PyTypeObject* t = class_of(g.module, g.cls)) g_named.emplace_back(t, &g);
  }
  hold_the_call();
  hold_the_init();
  hold_the_emit();
}

bool shared(PyObject* o) {
  if (!o) return false;
  for (PyTypeObject* t : g_shared_types)
    if (PyObject_TypeCheck(o, t)) return made_by_program(o, false);
  return false;
}

int precheck(PyObject* fn, PyObject* args) {
  if (!fn || !PyCFunction_Check(fn) || !watching() || !g_cfunction_call) return 0;
  return check_call(fn, args, nullptr, nullptr);
}

}  // namespace qt_calls

bool application_wide(PyObject* o) { return qt_calls::shared(o); }
int check_before_call(PyObject* fn, PyObject* args) { return qt_calls::precheck(fn, args); }
void watch_qt_calls(PyObject* core, PyObject* sip, const std::map<std::string, py::Ref>& modules) {
  qt_calls::watch(core, sip, modules);
}

}  // namespace ostrel::guard
