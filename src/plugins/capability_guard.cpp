// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/capability_guard.h"

#include "core/atomic_file.h"
#include "core/file_config.h"
#include "core/log.h"
#include "core/paths.h"
#include "plugins/python_runtime.h"
#include "plugins/remembered_answers.h"
#include "plugins/widget_push.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace ostrel {

using py::Gil;
using py::Ref;

namespace {

// The hook outlives any guard object (the interpreter cannot drop it): it reaches the guard
// through this pointer, which a guard clears when it goes.
std::atomic<_PluginCapabilityGuard*> g_active{nullptr};
// An event raised while the hook works (a codec import, say) passes untouched.
thread_local bool t_in_hook = false;

enum class Ev { None, Popen, System, ExecSpawn, Connect, Dlsym, Dlopen, Import, Exec };

// One switch and at most two comparisons: the hook sees every event of the process.
inline Ev classify(const char* e) {
  switch (e[0]) {
    case 's':
      if (std::strcmp(e, "subprocess.Popen") == 0) return Ev::Popen;
      if (std::strcmp(e, "socket.connect") == 0) return Ev::Connect;
      return Ev::None;
    case 'o':
      if (e[1] != 's' || e[2] != '.') return Ev::None;
      e += 3;
      if (std::strcmp(e, "system") == 0) return Ev::System;
      if (std::strcmp(e, "exec") == 0 || std::strcmp(e, "spawn") == 0 || std::strcmp(e, "posix_spawn") == 0)
        return Ev::ExecSpawn;
      return Ev::None;
    case 'c':
      if (std::strcmp(e, "ctypes.dlsym") == 0) return Ev::Dlsym;
      return std::strcmp(e, "ctypes.dlopen") == 0 ? Ev::Dlopen : Ev::None;
    case 'i':
      return std::strcmp(e, "import") == 0 ? Ev::Import : Ev::None;
    case 'e':
      return std::strcmp(e, "exec") == 0 ? Ev::Exec : Ev::None;
    default:
      return Ev::None;
  }
}

const char* const kKeystrokeSyms[] = {"SetWindowsHookEx", "GetAsyncKeyState", "GetKeyboardState",
                                      "GetKeyState",      "GetRawInputData",  "RegisterRawInputDevices"};
const char* const kProcessSyms[] = {"CreateProcess", "CreateRemoteThread", "WriteProcessMemory", "VirtualAllocEx",
                                    "OpenProcess",   "ShellExecute",       "WinExec",            "NtCreateThreadEx",
                                    "QueueUserAPC",  "SetThreadContext"};
const char* const kKeystrokeMods[] = {"pynput", "keyboard", "pyWinhook", "pyxhook", "pyHook"};

// Text of a str, bytes (UTF-8, errors replaced) or anything else (str()).
QString text_of(PyObject* o) {
  if (!o) return QString();
  if (PyUnicode_Check(o)) return py::to_qstring(o);
  if (PyBytes_Check(o)) return QString::fromUtf8(PyBytes_AS_STRING(o), static_cast<int>(PyBytes_GET_SIZE(o)));
  PyObject* s = PyObject_Str(o);
  if (!s) {
    PyErr_Clear();
    return QString();
  }
  const QString t = py::to_qstring(s);
  Py_DECREF(s);
  return t;
}

QString cut(const QString& s, int n) { return _first_code_points(s, n); }

PyObject* audit_arg(PyObject* args, Py_ssize_t i) {
  return (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > i) ? PyTuple_GET_ITEM(args, i) : nullptr;
}

QString popen_command(PyObject* args) {
  PyObject* cmd = audit_arg(args, 1);
  if (!cmd || cmd == Py_None) cmd = audit_arg(args, 0);
  if (!cmd || cmd == Py_None) return QString();
  if (PyUnicode_Check(cmd) || PyBytes_Check(cmd)) return text_of(cmd);
  if (PyList_Check(cmd) || PyTuple_Check(cmd)) {
    QStringList parts;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(cmd);
    for (Py_ssize_t i = 0; i < n; ++i) parts << text_of(PySequence_Fast_GET_ITEM(cmd, i));
    return parts.join(QLatin1Char(' '));
  }
  return text_of(cmd);
}

QString dlsym_name(PyObject* args) {
  if (!args || !PyTuple_Check(args)) return QString();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
    PyObject* a = PyTuple_GET_ITEM(args, i);
    if (PyUnicode_Check(a)) return py::to_qstring(a);
    if (PyBytes_Check(a)) return QString::fromLatin1(PyBytes_AS_STRING(a), static_cast<int>(PyBytes_GET_SIZE(a)));
  }
  return QString();
}

