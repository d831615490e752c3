#include "plugins/plugin_settings_form.h"

#include "core/file_config.h"
#include "core/json_truth.h"
#include "core/maker_api.h"
#include "core/secrets.h"
#include "macros/program_launcher.h"
#include "plugins/canonical_json.h"
#include "ui/animated_combo_box.h"
#include "ui/fa_icon.h"
#include "ui/palette.h"
#include "ui/standard_dialogs.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QDebug>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <tuple>

namespace ostrel {

namespace {

// Holds the form for as long as the layout it was built into lives.
class FormHolder : public QObject {
 public:
  FormHolder(std::unique_ptr<_SchemaForm> form, QObject* parent) : QObject(parent), form(std::move(form)) {}
  std::unique_ptr<_SchemaForm> form;
};

QString pid_or_q(SettingsFormPlugin& p) {
  QString id;
  try {
    id = p.plugin_id();
  } catch (...) {
  }
  return id.isEmpty() ? QStringLiteral("?") : id;
}

QLabel* caption(const QString& text, const QString& cls) {
  auto* l = new QLabel(text);
  l->setWordWrap(true);
  QFont f(FONT());
  f.setPointSize(11);
  l->setFont(f);
  QString css;
  if (cls == QLatin1String("strong"))
    css = QStringLiteral("color:%1; font-size:12px; font-weight:700;").arg(WHITE);
  else if (cls == QLatin1String("title"))
    css = QStringLiteral("color:%1; font-size:13px; font-weight:700;").arg(ACCENT);
  else
    css = QStringLiteral("color:%1; font-size:12px; font-weight:500;").arg(GRAY);
  l->setStyleSheet(QStringLiteral("QLabel { background: transparent; %1 }").arg(css));
  return l;
}

QString control_css() {
  return QStringLiteral(
             "QLineEdit, QSpinBox, QDoubleSpinBox, QComboBox { background:%1; color:%2; border:none;"
             " border-radius:10px; padding:7px 11px; font-size:13px; }"
             "QPushButton { background:%1; color:%2; border:none; border-radius:10px; padding:7px 12px;"
             " font-size:13px; }")
      .arg(CARD2, WHITE);
}

bool is_numeric(const Json& v) { return v.is_number() || v.is_boolean(); }
double numeric(const Json& v) { return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>(); }

// Python's == between two JSON-shaped values (True == 1, 2 == 2.0).
bool py_equal(const Json& a, const Json& b) {
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  if (is_numeric(a) && is_numeric(b)) return numeric(a) == numeric(b);
  if (a.is_string() && b.is_string()) return a.get<std::string>() == b.get<std::string>();
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!py_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const Json* o = json_member(b, it.key().c_str());
      if (!o || !py_equal(it.value(), *o)) return false;
    }
    return true;
  }
  return false;
}

// A stored list: a JSON array, or text holding one; anything else (unreadable) is empty.
QStringList stored_list(const Json& v) {
  Json arr;
  if (v.is_array()) {
    arr = v;
  } else if (v.is_string()) {
    bool ok = false;
    arr = json_parse(v.get<std::string>(), &ok);
    if (!ok || !arr.is_array()) return {};
  } else {
    return {};
  }
  QStringList out;
  for (const Json& e : arr) out << _py_text(e);
  return out;
}

std::optional<long long> whole_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    bool ok = false;
    const long long n = QString::fromStdString(v.get<std::string>()).trimmed().toLongLong(&ok);
    if (ok) return n;
  }
  return std::nullopt;
}

std::optional<double> fractional_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    bool ok = false;
    const double d = QString::fromStdString(v.get<std::string>()).trimmed().toDouble(&ok);
    if (ok) return d;
  }
  return std::nullopt;
}

int decimals_of(double step) {
  int d = 2;
  double s = std::fabs(step);
  for (int i = 0; i < 8 && std::fabs(s - std::round(s)) > 1e-9; ++i) {
    s *= 10;
    if (i + 1 > d) d = i + 1;
  }
  return d;
}

