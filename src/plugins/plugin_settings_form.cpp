// A plugin's settings panel: the plugin's own build_settings_ui or the form generated from
// settings.schema.json, the form's rows (one per field, built by the kind's builder), its
// show_when rules, the validation of text and password values, and the writing of every change.
#include "plugins/plugin_settings_form.h"

#include "core/file_config.h"
#include "core/json_truth.h"
#include "core/maker_api.h"
#include "core/secret_keeper.h"
#include "core/secrets.h"
#include "macros/program_launcher.h"
#include "plugins/canonical_json.h"
#include "plugins/settings_fields.h"
#include "ui/legible.h"
#include "ui/palette.h"
#include "ui/standard_dialogs.h"
#include "ui/open_for_user.h"

#include <QColorDialog>
#include <QEvent>
#include <QDebug>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QRegularExpression>
#include <QSettings>
#include <QVBoxLayout>

#include <map>

namespace ostrel {

namespace {

// Holds the form for as long as the layout it was built into lives, and has it read the stored
// values again whenever the widget it was built in is shown: the same plugin's form elsewhere
// (the Plugins page, the Widgets page) may have changed them meanwhile.
class FormHolder : public QObject {
 public:
  // The layout is passed as parent, so Qt deletes the holder together with the layout, and the
  // unique_ptr then deletes the form. Nothing else may delete either of them.
  FormHolder(std::unique_ptr<_SchemaForm> form, QObject* parent) : QObject(parent), _form(std::move(form)) {
    // Built now from the stores as they are: a showing in this same turn has nothing new to read.
    QMetaObject::invokeMethod(this, [this] { _fresh = false; }, Qt::QueuedConnection);
  }
  // The pointer is borrowed and dangles once the layout is gone.
  _SchemaForm* form() const { return _form.get(); }

  // Installed on the layout's parent widget by _render_settings_schema. It returns false even
  // after a reload, so the widget still handles its own show event.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Show && !_fresh) _form->reload();
    return false;
  }

 private:
  std::unique_ptr<_SchemaForm> _form;
  bool _fresh = true;
};

// Used inside catch handlers to name the plugin in the log. Asking for the id can itself throw,
// and an exception leaving the handler would escape the render functions, so a failed or empty id
// becomes "?".
QString pid_or_q(SettingsFormPlugin& p) {
  QString id;
  try {
    id = p.plugin_id();
  } catch (...) {
  }
  return id.isEmpty() ? QStringLiteral("?") : id;
}

}  // namespace

using namespace settings_fields;

// Id "clock" and key "zone" give "plugin_clock_zone". Both texts go into one arg() call, which
// replaces in a single pass, so a "%2" inside an id is not filled in by the key.
QString _plugin_value_name(const QString& plugin_id, const QString& key) {
  return QStringLiteral("plugin_%1_%2").arg(plugin_id, key);
}

// Gives the text Python's str() would for simple values: null is "None" and true is "True", with
// capitals, and a string comes back without quotes. Rules, options and labels are compared and
// shown through this text, so the number 5 and the string "5" count as equal there. Arrays and
// objects become ASCII JSON.
QString _py_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return QStringLiteral("None");
    case Json::value_t::boolean: return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    case Json::value_t::number_integer: return QString::number(value.get<long long>());
    // Kept apart from the signed case because a value above the largest long long would turn
    // negative if read as signed.
    case Json::value_t::number_unsigned: return QString::number(value.get<unsigned long long>());
    case Json::value_t::number_float: return QString::fromStdString(_float_repr(value.get<double>()));
    case Json::value_t::string: return QString::fromStdString(value.get<std::string>());
    default: return QString::fromStdString(_ascii_json_dumps(value));
  }
}

// The schema is looked for beside the entry module. A plugin that throws, has no source or has no
// such file yields "", which callers read as having no generated form.
QString _plugin_settings_schema_path(SettingsFormPlugin& plugin) {
  QString src;
  try {
    src = plugin.entry_source();
  } catch (...) {
    return QString();
  }
  if (src.isEmpty()) return QString();
  const QString path = QFileInfo(src).absoluteDir().filePath(QStringLiteral("settings.schema.json"));
  // A folder that happens to carry this name does not count.
  return QFileInfo(path).isFile() ? path : QString();
}