bool keystroke_import(PyObject* args) {
  PyObject* name = audit_arg(args, 0);
  if (!name || !PyUnicode_Check(name)) return false;
  const char* s = PyUnicode_AsUTF8(name);
  if (!s) {
    PyErr_Clear();
    return false;
  }
  const char* dot = std::strchr(s, '.');
  const size_t n = dot ? static_cast<size_t>(dot - s) : std::strlen(s);
  for (const char* m : kKeystrokeMods)
    if (std::strlen(m) == n && std::strncmp(s, m, n) == 0) return true;
  return false;
}

// Qt's test library synthesises mouse and keyboard input that Qt takes for the user's own
// (spontaneous events); the consent bar and the allow-all switch trust exactly that. No
// plugin may load it, under its own module name or another, nor its library through ctypes.
// Every import passes here: plain C strings, no allocation.
const char* utf8_of(PyObject* o) {
  if (!o || !PyUnicode_Check(o)) return nullptr;
  const char* s = PyUnicode_AsUTF8(o);
  if (!s) PyErr_Clear();
  return s;
}

bool qt_test_import(PyObject* args) {
  if (const char* name = utf8_of(audit_arg(args, 0))) {
    const char* dot = std::strrchr(name, '.');
    if (std::strcmp(dot ? dot + 1 : name, "QtTest") == 0) return true;
  }
  if (const char* path = utf8_of(audit_arg(args, 1))) {
    const char* file = path;
    for (const char* c = path; *c; ++c)
      if (*c == '/' || *c == '\\') file = c + 1;
    if (std::strncmp(file, "QtTest", 6) == 0) return true;
  }
  return false;
}

bool qt_test_library(PyObject* args) {
  PyObject* name = audit_arg(args, 0);
  if (!name || (!PyUnicode_Check(name) && !PyBytes_Check(name))) return false;
  const QString file = QFileInfo(text_of(name)).fileName();
  return file.contains(QLatin1String("Qt5Test")) || file.contains(QLatin1String("Qt6Test")) ||
         file.startsWith(QLatin1String("QtTest"));
}

int audit_hook(const char* event, PyObject* args, void*) {
  _PluginCapabilityGuard* guard = g_active.load(std::memory_order_acquire);
  if (!guard || t_in_hook) return 0;
  return guard->_on_audit_event(event, args);
}

// ---- which package a code object belongs to ----
// Each code object the host loaded from a package carries its identity in an extra slot of
// the code object (out of reach of Python code, and freed with it). The slot holds an index
// into the identities seen so far, plus one.
std::atomic<Py_ssize_t> g_code_extra{-1};
std::mutex g_identities_lock;
std::vector<QString>& identities() {
  static std::vector<QString> v;
  return v;
}

void* identity_slot(const QString& identity) {
  std::lock_guard<std::mutex> l(g_identities_lock);
  auto& v = identities();
  const auto it = std::find(v.begin(), v.end(), identity);
  const size_t index = it == v.end() ? (v.push_back(identity), v.size() - 1) : static_cast<size_t>(it - v.begin());
  return reinterpret_cast<void*>(static_cast<uintptr_t>(index + 1));
}

QString identity_in_slot(void* slot) {
  const uintptr_t n = reinterpret_cast<uintptr_t>(slot);
  std::lock_guard<std::mutex> l(g_identities_lock);
  return n == 0 || n > identities().size() ? QString() : identities()[n - 1];
}

void* code_owner(PyObject* code) {
  const Py_ssize_t index = g_code_extra.load();
  void* slot = nullptr;
  if (index < 0 || !code || !PyCode_Check(code) || _PyCode_GetExtra(code, index, &slot) != 0) {
    PyErr_Clear();
    return nullptr;
  }
  return slot;
}

