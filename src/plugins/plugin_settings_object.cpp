// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/plugin_settings_object.h"

#include "core/plugin_registry.h"
#include "plugins/host_callables.h"
#include "plugins/trust_gate.h"

#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <memory>

namespace ostrel {

using py::Ref;

namespace {

// Bounds the recursion in both directions, but the two ends differ: reading turns whatever lies
// below the limit into its text, while writing refuses a list or dict there with a TypeError. A
// Python list that contains itself therefore ends in an error instead of exhausting the stack.
constexpr int kMaxDepth = 32;

// Raises `type` in the calling plugin code (the host callable keeps a Python error it finds set).
[[noreturn]] void raise(PyObject* type, const QString& text) {
  PyErr_SetString(type, text.toUtf8().constData());
  throw py::PythonError(text.toStdString());
}

// Needs the interpreter lock. A scalar that cannot be made comes back as a null Ref with the
// Python error still pending, which is why the list and map branches test each item; a container
// that fails throws instead.
Ref variant_to_py(const QVariant& v, int depth = 0) {
  switch (static_cast<QMetaType::Type>(v.userType())) {
    case QMetaType::UnknownType:
      return Ref::borrow(Py_None);
    case QMetaType::Bool:
      return Ref::borrow(v.toBool() ? Py_True : Py_False);
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
      return Ref::steal(PyLong_FromLongLong(v.toLongLong()));
    // Unsigned kinds are converted on their own path: 18446744073709551615 taken through
    // toLongLong() would reach the plugin as -1.
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
      return Ref::steal(PyLong_FromUnsignedLongLong(v.toULongLong()));
    case QMetaType::Double:
    case QMetaType::Float:
      return Ref::steal(PyFloat_FromDouble(v.toDouble()));
    case QMetaType::QByteArray: {
      const QByteArray b = v.toByteArray();
      return Ref::steal(PyBytes_FromStringAndSize(b.constData(), b.size()));
    }
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
      Ref list = Ref::steal(PyList_New(0));
      if (!list) py::throw_pending();
      for (const QVariant& e : v.toList()) {
        Ref item = depth < kMaxDepth ? variant_to_py(e, depth + 1) : py::to_py(e.toString());
        if (!item || PyList_Append(list.get(), item.get()) != 0) py::throw_pending();
      }
      return list;
    }
    case QMetaType::QVariantMap: {
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) py::throw_pending();
      const QVariantMap m = v.toMap();
      for (auto it = m.begin(); it != m.end(); ++it) {
        Ref k = py::to_py(it.key());
        Ref item = depth < kMaxDepth ? variant_to_py(it.value(), depth + 1) : py::to_py(it.value().toString());
        if (!item || PyDict_SetItem(dict.get(), k.get(), item.get()) != 0) py::throw_pending();
      }
      return dict;
    }
    // Kinds without a branch of their own, a date for instance, reach the plugin as QVariant's
    // text form.
    default:
      return py::to_py(v.toString());
  }
}

// The stored value as the Python type the plugin asked for (PyQt's `type=` argument).
Ref variant_as(const QVariant& v, const QString& type) {
  // These conversions are QVariant's and raise nothing on a mismatch: a stored text "12" asked for
  // as int gives 12, while "abc" gives 0. A type name not listed here falls through to the value's
  // own type.
  if (type == QLatin1String("int")) return Ref::steal(PyLong_FromLongLong(v.toLongLong()));
  if (type == QLatin1String("float")) return Ref::steal(PyFloat_FromDouble(v.toDouble()));
  if (type == QLatin1String("bool")) return Ref::borrow(v.toBool() ? Py_True : Py_False);
  if (type == QLatin1String("str")) return py::to_py(v.toString());
  // toStringList() makes a text of each element, so a stored [1, 2] comes back as ["1", "2"], and
  // a single stored text becomes a list of one.
  if (type == QLatin1String("list")) return variant_to_py(QVariant(v.toStringList()));
  if (type == QLatin1String("bytes")) return variant_to_py(QVariant(v.toByteArray()));
  return variant_to_py(v);
}