// The capture button of a hotkey field: armed by a click, it records the next combination.
class HotkeyButton : public QPushButton {
 public:
  HotkeyButton(const QString& text, std::function<void(const QString&)> on_combo)
      : QPushButton(text), _on_combo(std::move(on_combo)) {
    connect(this, &QPushButton::clicked, this, [this] {
      _armed = true;
      setText(QStringLiteral("press keys…"));
      setFocus(Qt::OtherFocusReason);
    });
  }
  bool armed() const { return _armed; }

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if (!_armed) {
      QPushButton::keyPressEvent(e);
      return;
    }
    const int key = e->key();
    if (key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Shift || key == Qt::Key_Meta ||
        key == Qt::Key_AltGr || key == Qt::Key_Super_L || key == Qt::Key_Super_R || key == 0 ||
        key == Qt::Key_unknown) {
      return;  // a modifier alone: stay armed
    }
    QStringList parts;
    const Qt::KeyboardModifiers m = e->modifiers();
    if (m & Qt::ControlModifier) parts << QStringLiteral("ctrl");
    if (m & Qt::AltModifier) parts << QStringLiteral("alt");
    if (m & Qt::ShiftModifier) parts << QStringLiteral("shift");
    if (m & Qt::MetaModifier) parts << QStringLiteral("win");
    const QString name = QKeySequence(key).toString(QKeySequence::PortableText).toLower();
    if (name.isEmpty()) return;
    parts << name;
    const QString combo = parts.join(QLatin1Char('+'));
    _armed = false;
    setText(combo);
    _on_combo(combo);
  }

 private:
  std::function<void(const QString&)> _on_combo;
  bool _armed = false;
};

}  // namespace

QString _plugin_value_name(const QString& plugin_id, const QString& key) {
  return QStringLiteral("plugin_%1_%2").arg(plugin_id, key);
}

QString _py_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return QStringLiteral("None");
    case Json::value_t::boolean: return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    case Json::value_t::number_integer: return QString::number(value.get<long long>());
    case Json::value_t::number_unsigned: return QString::number(value.get<unsigned long long>());
    case Json::value_t::number_float: return QString::fromStdString(_float_repr(value.get<double>()));
    case Json::value_t::string: return QString::fromStdString(value.get<std::string>());
    default: return QString::fromStdString(_ascii_json_dumps(value));
  }
}

QString _plugin_settings_schema_path(SettingsFormPlugin& plugin) {
  QString src;
  try {
    src = plugin.entry_source();
  } catch (...) {
    return QString();
  }
  if (src.isEmpty()) return QString();
  const QString path = QFileInfo(src).absoluteDir().filePath(QStringLiteral("settings.schema.json"));
  return QFileInfo(path).isFile() ? path : QString();
}

bool _plugin_has_settings(SettingsFormPlugin& plugin) {
  bool own = false;
  try {
    own = plugin.has_settings_ui();
  } catch (...) {
    own = false;
  }
  return own || !_plugin_settings_schema_path(plugin).isEmpty();
}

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

bool _render_settings_schema(const std::shared_ptr<SettingsFormPlugin>& plugin, QVBoxLayout* layout,
                             const QString& schema_path) {
  if (!plugin || !layout) return false;
  try {
    QFile f(schema_path);
    bool ok = f.open(QIODevice::ReadOnly);
    Json root;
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
    new FormHolder(std::move(form), layout);
    return raw->build(fields);
  } catch (const std::exception& e) {
    qWarning().noquote() << QStringLiteral("Plugin '%1': settings schema render failed").arg(pid_or_q(*plugin))
                         << QString::fromUtf8(e.what());
  } catch (...) {
    qWarning().noquote() << QStringLiteral("Plugin '%1': settings schema render failed").arg(pid_or_q(*plugin));
  }
  return false;
}

_SchemaForm* _schema_form_of(QLayout* layout) {
  if (!layout) return nullptr;
  for (QObject* c : layout->children())
    if (auto* h = dynamic_cast<FormHolder*>(c)) return h->form.get();
  return nullptr;
}

_SchemaForm::_SchemaForm(std::shared_ptr<SettingsFormPlugin> plugin, QVBoxLayout* layout)
    : _plugin(std::move(plugin)), _layout(layout) {
  choose_color = [](const QColor& current, QWidget* parent) -> std::optional<QColor> {
    const QColor c = QColorDialog::getColor(current, parent);
    if (!c.isValid()) return std::nullopt;
    return c;
  };
  choose_file = [](QWidget* parent, const QString& title, const QString& filter) {
    return _choose_open_file(parent, title, filter);
  };
  choose_folder = [](QWidget* parent, const QString& title) {
    return _choose_directory(parent, title);
  };
  open_url = [](const QString& url) { _open_in_browser(url); };
}