// The first owner keeps a code object: nothing moves code from one package to another.
void own_code(PyObject* code, void* slot, int depth = 0) {
  const Py_ssize_t index = g_code_extra.load();
  if (index < 0 || depth > 200 || !code || !PyCode_Check(code) || code_owner(code)) return;
  if (_PyCode_SetExtra(code, index, slot) != 0) {
    PyErr_Clear();
    return;
  }
  Ref consts = Ref::steal(PyObject_GetAttrString(code, "co_consts"));
  if (!consts || !PyTuple_Check(consts.get())) {
    PyErr_Clear();
    return;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) own_code(PyTuple_GET_ITEM(consts.get(), i), slot, depth + 1);
}

// ---- thread marks ----
// The thread start of `_thread` (start_new_thread, its old name start_new, and threading's own
// reference to it) is replaced in the module's method table itself, so that every function
// object made from it, now or by a fresh import of the module, starts threads through the
// marking start; the original is kept here only.
PyCFunction g_original_start = nullptr;

// One thread start from plugin code: the identity the new thread is to carry and what it runs.
struct PendingMark {
  QString identity;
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
  const unsigned long ident = PyThread_get_thread_ident();
  _PluginCapabilityGuard* guard = g_active.load();
  if (pending->used || PyEval_GetFrame() != nullptr || (guard && guard->_gui_ident() == ident)) {
    PyErr_SetString(PyExc_PermissionError, "a plugin thread's start can run only once, as that thread's start");
    return nullptr;
  }
  pending->used = true;
  if (guard) guard->_mark_thread(ident, pending->identity);
  PyObject* r = PyObject_Call(pending->target.get(), args, kwargs);
  if ((guard = g_active.load())) guard->_unmark_thread(ident);
  return r;
}
PyMethodDef g_marked_run_def = {"_ostrel_marked_run", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&marked_run)),
                                METH_VARARGS | METH_KEYWORDS, nullptr};

