// The helpers every field builder of the settings form shares: captions, the controls' look,
// Python's equality and the reading of stored numbers and lists.
#include "plugins/settings_fields.h"

#include "core/file_config.h"
#include "core/whole_number.h"
#include "ui/palette.h"

#include <QLabel>
#include <QVBoxLayout>

#include <cmath>

namespace ostrel {

namespace {

// Python's bool is a kind of int, so booleans count as numbers here: true equals 1 and 1.0.
bool is_numeric(const Json& v) { return v.is_number() || v.is_boolean(); }
// Call it only after is_numeric(): get<double>() throws on a string, array or object.
double numeric(const Json& v) { return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>(); }

}  // namespace

void _SchemaForm::Field::add_caption() const {
  if (!label.isEmpty()) col->addWidget(settings_fields::caption(label, QStringLiteral("dim")));
}

namespace settings_fields {

QLabel* caption(const QString& text, const QString& cls) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);  // a plugin's own words
  l->setWordWrap(true);
  QFont f(FONT());
  f.setPointSize(11);
  l->setFont(f);
  QString css;
  if (cls == QLatin1String("strong"))
    css = QStringLiteral("color:%1; font-size:12px; font-weight:700;").arg(WHITE);
  else if (cls == QLatin1String("title"))
    css = QStringLiteral("color:%1; font-size:13px; font-weight:700;").arg(ACCENT_TEXT);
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

// Compares by value within a kind: null equals only null, and mixed kinds such as "1" and 1 fall
// through to false. Arrays recurse in order, so [1, true] equals [1.0, 1]: both have two elements,
// 1 == 1.0, and true counts as 1.0.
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
      // The sizes already match, so finding each key of a in b proves the key sets are the same; b
      // needs no pass of its own.
      const Json* o = json_member(b, it.key().c_str());
      if (!o || !py_equal(it.value(), *o)) return false;
    }
    return true;
  }
  return false;
}

QStringList stored_list(const Json& v) {
  Json arr;
  if (v.is_array()) {
    arr = v;
  } else if (v.is_string()) {
    bool ok = false;
    arr = json_parse(v.get<std::string>(), &ok);
    // Text can be valid JSON and still not a list: {"a":1} parses, but gives an empty list.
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
  // This test must come before is_number_integer(), which is true for unsigned values as well.
  // Values past the signed range are capped: 18446744073709551615 becomes 9223372036854775807.
  if (v.is_number_unsigned()) return static_cast<long long>(std::min<unsigned long long>(v.get<unsigned long long>(), LLONG_MAX));
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // NaN and the infinities have no whole part to truncate to, so they count as no number.
    if (!std::isfinite(d)) return std::nullopt;
    return _trunc_to_int64(d);
  }
  if (v.is_string()) {
    bool ok = false;
    // The whole trimmed text must be an integer: " 42 " gives 42, while "4.5" and "" give nullopt
    // rather than 0.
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
  // Multiplies by ten until the value is whole, at most eight times; the tolerance absorbs binary
  // rounding. For 0.125 the values are 1.25, 12.5 and 125, so d becomes 3. For 0.5 one round is
  // enough and d stays at 2.
  for (int i = 0; i < 8 && std::fabs(s - std::round(s)) > 1e-9; ++i) {
    s *= 10;
    if (i + 1 > d) d = i + 1;
  }
  return d;
}

}  // namespace settings_fields
}  // namespace ostrel