// A hook that throws counts as having no panel of its own, but the plugin still has settings if a
// schema file lies beside its entry module.
bool _plugin_has_settings(SettingsFormPlugin& plugin) {
  bool own = false;
  try {
    own = plugin.has_settings_ui();
  } catch (...) {
    own = false;
  }
  return own || !_plugin_settings_schema_path(plugin).isEmpty();
}

// The plugin's own panel wins, and the schema is used only when has_settings_ui() says no. True
// after build_settings_ui means that it returned without throwing, not that it added anything. An
// exception ends in false without trying the schema, since the plugin may already have put widgets
// into the layout.
bool _render_plugin_settings(const std::shared_ptr<SettingsFormPlugin>& plugin, QVBoxLayout* layout,
                             QSettings& settings) {
  if (!plugin || !layout) return false;
  bool own = false;
  try {
    own = plugin->has_settings_ui();
    if (own) {
      plugin->build_settings_ui(layout, settings);
      return true;
    }
  } catch (const std::exception& e) {
    qWarning().noquote() << QStringLiteral("Plugin '%1' build_settings_ui failed").arg(pid_or_q(*plugin))
                         << QString::fromUtf8(e.what());
    return false;
  } catch (...) {
    qWarning().noquote() << QStringLiteral("Plugin '%1' build_settings_ui failed").arg(pid_or_q(*plugin));
    return false;
  }
  const QString schema = _plugin_settings_schema_path(*plugin);
  if (schema.isEmpty()) return false;
  return _render_settings_schema(plugin, layout, schema);
}

// Returns false when nothing usable came out: a null argument, an unreadable file, a "fields" that
// is not an array, or a form without a single row. A root that is no object, or one without
// "fields", counts as an empty list and so ends in false too.
bool _render_settings_schema(const std::shared_ptr<SettingsFormPlugin>& plugin, QVBoxLayout* layout,
                             const QString& schema_path) {
  if (!plugin || !layout) return false;
  try {
    QFile f(schema_path);
    bool ok = f.open(QIODevice::ReadOnly);
    Json root;
    // If the file did not open, ok is still false and parsing is skipped, so one check below
    // covers both failures.
    if (ok) root = json_parse(f.readAll().toStdString(), &ok);
    if (!ok) {
      qWarning().noquote() << QStringLiteral("Plugin '%1': unreadable settings.schema.json").arg(pid_or_q(*plugin));
      return false;
    }
    Json fields = Json::array();
    if (root.is_object()) {
      const Json* f_ = json_member(root, "fields");
      if (f_) fields = *f_;
    }
    if (!fields.is_array()) return false;
    auto form = std::make_unique<_SchemaForm>(plugin, layout);
    _SchemaForm* raw = form.get();
    // The holder takes the form before the rows are built, so the form lives as long as the layout
    // even if build() throws halfway. The raw pointer stays valid because the move hands over
    // ownership without moving the object.
    auto* holder = new FormHolder(std::move(form), layout);
    // A layout without a parent widget gets no filter, so its form does not reread the stores on
    // being shown. Qt drops the filter by itself when the holder is deleted.
    if (QWidget* host = layout->parentWidget()) host->installEventFilter(holder);
    return raw->build(fields);
  } catch (const std::exception& e) {
    qWarning().noquote() << QStringLiteral("Plugin '%1': settings schema render failed").arg(pid_or_q(*plugin))
                         << QString::fromUtf8(e.what());
  } catch (...) {
    qWarning().noquote() << QStringLiteral("Plugin '%1': settings schema render failed").arg(pid_or_q(*plugin));
  }
  return false;
}

// Finds the holder among the layout's QObject children. Null means that no generated form was
// built here, for instance because the plugin drew its own panel. If the layout was rendered into
// twice, the first holder found is returned.
_SchemaForm* _schema_form_of(QLayout* layout) {
  if (!layout) return nullptr;
  for (QObject* c : layout->children())
    if (auto* h = dynamic_cast<FormHolder*>(c)) return h->form();
  return nullptr;
}