QVariant py_to_variant(PyObject* o, int depth = 0) {
  if (!o || o == Py_None) return QVariant();
  // Tested before int because Python's bool is a subclass of int; the other way round True would
  // be stored as the number 1.
  if (PyBool_Check(o)) return QVariant(o == Py_True);
  if (PyLong_Check(o)) {
    const long long n = PyLong_AsLongLong(o);
    // -1 is also a valid setting, so only the pending error tells an overflow apart:
    // 9223372036854775807 is stored, one more raises.
    if (n == -1 && PyErr_Occurred()) throw py::PythonError("integer out of range");
    return QVariant(n);
  }
  if (PyFloat_Check(o)) return QVariant(PyFloat_AsDouble(o));
  if (PyUnicode_Check(o)) return QVariant(py::to_qstring(o));
  if (PyBytes_Check(o))
    return QVariant(QByteArray(PyBytes_AS_STRING(o), static_cast<int>(PyBytes_GET_SIZE(o))));
  if (depth < kMaxDepth && (PyList_Check(o) || PyTuple_Check(o))) {
    Ref seq = Ref::steal(PySequence_Fast(o, "a sequence was expected"));
    if (!seq) py::throw_pending();
    QVariantList items;
    bool texts = true;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      PyObject* e = PySequence_Fast_GET_ITEM(seq.get(), i);
      texts = texts && PyUnicode_Check(e);
      items << py_to_variant(e, depth + 1);
    }
    // ["a", "b"] is stored as a QStringList, ["a", 1] as a QVariantList. An empty list takes this
    // branch too, since no element has cleared the flag. Tuples are stored the same way, so they
    // read back as lists.
    if (texts) {
      QStringList list;
      for (const QVariant& e : items) list << e.toString();
      return QVariant(list);
    }
    return QVariant(items);
  }
  // QVariantMap sorts by key, so a dict's insertion order is not kept: {"b": 1, "a": 2} reads back
  // with "a" first. The references PyDict_Next hands out are borrowed and must not be released
  // here.
  if (depth < kMaxDepth && PyDict_Check(o)) {
    QVariantMap map;
    PyObject *k = nullptr, *val = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &k, &val)) map.insert(py::to_qstring(k), py_to_variant(val, depth + 1));
    return QVariant(map);
  }
  // Lists, tuples and dicts nested beyond kMaxDepth end up here as well, because the depth test in
  // the conditions above fails for them.
  raise(PyExc_TypeError,
        QStringLiteral("a setting cannot hold a value of type %1").arg(QString::fromUtf8(Py_TYPE(o)->tp_name)));
}

// The text of argument i of an op call.
QString text_arg(PyObject* args, Py_ssize_t i) {
  PyObject* a = PyTuple_Check(args) && PyTuple_GET_SIZE(args) > i ? PyTuple_GET_ITEM(args, i) : nullptr;
  if (!a) raise(PyExc_TypeError, QStringLiteral("missing argument"));
  return py::to_qstring(a);
}

// Holds copies of the file name and format instead of a pointer, so an operation does not depend
// on the host's QSettings object still being alive.
struct Store {
  QString file;
  QSettings::Format format;
  QString plugin_id;
  // A QSettings of its own for each call: several objects on one store share what they hold in
  // this process, and each may be used on any thread.
  std::unique_ptr<QSettings> open() const { return std::make_unique<QSettings>(file, format); }
};

// Both values go into one arg() call, which fills the marks in a single pass: a "%1" inside the
// plugin's key is shown as it is and not replaced.
[[noreturn]] void refuse_write(const Store& s, const QString& key) {
  raise(PyExc_PermissionError, QStringLiteral("plugin '%1' may only change its own settings (plugin_%1_...), not '%2'")
                                   .arg(s.plugin_id, key));
}

// The settings store holds the user's settings and every plugin's values: a plugin reads its own.
[[noreturn]] void refuse_read(const Store& s, const QString& key) {
  raise(PyExc_PermissionError, QStringLiteral("plugin '%1' may only read its own settings (plugin_%1_...), not '%2'")
                                   .arg(s.plugin_id, key));
}

