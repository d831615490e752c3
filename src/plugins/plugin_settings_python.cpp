/*
 * Lets the C++ settings form drive a plugin written in Python. An adapter wraps the loaded plugin;
 * its value, action and test calls take the interpreter lock, mark the package, look up the
 * method, convert the arguments, call it and turn the answer into C++ values. A plugin method that
 * raises becomes a std::runtime_error carrying a short text for the form to show. The lock has to
 * come first and the Python references after it, so that they are released while it is still held.
 */
#include <Python.h>

#include "plugins/plugin_guard.h"
#include "plugins/plugin_settings_form.h"
#include "plugins/python_plugin.h"

#include <stdexcept>

namespace ostrel {

using py::Gil;
using py::Ref;

namespace {

// The pending Python error as str(exception) alone (the status line shows it), cleared.
[[noreturn]] void throw_short() {
  // PyErr_Fetch clears the pending error and hands over three references, which have to be
  // released by hand before the throw.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  QString text;
  if (value) {
    // The exception's own __str__ may raise; that second error is dropped so that it does not stay
    // pending in the interpreter.
    Ref s = Ref::steal(PyObject_Str(value));
    if (s) text = py::to_qstring(s.get());
    else PyErr_Clear();
  }
  // An exception without a text shows its type: ValueError() gives "ValueError", ValueError("bad
  // key") gives "bad key". The name is read before the type is released.
  if (text.isEmpty() && type) text = QString::fromUtf8(reinterpret_cast<PyTypeObject*>(type)->tp_name);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  throw std::runtime_error(text.toStdString());
}

Ref method_of(PyObject* obj, const QString& name) {
  Ref m = Ref::steal(PyObject_GetAttrString(obj, name.toUtf8().constData()));
  if (!m) throw_short();
  return m;
}

class PythonSettingsPlugin : public SettingsFormPlugin {
 public:
  explicit PythonSettingsPlugin(PythonPluginPtr p) : _p(std::move(p)) {}

  QString plugin_id() const override { return _p->plugin_id(); }
  QString entry_source() const override { return _p->source(); }
  bool has_settings_ui() override { return _p->has_settings_ui(); }
  void build_settings_ui(QLayout* layout, QSettings& settings) override { _p->build_settings_ui(layout, settings); }

  Json pget(const QString& key, const Json& def) override {
    Gil gil;
    // With the interpreter gone a read falls back to the default, whereas pset() throws, so that a
    // value which was not stored is not taken for saved.
    if (!gil.ok()) return def;
    // The host's own _pget and _pset compare the plugin id with the package behind the call; this
    // mark lets them attribute a call that the form makes.
    PackageMark mark(_p->package_identity());
    Ref m = method_of(_p->object(), QStringLiteral("_pget"));
    CallerMark maker(*_p, m.get());
    Ref k = py::to_py(key), d = py::to_py(def);
    Ref r = Ref::steal(PyObject_CallFunctionObjArgs(m.get(), k.get(), d.get(), nullptr));
    if (!r) throw_short();
    return py::to_json(r.get());
  }

  void pset(const QString& key, const Json& value) override {
    Gil gil;
    if (!gil.ok()) throw std::runtime_error("the plugin interpreter has ended");
    PackageMark mark(_p->package_identity());
    Ref m = method_of(_p->object(), QStringLiteral("_pset"));
    CallerMark maker(*_p, m.get());
    Ref k = py::to_py(key), v = py::to_py(value);
    Ref r = Ref::steal(PyObject_CallFunctionObjArgs(m.get(), k.get(), v.get(), nullptr));
    if (!r) throw_short();
  }

  bool has_method(const QString& name) override {
    Gil gil;
    if (!gil.ok()) return false;
    PackageMark mark(_p->package_identity());
    Ref m = Ref::steal(PyObject_GetAttrString(_p->object(), name.toUtf8().constData()));
    // A missing attribute is an ordinary answer here, so the error is cleared instead of going
    // through method_of(), which would throw.
    if (!m) {
      PyErr_Clear();
      return false;
    }
    return PyCallable_Check(m.get()) == 1;
  }

  Json call(const QString& name, const std::optional<QString>& argument) override {
    Gil gil;
    if (!gil.ok()) throw std::runtime_error("the plugin interpreter has ended");
    PackageMark mark(_p->package_identity());
    Ref m = method_of(_p->object(), name);
    CallerMark maker(*_p, m.get());
    if (PyCallable_Check(m.get()) != 1) throw std::runtime_error("'" + name.toStdString() + "' is not callable");
    Ref r;
    // An empty text still counts as an argument: the method is then called with "", and with
    // nothing only when the optional is unset.
    if (argument) {
      Ref a = py::to_py(*argument);
      r = Ref::steal(PyObject_CallFunctionObjArgs(m.get(), a.get(), nullptr));
    } else {
      r = Ref::steal(PyObject_CallFunctionObjArgs(m.get(), nullptr));
    }
    if (!r) throw_short();
    return py::to_json(r.get());
  }

  std::pair<bool, QString> run_test(const QString& action) override {
    Gil gil;
    if (!gil.ok()) throw std::runtime_error("the plugin interpreter has ended");
    PackageMark mark(_p->package_identity());
    Ref m = method_of(_p->object(), QStringLiteral("on_settings_test"));
    CallerMark maker(*_p, m.get());
    Ref a = py::to_py(action);
    Ref r = Ref::steal(PyObject_CallFunctionObjArgs(m.get(), a.get(), nullptr));
    if (!r) throw_short();
    // (False, "no key") gives false with that message, and (True, None) gives true with an empty
    // one. Only tuples and lists of two count as a pair; a two-letter text is judged by its truth
    // below.
    if ((PyTuple_Check(r.get()) || PyList_Check(r.get())) && PySequence_Size(r.get()) == 2) {
      Ref ok = Ref::steal(PySequence_GetItem(r.get(), 0));
      Ref msg = Ref::steal(PySequence_GetItem(r.get(), 1));
      if (!ok || !msg) throw_short();
      // The truth test can run the plugin's __bool__, so -1 means it raised.
      const int t = PyObject_IsTrue(ok.get());
      if (t < 0) throw_short();
      return {t == 1, msg.get() == Py_None ? QString() : py::to_qstring(msg.get())};
    }
    // A test method that returns nothing answers None and so counts as failed.
    const int t = PyObject_IsTrue(r.get());
    if (t < 0) throw_short();
    return {t == 1, QString()};
  }

 private:
  PythonPluginPtr _p;
};

}  // namespace

std::shared_ptr<SettingsFormPlugin> _settings_form_plugin(const PluginPtr& plugin) {
  // The cast also yields null for a null plugin, so callers have one result to check.
  auto p = std::dynamic_pointer_cast<PythonPlugin>(plugin);
  if (!p) return nullptr;
  return std::make_shared<PythonSettingsPlugin>(std::move(p));
}

}  // namespace ostrel
