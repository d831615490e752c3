// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/python_runtime.h"

#include "core/json.h"
#include "core/log.h"

#include <QDebug>
#include <QFile>

#include <atomic>
#include <functional>
#include <vector>

namespace ostrel::py {

PyObject* _init_host_module();  // python_host_module.cpp

namespace {

// Read without the interpreter lock, hence atomic. It turns true as the last step of a successful
// start and false before finalising; Gil and ~Ref depend on it to know whether Python may be
// touched.
std::atomic<bool> g_running{false};
bool g_tried = false;
// The thread state that ensure_started() gives up; shutdown() takes it back before it finalises,
// so both belong on the same thread.
PyThreadState* g_main_state = nullptr;
PyObject* g_host = nullptr;
PyObject* g_sdk = nullptr;  // the SDK's names as the host set them up
PyObject* g_traceback = nullptr;

// A static inside the function is built on first use, so hooks can be registered while other
// globals are still being constructed.
std::vector<std::function<void()>>& start_hooks() {
  static std::vector<std::function<void()>> hooks;
  return hooks;
}

void run_start_hook(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    qWarning().noquote() << "Python start-up hook failed:" << e.what();
  }
  // An error left pending by one hook would otherwise surface in the next, unrelated Python call.
  if (PyErr_Occurred()) PyErr_Clear();
}

PyObject* init_host_trampoline() { return _init_host_module(); }

bool check(const PyStatus& st, const char* what) {
  if (!PyStatus_Exception(st)) return true;
  qWarning().noquote() << QStringLiteral("Python %1 failed: %2")
                              .arg(QString::fromLatin1(what), QString::fromUtf8(st.err_msg ? st.err_msg : "?"));
  return false;
}

// The module's dict serves as both globals and locals, so names defined by `code` become
// attributes of the host module. Needs the lock and a non-null g_host; a Python error is logged
// and cleared.
bool run_in_host(const char* code, const char* what) {
  PyObject* dict = PyModule_GetDict(g_host);
  PyObject* r = PyRun_String(code, Py_file_input, dict, dict);
  if (!r) {
    qWarning().noquote() << QStringLiteral("Python %1 failed:\n%2").arg(QString::fromLatin1(what), take_error_text());
    return false;
  }
  Py_DECREF(r);
  return true;
}

}  // namespace

bool ensure_started() {
  if (g_running) return true;
  if (g_tried) return false;  // failed before, or already shut down
  g_tried = true;

  // Has to come before initialisation, because the interpreter takes its table of built-in modules
  // from there at start-up.
  if (PyImport_AppendInittab("ostrel_host", &init_host_trampoline) != 0) {
    qWarning("Python: cannot register the host module");
    return false;
  }
  PyPreConfig pre;
  PyPreConfig_InitIsolatedConfig(&pre);
  pre.utf8_mode = 1;  // file names and texts are UTF-8 whatever the locale says
  // Done ahead of the PyConfig string call below, which would otherwise pre-initialise Python
  // itself with other settings.
  if (!check(Py_PreInitialize(&pre), "pre-initialisation")) return false;

  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.write_bytecode = 0;       // never leave __pycache__ in a package
  config.install_signal_handlers = 0;
  config.user_site_directory = 0;
  config.use_environment = 0;
  config.site_import = 1;          // Debian's dist-packages (PyQt5) come through site
#ifdef OSTREL_PYTHON_EXECUTABLE
  // Debian's PyQt5 lives beside the system interpreter: derive the prefix from it.
  if (!check(PyConfig_SetBytesString(&config, &config.program_name, OSTREL_PYTHON_EXECUTABLE), "configuration")) {
    PyConfig_Clear(&config);
    return false;
  }
#endif
  const PyStatus st = Py_InitializeFromConfig(&config);
  // The config owns its strings, so it is cleared before the status is examined; both outcomes
  // then free it.
  PyConfig_Clear(&config);
  if (!check(st, "start-up")) return false;

  g_host = PyImport_ImportModule("ostrel_host");
  g_traceback = PyImport_ImportModule("traceback");
  bool ok = g_host && g_traceback && run_in_host(sdk_source(), "plugin SDK");
  if (ok) {
    // Runs after the SDK source since it needs names such as _LogStream to be in the module
    // already. Without PyQt5.sip the start-up still succeeds, only without the `sip` alias.
    ok = run_in_host(
        "_sys.stdout = _LogStream(1)\n"
        "_sys.stderr = _LogStream(2)\n"
        "_sys.excepthook = _excepthook\n"
        "_threading.excepthook = _thread_excepthook\n"
        "try:\n"
        "    import PyQt5.sip as _qsip\n"
        "    _sys.modules.setdefault('sip', _qsip)\n"
        "except Exception:\n"
        "    pass\n",
        "host set-up");
  }
  if (!ok) {
    if (PyErr_Occurred()) qWarning().noquote() << take_error_text();
    // The interpreter stays up but unused: finalising here could take the process with it.
    g_main_state = PyEval_SaveThread();
    return false;
  }
  // The host reaches the SDK through this copy: plugin code can rebind the module's names, but
  // not what the loader and the guard call.
  g_sdk = PyDict_Copy(PyModule_GetDict(g_host));
  if (!g_sdk) PyErr_Clear();
  // These hooks run under the lock that initialisation left held and before g_running is set, so
  // they must not depend on Gil::ok().
  for (const auto& fn : start_hooks()) run_start_hook(fn);
  start_hooks().clear();
  // Gives up the lock that this thread has held since initialisation; otherwise a Gil on another
  // thread would wait for it.
  g_main_state = PyEval_SaveThread();
  g_running = true;
  qInfo("Python %s started for plugins", Py_GetVersion());
  return true;
}