// Runs one operation: args holds its name, then its arguments. The branches that take a key check
// its owner before opening the store. Python objects are converted to Qt values before the
// interpreter lock is released and results are converted back after it is retaken, so no Python
// object is touched in between.
Ref op(const Store& s, PyObject* args) {
  const QString what = text_arg(args, 0);
  if (what == QLatin1String("value")) {
    const QString key = text_arg(args, 1), type = text_arg(args, 2);
    if (!_is_plugins_own_name(s.plugin_id, key)) refuse_read(s, key);
    QVariant v;
    bool found = false;
    // The macro pair opens and closes a C++ block, so results needed afterwards, here v and found,
    // must be declared before it.
    Py_BEGIN_ALLOW_THREADS
    auto store = s.open();
    found = store->contains(key);
    if (found) v = store->value(key);
    Py_END_ALLOW_THREADS
    Ref value = found ? (type.isEmpty() ? variant_to_py(v) : variant_as(v, type)) : Ref::borrow(Py_None);
    if (!value) py::throw_pending();
    // The flag separates a missing key, (False, None), from a stored value that itself reads as
    // None, (True, None).
    return Ref::steal(PyTuple_Pack(2, found ? Py_True : Py_False, value.get()));
  }
  if (what == QLatin1String("set") || what == QLatin1String("remove")) {
    const QString key = text_arg(args, 1);
    if (!_is_plugins_own_name(s.plugin_id, key)) refuse_write(s, key);
    const bool set = what == QLatin1String("set");
    // A "set" without a third argument stores the same invalid QVariant as None does. A value that
    // cannot be converted throws here, before the store is opened, so the old setting stays.
    const QVariant value = set ? py_to_variant(PyTuple_Size(args) > 2 ? PyTuple_GET_ITEM(args, 2) : nullptr) : QVariant();
    Py_BEGIN_ALLOW_THREADS
    auto store = s.open();
    if (set) {
      store->setValue(key, value);
    } else {
      // QSettings also removes the keys below this one: "plugin_x_g" takes "plugin_x_g/a" with it.
      // An empty key would clear the whole store, but it has already failed the prefix check.
      store->remove(key);
    }
    Py_END_ALLOW_THREADS
    return Ref::borrow(Py_None);
  }
  if (what == QLatin1String("contains")) {
    const QString key = text_arg(args, 1);
    if (!_is_plugins_own_name(s.plugin_id, key)) refuse_read(s, key);
    bool found = false;
    Py_BEGIN_ALLOW_THREADS
    found = s.open()->contains(key);
    Py_END_ALLOW_THREADS
    return Ref::borrow(found ? Py_True : Py_False);
  }
  if (what == QLatin1String("keys")) {
    const QString which = text_arg(args, 1);
    QStringList keys;
    Py_BEGIN_ALLOW_THREADS
    auto store = s.open();
    // For a stored "plugin_x_g/a", "groups" yields "plugin_x_g", "child" leaves it out, and any
    // other word lists the full path.
    keys = which == QLatin1String("groups") ? store->childGroups()
           : which == QLatin1String("child") ? store->childKeys()
                                              : store->allKeys();
    Py_END_ALLOW_THREADS
    // Only the names of its own settings (a group of its own is one of them).
    QStringList own;
    for (const QString& k : keys)
      if (_is_plugins_own_name(s.plugin_id, k)) own << k;
    return variant_to_py(QVariant(own));
  }
  if (what == QLatin1String("sync")) {
    Py_BEGIN_ALLOW_THREADS
    s.open()->sync();
    Py_END_ALLOW_THREADS
    return Ref::borrow(Py_None);
  }
  raise(PyExc_ValueError, QStringLiteral("unknown settings operation ") + what);
}

}  // namespace

bool _is_plugins_own_name(const QString& plugin_id, const QString& name) {
  // Without an id the prefix would be "plugin__", which identifies no plugin, so nothing is owned.
  if (plugin_id.isEmpty()) return false;
  const QString prefix = QStringLiteral("plugin_") + plugin_id + QLatin1Char('_');
  if (!name.startsWith(prefix)) return false;
  // Every id known in this run: loaded plugins, and every package the trust gate saw (loaded,
  // disabled or waiting for the user alike).
  QStringList others = _claimed_plugin_ids();
  for (const auto& [other, plugin] : PluginRegistry::instance().plugins()) {
    (void)plugin;
    others << other;
  }
  // For plugin a, the known id a_b takes "plugin_a_b_c" away, while "plugin_a_bc" stays a's. Only
  // longer ids count: the plugin's own id is usually in the list too and would otherwise refuse
  // each of its names, and a shorter id never takes a name from a longer one.
  for (const QString& other : others) {
    if (other.size() > plugin_id.size() && name.startsWith(QStringLiteral("plugin_") + other + QLatin1Char('_')))
      return false;
  }
  return true;
}

py::Ref _plugin_settings_object(const QSettings& settings, const QString& plugin_id, const QString& identity) {
  auto store = std::make_shared<Store>(Store{settings.fileName(), settings.format(), plugin_id});
  // The callable shares ownership of the store description, so it stays valid for as long as
  // Python code keeps the settings object.
  Ref fn = _package_callable(identity, QStringLiteral("the settings"), false,
                             [store](PyObject* args) { return op(*store, args); });
  Ref cls = py::host_attr("PluginSettings");
  if (!cls) throw py::PythonError("the plugin SDK has no PluginSettings");
  Ref obj = Ref::steal(PyObject_CallFunctionObjArgs(cls.get(), fn.get(), nullptr));
  if (!obj) py::throw_pending();
  return obj;
}

}  // namespace ostrel