_SchemaForm::_SchemaForm(std::shared_ptr<SettingsFormPlugin> plugin, QVBoxLayout* layout)
    : _plugin(std::move(plugin)), _layout(layout) {
  _choose_color = [](const QColor& current, QWidget* parent) -> std::optional<QColor> {
    const QColor c = QColorDialog::getColor(current, parent);
    // Qt reports a cancelled dialog as an invalid colour. Turning it into nullopt lets the caller
    // tell "keep the old colour" from a real choice.
    if (!c.isValid()) return std::nullopt;
    return c;
  };
  _choose_file = [](QWidget* parent, const QString& title, const QString& filter) {
    return _choose_open_file(parent, title, filter);
  };
  _choose_folder = [](QWidget* parent, const QString& title) {
    return _choose_directory(parent, title);
  };
  _open_url = [](const QString& url) { _open_address_for_user(url, nullptr); };
}

// One bad field is logged and skipped, and the fields after it are still built. _building keeps
// reload() out while the rows are incomplete. The closing _evaluate(false) applies the show_when
// rules but shows no messages, so a required field nobody has touched yet does not greet the user
// with an error.
bool _SchemaForm::build(const Json& fields) {
  _building = true;
  for (const Json& field : fields) {
    if (!field.is_object()) continue;
    try {
      build_field(field);
    } catch (const std::exception& e) {
      qWarning().noquote() << QStringLiteral("settings field failed: %1").arg(QString::fromStdString(field.dump()))
                           << QString::fromUtf8(e.what());
    } catch (...) {
      qWarning().noquote() << QStringLiteral("settings field failed: %1").arg(QString::fromStdString(field.dump()));
    }
  }
  _building = false;
  _evaluate(false);
  return _added > 0;
}

// A failing read gives the default instead of an exception, so the field can still be built.
Json _SchemaForm::stored(const QString& key, const Json& def) {
  try {
    return _plugin->pget(key, def);
  } catch (const std::exception& e) {
    qWarning().noquote() << QStringLiteral("settings _pget failed for '%1'").arg(key) << QString::fromUtf8(e.what());
    return def;
  }
}

// Brings both sources of options to one shape, an array of objects with "value" and "label" as
// text. A non-empty "options" array wins; an empty one falls through to the plugin method named by
// "options_from". A missing method, an exception or a result that is no array gives an empty list.
// The plain option 5 becomes value "5" and label "5".
Json _SchemaForm::options_of(const Json& field) {
  Json opts;
  if (const Json* o = json_member(field, "options"); o && o->is_array() && !o->empty()) {
    opts = *o;
  } else if (const Json* from = json_member(field, "options_from"); from && from->is_string()) {
    const QString method = QString::fromStdString(from->get<std::string>());
    try {
      if (_plugin->has_method(method)) {
        const Json r = _plugin->call(method, std::nullopt);
        if (r.is_array()) opts = r;
      }
    } catch (const std::exception& e) {
      qWarning().noquote() << QStringLiteral("options_from '%1' failed").arg(method) << QString::fromUtf8(e.what());
    }
  }
  Json out = Json::array();
  if (!opts.is_array()) return out;
  // The cap applies to both sources, as a plugin method can return a list of any length.
  if (opts.size() > size_t(kMaxFieldItems)) {
    qWarning().noquote() << QStringLiteral("Settings field '%1' offers %2 options: the first %3 are shown")
                                .arg(json_text(field, "key"))
                                .arg(opts.size())
                                .arg(kMaxFieldItems);
  }
  for (const Json& o : json_first(opts, size_t(kMaxFieldItems))) {
    QString value, label;
    if (o.is_object()) {
      const Json* v = json_member(o, "value");
      // An option object without a value gets "" as its value, and one without a label shows its
      // value: {"value": true} becomes value "True", label "True".
      value = v && !v->is_null() ? _py_text(*v) : QString();
      const Json* l = json_member(o, "label");
      label = l && !l->is_null() ? _py_text(*l) : value;
    } else {
      value = label = _py_text(o);
    }
    out.push_back({{"value", to_std(value)}, {"label", to_std(label)}});
  }
  return out;
}

// Null becomes an empty string here, because _py_text would put the word "None" into the field.
QString _SchemaForm::stored_text(const QString& key, const Json& def) {
  const Json v = stored(key, def);
  return v.is_null() ? QString() : _py_text(v);
}