bool running() { return g_running.load(); }

// Once Python runs, the function is called immediately on this thread under the lock. Before the
// first start attempt it is queued, and after a failed start or a shutdown it is dropped.
void when_started(std::function<void()> fn) {
  if (!fn) return;
  if (g_running) {
    Gil gil;
    if (gil.ok()) run_start_hook(fn);
    return;
  }
  if (!g_tried) start_hooks().push_back(std::move(fn));
}

void shutdown() {
  if (!g_running) return;
  {
    // The scope must close before PyEval_RestoreThread below: taking the lock again while this
    // thread still holds it would deadlock.
    Gil gil;
    if (Ref stop = host_attr("_stop_threads")) {
      Ref r = Ref::steal(PyObject_CallFunction(stop.get(), "d", 2.0));
      if (!r) qWarning().noquote() << take_error_text();
    }
  }
  // Cleared ahead of finalising, so that Refs held by objects which Py_FinalizeEx tears down no
  // longer release anything.
  g_running = false;
  // The Py_CLEAR calls and the finalisation need the lock, so it is taken back first.
  PyEval_RestoreThread(g_main_state);
  Py_CLEAR(g_host);
  Py_CLEAR(g_sdk);
  Py_CLEAR(g_traceback);
  if (Py_FinalizeEx() != 0) qWarning("Python did not end cleanly");
}

Gil::Gil() {
  if (!g_running) return;
  // PyGILState_Ensure nests, so a hook that holds the lock can call plugin_id() or text_attr(),
  // which take it again. Each level restores its own saved state.
  _state = static_cast<int>(PyGILState_Ensure());
  _ok = true;
}

Gil::~Gil() {
  if (_ok) PyGILState_Release(static_cast<PyGILState_STATE>(_state));
}

// For new references: takes over the caller's count without adding one. Null gives an empty Ref,
// which is how callers detect a failed API call.
Ref Ref::steal(PyObj* o) {
  Ref r;
  r._o = o;
  return r;
}

// For borrowed references, such as Py_None or an item of a dict: adds the count that ~Ref will
// give back.
Ref Ref::borrow(PyObj* o) {
  Py_XINCREF(o);
  return steal(o);
}

Ref::Ref(const Ref& o) : _o(o._o) { Py_XINCREF(_o); }

Ref::~Ref() {
  // The lock must be held here. Once the interpreter is no longer running, the object is left
  // alone.
  if (_o && g_running) Py_DECREF(_o);
}

