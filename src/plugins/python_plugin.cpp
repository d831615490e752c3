/*
 * Forwards the program's plugin hooks to the methods of a Python object and turns the answers back
 * into Qt and JSON values. A hook takes the interpreter lock first, then a PackageMark, and leaves
 * an empty CallerMark slot that call() fills once it has found the method. Arguments are converted
 * before call() and results after it, while the marks still stand; as locals are destroyed in
 * reverse order, the values go first, then the marks, then the lock. Attribute reads take a
 * shorter path through attr() and text_attr(), which answer a default when the lookup fails.
 * Failed calls and conversions leave as PythonError.
 */
#include <Python.h>

#include "plugins/python_plugin.h"

#include "core/json.h"
#include "plugins/guard_by_default.h"
#include "plugins/guard_class_owners.h"
#include "plugins/guard_owners.h"
#include "plugins/host_callables.h"
#include "plugins/plugin_guard.h"
#include "plugins/plugin_settings_object.h"

#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QSettings>
#include <QWidget>

#include <climits>

namespace ostrel {

using py::Gil;
using py::Ref;

namespace {

// The instance's <name>(*args), under the mark of the method's maker (`maker`, which the
// caller keeps while it handles the result); throws PythonError when it raises.
Ref call(const PythonPlugin& plugin, std::optional<CallerMark>& maker, const char* name,
         std::initializer_list<PyObject*> args) {
  Ref method = Ref::steal(PyObject_GetAttrString(plugin.object(), name));
  if (!method) py::throw_pending();
  // The maker is known only after the lookup, so the caller passes an empty optional and it is
  // filled here. As it lives in the caller's frame, the mark outlasts this function's return.
  maker.emplace(plugin, method.get());
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) py::throw_pending();
  Py_ssize_t i = 0;
  for (PyObject* a : args) {
    // The arguments are borrowed, but PyTuple_SET_ITEM takes over a reference, so each one needs
    // its own first. Without it, destroying the tuple would release objects the caller still
    // holds. The entries must not be null.
    Py_INCREF(a);
    PyTuple_SET_ITEM(tuple.get(), i++, a);
  }
  Ref result = Ref::steal(PyObject_Call(method.get(), tuple.get(), nullptr));
  if (!result) py::throw_pending();
  return result;
}

Ref long_of(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }

// (id, name) pairs from a Python list of 2-sequences.
std::vector<PluginAction> pairs_of(PyObject* list) {
  std::vector<PluginAction> out;
  // A hook that answers None simply has no entries; that is not an error.
  if (!list || list == Py_None) return out;
  // PySequence_Fast takes any iterable: a list or tuple comes back as itself, a generator is read
  // into a new list. The items fetched below are borrowed from `seq`, which therefore has to
  // outlive the loop.
  Ref seq = Ref::steal(PySequence_Fast(list, "a list of (id, name) pairs was expected"));
  if (!seq) py::throw_pending();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref pair = Ref::steal(PySequence_Fast(PySequence_Fast_GET_ITEM(seq.get(), i), "(id, name) pair expected"));
    if (!pair) py::throw_pending();
    // The length is tested, not the type, so ["mute", "Mute"] serves as well as a tuple. One entry
    // with one or three items throws and gives up the whole answer, including the pairs already
    // read.
    if (PySequence_Fast_GET_SIZE(pair.get()) != 2) throw py::PythonError("(id, name) pair expected");
    // Items that are not text go through str(), so (7, "Mute") gives the id "7".
    out.emplace_back(py::to_qstring(PySequence_Fast_GET_ITEM(pair.get(), 0)),
                     py::to_qstring(PySequence_Fast_GET_ITEM(pair.get(), 1)));
  }
  return out;
}

// A widget that plugin code creates without a parent and adds to one of our layouts stays
// owned by its Python object unless the layout's widget has a Python wrapper at that moment;
// without one, Python deletes the widget as soon as the plugin's local variable goes. Holding a
// wrapper of the layout's widget for the duration of the hook lets PyQt hand such widgets over.
Ref wrap_layout_owner(QLayout* layout) {
  // For a nested layout Qt answers the widget of the outermost one; a layout not yet installed on
  // a widget has none, and the result is then an empty Ref.
  QWidget* owner = layout ? layout->parentWidget() : nullptr;
  return owner ? py::wrap_qt(owner, "QtWidgets", "QWidget") : Ref();
}

