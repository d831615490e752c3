// The settings form's text and number kinds: text (and any kind the form does not know),
// password (kept in the credential store), number and slider.
#include "plugins/settings_fields.h"

#include "core/file_config.h"
#include "core/secret_keeper.h"
#include "core/secrets.h"
#include "core/whole_number.h"
#include "ui/palette.h"
#include "ui/widget_helpers.h"

#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>

namespace ostrel {

using namespace settings_fields;

// Text kinds show their stored value at once. A password starts with the default as its text and
// is filled in by show_stored_password when the credential store answers, both at first and at
// every reload.
void _SchemaForm::build_text(Field& f) {
  const QString& key = f.key;
  const Json* def_p = f.default_p;
  const Json& def = f.def;
  QObject* ctx = f.ctx;
  QVBoxLayout* col = f.col;
  const Json& field = f.spec;
  const QString& placeholder = f.placeholder;
  const QString& type = f.type;
  f.add_caption();
  const bool password = type == QLatin1String("password");
  const QString fallback = def_p && !def.is_null() ? _py_text(def) : QString();
  const QString value = password ? fallback : stored_text(f, Json(""));
  auto* edit = new QLineEdit(value);
  edit->setPlaceholderText(password ? QString::fromUtf8(KEYRING_LOADING) : placeholder);
  if (password) edit->setEchoMode(QLineEdit::Password);
  _state[to_std(key)] = to_std(value);
  // The row gets the field's spec as its rule for text and password only; a kind the form does not
  // know is edited as text without one.
  if (type == QLatin1String("text") || password) f.row.rule = field;
  // Connected after the first text is set, so building the field stores nothing. The password flag
  // goes along with each write, which tells _write that the value is a secret.
  QObject::connect(edit, &QLineEdit::textChanged, ctx,
                   [this, key, password](const QString& t) { _write(key, Json(to_std(t)), password); });
  col->addWidget(edit);
  const QPointer<QLineEdit> field_edit(edit);
  if (!password) {
    const Json stored_def = f.default_or(Json(""));
    on_reload(key, [this, key, stored_def, field_edit] {
      const QString now = stored_text(key, stored_def);
      if (!field_edit) return;
      // Equal text is left alone because setText moves the cursor to the end and clears the undo
      // history, which would disturb someone typing.
      if (field_edit->text() != now) {
        const QSignalBlocker quiet(field_edit.data());  // shown as stored, not written back
        field_edit->setText(now);
      }
      _state[to_std(key)] = to_std(now);
    });
    return;
  }
  // The stored password comes from the keyring, which the window does not wait for.
  show_stored_password(key, fallback, placeholder, field_edit);
  on_reload(key, [this, key, fallback, placeholder, field_edit] {
    show_stored_password(key, fallback, placeholder, field_edit);
  });
}

void _SchemaForm::show_stored_password(const QString& key, const QString& fallback, const QString& placeholder,
                                       const QPointer<QLineEdit>& field_edit) {
  const QString name = _plugin_value_name(_plugin->plugin_id(), key);
  // Noted before the request and compared in the callback: a different value by then means the
  // field was written in between, and the answer is too old to show.
  const int asked = _secret_writes.value(key);
  _get_secrets_later(_layout, {name}, [this, key, name, fallback, placeholder, asked, field_edit](const SecretValues& values) {
    QString secret = values.value(name);
    const std::string sl_key = to_std(name);
    // The slider store is looked at only when the credential store gave nothing, so a password
    // already kept there is not replaced by an older one. This runs before the test of field_edit,
    // so the move goes ahead even if the field is gone.
    if (secret.isEmpty() && _sl_cfg().contains(sl_key)) {
      // An older plugin kept the password in the slider store: it moves to the credential
      // store, and leaves the file only once the credential store has it.
      const Json old = _sl_get(sl_key);
      const QString text = old.is_null() ? QString() : _py_text(old);
      if (text.isEmpty()) {
        // An old entry without text has nothing to move and is dropped at once.
        _sl_delete_many({sl_key});
      } else {
        _set_secret_later(name, text, _layout, [sl_key](bool ok) {
          if (ok) _sl_delete_many({sl_key});
        });
      }
      // Shown right away, without waiting to hear whether the move succeeded.
      secret = text;
    }
    if (!field_edit) return;
    // The loading hint goes away even when the typed text stays, since the answer has arrived.
    field_edit->setPlaceholderText(placeholder);
    // Typed since this was asked, or typed and not (yet) taken by the keyring: it stays.
    if (_secret_writes.value(key) != asked || _secret_out.contains(key) || _write_refused.contains(key)) return;
    const QString shown = !secret.isEmpty() ? secret : fallback;
    if (field_edit->text() != shown) {
      const QSignalBlocker quiet(field_edit.data());  // shown as stored, not written back
      field_edit->setText(shown);
    }
    _state[to_std(key)] = to_std(shown);
    // While the form is being built, fields further down may not have put their value in the state
    // yet, so nothing is evaluated then.
    if (!_building) _evaluate(_changed);
  });
}

void _SchemaForm::build_number(Field& f) {
  const QString& key = f.key;
  const Json& def = f.def;
  QObject* ctx = f.ctx;
  QVBoxLayout* col = f.col;
  const Json& field = f.spec;
  f.add_caption();
  const Json* step_v = json_member(field, "step");
  const Json* min_v = json_member(field, "min");
  const Json* max_v = json_member(field, "max");
  const bool step_fractional = step_v && step_v->is_number() && std::fmod(step_v->get<double>(), 1.0) != 0.0;
  // A float default or a step with a fraction picks the decimal box: step 0.5 does, and so does
  // default 1.0 with step 1. A fractional min or max alone does not.
  const bool fractional = def.is_number_float() || step_fractional;
  const Json value = stored(key, def);
  if (fractional) {
    auto* box = new QDoubleSpinBox;
    // Decimals are set before range and value because QDoubleSpinBox rounds those to the precision
    // in force. A step without a fraction gives two decimals.
    box->setDecimals(step_fractional ? decimals_of(step_v->get<double>()) : 2);
    if (min_v && min_v->is_number()) box->setMinimum(min_v->get<double>());
    if (max_v && max_v->is_number()) box->setMaximum(max_v->get<double>());
    if (step_v && step_v->is_number()) box->setSingleStep(step_v->get<double>());
    if (const auto d = fractional_number(value)) {
      box->setValue(*d);
      // The state takes the stored number itself, even where the box has clamped it to its range;
      // the box writes only once its value changes after the connect below.
      _state[to_std(key)] = *d;
    } else {
      _state[to_std(key)] = def;
    }
    QObject::connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), ctx,
                     [this, key](double v) { _write(key, Json(v)); });
    col->addWidget(box);
    const QPointer<QDoubleSpinBox> shown(box);
    on_reload(key, [this, key, def, shown] {
      const std::optional<double> d = fractional_number(stored(key, def));
      if (!shown) return;
      if (d) {
        const QSignalBlocker quiet(shown.data());
        shown->setValue(*d);
      }
      // A stored value that is no number leaves the box showing what it showed, while the state
      // falls back to the default.
      _state[to_std(key)] = d ? Json(*d) : def;
    });
  } else {
    auto* box = new QSpinBox;
    if (min_v && min_v->is_number()) box->setMinimum(_trunc_to_int(min_v->get<double>()));
    if (max_v && max_v->is_number()) box->setMaximum(_trunc_to_int(max_v->get<double>()));
    // QSpinBox needs a step of at least 1 to move upwards, so a spec with 0 or -5 gets 1.
    if (step_v && step_v->is_number()) box->setSingleStep(std::max(1, _trunc_to_int(step_v->get<double>())));
    if (const auto n = whole_number(value)) {
      // The stored number is a long long and the box holds an int, so it is clamped for display
      // while the state keeps it in full.
      box->setValue(_clamp_to_int(*n));
      _state[to_std(key)] = *n;
    } else {
      _state[to_std(key)] = def;
    }
    QObject::connect(box, QOverload<int>::of(&QSpinBox::valueChanged), ctx,
                     [this, key](int v) { _write(key, Json(v)); });
    col->addWidget(box);
    const QPointer<QSpinBox> shown(box);
    on_reload(key, [this, key, def, shown] {
      const std::optional<long long> n = whole_number(stored(key, def));
      if (!shown) return;
      if (n) {
        const QSignalBlocker quiet(shown.data());
        shown->setValue(_clamp_to_int(*n));
      }
      _state[to_std(key)] = n ? Json(*n) : def;
    });
  }
}

