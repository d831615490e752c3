// The built-in module ostrel_host: what plugin code reaches of the host through the SDK
// (device pushes, private values, icons and styles, logging). Every function lets go of the
// interpreter lock while it works in C++, so a plugin thread never holds it across a lock
// of the host. Plugin code calls these directly too, with whatever it likes: each takes texts
// as texts and Qt objects as the Python objects of their class (never an address), checks
// them, and raises for anything else; what touches the window's objects does so on the
// window's thread only.
#include <Python.h>

#include "core/file_config.h"
#include "core/log.h"
#include "core/plugin_registry.h"
#include "core/credential_store.h"
#include "core/secret_keeper.h"
#include "core/secrets.h"
#include "feeds/rgb565_image.h"
#include "plugins/capability_guard.h"
#include "plugins/guard_file_routes.h"
#include "plugins/plugin_settings_object.h"
#include "plugins/python_runtime.h"
#include "plugins/trust_gate.h"
#include "plugins/widget_push.h"
#include "ui/fa_icon.h"
#include "ui/palette.h"
#include "ui/style_builders.h"

#include <QComboBox>
#include <QDebug>
#include <QFile>
#include <QIcon>
#include <QImage>

#include <algorithm>
#include <memory>

namespace ostrel::py {

namespace {

QString arg_text(PyObject* o) { return to_qstring(o); }

// The window's objects (its widgets, icons and palette) are made and changed on its thread.
bool refuse_off_the_window_thread(const char* what) {
  if (_on_gui_thread()) return false;
  PyErr_Format(PyExc_RuntimeError, "%s is for the window's thread only", what);
  return true;
}

// A plugin's values live in a JSON file and never reach the deck, so keys and texts are kept
// as they were given, line breaks included.
QString store_key(const QString& plugin_id, const QString& key) { return QStringLiteral("plugin_%1_%2").arg(plugin_id, key); }

// A plugin reads and writes only its own values: the id it names is exactly the calling
// package's (every package behind the call, marks and frames alike), and code no owner can be
// told for reaches none. Code the host runs for a package (its settings form) runs under that
// package's mark.
bool refuse_other_plugins_values(const QString& plugin_id) {
  const CallingPackages caller = _calling_packages();
  if (!caller.guarded) return false;
  if (caller.unknown || caller.ids.empty()) {
    PyErr_Format(PyExc_PermissionError, "unattributed plugin code may not reach the values of plugin '%s'",
                 plugin_id.toUtf8().constData());
    return true;
  }
  for (const QString& id : caller.ids) {
    if (id == plugin_id) continue;
    PyErr_Format(PyExc_PermissionError, "plugin '%s' may not reach the values of plugin '%s'", id.toUtf8().constData(),
                 plugin_id.toUtf8().constData());
    return true;
  }
  return false;
}

PyObject* h_log(PyObject*, PyObject* args) {
  int level = 1;
  PyObject* text = nullptr;
  if (!PyArg_ParseTuple(args, "iU", &level, &text)) return nullptr;
  const QString t = arg_text(text);
  // A plugin's records are its own source: however much it prints, it takes no more than its
  // share of the crash log.
  const CallingPackages caller = _calling_packages();
  const LogSource source(caller.ids.empty() ? QStringLiteral("plugin code") : QStringLiteral("plugin ") + caller.ids.front());
  Py_BEGIN_ALLOW_THREADS
  switch (level) {
    case 0: qDebug().noquote() << t; break;
    case 1: qInfo().noquote() << t; break;
    case 2: qWarning().noquote() << t; break;
    default: qCritical().noquote() << t; break;
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyObject* h_push_data(PyObject*, PyObject* args) {
  PyObject *ns = nullptr, *key = nullptr, *value = nullptr;
  if (!PyArg_ParseTuple(args, "UUU", &ns, &key, &value)) return nullptr;
  const QString n = arg_text(ns), k = arg_text(key), v = arg_text(value);
  bool ok = false;
  Py_BEGIN_ALLOW_THREADS
  ok = _push_widget_data(n, k, v);
  Py_END_ALLOW_THREADS
  return PyBool_FromLong(ok);
}

PyObject* h_push_series(PyObject*, PyObject* args) {
  PyObject *ns = nullptr, *key = nullptr, *values = nullptr;
  if (!PyArg_ParseTuple(args, "UUO!", &ns, &key, &PyList_Type, &values)) return nullptr;
  const QString n = arg_text(ns), k = arg_text(key);
  std::vector<double> nums;
  // A copy: the list is the caller's, and nothing it holds may change it under the loop.
  Ref seq = Ref::steal(PyList_GetSlice(values, 0, PyList_GET_SIZE(values)));
  if (!seq) return nullptr;
  const Py_ssize_t count = PyList_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GET_ITEM(seq.get(), i);
    if (!PyFloat_Check(item) && !PyLong_Check(item)) {
      PyErr_Format(PyExc_TypeError, "a series holds numbers, not %s", Py_TYPE(item)->tp_name);
      return nullptr;
    }
    const double d = PyFloat_AsDouble(item);
    if (d == -1.0 && PyErr_Occurred()) return nullptr;
    nums.push_back(d);
  }
  bool ok = false;
  Py_BEGIN_ALLOW_THREADS
  ok = _push_widget_series(n, k, nums);
  Py_END_ALLOW_THREADS
  return PyBool_FromLong(ok);
}

PyObject* h_push_image(PyObject*, PyObject* args) {
  PyObject *ns = nullptr, *key = nullptr, *payload = nullptr;
  long long w = 0, h = 0;
  if (!PyArg_ParseTuple(args, "UUOLL", &ns, &key, &payload, &w, &h)) return nullptr;
  // A web address or file path (a text), encoded image bytes, or a QImage.
  WidgetImageSource src;
  if (PyUnicode_Check(payload)) {
    src.kind = WidgetImageSource::Kind::Text;
    src.text = arg_text(payload);
  } else if (PyBytes_Check(payload)) {
    src.kind = WidgetImageSource::Kind::Bytes;
    src.bytes = QByteArray(PyBytes_AS_STRING(payload), static_cast<int>(PyBytes_GET_SIZE(payload)));
  } else {
    auto* image = static_cast<QImage*>(unwrap_qt(payload, "QtGui", "QImage"));
    if (!image) return nullptr;
    src.kind = WidgetImageSource::Kind::Image;
    src.image = image->copy();  // the caller's image may change once we let go
  }
  const QString n = arg_text(ns), k = arg_text(key);
  if (src.kind == WidgetImageSource::Kind::Text && _wimg_source_is_address(src.text)) {
    // The host fetches a picture's web address for the plugin: that is the plugin's own use of
    // the network, reported like its connections so the guard decides on it (a refusal raises).
    if (PySys_Audit("socket.connect", "(OO)", Py_None, payload) < 0) return nullptr;
  } else if (src.kind == WidgetImageSource::Kind::Text && !src.text.isEmpty()) {
    // ... and reads a picture's file for it: a read of that file by the plugin.
    const guard::PathArg file = guard::PathArg::of_path(QFile::encodeName(src.text).toStdString());
    if (guard::check_reads({file}, "read a picture from") < 0) return nullptr;
  }
  const int wi = static_cast<int>(std::clamp<long long>(w, -1, 100000));
  const int hi = static_cast<int>(std::clamp<long long>(h, -1, 100000));
  bool ok = false;
  Py_BEGIN_ALLOW_THREADS
  ok = _push_widget_image(n, k, src, wi, hi);
  Py_END_ALLOW_THREADS
  return PyBool_FromLong(ok);
}

PyObject* h_pget(PyObject*, PyObject* args) {
  PyObject *pid = nullptr, *key = nullptr, *def = nullptr;
  if (!PyArg_ParseTuple(args, "UUO", &pid, &key, &def)) return nullptr;
  const QString plugin_id = arg_text(pid);
  if (refuse_other_plugins_values(plugin_id)) return nullptr;
  const QString name = store_key(plugin_id, arg_text(key));
  // "plugin_zz_victim_token" is the package zz_victim's key token, not zz's victim_token: a
  // name that another package's id makes its own is not read, in either store.
  if (!_is_plugins_own_name(plugin_id, name)) {
    Py_INCREF(def);
    return def;
  }
  bool in_store = false;
  Json value;
  QString secret;
  Py_BEGIN_ALLOW_THREADS
  const std::string k = to_std(name);
  in_store = _sl_cfg().contains(k);
  if (in_store) {
    value = _sl_get(k);
  } else {
    // Plugin code asks on the window's thread too, and needs its answer now: there the
    // keyring is not waited for (what this run read or queued, else the default while the
    // read it starts is under way).
    secret = _on_gui_thread() ? _get_secret_without_waiting(name) : _get_secret(name);
  }
  Py_END_ALLOW_THREADS
  try {
    if (in_store) return to_py(value).release();
    if (!secret.isEmpty()) return to_py(secret).release();
  } catch (const PythonError& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  Py_INCREF(def);
  return def;
}

PyObject* h_pset(PyObject*, PyObject* args) {
  PyObject *pid = nullptr, *key = nullptr, *value = nullptr;
  if (!PyArg_ParseTuple(args, "UUO", &pid, &key, &value)) return nullptr;
  const QString plugin_id = arg_text(pid);
  if (refuse_other_plugins_values(plugin_id)) return nullptr;
  const QString name = store_key(plugin_id, arg_text(key));
  if (!_is_plugins_own_name(plugin_id, name)) {
    PyErr_Format(PyExc_PermissionError, "plugin '%s' may not write '%s': the name belongs to another plugin",
                 plugin_id.toUtf8().constData(), name.toUtf8().constData());
    return nullptr;
  }
  Json v;
  try {
    v = to_json(value);
  } catch (const PythonError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
    return nullptr;
  }
  const std::string k = to_std(name);
  QString failure;
  Py_BEGIN_ALLOW_THREADS
  try {
    _sl_set(k, v);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  Py_END_ALLOW_THREADS
  if (!failure.isEmpty()) {
    PyErr_SetString(PyExc_OSError, failure.toUtf8().constData());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// A QIcon that Python owns.
PyObject* h_fa_icon(PyObject*, PyObject* args) {
  PyObject *name = nullptr, *colour = nullptr;
  if (!PyArg_ParseTuple(args, "UU", &name, &colour)) return nullptr;
  if (refuse_off_the_window_thread("an icon")) return nullptr;
  auto icon = std::make_unique<QIcon>(_fa(arg_text(name), arg_text(colour)));
  Ref wrapped = wrap_qt(icon.get(), "QtGui", "QIcon");
  Ref sip = Ref::steal(PyImport_ImportModule("PyQt5.sip"));
  Ref owned = sip ? Ref::steal(PyObject_CallMethod(sip.get(), "transferback", "O", wrapped.get())) : Ref();
  if (!owned) return nullptr;
  icon.release();
  return wrapped.release();
}

PyObject* h_editor_combo_style(PyObject*, PyObject*) {
  if (refuse_off_the_window_thread("the editors' style")) return nullptr;
  try {
    return to_py(_EDITOR_COMBO_STYLE()).release();
  } catch (const PythonError& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

PyObject* h_style_combo(PyObject*, PyObject* args) {
  PyObject* combo = nullptr;
  if (!PyArg_ParseTuple(args, "O", &combo)) return nullptr;
  if (refuse_off_the_window_thread("styling a combo box")) return nullptr;
  auto* box = static_cast<QComboBox*>(unwrap_qt(combo, "QtWidgets", "QComboBox"));
  if (!box) return nullptr;
  _style_combo_view(box);
  Py_RETURN_NONE;
}

// No C++ exception may cross back into the interpreter.
template <PyObject* (*F)(PyObject*, PyObject*)>
PyObject* safe(PyObject* self, PyObject* args) {
  try {
    return F(self, args);
  } catch (const std::exception& e) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "host call failed");
  }
  return nullptr;
}

PyMethodDef g_methods[] = {
    {"_log", &safe<h_log>, METH_VARARGS, nullptr},
    {"_push_data", &safe<h_push_data>, METH_VARARGS, nullptr},
    {"_push_series", &safe<h_push_series>, METH_VARARGS, nullptr},
    {"_push_image", &safe<h_push_image>, METH_VARARGS, nullptr},
    {"_pget", &safe<h_pget>, METH_VARARGS, nullptr},
    {"_pset", &safe<h_pset>, METH_VARARGS, nullptr},
    {"_fa_icon", &safe<h_fa_icon>, METH_VARARGS, nullptr},
    {"_editor_combo_style", &safe<h_editor_combo_style>, METH_NOARGS, nullptr},
    {"_style_combo", &safe<h_style_combo>, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "ostrel_host", "The Ostrel Control plugin host.", -1, g_methods,
                        nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyObject* _init_host_module() { return PyModule_Create(&g_module); }

}  // namespace ostrel::py