// A layout of the program's that a package builds into for the length of one call.
class LentLayout {
 public:
  // Counting here and withdrawing in the destructor ends the loan even when the plugin's method
  // raises and the exception unwinds the hook.
  explicit LentLayout(QLayout* layout) : _layout(layout) { guard::count_as_packages(layout); }
  ~LentLayout() {
    if (_layout) guard::withdraw_from_packages(_layout);
  }
  LentLayout(const LentLayout&) = delete;
  LentLayout& operator=(const LentLayout&) = delete;

 private:
  // A QPointer becomes null when its object is destroyed, so a layout deleted during the call is
  // not touched by the destructor.
  QPointer<QLayout> _layout;
};

}  // namespace

CallerMark::CallerMark(const PythonPlugin& plugin, PyObject* callable) {
  // A plugin without a package identity gets no mark, and `_pushed` stays false so that the
  // destructor pops nothing.
  if (plugin.package_identity().isEmpty() || !callable) return;
  const guard::Owner own = guard::owner_of({plugin.package_identity()});
  // The callable's owner is compared with the package's own owner. Only a difference pushes a
  // mark; for the package's own method the PackageMark already in place is enough.
  const guard::Owner maker = guard::hook_owner(callable, plugin.object(), own);
  if (maker == own) return;
  guard::push_mark(maker);
  _pushed = true;
}

CallerMark::~CallerMark() {
  // Pops only what this object pushed. Marks form a stack, so a CallerMark has to end before the
  // mark that was set ahead of it.
  if (_pushed) guard::pop_mark();
}

ValueMark::ValueMark(const PythonPlugin& plugin) {
  if (plugin.package_identity().isEmpty()) return;
  guard::push_mark(guard::kUnknown);
  _pushed = true;
}

ValueMark::~ValueMark() {
  if (_pushed) guard::pop_mark();
}

PythonPlugin::PythonPlugin(Ref instance, QString module_name, QString class_name, QString package_identity)
    : _obj(std::move(instance)),
      _module(std::move(module_name)),
      _class(std::move(class_name)),
      _identity(std::move(package_identity)) {}

PythonPlugin::~PythonPlugin() {
  Gil gil;
  if (gil.ok()) {
    PackageMark mark(_identity);  // what its finalisers do is still the package's
    // Dropped by hand, because members are destroyed only after this body ends, when the lock and
    // the mark would already be gone.
    _obj = Ref();
  } else {
    _obj.release();  // the interpreter has ended: nothing to give back
  }
}

void PythonPlugin::freeze_identity() {
  // Read before the flag is set: if the conversion throws, the plugin stays unfrozen and
  // plugin_id() goes on asking Python.
  _frozen_id = text_attr("plugin_id");
  _frozen = true;
}

Json PythonPlugin::attr(const char* name) const {
  Gil gil;
  if (!gil.ok()) return Json();
  PackageMark mark(_identity);
  Ref v = Ref::steal(PyObject_GetAttrString(_obj.get(), name));
  // Whatever made the lookup fail, a missing name or a property that raised, is cleared and reads
  // as null. An error in the conversion further down still throws.
  if (!v) {
    PyErr_Clear();
    return Json();
  }
  // Set after the lookup, so that fetching the attribute runs under the package's mark and only
  // the conversion under the unknown one.
  ValueMark value_mark(*this);
  return py::to_json(v.get());
}

void PythonPlugin::set_attr(const char* name, const Json& value) {
  Gil gil;
  if (!gil.ok()) return;
  PackageMark mark(_identity);
  Ref v = py::to_py(value);
  // Python takes its own reference to the value, so `v` may go afterwards. Unlike in attr(), a
  // failure here is thrown, for instance when the name is a read-only property.
  if (PyObject_SetAttrString(_obj.get(), name, v.get()) != 0) py::throw_pending();
}