QString _SchemaForm::stored_text(const Field& f, const Json& fallback) { return stored_text(f.key, f.default_or(fallback)); }

// Callbacks run in the order they were registered. The key is kept beside each one so that
// reload() can leave out a field whose last write was refused.
void _SchemaForm::on_reload(const QString& key, std::function<void()> show_stored) {
  _reloads.emplace_back(key, std::move(show_stored));
}

// Runs each registered callback to put the stored value back on screen. One that throws is logged
// and the others still run.
void _SchemaForm::reload() {
  if (_building) return;
  for (const auto& [key, show_stored] : _reloads) {
    // What the user changed and the store did not keep stays as it is on screen.
    if (_write_refused.contains(key)) continue;
    try {
      show_stored();
    } catch (const std::exception& e) {
      qWarning().noquote() << QStringLiteral("settings reload failed for '%1'").arg(key) << QString::fromUtf8(e.what());
    } catch (...) {
      qWarning().noquote() << QStringLiteral("settings reload failed for '%1'").arg(key);
    }
  }
  // Messages appear only if the user has changed something in this form; a mere showing does not
  // bring them up.
  _evaluate(_changed);
}

// Reads what all kinds share, lets the kind's builder fill a container, then adds help and
// message. For {"type": "number", "key": " port "} the key is trimmed to "port", and the label and
// the action fall back to that same "port".
void _SchemaForm::build_field(const Json& field) {
  // Kinds that only lay out or act; they store nothing, and need no key.
  static const std::map<QString, Builder> layout_kinds = {
      {QStringLiteral("section"), &_SchemaForm::build_heading}, {QStringLiteral("heading"), &_SchemaForm::build_heading},
      {QStringLiteral("label"), &_SchemaForm::build_label},     {QStringLiteral("divider"), &_SchemaForm::build_divider},
      {QStringLiteral("note"), &_SchemaForm::build_note},       {QStringLiteral("link"), &_SchemaForm::build_link},
      {QStringLiteral("button"), &_SchemaForm::build_button},   {QStringLiteral("test"), &_SchemaForm::build_test},
  };
  // Kinds that hold a value under the field's key; any other kind is a text field.
  static const std::map<QString, Builder> value_kinds = {
      {QStringLiteral("number"), &_SchemaForm::build_number},
      {QStringLiteral("slider"), &_SchemaForm::build_slider},
      {QStringLiteral("bool"), &_SchemaForm::build_bool},
      {QStringLiteral("choice"), &_SchemaForm::build_choice},
      {QStringLiteral("multiselect"), &_SchemaForm::build_multiselect},
      {QStringLiteral("list"), &_SchemaForm::build_list},
      {QStringLiteral("color"), &_SchemaForm::build_color},
      {QStringLiteral("file"), &_SchemaForm::build_path},
      {QStringLiteral("folder"), &_SchemaForm::build_path},
      {QStringLiteral("icon"), &_SchemaForm::build_icon},
      {QStringLiteral("hotkey"), &_SchemaForm::build_hotkey},
  };

  const Json* type_v = json_member(field, "type");
  // A type that is not a string is turned into text as well, so 5 becomes "5", matches no kind and
  // ends up as a text field.
  const QString type = type_v && !type_v->is_null() ? _py_text(*type_v) : QStringLiteral("text");
  const Json* key_v = json_member(field, "key");
  const QString key = key_v && !key_v->is_null() ? _py_text(*key_v).trimmed() : QString();
  const Json* label_v = json_member(field, "label");
  const QString label = label_v && !label_v->is_null() ? _py_text(*label_v) : key;
  const Json* def_p = json_member(field, "default");
  const Json* sw = json_member(field, "show_when");
  const Json* action_v = json_member(field, "action");
  const Json* ph_v = json_member(field, "placeholder");

  auto* container = new QWidget(_layout->parentWidget());
  container->setAttribute(Qt::WA_TranslucentBackground);
  container->setStyleSheet(control_css());
  auto* col = new QVBoxLayout(container);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);

  Row row;
  row.key = key;
  row.show_when = sw ? *sw : Json();
  row.container = container;
  // push_back stores a copy of row, so everything the row needs, the builder's part and the
  // message label included, must be set before this is called.
  auto add_row = [&] {
    _layout->addWidget(container);
    _rows.push_back(row);
    ++_added;
  };
  // The values are matched to the members of Field by position. The default is passed both as a
  // pointer and as a value: the pointer tells a missing default from one that is null.
  Field f{field,
          type,
          key,
          label,
          action_v && !action_v->is_null() ? _py_text(*action_v) : key,
          ph_v && !ph_v->is_null() ? _py_text(*ph_v) : QString(),
          def_p,
          def_p ? *def_p : Json(),
          ph_v,
          _layout,
          col,
          row};

  // Layout kinds are looked up first and return here, so they get neither a help caption nor a
  // message label.
  if (const auto it = layout_kinds.find(type); it != layout_kinds.end()) {
    (this->*it->second)(f);
    add_row();
    return;
  }
  // Without a key there is nowhere to store a value, so no control is built. The empty container
  // still counts as a row.
  if (key.isEmpty()) {
    add_row();
    return;
  }
  const auto it = value_kinds.find(type);
  (this->*(it == value_kinds.end() ? &_SchemaForm::build_text : it->second))(f);

  if (const Json* help = json_member(field, "help"); help && !help->is_null() && !_py_text(*help).isEmpty())
    col->addWidget(caption(_py_text(*help), QStringLiteral("dim")));
  auto* msg = new QLabel;
  msg->setTextFormat(Qt::PlainText);  // may quote the plugin's rule
  msg->setWordWrap(true);
  msg->setStyleSheet(QStringLiteral("QLabel { background: transparent; color:%1; font-size:11px; }").arg(_legible_on(RED, CARD2)));
  // An explicit hide is needed: without it, Qt would show the label along with its container.
  msg->hide();
  col->addWidget(msg);
  row.message = msg;
  add_row();
}