bool _SchemaForm::build(const Json& fields) {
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
  _evaluate(false);
  return _added > 0;
}

Json _SchemaForm::stored(const QString& key, const Json& def) {
  try {
    return _plugin->pget(key, def);
  } catch (const std::exception& e) {
    qWarning().noquote() << QStringLiteral("settings _pget failed for '%1'").arg(key) << QString::fromUtf8(e.what());
    return def;
  }
}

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
  for (const Json& o : opts) {
    QString value, label;
    if (o.is_object()) {
      const Json* v = json_member(o, "value");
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

void _SchemaForm::build_field(const Json& field) {
  const Json* type_v = json_member(field, "type");
  const QString type = type_v && !type_v->is_null() ? _py_text(*type_v) : QStringLiteral("text");
  const Json* key_v = json_member(field, "key");
  const QString key = key_v && !key_v->is_null() ? _py_text(*key_v).trimmed() : QString();
  const Json* label_v = json_member(field, "label");
  const QString label = label_v && !label_v->is_null() ? _py_text(*label_v) : key;
  const Json* def_p = json_member(field, "default");
  const Json def = def_p ? *def_p : Json();
  const Json* sw = json_member(field, "show_when");
  QObject* ctx = _layout;  // connections end with the layout that holds this form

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
  auto add_row = [&] {
    _layout->addWidget(container);
    _rows.push_back(row);
    ++_added;
  };

  // Layout-only kinds.
  if (type == QLatin1String("section") || type == QLatin1String("heading")) {
    col->addWidget(caption(label, QStringLiteral("title")));
    add_row();
    return;
  }
  if (type == QLatin1String("label")) {
    col->addWidget(caption(label, QStringLiteral("strong")));
    add_row();
    return;
  }
  if (type == QLatin1String("divider")) {
    auto* line = new QFrame;
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background:%1; border:none;").arg(SEP));
    col->addWidget(line);
    add_row();
    return;
  }
  if (type == QLatin1String("note")) {
    const QString style = json_text(field, "style", QStringLiteral("info"));
    QString colour = GRAY;
    if (style == QLatin1String("info")) colour = QStringLiteral("#5AA9E6");
    else if (style == QLatin1String("tip")) colour = GREEN;
    else if (style == QLatin1String("warning")) colour = ORANGE;
    else if (style == QLatin1String("danger")) colour = RED;
    const Json* text_v = json_member(field, "text");
    auto* box = new QLabel(text_v && !text_v->is_null() ? _py_text(*text_v) : label);
    box->setWordWrap(true);
    box->setStyleSheet(QStringLiteral("QLabel { color:%1; font-size:12px; background:%2; border-left:3px solid %1;"
                                      " border-radius:8px; padding:8px 10px; }")
                           .arg(colour, CARD2));
    col->addWidget(box);
    add_row();
    return;
  }
  if (type == QLatin1String("link")) {
    const Json* url_v = json_member(field, "url");
    const QString url = url_v && !url_v->is_null() ? _py_text(*url_v) : QStringLiteral("#");
    auto* link = new QLabel(QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration:none;\">%3</a>")
                                .arg(url.toHtmlEscaped(), ACCENT, label.toHtmlEscaped()));
    link->setTextFormat(Qt::RichText);
    link->setOpenExternalLinks(false);
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    link->setCursor(Qt::PointingHandCursor);
    link->setStyleSheet(QStringLiteral("QLabel { background: transparent; font-size:13px; }"));
    // A schema is downloaded data: its links reach the browser only as web addresses.
    QObject::connect(link, &QLabel::linkActivated, ctx, [this, url] {
      if (!_is_web_url(url)) {
        qWarning().noquote() << QStringLiteral("settings link not opened (only http and https): %1").arg(url);
        return;
      }
      try {
        open_url(url);
      } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("settings link could not be opened:") << QString::fromUtf8(e.what());
      }
    });
    col->addWidget(link);
    add_row();
    return;
  }
  const Json* action_v = json_member(field, "action");
  const QString action = action_v && !action_v->is_null() ? _py_text(*action_v) : key;
  if (type == QLatin1String("button")) {
    auto* b = new QPushButton(label);
    b->setCursor(Qt::PointingHandCursor);
    QObject::connect(b, &QPushButton::clicked, ctx, [this, action] {
      try {
        if (_plugin->has_method(QStringLiteral("on_settings_action")))
          _plugin->call(QStringLiteral("on_settings_action"), action);
      } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("settings action '%1' failed").arg(action) << QString::fromUtf8(e.what());
      }
    });
    col->addWidget(b, 0, Qt::AlignLeft);
    add_row();
    return;
  }
  if (type == QLatin1String("test")) {
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    auto* b = new QPushButton(label.isEmpty() ? QStringLiteral("Test") : label);
    b->setCursor(Qt::PointingHandCursor);
    auto* status = new QLabel;
    status->setWordWrap(true);
    status->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    line->addWidget(b);
    line->addWidget(status, 1);
    col->addLayout(line);
    auto set_status = [status](const QString& text, const QString& colour) {
      status->setText(text);
      status->setStyleSheet(
          QStringLiteral("QLabel { background: transparent; color:%1; font-size:12px; }").arg(colour));
    };
    QObject::connect(b, &QPushButton::clicked, ctx, [this, action, set_status] {
      if (!_plugin->has_method(QStringLiteral("on_settings_test"))) {
        set_status(QStringLiteral("no test handler"), GRAY);
        return;
      }
      set_status(QStringLiteral("testing…"), GRAY);
      bool ok = false;
      QString msg;
      try {
        std::tie(ok, msg) = _plugin->run_test(action);
      } catch (const std::exception& e) {
        ok = false;
        msg = QString::fromUtf8(e.what());
      }
      if (ok)
        set_status(QStringLiteral("✓ ") + (msg.isEmpty() ? QStringLiteral("OK") : msg), GREEN);
      else
        set_status(QStringLiteral("✗ ") + (msg.isEmpty() ? QStringLiteral("Failed") : msg), RED);
    });
    add_row();
    return;
  }

  // Value kinds.
  if (key.isEmpty()) {
    add_row();
    return;
  }

  auto add_caption = [&] {
    if (!label.isEmpty()) col->addWidget(caption(label, QStringLiteral("dim")));
  };
  const Json* ph_v = json_member(field, "placeholder");
  const QString placeholder = ph_v && !ph_v->is_null() ? _py_text(*ph_v) : QString();
  auto text_of = [&](const Json& fallback) {
    const Json v = stored(key, def_p ? def : fallback);
    return v.is_null() ? QString() : _py_text(v);
  };

  if (type == QLatin1String("number")) {
    add_caption();
    const Json* step_v = json_member(field, "step");
    const Json* min_v = json_member(field, "min");
    const Json* max_v = json_member(field, "max");
    const bool step_fractional = step_v && step_v->is_number() && std::fmod(step_v->get<double>(), 1.0) != 0.0;
    const bool fractional = def.is_number_float() || step_fractional;
    const Json value = stored(key, def);
    if (fractional) {
      auto* box = new QDoubleSpinBox;
      box->setDecimals(step_fractional ? decimals_of(step_v->get<double>()) : 2);
      if (min_v && min_v->is_number()) box->setMinimum(min_v->get<double>());
      if (max_v && max_v->is_number()) box->setMaximum(max_v->get<double>());
      if (step_v && step_v->is_number()) box->setSingleStep(step_v->get<double>());
      if (const auto d = fractional_number(value)) {
        box->setValue(*d);
        _state[to_std(key)] = *d;
      } else {
        _state[to_std(key)] = def;
      }
      QObject::connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), ctx,
                       [this, key](double v) { _write(key, Json(v)); });
      col->addWidget(box);
    } else {
      auto* box = new QSpinBox;
      if (min_v && min_v->is_number()) box->setMinimum(static_cast<int>(min_v->get<double>()));
      if (max_v && max_v->is_number()) box->setMaximum(static_cast<int>(max_v->get<double>()));
      if (step_v && step_v->is_number()) box->setSingleStep(std::max(1, static_cast<int>(step_v->get<double>())));
      if (const auto n = whole_number(value)) {
        box->setValue(static_cast<int>(std::clamp<long long>(*n, INT_MIN, INT_MAX)));
        _state[to_std(key)] = *n;
      } else {
        _state[to_std(key)] = def;
      }
      QObject::connect(box, QOverload<int>::of(&QSpinBox::valueChanged), ctx,
                       [this, key](int v) { _write(key, Json(v)); });
      col->addWidget(box);
    }
  } else if (type == QLatin1String("slider")) {
    const int lo = json_int(field, "min", 0, JsonNumber::Number);
    const int hi = json_int(field, "max", 100, JsonNumber::Number);
    const int step = json_int(field, "step", 1, JsonNumber::Number);
    const Json v = stored(key, def_p && !def.is_null() ? def : Json(0));
    const int value = static_cast<int>(whole_number(v).value_or(lo));
    auto* head = new QHBoxLayout;
    head->setContentsMargins(0, 0, 0, 0);
    head->addWidget(caption(label, QStringLiteral("dim")));
    head->addStretch(1);
    auto* num = new QLabel(QString::number(value));
    num->setStyleSheet(
        QStringLiteral("QLabel { background: transparent; color:%1; font-weight:700; font-size:12px; }").arg(WHITE));
    head->addWidget(num);
    col->addLayout(head);
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setRange(lo, std::max(lo, hi));
    slider->setSingleStep(std::max(1, step));
    slider->setPageStep(std::max(1, step));
    slider->setValue(value);
    _state[to_std(key)] = value;
    num->setText(QString::number(slider->value()));
    QObject::connect(slider, &QSlider::valueChanged, ctx, [this, key, num](int v) {
      num->setText(QString::number(v));
      _write(key, Json(v));
    });
    col->addWidget(slider);
  } else if (type == QLatin1String("bool")) {
    const Json v = stored(key, json_truthy(def) ? Json("1") : Json("0"));
    static const QStringList off = {QString(), QStringLiteral("0"), QStringLiteral("false"), QStringLiteral("False"),
                                    QStringLiteral("off"), QStringLiteral("None")};
    const bool on = !off.contains(_py_text(v));
    auto* box = new QCheckBox(label);
    box->setChecked(on);
    box->setStyleSheet(QStringLiteral("QCheckBox { background: transparent; color:%1; font-size:13px; }").arg(WHITE));
    _state[to_std(key)] = on;
    QObject::connect(box, &QCheckBox::toggled, ctx, [this, key](bool c) { _write(key, Json(c)); });
    col->addWidget(box);
  } else if (type == QLatin1String("choice")) {
    add_caption();
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    auto* combo = new AnimatedComboBox;
    auto values = std::make_shared<QStringList>();
    const Json opts = options_of(field);
    for (const Json& o : opts) {
      combo->addItem(json_text(o, "label"), json_text(o, "value"));
      *values << json_text(o, "value");
    }
    const QString current = text_of(Json(""));
    const int at = values->indexOf(current);
    combo->setCurrentIndex(at >= 0 ? at : (values->isEmpty() ? -1 : 0));
    _state[to_std(key)] = to_std(at >= 0 ? current : (values->isEmpty() ? QString() : values->front()));
    QObject::connect(combo, QOverload<int>::of(&QComboBox::currentIndexChanged), ctx, [this, key, values](int i) {
      if (i >= 0 && i < values->size()) _write(key, Json(to_std(values->at(i))));
    });
    line->addWidget(combo, 1);
    if (json_member(field, "options_from")) {
      auto* refresh = new QPushButton(QStringLiteral("↻"));
      refresh->setFixedWidth(34);
      refresh->setToolTip(QStringLiteral("Refresh options"));
      refresh->setCursor(Qt::PointingHandCursor);
      QObject::connect(refresh, &QPushButton::clicked, ctx, [this, key, values, combo, field] {
        const Json fresh = options_of(field);
        QSignalBlocker block(combo);
        combo->clear();
        values->clear();
        for (const Json& o : fresh) {
          combo->addItem(json_text(o, "label"), json_text(o, "value"));
          *values << json_text(o, "value");
        }
        const Json* cur = json_member(_state, to_std(key).c_str());
        const int i = cur ? values->indexOf(_py_text(*cur)) : -1;
        if (i >= 0) combo->setCurrentIndex(i);
      });
      line->addWidget(refresh);
    }
    col->addLayout(line);
  } else if (type == QLatin1String("multiselect")) {
    add_caption();
    const Json opts = options_of(field);
    const QStringList chosen = stored_list(stored(key, Json("[]")));
    auto boxes = std::make_shared<std::vector<std::pair<QString, QPointer<QCheckBox>>>>();
    Json state = Json::array();
    for (const Json& o : opts) {
      const QString value = json_text(o, "value");
      auto* box = new QCheckBox(json_text(o, "label"));
      box->setStyleSheet(
          QStringLiteral("QCheckBox { background: transparent; color:%1; font-size:12px; }").arg(WHITE));
      box->setChecked(chosen.contains(value));
      if (box->isChecked()) state.push_back(to_std(value));
      boxes->emplace_back(value, box);
      col->addWidget(box);
    }
    _state[to_std(key)] = state;
    for (auto& [value, box] : *boxes) {
      QObject::connect(box, &QCheckBox::toggled, ctx, [this, key, boxes] {
        Json checked = Json::array();
        for (const auto& [v, b] : *boxes)
          if (b && b->isChecked()) checked.push_back(to_std(v));
        _write(key, checked);
      });
    }
  } else if (type == QLatin1String("color")) {
    add_caption();
    QString value = text_of(Json("#ffffff"));
    if (value.isEmpty()) value = QStringLiteral("#ffffff");
    auto* b = new QPushButton(value);
    b->setCursor(Qt::PointingHandCursor);
    auto paint = [b](const QString& c) {
      b->setText(c);
      b->setStyleSheet(QStringLiteral("QPushButton { background:%1; color:#000000; border:none; border-radius:10px;"
                                      " padding:7px 11px; font-size:12px; }")
                           .arg(c));
    };
    paint(value);
    _state[to_std(key)] = to_std(value);
    QObject::connect(b, &QPushButton::clicked, ctx, [this, key, b, paint] {
      const auto chosen = choose_color(QColor(b->text()), b->window());
      if (!chosen || !chosen->isValid()) return;
      const QString c = chosen->name(QColor::HexRgb).toLower();
      paint(c);
      _write(key, Json(to_std(c)));
    });
    col->addWidget(b, 0, Qt::AlignLeft);
  } else if (type == QLatin1String("file") || type == QLatin1String("folder")) {
    add_caption();
    const bool folder = type == QLatin1String("folder");
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    auto* edit = new QLineEdit(text_of(Json("")));
    auto* browse = new QPushButton(QStringLiteral("Browse"));
    browse->setCursor(Qt::PointingHandCursor);
    line->addWidget(edit, 1);
    line->addWidget(browse);
    col->addLayout(line);
    _state[to_std(key)] = to_std(edit->text());
    const Json* filter_v = json_member(field, "filter");
    const QString filter = filter_v && !filter_v->is_null() ? _py_text(*filter_v) : QStringLiteral("All files (*)");
    QObject::connect(edit, &QLineEdit::textChanged, ctx, [this, key](const QString& t) { _write(key, Json(to_std(t))); });
    QObject::connect(browse, &QPushButton::clicked, ctx, [this, edit, folder, filter] {
      const QString path = folder ? choose_folder(edit->window(), QStringLiteral("Choose folder"))
                                  : choose_file(edit->window(), QStringLiteral("Choose file"), filter);
      if (!path.isEmpty()) edit->setText(path);
    });
  } else if (type == QLatin1String("icon")) {
    add_caption();
    QString value = text_of(Json("fa5s.star"));
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    auto* preview = new QLabel;
    preview->setFixedSize(26, 26);
    preview->setAlignment(Qt::AlignCenter);
    preview->setStyleSheet(QStringLiteral("QLabel { background: transparent; }"));
    auto* edit = new QLineEdit(value);
    edit->setPlaceholderText(QStringLiteral("fa5s.lightbulb"));
    line->addWidget(preview);
    line->addWidget(edit, 1);
    col->addLayout(line);
    auto show = [preview](const QString& text) {
      const QString name = text.trimmed().isEmpty() ? QStringLiteral("fa5s.question") : text.trimmed();
      const QIcon icon = _fa(name, WHITE);
      if (icon.isNull()) preview->clear();
      else preview->setPixmap(icon.pixmap(22, 22));
    };
    show(value);
    _state[to_std(key)] = to_std(value);
    QObject::connect(edit, &QLineEdit::textChanged, ctx, [this, key, show](const QString& t) {
      show(t);
      _write(key, Json(to_std(t)));
    });
  } else if (type == QLatin1String("hotkey")) {
    add_caption();
    const QString value = text_of(Json(""));
    auto* b = new HotkeyButton(value.isEmpty() ? QStringLiteral("Click, then press keys…") : value,
                               [this, key](const QString& combo) { _write(key, Json(to_std(combo))); });
    b->setCursor(Qt::PointingHandCursor);
    _state[to_std(key)] = to_std(value);
    col->addWidget(b, 0, Qt::AlignLeft);
  } else if (type == QLatin1String("list")) {
    add_caption();
    const QString hint = placeholder.isEmpty() && !ph_v ? QStringLiteral("value") : placeholder;
    auto* rows_host = new QWidget;
    rows_host->setAttribute(Qt::WA_TranslucentBackground);
    auto* rows_col = new QVBoxLayout(rows_host);
    rows_col->setContentsMargins(0, 0, 0, 0);
    rows_col->setSpacing(4);
    col->addWidget(rows_host);
    auto edits = std::make_shared<std::vector<QPointer<QLineEdit>>>();
    auto write_list = [this, key, edits] {
      Json items = Json::array();
      for (const auto& e : *edits)
        if (e && !e->text().trimmed().isEmpty()) items.push_back(to_std(e->text().trimmed()));
      _write(key, items);
    };
    auto add_item = std::make_shared<std::function<void(const QString&)>>();
    *add_item = [ctx, rows_host, rows_col, edits, write_list, hint](const QString& text) {
      auto* line = new QWidget(rows_host);
      auto* h = new QHBoxLayout(line);
      h->setContentsMargins(0, 0, 0, 0);
      h->setSpacing(6);
      auto* edit = new QLineEdit(text);
      edit->setPlaceholderText(hint);
      auto* remove = new QPushButton(QStringLiteral("×"));
      remove->setFixedWidth(30);
      remove->setCursor(Qt::PointingHandCursor);
      h->addWidget(edit, 1);
      h->addWidget(remove);
      rows_col->addWidget(line);
      line->show();
      edits->push_back(edit);
      QObject::connect(edit, &QLineEdit::textChanged, ctx, [write_list] { write_list(); });
      QObject::connect(remove, &QPushButton::clicked, ctx, [edits, edit, line, write_list] {
        edits->erase(std::remove(edits->begin(), edits->end(), QPointer<QLineEdit>(edit)), edits->end());
        line->hide();
        line->deleteLater();
        write_list();
      });
    };
    const QStringList items = stored_list(stored(key, Json("[]")));
    Json state = Json::array();
    for (const QString& it : items) {
      (*add_item)(it);
      state.push_back(to_std(it));
    }
    _state[to_std(key)] = state;
    auto* add = new QPushButton(QStringLiteral("+ Add"));
    add->setCursor(Qt::PointingHandCursor);
    QObject::connect(add, &QPushButton::clicked, ctx, [add_item] { (*add_item)(QString()); });
    col->addWidget(add, 0, Qt::AlignLeft);
  } else {
    // text, password, and any kind the form does not know.
    add_caption();
    const bool password = type == QLatin1String("password");
    QString value;
    if (password) {
      const QString name = _plugin_value_name(_plugin->plugin_id(), key);
      QString secret = _get_secret(name);
      const std::string sl_key = to_std(name);
      if (secret.isEmpty() && _sl_cfg().contains(sl_key)) {
        // An older plugin kept the password in the slider store: it moves to the credential
        // store, and leaves the file only once the credential store has it.
        const Json old = _sl_get(sl_key);
        const QString text = old.is_null() ? QString() : _py_text(old);
        if (text.isEmpty() || _set_secret(name, text)) _sl_delete_many({sl_key});
        secret = text;
      }
      value = !secret.isEmpty() ? secret : (def_p && !def.is_null() ? _py_text(def) : QString());
    } else {
      value = text_of(Json(""));
    }
    auto* edit = new QLineEdit(value);
    edit->setPlaceholderText(placeholder);
    if (password) edit->setEchoMode(QLineEdit::Password);
    _state[to_std(key)] = to_std(value);
    if (type == QLatin1String("text") || password) row.rule = field;
    QObject::connect(edit, &QLineEdit::textChanged, ctx,
                     [this, key, password](const QString& t) { _write(key, Json(to_std(t)), password); });
    col->addWidget(edit);
  }

  if (const Json* help = json_member(field, "help"); help && !help->is_null() && !_py_text(*help).isEmpty())
    col->addWidget(caption(_py_text(*help), QStringLiteral("dim")));
  auto* msg = new QLabel;
  msg->setWordWrap(true);
  msg->setStyleSheet(QStringLiteral("QLabel { background: transparent; color:%1; font-size:11px; }").arg(RED));
  msg->hide();
  col->addWidget(msg);
  row.message = msg;
  add_row();
}