// There are three outcomes: a failed lookup gives `def`, None gives a null string, and anything
// else its text. So a class without plugin_icon shows "fa5s.puzzle-piece", one with plugin_icon =
// None gets an empty name, and plugin_version = 2 reads as "2".
QString PythonPlugin::text_attr(const char* name, const QString& def) const {
  Gil gil;
  if (!gil.ok()) return def;
  PackageMark mark(_identity);
  Ref v = Ref::steal(PyObject_GetAttrString(_obj.get(), name));
  if (!v) {
    PyErr_Clear();
    return def;
  }
  ValueMark value_mark(*this);
  if (v.get() == Py_None) return QString();
  return py::to_qstring(v.get());
}

QString PythonPlugin::plugin_id() const { return _frozen ? _frozen_id : text_attr("plugin_id"); }
QString PythonPlugin::plugin_name() const { return text_attr("plugin_name", QStringLiteral("Unnamed Plugin")); }
QString PythonPlugin::plugin_icon() const { return text_attr("plugin_icon", QStringLiteral("fa5s.puzzle-piece")); }
QString PythonPlugin::plugin_version() const { return text_attr("plugin_version", QStringLiteral("0.0.0")); }
QString PythonPlugin::plugin_author() const { return text_attr("plugin_author"); }
QString PythonPlugin::plugin_description() const { return text_attr("plugin_description"); }
QString PythonPlugin::plugin_icon_color() const { return text_attr("plugin_icon_color"); }
QString PythonPlugin::widget_id() const { return text_attr("widget_id"); }
QString PythonPlugin::plugin_icons_dir() const { return text_attr("plugin_icons_dir"); }
QString PythonPlugin::source() const { return text_attr("_ostrel_source"); }

void PythonPlugin::on_load(QSettings& settings, const QString& settings_id) {
  Gil gil;
  if (!gil.ok()) return;
  PackageMark mark(_identity);
  std::optional<CallerMark> maker;
  // The id decides which keys the plugin can write, so the fallback to plugin_id() applies only
  // when the caller has no id to give.
  Ref s = _plugin_settings_object(settings, settings_id.isEmpty() ? plugin_id() : settings_id, _identity);
  call(*this, maker, "on_load", {s.get()});
}

void PythonPlugin::on_unload() {
  Gil gil;
  if (!gil.ok()) return;
  PackageMark mark(_identity);
  std::optional<CallerMark> maker;
  call(*this, maker, "on_unload", {});
}

std::vector<PluginAction> PythonPlugin::get_macro_actions() {
  Gil gil;
  if (!gil.ok()) return {};
  PackageMark mark(_identity);
  std::optional<CallerMark> maker;
  Ref r = call(*this, maker, "get_macro_actions", {});
  // Converted before `r` and `maker` go out of scope, since reading the answer can run Python code
  // of its own.
  return pairs_of(r.get());
}

std::vector<PluginActionGroup> PythonPlugin::get_macro_action_groups() {
  Gil gil;
  if (!gil.ok()) return {};
  PackageMark mark(_identity);
  std::optional<CallerMark> maker;
  Ref r = call(*this, maker, "get_macro_action_groups", {});
  std::vector<PluginActionGroup> out;
  if (r.get() == Py_None) return out;
  Ref seq = Ref::steal(PySequence_Fast(r.get(), "a list of (group, actions) pairs was expected"));
  if (!seq) py::throw_pending();
  // The size is read again on each round, because converting an item can run the plugin's code,
  // which may change the list.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    Ref pair = Ref::steal(PySequence_Fast(PySequence_Fast_GET_ITEM(seq.get(), i), "(group, actions) expected"));
    if (!pair) py::throw_pending();
    if (PySequence_Fast_GET_SIZE(pair.get()) != 2) throw py::PythonError("(group, actions) pair expected");
    // The inner list follows the rules of pairs_of(): ("Audio", None) becomes a group "Audio"
    // without actions, while a malformed pair inside it throws for the whole answer.
    out.emplace_back(py::to_qstring(PySequence_Fast_GET_ITEM(pair.get(), 0)),
                     pairs_of(PySequence_Fast_GET_ITEM(pair.get(), 1)));
  }
  return out;
}