// Takes a change from a field, stores it and refreshes the form. _state gets the value first, so
// show_when rules follow what is on screen even when the store refuses it. Passwords go to the
// credential store and are answered later; other values go through the plugin's pset at once.
void _SchemaForm::_write(const QString& key, const Json& value, bool password) {
  _state[to_std(key)] = value;
  _changed = true;
  try {
    if (password) {
      const QString name = _plugin_value_name(_plugin->plugin_id(), key);
      const QString text = value.is_string() ? QString::fromStdString(value.get<std::string>()) : _py_text(value);
      // The keyring is not waited for: the value is queued (keystrokes made while one is being
      // written collapse into one write) and the store's answer comes back while the form lives.
      const int mine = ++_secret_writes[key];
      _secret_out.insert(key);
      _set_secret_later(name, text, _layout, [this, key, name, mine](const SecretWriteAnswer& a) {
        // Each write of a key takes the next number. After two quick keystrokes the counter stands
        // at 2, so the answer to write 1 is dropped, and only the answer to write 2 clears the
        // pending mark or sets the refusal.
        if (_secret_writes.value(key) != mine) return;  // a later keystroke's answer decides
        _secret_out.remove(key);
        if (a.ok) {
          _write_refused.remove(key);
          // A copy left in the slider store by an interrupted move goes once the store has it.
          if (_sl_cfg().contains(to_std(name))) _sl_delete_many({to_std(name)});
        } else {
          _write_refused.insert(key, a.why);
          qWarning().noquote() << QStringLiteral("settings _pset failed for '%1'").arg(key)
                               << QStringLiteral("the credential store refused the value");
        }
        _evaluate(true);
      });
    } else {
      Json out;
      // Lists and objects are stored as JSON text and booleans as "1" or "0"; numbers and strings
      // go through unchanged. _state keeps the original value, so the two can differ in type for
      // the same field.
      if (value.is_array() || value.is_object()) out = _ascii_json_dumps(value);
      else if (value.is_boolean()) out = value.get<bool>() ? "1" : "0";
      else out = value;
      _plugin->pset(key, out);
      _write_refused.remove(key);
    }
  } catch (const std::exception& e) {
    qWarning().noquote() << QStringLiteral("settings _pset failed for '%1'").arg(key) << QString::fromUtf8(e.what());
    // Told on the field, like a value the keyring refused.
    if (!password) _write_refused.insert(key, QString::fromUtf8(e.what()));
  }
  _evaluate(true);
}

