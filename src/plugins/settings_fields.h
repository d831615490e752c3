#pragma once
// What the settings form's field builders share: one field as it is read from the schema
// (kind, key, label, default, the column its widgets go in and the row it becomes), the look
// of captions and controls, and how stored values read back as numbers and lists.
#include "plugins/plugin_settings_form.h"

#include <QString>
#include <QStringList>

#include <optional>

class QLabel;
class QObject;
class QVBoxLayout;

namespace ostrel {

struct _SchemaForm::Field {
  const Json& spec;  // the schema's field object
  QString type, key, label, action, placeholder;
  const Json* default_p = nullptr;  // null: the field names no default
  Json def;
  const Json* placeholder_p = nullptr;
  QObject* ctx = nullptr;  // connections end with the layout that holds the form
  QVBoxLayout* col = nullptr;
  Row& row;

  // The label above the control, when there is one.
  void add_caption() const;
  // What the field shows when nothing is stored: its default, else `fallback`.
  Json default_or(const Json& fallback) const { return default_p ? def : fallback; }
};

namespace settings_fields {

// A caption: "title" (accent, bold), "strong" (bold) or "dim".
QLabel* caption(const QString& text, const QString& cls);
QString control_css();
// Python's == between two JSON-shaped values (True == 1, 2 == 2.0).
bool py_equal(const Json& a, const Json& b);
// A stored list: a JSON array, or text holding one; anything else (unreadable) is empty.
QStringList stored_list(const Json& v);
std::optional<long long> whole_number(const Json& v);
std::optional<double> fractional_number(const Json& v);
// Decimals a spin box shows for a fractional step (at least 2).
int decimals_of(double step);

}  // namespace settings_fields
}  // namespace ostrel