std::map<QString, QString> PythonPlugin::get_macro_action_icons() {
  Gil gil;
  if (!gil.ok()) return {};
  PackageMark mark(_identity);
  std::optional<CallerMark> maker;
  Ref r = call(*this, maker, "get_macro_action_icons", {});
  std::map<QString, QString> out;
  // Going through JSON turns the keys into text, so {1: "fa5s.play"} is stored under "1". An
  // answer that is not a dict leaves the map empty.
  const Json j = py::to_json(r.get());
  if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it) out[QString::fromStdString(it.key())] = json_to_qstring(it.value());
  return out;
}

Json PythonPlugin::get_macro_step_defaults() {
  Gil gil;
  if (!gil.ok()) return Json::object();
  PackageMark mark(_identity);
  std::optional<CallerMark> maker;
  Ref r = call(*this, maker, "get_macro_step_defaults", {});
  Json j = py::to_json(r.get());
  // Callers get a JSON object whatever the plugin answered: None or a list becomes {}.
  return j.is_object() ? j : Json::object();
}

void PythonPlugin::prime_client(QSettings& settings) {
  Gil gil;
  if (!gil.ok()) return;
  PackageMark mark(_identity);
  std::optional<CallerMark> maker;
  // Uses plugin_id(), which is the frozen id once the plugin is registered, whereas on_load() can
  // be given another one.
  Ref s = _plugin_settings_object(settings, plugin_id(), _identity);
  call(*this, maker, "prime_client", {s.get()});
}

void PythonPlugin::execute_macro_step(const Json& step) {
  Gil gil;
  if (!gil.ok()) return;
  PackageMark mark(_identity);
  std::optional<CallerMark> maker;
  // The plugin receives newly built Python objects, so changing its dict leaves the caller's
  // `step` as it was.
  Ref s = py::to_py(step);
  call(*this, maker, "execute_macro_step", {s.get()});
}

QString PythonPlugin::describe_macro_step(const Json& step) {
  Gil gil;
  // Without an interpreter plugin_name() cannot read the attribute either, and the text becomes
  // "Unnamed Plugin".
  if (!gil.ok()) return plugin_name();
  PackageMark mark(_identity);
  std::optional<CallerMark> maker;
  Ref s = py::to_py(step);
  Ref r = call(*this, maker, "describe_macro_step", {s.get()});
  return py::to_qstring(r.get());
}

std::optional<std::pair<QString, QString>> PythonPlugin::get_slider_mode() {
  Gil gil;
  if (!gil.ok()) return std::nullopt;
  PackageMark mark(_identity);
  std::optional<CallerMark> maker;
  Ref r = call(*this, maker, "get_slider_mode", {});
  // Cleared only after the method has returned, so a call that raises leaves the flag from the
  // previous answer.
  _bad_mode = false;
  // None, an empty tuple and other false values mean that there is no slider mode; they are not
  // counted as bad answers.
  if (!py::truthy(r.get())) return std::nullopt;
  // Only a tuple or list of two counts: ("mix", "Mixer") is returned as a pair, while "ab" or a
  // tuple of three sets `_bad_mode`. Testing the type keeps a two-letter string from passing as a
  // pair.
  if ((PyTuple_Check(r.get()) || PyList_Check(r.get())) && PySequence_Size(r.get()) == 2) {
    Ref a = Ref::steal(PySequence_GetItem(r.get(), 0)), b = Ref::steal(PySequence_GetItem(r.get(), 1));
    if (a && b) return std::make_pair(py::to_qstring(a.get()), py::to_qstring(b.get()));
    // A subclass with its own item access can fail here; the error is dropped and the answer
    // counts as bad.
    PyErr_Clear();
  }
  _bad_mode = true;
  return std::nullopt;
}