void _SchemaForm::_write(const QString& key, const Json& value, bool password) {
  _state[to_std(key)] = value;
  try {
    if (password) {
      const QString name = _plugin_value_name(_plugin->plugin_id(), key);
      const QString text = value.is_string() ? QString::fromStdString(value.get<std::string>()) : _py_text(value);
      if (!_set_secret(name, text)) throw std::runtime_error("the credential store refused the value");
      // A copy left in the slider store by an interrupted move goes once the store has it.
      if (_sl_cfg().contains(to_std(name))) _sl_delete_many({to_std(name)});
    } else {
      Json out;
      if (value.is_array() || value.is_object()) out = _ascii_json_dumps(value);
      else if (value.is_boolean()) out = value.get<bool>() ? "1" : "0";
      else out = value;
      _plugin->pset(key, out);
    }
  } catch (const std::exception& e) {
    qWarning().noquote() << QStringLiteral("settings _pset failed for '%1'").arg(key) << QString::fromUtf8(e.what());
  }
  _evaluate(true);
}

bool _SchemaForm::_row_shown(const Row& row) const {
  const Json& rule = row.show_when;
  if (!rule.is_object()) return true;
  const Json* k = json_member(rule, "key");
  const QString key = k && !k->is_null() ? _py_text(*k) : QString();
  const Json* cur_p = json_member(_state, to_std(key).c_str());
  const Json cur = cur_p ? *cur_p : Json();
  if (const Json* eq = json_member(rule, "equals")) return py_equal(cur, *eq) || _py_text(cur) == _py_text(*eq);
  if (const Json* in = json_member(rule, "in"); in && in->is_array()) {
    const QString t = _py_text(cur);
    for (const Json& e : *in)
      if (_py_text(e) == t) return true;
    return false;
  }
  if (const Json* tr = json_member(rule, "truthy"); tr && json_truthy(*tr)) {
    static const QStringList falsy = {QStringLiteral("0"), QStringLiteral("false"), QStringLiteral("off"), QString(),
                                      QStringLiteral("none")};
    return json_truthy(cur) && !falsy.contains(_py_text(cur).toLower());
  }
  return true;
}