// The first usable condition decides, in the order "equals", "in", "truthy"; a rule with none of
// them leaves the row shown. A key with no value in _state is compared as null, whose text is
// "None".
bool _SchemaForm::_row_shown(const Row& row) const {
  const Json& rule = row.show_when;
  if (!rule.is_object()) return true;
  const Json* k = json_member(rule, "key");
  const QString key = k && !k->is_null() ? _py_text(*k) : QString();
  const Json* cur_p = json_member(_state, to_std(key).c_str());
  const Json cur = cur_p ? *cur_p : Json();
  // The text comparison lets a rule written as "5" match the number 5. Case matters: the boolean
  // true reads "True", which is not the text "true".
  if (const Json* eq = json_member(rule, "equals")) return py_equal(cur, *eq) || _py_text(cur) == _py_text(*eq);
  if (const Json* in = json_member(rule, "in"); in && in->is_array()) {
    const QString t = _py_text(cur);
    for (const Json& e : *in)
      if (_py_text(e) == t) return true;
    return false;
  }
  // "truthy": false hides nothing and acts as if the condition were absent.
  if (const Json* tr = json_member(rule, "truthy"); tr && json_truthy(*tr)) {
    // These texts count as off although they are strings with content. "0" has to be here because
    // that is how _write stores a false boolean.
    static const QStringList falsy = {QStringLiteral("0"), QStringLiteral("false"), QStringLiteral("off"), QString(),
                                      QStringLiteral("none")};
    return json_truthy(cur) && !falsy.contains(_py_text(cur).toLower());
  }
  return true;
}

// Returns the message of the first check that fails, or "" when the value passes. A limit of 0
// means no limit. With min_length 3 the value "ab" has size 2 and gives "Min 3 characters."; an
// empty value fails that check too, even when the field is not required. size() counts UTF-16
// units, so an emoji outside the basic plane counts as 2.
QString _SchemaForm::_validate(const Json& rule, const QString& value) {
  if (!rule.is_object()) return QString();
  if (const Json* r = json_member(rule, "required"); r && json_truthy(*r) && value.isEmpty())
    return QStringLiteral("Required.");
  const long long mn = json_int64(rule, "min_length", 0, JsonNumber::Number);
  if (mn != 0 && value.size() < mn) return QStringLiteral("Min %1 characters.").arg(mn);
  const long long mx = json_int64(rule, "max_length", 0, JsonNumber::Number);
  if (mx != 0 && value.size() > mx) return QStringLiteral("Max %1 characters.").arg(mx);
  if (const Json* p = json_member(rule, "pattern"); p && p->is_string() && !value.isEmpty()) {
    // Anchoring makes the pattern cover the whole value: \d+ accepts "12" and rejects "12a". An
    // empty value skips the pattern, and a pattern that does not compile is ignored.
    const QRegularExpression re(QRegularExpression::anchoredPattern(QString::fromStdString(p->get<std::string>())));
    if (re.isValid() && !re.match(value).hasMatch()) return QStringLiteral("Invalid format.");
  }
  return QString();
}

// Works in two passes, because a message is shown only if its container is visible, and that is
// settled for every row in the first pass.
void _SchemaForm::_evaluate(bool show_messages) {
  for (const Row& row : _rows) {
    if (!row.container) continue;
    const bool shown = _row_shown(row);
    if (!shown) row.container->setVisible(false);
    else if (row.container->parentWidget()) row.container->setVisible(true);
  }
  for (const Row& row : _rows) {
    if (!row.message || !row.container) continue;
    QString msg;
    // A refused write takes precedence over the field's rule, so the user learns that the value
    // was not kept even when it is valid.
    if (_write_refused.contains(row.key)) {
      msg = QStringLiteral("Could not save: %1. The field keeps what you typed.").arg(_write_refused.value(row.key));
    } else if (!row.rule.is_null()) {
      const Json* cur = json_member(_state, to_std(row.key).c_str());
      msg = _validate(row.rule, cur ? _py_text(*cur) : QStringLiteral("None"));
    }
    row.message->setText(msg);
    // isVisible() also needs every parent to be on screen, so on a hidden page the text is set but
    // the label stays hidden until a later evaluation.
    row.message->setVisible(show_messages && !msg.isEmpty() && row.container->isVisible());
  }
}

}  // namespace ostrel