void PythonPlugin::build_macro_editor(const Json& step, int row, QLayout* layout, StepUpdate upd,
                                      StepUpdate upd_refresh, CaptionLabel lbl) {
  Gil gil;
  if (!gil.ok()) return;
  PackageMark mark(_identity);
  std::optional<CallerMark> maker;
  // The editor's callbacks change the builder's widgets: the package's own code, on the window's
  // thread, only.
  const QString editor = QStringLiteral("the step editor");
  // This lambda borrows `editor` and is used only within this function. The inner one copies `fn`,
  // so a callable that the plugin keeps holds its own updater after the builder has returned.
  auto updater = [this, &editor](StepUpdate fn) {
    return _package_callable(_identity, editor, true, [fn](PyObject* args) {
      // A bad argument raises its own error in the plugin's call.
      PyObject *r = nullptr, *k = nullptr, *v = nullptr;
      // "O!OO" demands an int first and leaves the other two open. The three pointers are borrowed
      // from `args`, so they are converted before the callback returns.
      if (!PyArg_ParseTuple(args, "O!OO", &PyLong_Type, &r, &k, &v)) throw py::PythonError("step update refused");
      const long row_no = PyLong_AsLong(r);
      // PyLong_AsLong answers -1 both for an error and for the number -1; only a pending Python
      // error tells them apart.
      if (row_no == -1 && PyErr_Occurred()) throw py::PythonError("step update refused");
      // Where long is wider than int, the cast below would wrap: row 2147483648 would arrive as
      // -2147483648. Such a row is refused with an OverflowError instead.
      if (row_no < INT_MIN || row_no > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "no step has that row");
        throw py::PythonError("step update refused");
      }
      if (fn) fn(static_cast<int>(row_no), py::to_qstring(k), py::to_json(v));
      return Ref::borrow(Py_None);
    });
  };
  Ref caption = _package_callable(_identity, editor, true, [lbl](PyObject* args) {
    PyObject* t = nullptr;
    if (!PyArg_ParseTuple(args, "O", &t)) throw py::PythonError("caption refused");
    // When the caller gives no label maker, a plain label without a parent is created. A maker
    // that is given must not return null, as the label is used at once.
    QLabel* label = lbl ? lbl(py::to_qstring(t)) : new QLabel(py::to_qstring(t));
    label->setTextFormat(Qt::PlainText);  // the plugin's words, never markup
    guard::count_as_packages(label);      // made for the package: its to show, hide or delete
    Ref w = py::wrap_qt(label, "QtWidgets", "QLabel");
    return w;
  });
  Ref s = py::to_py(step), rw = long_of(row), lay = py::wrap_qt(layout, "QtWidgets", "QLayout");
  Ref u = updater(std::move(upd)), ur = updater(std::move(upd_refresh));
  // Not read again, but it has to stay in scope until the call below has returned.
  Ref owner = wrap_layout_owner(layout);
  // The step editor's layout holds the builder's own fields too, and is used again for the next
  // step: the package's to add to while it builds its editor only.
  LentLayout lent(layout);
  call(*this, maker, "build_macro_editor", {s.get(), rw.get(), lay.get(), u.get(), ur.get(), caption.get()});
}

void PythonPlugin::build_slider_config_ui(int slider_index, QLayout* layout, QSettings& settings) {
  Gil gil;
  if (!gil.ok()) return;
  PackageMark mark(_identity);
  std::optional<CallerMark> maker;
  Ref i = long_of(slider_index), lay = py::wrap_qt(layout, "QtWidgets", "QLayout");
  Ref s = _plugin_settings_object(settings, plugin_id(), _identity);
  Ref owner = wrap_layout_owner(layout);
  // The package's page to build into: the layout and the widget that holds it.
  guard::count_as_packages(layout);
  // Unlike the loan in build_macro_editor(), this is not withdrawn when the call ends, so the page
  // still counts as the package's afterwards.
  if (layout) guard::count_as_packages(layout->parentWidget());
  call(*this, maker, "build_slider_config_ui", {i.get(), lay.get(), s.get()});
}

Json PythonPlugin::save_slider_config(int slider_index) {
  Gil gil;
  if (!gil.ok()) return Json::object();
  PackageMark mark(_identity);
  std::optional<CallerMark> maker;
  Ref i = long_of(slider_index);
  Ref r = call(*this, maker, "save_slider_config", {i.get()});
  Json j = py::to_json(r.get());
  return j.is_object() ? j : Json::object();
}