QString _SchemaForm::_validate(const Json& rule, const QString& value) {
  if (!rule.is_object()) return QString();
  if (const Json* r = json_member(rule, "required"); r && json_truthy(*r) && value.isEmpty())
    return QStringLiteral("Required.");
  const long long mn = json_int64(rule, "min_length", 0, JsonNumber::Number);
  if (mn != 0 && value.size() < mn) return QStringLiteral("Min %1 characters.").arg(mn);
  const long long mx = json_int64(rule, "max_length", 0, JsonNumber::Number);
  if (mx != 0 && value.size() > mx) return QStringLiteral("Max %1 characters.").arg(mx);
  if (const Json* p = json_member(rule, "pattern"); p && p->is_string() && !value.isEmpty()) {
    const QRegularExpression re(QRegularExpression::anchoredPattern(QString::fromStdString(p->get<std::string>())));
    if (re.isValid() && !re.match(value).hasMatch()) return QStringLiteral("Invalid format.");
  }
  return QString();
}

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
    if (!row.rule.is_null()) {
      const Json* cur = json_member(_state, to_std(row.key).c_str());
      msg = _validate(row.rule, cur ? _py_text(*cur) : QStringLiteral("None"));
    }
    row.message->setText(msg);
    row.message->setVisible(show_messages && !msg.isEmpty() && row.container->isVisible());
  }
}

}  // namespace ostrel