void _SchemaForm::build_slider(Field& f) {
  const QString& key = f.key;
  const QString& label = f.label;
  const Json* def_p = f.default_p;
  const Json& def = f.def;
  QObject* ctx = f.ctx;
  QVBoxLayout* col = f.col;
  const Json& field = f.spec;
  const int lo = json_int(field, "min", 0, JsonNumber::Number);
  const int hi = json_int(field, "max", 100, JsonNumber::Number);
  const int step = json_int(field, "step", 1, JsonNumber::Number);
  const Json v = stored(key, def_p && !def.is_null() ? def : Json(0));
  // A value that does not read as a whole number puts the slider at its lower end.
  const int value = _clamp_to_int(whole_number(v).value_or(lo));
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
  // A spec with max below min collapses to one point: min 10 and max 5 give the range 10 to 10.
  slider->setRange(lo, std::max(lo, hi));
  slider->setSingleStep(std::max(1, step));
  slider->setPageStep(std::max(1, step));
  slider->setValue(value);
  _state[to_std(key)] = value;
  // Read back from the slider because it clamps: with the range 0 to 100, a stored 150 shows as
  // 100, while the state still holds 150.
  num->setText(QString::number(slider->value()));
  QObject::connect(slider, &QSlider::valueChanged, ctx, [this, key, num](int v) {
    num->setText(QString::number(v));
    _write(key, Json(v));
  });
  col->addWidget(slider);
  const Json stored_def = def_p && !def.is_null() ? def : Json(0);
  const QPointer<QSlider> shown(slider);
  const QPointer<QLabel> shown_num(num);
  on_reload(key, [this, key, stored_def, lo, shown, shown_num] {
    const int now = _clamp_to_int(whole_number(stored(key, stored_def)).value_or(lo));
    // The label is tested as well as the slider, as the two are separate widgets and both are
    // touched below.
    if (!shown || !shown_num) return;
    {
      const QSignalBlocker quiet(shown.data());
      shown->setValue(now);
    }
    // The handler that updates the number did not run while signals were blocked, so the label is
    // set here.
    shown_num->setText(QString::number(shown->value()));
    _state[to_std(key)] = now;
  });
}

}  // namespace ostrel