bool PythonPlugin::has_settings_ui() {
  Gil gil;
  if (!gil.ok()) return false;
  PackageMark mark(_identity);
  std::optional<CallerMark> maker;
  Ref r = call(*this, maker, "has_settings_ui", {});
  // Python's own truth rules apply: None, 0 and "" mean no settings page, and a __bool__ that
  // raises throws.
  return py::truthy(r.get());
}

void PythonPlugin::build_settings_ui(QLayout* layout, QSettings& settings) {
  Gil gil;
  if (!gil.ok()) return;
  PackageMark mark(_identity);
  std::optional<CallerMark> maker;
  Ref lay = py::wrap_qt(layout, "QtWidgets", "QLayout"), s = _plugin_settings_object(settings, plugin_id(), _identity);
  Ref owner = wrap_layout_owner(layout);
  // The package's page to build into: the layout and the widget that holds it.
  guard::count_as_packages(layout);
  // As in build_slider_config_ui(), the page stays the package's after the method returns.
  if (layout) guard::count_as_packages(layout->parentWidget());
  call(*this, maker, "build_settings_ui", {lay.get(), s.get()});
}

void PythonPlugin::on_widget_event(const QString& widget_id, const QString& element_id, const QString& action) {
  Gil gil;
  if (!gil.ok()) return;
  PackageMark mark(_identity);
  std::optional<CallerMark> maker;
  Ref w = py::to_py(widget_id), e = py::to_py(element_id), a = py::to_py(action);
  call(*this, maker, "on_widget_event", {w.get(), e.get(), a.get()});
}

void PythonPlugin::on_widget_shown(const QString& widget_id) {
  Gil gil;
  if (!gil.ok()) return;
  PackageMark mark(_identity);
  std::optional<CallerMark> maker;
  Ref w = py::to_py(widget_id);
  call(*this, maker, "on_widget_shown", {w.get()});
}

void PythonPlugin::on_widget_hidden(const QString& widget_id) {
  Gil gil;
  if (!gil.ok()) return;
  PackageMark mark(_identity);
  std::optional<CallerMark> maker;
  Ref w = py::to_py(widget_id);
  call(*this, maker, "on_widget_hidden", {w.get()});
}

std::optional<QString> PythonPlugin::widget_bundle_dir() {
  Gil gil;
  if (!gil.ok()) return std::nullopt;
  PackageMark mark(_identity);
  std::optional<CallerMark> maker;
  Ref r = call(*this, maker, "widget_bundle_dir", {});
  // Only None means that there is no directory; an empty string comes back as a value that is set.
  if (r.get() == Py_None) return std::nullopt;
  return py::to_qstring(r.get());
}

std::vector<std::pair<QString, QString>> PythonPlugin::widget_bundle_dirs() {
  Gil gil;
  if (!gil.ok()) return {};
  PackageMark mark(_identity);
  std::optional<CallerMark> maker;
  Ref r = call(*this, maker, "widget_bundle_dirs", {});
  // This fits only while PluginAction is a pair of two QStrings; with another type the returned
  // vector would no longer convert.
  return pairs_of(r.get());
}

void PythonPlugin::handle_slider_value(int index, int value, double fraction) {
  Gil gil;
  if (!gil.ok()) return;
  PackageMark mark(_identity);
  std::optional<CallerMark> maker;
  Ref i = long_of(index), v = long_of(value), f = Ref::steal(PyFloat_FromDouble(fraction));
  if (!f) py::throw_pending();
  call(*this, maker, "handle_slider_value", {i.get(), v.get(), f.get()});
}

std::optional<QString> PythonPlugin::get_slider_color(int index) {
  Gil gil;
  if (!gil.ok()) return std::nullopt;
  PackageMark mark(_identity);
  std::optional<CallerMark> maker;
  Ref i = long_of(index);
  Ref r = call(*this, maker, "get_slider_color", {i.get()});
  // Here an empty string counts as no colour, just like None, which differs from
  // widget_bundle_dir().
  if (!py::truthy(r.get())) return std::nullopt;
  return py::to_qstring(r.get());
}

}  // namespace ostrel