QString take_error_text() {
  if (!PyErr_Occurred()) return QString();
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Moves the error out and clears it, so the formatting calls below can run; the three references
  // are ours to release.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  QString text;
  if (g_traceback && type) {
    // The full traceback is tried first, then str() of the value, then a fixed text. Formatting
    // can itself raise, so errors are cleared after each attempt.
    PyObject* lines = PyObject_CallMethod(g_traceback, "format_exception", "OOO", type, value ? value : Py_None,
                                          tb ? tb : Py_None);
    if (lines) {
      PyObject* sep = PyUnicode_FromString("");
      PyObject* joined = sep ? PyUnicode_Join(sep, lines) : nullptr;
      if (joined) text = QString::fromUtf8(PyUnicode_AsUTF8(joined)).trimmed();
      Py_XDECREF(joined);
      Py_XDECREF(sep);
      Py_DECREF(lines);
    }
    PyErr_Clear();
  }
  if (text.isEmpty() && value) {
    PyObject* s = PyObject_Str(value);
    if (s) text = QString::fromUtf8(PyUnicode_AsUTF8(s));
    Py_XDECREF(s);
    PyErr_Clear();
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return text.isEmpty() ? QStringLiteral("unknown Python error") : text;
}

// The Python error is used up here and lives on only as the message. If it passes through
// call_callback(), it reaches Python again as a RuntimeError.
void throw_pending() { throw PythonError(take_error_text().toStdString()); }

Ref to_py(const QString& text) {
  const QByteArray u = text.toUtf8();
  Ref r = Ref::steal(PyUnicode_DecodeUTF8(u.constData(), u.size(), "surrogatepass"));
  if (!r) throw_pending();
  return r;
}

Ref to_py(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return Ref::borrow(Py_None);
    case Json::value_t::boolean: return Ref::borrow(v.get<bool>() ? Py_True : Py_False);
    case Json::value_t::number_integer: return Ref::steal(PyLong_FromLongLong(v.get<long long>()));
    // Kept apart from signed numbers so that values above 9223372036854775807 arrive exactly.
    case Json::value_t::number_unsigned: return Ref::steal(PyLong_FromUnsignedLongLong(v.get<unsigned long long>()));
    case Json::value_t::number_float: return Ref::steal(PyFloat_FromDouble(v.get<double>()));
    case Json::value_t::string: return to_py(QString::fromStdString(v.get<std::string>()));
    case Json::value_t::array: {
      Ref list = Ref::steal(PyList_New(0));
      for (const Json& e : v) {
        Ref item = to_py(e);
        // The list takes its own reference, so `item` can release its one at the end of the round;
        // the dict below works the same way.
        if (PyList_Append(list.get(), item.get()) != 0) throw_pending();
      }
      return list;
    }
    case Json::value_t::object: {
      Ref dict = Ref::steal(PyDict_New());
      for (auto it = v.begin(); it != v.end(); ++it) {
        Ref item = to_py(it.value());
        if (PyDict_SetItemString(dict.get(), it.key().c_str(), item.get()) != 0) throw_pending();
      }
      return dict;
    }
    default:
      return Ref::borrow(Py_None);
  }
}

QString to_qstring(PyObj* o) {
  if (!o) return QString();
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) {
      PyErr_Clear();  // lone surrogates: keep what can be written
      Ref b = Ref::steal(PyUnicode_AsEncodedString(o, "utf-8", "replace"));
      return b ? QString::fromUtf8(PyBytes_AsString(b.get())) : QString();
    }
    // The explicit length keeps text that follows an embedded zero character.
    return QString::fromUtf8(s, static_cast<int>(n));
  }
  // Other types are turned into text by str(), which can run plugin code and can throw. The result
  // is a str, so the recursion ends after one step.
  Ref s = Ref::steal(PyObject_Str(o));
  if (!s) throw_pending();
  return to_qstring(s.get());
}

namespace {
Json to_json_depth(PyObject* o, int depth) {
  if (!o || o == Py_None) return Json();
  // Ends structures that contain themselves: for a list holding only itself, depths 0 to 64 become
  // nested arrays and the next level is stored as its text.
  if (depth > 64) return Json(to_std(to_qstring(o)));
  // Has to precede the integer test, because bool is a subclass of int and True would otherwise
  // become 1.
  if (PyBool_Check(o)) return Json(o == Py_True);
  if (PyLong_Check(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow) return Json(v);
    // Whole numbers beyond 64 bits turn into floating point: 2**63 becomes 9223372036854775808.0,
    // and larger ones can lose digits.
    return Json(PyLong_AsDouble(o));
  }
  if (PyFloat_Check(o)) return Json(PyFloat_AsDouble(o));
  if (PyUnicode_Check(o)) return Json(to_std(to_qstring(o)));
  if (PyList_Check(o) || PyTuple_Check(o)) {
    Json arr = Json::array();
    Ref seq = Ref::steal(PySequence_Fast(o, "sequence"));
    if (!seq) throw_pending();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    for (Py_ssize_t i = 0; i < n; ++i) arr.push_back(to_json_depth(PySequence_Fast_GET_ITEM(seq.get(), i), depth + 1));
    return arr;
  }
  if (PyDict_Check(o)) {
    Json obj = Json::object();
    // PyDict_Next lends its references, so nothing is released here. Keys become text, so 1 and
    // "1" share one entry and the later one wins.
    PyObject *k = nullptr, *val = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &k, &val)) obj[to_std(to_qstring(k))] = to_json_depth(val, depth + 1);
    return obj;
  }
  // Sets, bytes and the plugin's own classes end up as their str() text.
  return Json(to_std(to_qstring(o)));
}
}  // namespace