// start_new_thread(function, args[, kwargs]): a thread started by plugin code, or by a thread
// that carries a plugin's mark, carries that plugin's mark.
PyObject* marking_start(PyObject* self, PyObject* args) {
  PyObject *fn = nullptr, *fargs = nullptr, *kw = nullptr;
  if (!PyArg_ParseTuple(args, "OO|O:start_new_thread", &fn, &fargs, &kw)) return nullptr;
  Ref target = Ref::borrow(fn);
  try {
    _PluginCapabilityGuard* guard = g_active.load();
    const QString identity = guard ? guard->_attributed_identity() : QString();
    if (!identity.isEmpty()) {
      Ref capsule = Ref::steal(PyCapsule_New(new PendingMark{identity, Ref::borrow(fn), false}, "ostrel.thread_mark",
                                             &drop_pending_mark));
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

QString _calling_plugin() {
  _PluginCapabilityGuard* guard = g_active.load(std::memory_order_acquire);
  return guard ? guard->_attributed_identity() : QString();
}

QString _cap_label(const QString& capability) {
  static const std::map<QString, QString> labels = {
      {QStringLiteral("keystrokes"), QStringLiteral("read your keystrokes")},
      {QStringLiteral("powershell"), QStringLiteral("execute PowerShell")},
      {QStringLiteral("shell"), QStringLiteral("run system commands")},
      {QStringLiteral("network"), QStringLiteral("connect to the network")},
      {QStringLiteral("native"), QStringLiteral("call native code")},
      {QStringLiteral("input_simulation"), QStringLiteral("simulate your mouse and keyboard in this program")},
  };
  const auto it = labels.find(capability);
  return it == labels.end() ? capability : it->second;
}

std::optional<QSet<QString>> _manifest_perms_to_caps(const Json& permissions) {
  if (!permissions.is_array()) return std::nullopt;
  static const std::map<QString, QStringList> table = {
      {QStringLiteral("network"), {QStringLiteral("network")}},
      {QStringLiteral("subprocess"), {QStringLiteral("shell"), QStringLiteral("powershell")}},
      {QStringLiteral("native"), {QStringLiteral("native")}},
      {QStringLiteral("input"), {QStringLiteral("keystrokes")}},
      {QStringLiteral("filesystem"), {QStringLiteral("filesystem")}},
      {QStringLiteral("gui"), {QStringLiteral("gui")}},
  };
  QSet<QString> caps;
  for (const Json& e : permissions) {
    const QString name = json_to_qstring(e).section(QLatin1Char(':'), 0, 0).trimmed().toLower();
    const auto it = table.find(name);
    if (it == table.end()) {
      caps.insert(name);
    } else {
      for (const QString& c : it->second) caps.insert(c);
    }
  }
  return caps;
}

ConsentRequest::ConsentRequest(QString plugin_id_, QString capability_, QString detail_, QString label_)
    : plugin_id(std::move(plugin_id_)),
      capability(std::move(capability_)),
      detail(std::move(detail_)),
      label(std::move(label_)),
      event(std::make_shared<Answer>()) {}

_PluginCapabilityGuard::_PluginCapabilityGuard(const QString& plugins_root, const QString& permissions_file,
                                               QObject* parent)
    : QObject(parent) {
  _root = QDir::cleanPath(QFileInfo(plugins_root.isEmpty() ? PLUGINS_DIR() : plugins_root).absoluteFilePath());
  const QString canonical = QFileInfo(_root).canonicalFilePath();
  _root_canonical = canonical.isEmpty() ? _root : canonical;
  _permissions_file =
      permissions_file.isEmpty() ? QDir(CONFIG_DIR()).filePath(QStringLiteral("plugin_permissions.json")) : permissions_file;
  // Answers that cannot be opened are held: remembering a new one never writes over them.
  _remembered = _read_remembered_answers(_permissions_file);
}

_PluginCapabilityGuard::~_PluginCapabilityGuard() {
  _PluginCapabilityGuard* self = this;
  g_active.compare_exchange_strong(self, nullptr);
}

void _PluginCapabilityGuard::refuse_from_plugin_code(const char* text) const {
  if (!py::running()) return;
  bool from_plugin = false;
  {
    Gil gil;
    if (gil.ok()) from_plugin = !_stack_plugin().isEmpty();
  }
  if (from_plugin) throw GuardRefusal(text);
}

void _PluginCapabilityGuard::set_gui_thread(QThread* thread) {
  std::lock_guard<std::recursive_mutex> l(_lock);
  _gui_thread = thread;
}

void _PluginCapabilityGuard::set_bypass(bool on) {
  refuse_from_plugin_code("plugins may not change the security bypass");
  std::lock_guard<std::recursive_mutex> l(_lock);
  _bypass = on;
}

void _PluginCapabilityGuard::mark_signed(const QString& identity) {
  refuse_from_plugin_code("plugins may not self-sign");
  if (identity.isEmpty()) return;
  std::lock_guard<std::recursive_mutex> l(_lock);
  _signed.insert(identity);
}

void _PluginCapabilityGuard::set_alias(const QString& folder_name, const QString& plugin_id) {
  refuse_from_plugin_code("plugins may not alias identities");
  if (folder_name.isEmpty() || plugin_id.isEmpty() || folder_name == plugin_id) return;
  std::lock_guard<std::recursive_mutex> l(_lock);
  _aliases[folder_name] = plugin_id;
}

void _PluginCapabilityGuard::set_declared(const QString& folder_name, const Json& permissions) {
  refuse_from_plugin_code("plugins may not declare their own permissions");
  const auto ceiling = _manifest_perms_to_caps(permissions);
  std::lock_guard<std::recursive_mutex> l(_lock);
  const QString identity = identity_of_folder(folder_name);
  if (ceiling) {
    _ceilings[identity] = *ceiling;
  } else {
    _ceilings.erase(identity);
  }
}

QString _PluginCapabilityGuard::identity_of_folder(const QString& folder_name) const {
  std::lock_guard<std::recursive_mutex> l(_lock);
  const auto it = _aliases.find(folder_name);
  if (it != _aliases.end()) return it->second;
  // A folder named like the id another package's manifest claims is not that package.
  for (const auto& [folder, id] : _aliases)
    if (id == folder_name) return folder_name + QStringLiteral(" (folder)");
  return folder_name;
}

bool _PluginCapabilityGuard::installed() const {
  std::lock_guard<std::recursive_mutex> l(_lock);
  return _installed;
}

bool _PluginCapabilityGuard::bypass() const {
  std::lock_guard<std::recursive_mutex> l(_lock);
  return _bypass;
}

std::vector<QVariantMap> _PluginCapabilityGuard::trail() const {
  std::lock_guard<std::recursive_mutex> l(_lock);
  return std::vector<QVariantMap>(_trail.begin(), _trail.end());
}

Json _PluginCapabilityGuard::remembered() const {
  std::lock_guard<std::recursive_mutex> l(_lock);
  return _remembered;
}

void _PluginCapabilityGuard::install() {
  {
    std::lock_guard<std::recursive_mutex> l(_lock);
    if (_installed || _hook_added) return;
    _hook_added = true;
  }
  g_active.store(this, std::memory_order_release);
  _gui_thread_ident = PyThread_get_thread_ident();
  // The thread start is wrapped, and code objects get their owner slot, as soon as the
  // interpreter runs, before any plugin module.
  py::when_started([this] {
    if (g_code_extra.load() < 0) {
      g_code_extra = _PyEval_RequestCodeExtraIndex(nullptr);
      if (g_code_extra.load() < 0) {
        PyErr_Clear();
        qWarning("capability guard: no code object slot; plugin code is known only by its threads");
      }
    }
    try {
      wrap_thread_start();
    } catch (const std::exception& e) {
      qDebug().noquote() << "thread taint wrap failed:" << e.what();
    }
    PyErr_Clear();
  });
  // The hook may be added before the interpreter starts; it then sees everything from the
  // first plugin module on.
  int rc = 0;
  if (py::running()) {
    Gil gil;
    rc = gil.ok() ? PySys_AddAuditHook(&audit_hook, nullptr) : -1;
    if (rc != 0) PyErr_Clear();
  } else {
    rc = PySys_AddAuditHook(&audit_hook, nullptr);
  }
  if (rc != 0) {
    qWarning("capability guard: addaudithook failed");
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> l(_lock);
    _installed = true;
  }
  qInfo("plugin capability guard installed");
}

void _PluginCapabilityGuard::wrap_thread_start() {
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

void _PluginCapabilityGuard::_mark_thread(unsigned long ident, const QString& identity) {
  std::lock_guard<std::mutex> l(_marks_lock);
  _marks[ident] = identity;
}

void _PluginCapabilityGuard::_unmark_thread(unsigned long ident) {
  std::lock_guard<std::mutex> l(_marks_lock);
  _marks.erase(ident);
}

QString _PluginCapabilityGuard::_stack_plugin() const {
  PyFrameObject* frame = PyEval_GetFrame();
  Py_XINCREF(frame);
  void* slot = nullptr;
  while (frame && !slot) {
    PyCodeObject* code = PyFrame_GetCode(frame);
    slot = code_owner(reinterpret_cast<PyObject*>(code));
    Py_XDECREF(code);
    PyFrameObject* back = PyFrame_GetBack(frame);
    Py_DECREF(frame);
    frame = back;
  }
  Py_XDECREF(frame);
  return slot ? identity_in_slot(slot) : QString();
}

QString _PluginCapabilityGuard::_attributed_identity() const {
  {
    std::lock_guard<std::mutex> l(_marks_lock);
    const auto it = _marks.find(PyThread_get_thread_ident());
    if (it != _marks.end()) return it->second;
  }
  return _stack_plugin();
}

QString _PluginCapabilityGuard::package_folder_of(const QString& raw) const {
  if (raw.isEmpty() || raw.startsWith(QLatin1Char('<'))) return QString();
  const QString path = QDir::cleanPath(raw);
  QString rest;
  if (path.startsWith(_root + QLatin1Char('/'))) {
    rest = path.mid(_root.size() + 1);
  } else if (path.startsWith(_root_canonical + QLatin1Char('/'))) {
    rest = path.mid(_root_canonical.size() + 1);
  }
  return rest.section(QLatin1Char('/'), 0, 0);
}

void _PluginCapabilityGuard::_own_package_code(void* code_object, const QString& file_path) {
  auto* code = static_cast<PyObject*>(code_object);
  const QString folder = package_folder_of(file_path);
  if (folder.isEmpty() || !code) return;
  own_code(code, identity_slot(identity_of_folder(folder)));
}

void _PluginCapabilityGuard::own_executed_code(void* code_object) {
  auto* code = static_cast<PyObject*>(code_object);
  if (!code || !PyCode_Check(code) || code_owner(code)) return;
  Ref file = Ref::steal(PyObject_GetAttrString(code, "co_filename"));
  if (!file) {
    PyErr_Clear();
    return;
  }
  // Only code from the plugins folder (a package's own modules, as its code imports them):
  // library code a plugin happens to import first stays nobody's.
  if (!PyUnicode_Check(file.get()) || package_folder_of(py::to_qstring(file.get())).isEmpty()) return;
  const QString identity = _attributed_identity();
  if (!identity.isEmpty()) own_code(code, identity_slot(identity));
}

int _PluginCapabilityGuard::_on_audit_event(const char* event, void* raw_args) {
  const Ev ev = classify(event);
  if (ev == Ev::None) return 0;
  auto* args = static_cast<PyObject*>(raw_args);
  if (ev == Ev::Exec) {
    t_in_hook = true;
    own_executed_code(audit_arg(args, 0));
    PyErr_Clear();
    t_in_hook = false;
    return 0;
  }
  const bool qt_test = (ev == Ev::Import && qt_test_import(args)) || (ev == Ev::Dlopen && qt_test_library(args));
  if (ev == Ev::Dlopen && !qt_test) return 0;
  if (ev == Ev::Import && !qt_test && !keystroke_import(args)) return 0;

  t_in_hook = true;
  QString capability, detail;
  if (qt_test) {
    // Never allowed, whatever the package declared, its signature or the bypass.
    detail = cut(text_of(audit_arg(args, 0)), 140);
    PyErr_Clear();
    const QString identity = _attributed_identity();
    PyErr_Clear();
    t_in_hook = false;
    if (identity.isEmpty()) return 0;
    record(identity, QStringLiteral("input_simulation"), detail, QStringLiteral("blocked (never allowed)"));
    PyErr_SetString(PyExc_PermissionError,
                    QStringLiteral("Ostrel blocked plugin '%1' from trying to %2")
                        .arg(identity, _cap_label(QStringLiteral("input_simulation")))
                        .toUtf8()
                        .constData());
    return -1;
  }
  switch (ev) {
    case Ev::Popen: {
      detail = popen_command(args);
      const QString low = detail.toLower();
      capability = (low.contains(QLatin1String("powershell")) || low.contains(QLatin1String("pwsh")))
                       ? QStringLiteral("powershell")
                       : QStringLiteral("shell");
      detail = cut(detail, 140);
      break;
    }
    case Ev::System:
      detail = text_of(audit_arg(args, 0));
      capability = detail.toLower().contains(QLatin1String("powershell")) ? QStringLiteral("powershell")
                                                                          : QStringLiteral("shell");
      detail = cut(detail, 140);
      break;
    case Ev::ExecSpawn:
      capability = QStringLiteral("shell");
      break;
    case Ev::Connect:
      capability = QStringLiteral("network");
      detail = cut(text_of(audit_arg(args, 1)), 140);
      break;
    case Ev::Dlsym: {
      detail = dlsym_name(args);
      for (const char* s : kKeystrokeSyms)
        if (detail.contains(QLatin1String(s))) capability = QStringLiteral("keystrokes");
      if (capability.isEmpty())
        for (const char* s : kProcessSyms)
          if (detail.contains(QLatin1String(s))) capability = QStringLiteral("shell");
      break;
    }
    case Ev::Import:
      capability = QStringLiteral("keystrokes");
      break;
    case Ev::None:
    case Ev::Dlopen:
    case Ev::Exec:
      break;
  }
  PyErr_Clear();
  QString refusal;
  if (!capability.isEmpty()) {
    const QString identity = _attributed_identity();
    PyErr_Clear();
    if (!identity.isEmpty()) refusal = enforce(identity, capability, detail);
  }
  t_in_hook = false;
  if (refusal.isEmpty()) return 0;
  PyErr_SetString(PyExc_PermissionError, refusal.toUtf8().constData());
  return -1;
}

void _PluginCapabilityGuard::record(const QString& identity, const QString& capability, const QString& detail,
                                    const QString& decision) {
  QVariantMap rec;
  rec.insert(QStringLiteral("plugin_id"), identity);
  rec.insert(QStringLiteral("capability"), capability);
  rec.insert(QStringLiteral("detail"), detail);
  rec.insert(QStringLiteral("decision"), decision);
  {
    std::lock_guard<std::recursive_mutex> l(_lock);
    _trail.push_back(rec);
    while (_trail.size() > static_cast<size_t>(kTrailSize)) _trail.pop_front();
  }
  emit breadcrumb_added(rec);
}

QString _PluginCapabilityGuard::enforce(const QString& identity, const QString& capability, const QString& detail) {
  const QString label = _cap_label(capability);
  const QString denied = QStringLiteral("Ostrel blocked plugin '%1' from trying to %2").arg(identity, label);
  QString remembered;
  {
    std::lock_guard<std::recursive_mutex> l(_lock);
    const auto ceiling = _ceilings.find(identity);
    if (ceiling != _ceilings.end() && !ceiling->second.contains(capability)) {
      record(identity, capability, detail, QStringLiteral("blocked (undeclared)"));
      return QStringLiteral("Ostrel blocked plugin '%1': '%2' is not in its declared permissions").arg(identity, label);
    }
    if (_signed.contains(identity)) {
      record(identity, capability, detail, QStringLiteral("allowed (signed)"));
      return QString();
    }
    if (_bypass) {
      record(identity, capability, detail, QStringLiteral("allowed (bypass)"));
      return QString();
    }
    const std::string id = to_std(identity), cap = to_std(capability);
    if (_remembered.contains(id) && _remembered[id].contains(cap))
      remembered = QString::fromStdString(_remembered[id][cap].get<std::string>());
  }
  if (remembered == QLatin1String("allow")) {
    record(identity, capability, detail, QStringLiteral("allowed"));
    return QString();
  }
  if (remembered == QLatin1String("deny")) {
    record(identity, capability, detail, QStringLiteral("blocked"));
    return denied;
  }
  const bool yes = _request_consent(identity, capability, detail);
  record(identity, capability, detail, yes ? QStringLiteral("allowed") : QStringLiteral("blocked"));
  return yes ? QString() : denied;
}

bool _PluginCapabilityGuard::_request_consent(const QString& identity, const QString& capability,
                                              const QString& detail) {
  QCoreApplication* app = QCoreApplication::instance();
  static const QMetaMethod signal = QMetaMethod::fromSignal(&_PluginCapabilityGuard::consent_requested);
  if (!app || !isSignalConnected(signal)) return false;  // nobody can answer
  QThread* gui = nullptr;
  int wait_ms = _wait_ms;
  {
    std::lock_guard<std::recursive_mutex> l(_lock);
    gui = _gui_thread;
  }
  const bool on_gui = QThread::currentThread() == gui;
  const std::pair<QString, QString> asked(identity, capability);
  if (on_gui) {
    // Attempts repeated on the GUI thread put one question on the bar, not one each.
    std::lock_guard<std::recursive_mutex> l(_lock);
    if (!_asked.insert(asked).second) return false;
  }
  auto* request = new ConsentRequest(identity, capability, detail, _cap_label(capability));
  const std::shared_ptr<ConsentRequest::Answer> answer = request->event;
  if (on_gui) {
    connect(request, &QObject::destroyed, this, [this, asked] {
      std::lock_guard<std::recursive_mutex> l(_lock);
      _asked.erase(asked);
    });
  }
  request->moveToThread(app->thread());
  emit consent_requested(request);
  // The GUI thread cannot wait for its own answer: no now, and the answer counts next time.
  if (on_gui) return false;
  // The wait lets go of the interpreter; the guard's lock is not held here.
  bool allow = false;
  Py_BEGIN_ALLOW_THREADS
  {
    std::unique_lock<std::mutex> l(answer->m);
    answer->cv.wait_for(l, std::chrono::milliseconds(wait_ms), [&] { return answer->fired; });
    allow = answer->fired && answer->allow;
  }
  Py_END_ALLOW_THREADS
  return allow;
}

void _PluginCapabilityGuard::save_remembered() {
  QDir().mkpath(QFileInfo(_permissions_file).absolutePath());
  _replace_file_atomically(_permissions_file, _remembered.dump(2, ' ', true));
}

void _PluginCapabilityGuard::resolve(ConsentRequest* request, bool allow, bool remember) {
  refuse_from_plugin_code("plugins may not answer their own consent");
  if (!request) return;
  {
    std::lock_guard<std::recursive_mutex> l(_lock);
    _asked.erase({request->plugin_id, request->capability});
  }
  if (remember) {
    std::lock_guard<std::recursive_mutex> l(_lock);
    _remembered[to_std(request->plugin_id)][to_std(request->capability)] = allow ? "allow" : "deny";
    try {
      save_remembered();
    } catch (const std::exception& e) {
      qDebug().noquote() << "plugin_permissions.json not written:" << e.what();
    }
  }
  {
    std::lock_guard<std::mutex> l(request->event->m);
    request->event->allow = allow;
    request->event->fired = true;
  }
  request->event->cv.notify_all();
}

}  // namespace ostrel