Json to_json(PyObj* o) { return to_json_depth(o, 0); }

bool truthy(PyObj* o) {
  if (!o) return false;
  const int t = PyObject_IsTrue(o);
  if (t < 0) throw_pending();
  return t == 1;
}

PyObj* host_module() { return g_host; }

Ref host_attr(const char* name) {
  if (!g_sdk) return Ref();
  // The dict lends the entry, so a reference is added. An unknown name gives an empty Ref, which
  // callers have to test.
  return Ref::borrow(PyDict_GetItemString(g_sdk, name));
}

namespace {

using Callback = std::function<Ref(PyObject* args)>;

void drop_callback(PyObject* capsule) {
  // The capsule owns the Callback and frees it when its last reference goes. The name string has
  // to match the one given to PyCapsule_New.
  delete static_cast<Callback*>(PyCapsule_GetPointer(capsule, "ostrel.callable"));
}

PyObject* call_callback(PyObject* self, PyObject* args) {
  auto* fn = static_cast<Callback*>(PyCapsule_GetPointer(self, "ostrel.callable"));
  if (!fn) return nullptr;
  try {
    // release() hands the reference over to the interpreter. C++ exceptions must not pass into
    // Python's C code, hence the handlers below.
    return (*fn)(args).release();
  } catch (const std::exception& e) {
    // A Python error that is already pending is kept, so a TypeError from PyArg_ParseTuple reaches
    // the plugin rather than the general message.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  } catch (...) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "host callback failed");
    return nullptr;
  }
}

// Python keeps a pointer to this record, so it needs static storage. METH_VARARGS means that
// keyword arguments are refused.
PyMethodDef g_callback_def = {"host_callback", &call_callback, METH_VARARGS, nullptr};

}  // namespace

Ref make_callable(const char* name, std::function<Ref(PyObj* args)> fn) {
  (void)name;
  Ref capsule = Ref::steal(PyCapsule_New(new Callback(std::move(fn)), "ostrel.callable", &drop_callback));
  if (!capsule) throw_pending();
  // The function takes its own reference to the capsule, so after this returns the Callback lives
  // exactly as long as the function object.
  Ref f = Ref::steal(PyCFunction_New(&g_callback_def, capsule.get()));
  if (!f) throw_pending();
  return f;
}

// The address passes through void*, so the compiler cannot adjust it: it must already be a pointer
// to `class_name` itself, not to another base of the object. Failures throw.
Ref wrap_qt(void* address, const char* qt_module, const char* class_name) {
  Ref sip = Ref::steal(PyImport_ImportModule("PyQt5.sip"));
  if (!sip) throw_pending();
  const QByteArray mod_name = QByteArray("PyQt5.") + qt_module;
  Ref mod = Ref::steal(PyImport_ImportModule(mod_name.constData()));
  if (!mod) throw_pending();
  Ref cls = Ref::steal(PyObject_GetAttrString(mod.get(), class_name));
  if (!cls) throw_pending();
  Ref addr = Ref::steal(PyLong_FromVoidPtr(address));
  Ref w = Ref::steal(PyObject_CallMethod(sip.get(), "wrapinstance", "OO", addr.get(), cls.get()));
  if (!w) throw_pending();
  return w;
}

// Unlike wrap_qt(), this reports failure by returning null with a Python error pending, which the
// caller has to raise or clear.
void* unwrap_qt(PyObj* o, const char* qt_module, const char* class_name) {
  const QByteArray mod_name = QByteArray("PyQt5.") + qt_module;
  Ref mod = Ref::steal(PyImport_ImportModule(mod_name.constData()));
  Ref cls = mod ? Ref::steal(PyObject_GetAttrString(mod.get(), class_name)) : Ref();
  if (!cls) return nullptr;
  if (!o || !PyType_Check(cls.get()) || !PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(cls.get()))) {
    PyErr_Format(PyExc_TypeError, "a %s was expected, not %s", class_name, o ? Py_TYPE(o)->tp_name : "nothing");
    return nullptr;
  }
  Ref sip = Ref::steal(PyImport_ImportModule("PyQt5.sip"));
  // sip's own check: a wrapper whose C++ object was deleted raises here.
  Ref addr = sip ? Ref::steal(PyObject_CallMethod(sip.get(), "unwrapinstance", "O", o)) : Ref();
  if (!addr) return nullptr;
  void* p = PyLong_AsVoidPtr(addr.get());
  // A null address without an error would break that rule, so an error is set here.
  if (!p && !PyErr_Occurred()) PyErr_Format(PyExc_RuntimeError, "the %s has no C++ object", class_name);
  return p;
}

}  // namespace ostrel::py
