// The settings form's choice kinds: bool, choice (with options from the plugin and their
// refresh) and multiselect.
#include "plugins/settings_fields.h"

#include "core/file_config.h"
#include "core/json_truth.h"
#include "ui/animated_combo_box.h"
#include "ui/elided_check_box.h"
#include "ui/palette.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

namespace ostrel {

using namespace settings_fields;

// The box is on unless the stored value, as text, is in the off list, so a JSON false, 0 or null
// and their text forms can be told from "1" by one test. The same test serves the first build and
// each reload.
void _SchemaForm::build_bool(Field& f) {
  const QString& key = f.key;
  const QString& label = f.label;
  const Json& def = f.def;
  QObject* ctx = f.ctx;
  QVBoxLayout* col = f.col;
  // The default becomes "1" or "0" first, so it passes through the same off list as a stored
  // value.
  const Json v = stored(key, json_truthy(def) ? Json("1") : Json("0"));
  static const QStringList off = {QString(), QStringLiteral("0"), QStringLiteral("false"), QStringLiteral("False"),
                                  QStringLiteral("off"), QStringLiteral("None")};
  const bool on = !off.contains(_py_text(v));
  // The plugin's words, "&" as written; a long label shortened with its tooltip.
  auto* box = new ElidedCheckBox(label);
  // Set before toggled is connected, so building the form writes nothing back.
  box->setChecked(on);
  box->setStyleSheet(QStringLiteral("QCheckBox { background: transparent; color:%1; font-size:13px; }").arg(WHITE));
  _state[to_std(key)] = on;
  QObject::connect(box, &QCheckBox::toggled, ctx, [this, key](bool c) { _write(key, Json(c)); });
  col->addWidget(box);
  const Json stored_def = json_truthy(def) ? Json("1") : Json("0");
  // The reload callback may run after Qt has deleted the box; the QPointer is null by then and the
  // callback returns early.
  const QPointer<QCheckBox> shown(box);
  on_reload(key, [this, key, stored_def, shown] {
    const bool now = !off.contains(_py_text(stored(key, stored_def)));
    if (!shown) return;
    // Without the blocker setChecked() would emit toggled, and the handler above would write back
    // the value just read.
    const QSignalBlocker quiet(shown.data());
    shown->setChecked(now);
    _state[to_std(key)] = now;
  });
}

// Row i of the combo and entry i of `values` belong together, and the handlers turn an index into
// a value through that list. It is shared by pointer because the handlers outlive this method and
// a refresh must change the list they all read.
void _SchemaForm::build_choice(Field& f) {
  const QString& key = f.key;
  QObject* ctx = f.ctx;
  QVBoxLayout* col = f.col;
  const Json& field = f.spec;
  f.add_caption();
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
  const QString current = stored_text(f, Json(""));
  const int at = values->indexOf(current);
  // A stored value that is not among the options shows the first one: with options a and b and "c"
  // stored, indexOf gives -1, row 0 is shown and _state holds "a". With no options the index is -1
  // and _state holds an empty text. The signal is connected afterwards, so none of this is
  // written.
  combo->setCurrentIndex(at >= 0 ? at : (values->isEmpty() ? -1 : 0));
  _state[to_std(key)] = to_std(at >= 0 ? current : (values->isEmpty() ? QString() : values->front()));
  QObject::connect(combo, QOverload<int>::of(&QComboBox::currentIndexChanged), ctx, [this, key, values](int i) {
    // Index -1, a combo with nothing selected, has no value and is not written.
    if (i >= 0 && i < values->size()) _write(key, Json(to_std(values->at(i))));
  });
  // The options stay as they are (the refresh button asks the plugin for new ones): the stored
  // choice is picked among them again.
  const Json stored_def = f.default_or(Json(""));
  const QPointer<QComboBox> shown(combo);
  on_reload(key, [this, key, stored_def, values, shown] {
    const QString now = stored_text(key, stored_def);
    if (!shown) return;
    const int i = values->indexOf(now);
    {
      // Blocked for the index change alone, so that picking the reloaded choice is not taken for
      // the user's and written.
      const QSignalBlocker quiet(shown.data());
      shown->setCurrentIndex(i >= 0 ? i : (values->isEmpty() ? -1 : 0));
    }
    _state[to_std(key)] = to_std(i >= 0 ? now : (values->isEmpty() ? QString() : values->front()));
  });
  line->addWidget(combo, 1);
  if (json_member(field, "options_from")) {
    auto* refresh = new QPushButton(QStringLiteral("↻"));
    refresh->setFixedWidth(34);
    refresh->setToolTip(QStringLiteral("Refresh options"));
    refresh->setCursor(Qt::PointingHandCursor);
    // The handler captures `field` by value, which copies the schema object: f is gone by the time
    // of the click.
    QObject::connect(refresh, &QPushButton::clicked, ctx, [this, key, values, combo, field] {
      const Json fresh = options_of(field);
      // Clearing the combo and adding the first item both change the current index; unblocked, a
      // refresh would write the first option as if the user had chosen it.
      QSignalBlocker block(combo);
      combo->clear();
      values->clear();
      for (const Json& o : fresh) {
        combo->addItem(json_text(o, "label"), json_text(o, "value"));
        *values << json_text(o, "value");
      }
      const Json* cur = json_member(_state, to_std(key).c_str());
      // The choice is found again by value, not by row, since the new options may come in another
      // order.
      const int i = cur ? values->indexOf(_py_text(*cur)) : -1;
      if (i >= 0) combo->setCurrentIndex(i);
    });
    line->addWidget(refresh);
  }
  col->addLayout(line);
}

// Each option gets a box kept with its value, and _state lists the checked values in option order.
// With options a, b, c and ["c","a"] stored, _state becomes ["a","c"].
void _SchemaForm::build_multiselect(Field& f) {
  const QString& key = f.key;
  QObject* ctx = f.ctx;
  QVBoxLayout* col = f.col;
  const Json& field = f.spec;
  f.add_caption();
  const Json opts = options_of(field);
  // The fallback is the text "[]", which stored_list() parses to an empty list, so nothing stored
  // means nothing checked.
  const QStringList chosen = stored_list(stored(key, Json("[]")));
  auto boxes = std::make_shared<std::vector<std::pair<QString, QPointer<QCheckBox>>>>();
  Json state = Json::array();
  for (const Json& o : opts) {
    const QString value = json_text(o, "value");
    auto* box = new ElidedCheckBox(json_text(o, "label"));
    box->setStyleSheet(
        QStringLiteral("QCheckBox { background: transparent; color:%1; font-size:12px; }").arg(WHITE));
    box->setChecked(chosen.contains(value));
    if (box->isChecked()) state.push_back(to_std(value));
    boxes->emplace_back(value, box);
    col->addWidget(box);
  }
  _state[to_std(key)] = state;
  on_reload(key, [this, key, boxes] {
    const QStringList now = stored_list(stored(key, Json("[]")));
    Json checked = Json::array();
    for (const auto& [value, box] : *boxes) {
      if (!box) continue;
      // Unblocked, each box that changes would write a list built from boxes only partly brought
      // up to date.
      const QSignalBlocker quiet(box.data());
      box->setChecked(now.contains(value));
      if (box->isChecked()) checked.push_back(to_std(value));
    }
    _state[to_std(key)] = checked;
  });
  for (auto& [value, box] : *boxes) {
    // One toggle rewrites the whole list, so the handler needs all the boxes and is connected
    // after the loop above has collected them.
    QObject::connect(box, &QCheckBox::toggled, ctx, [this, key, boxes] {
      Json checked = Json::array();
      for (const auto& [v, b] : *boxes)
        if (b && b->isChecked()) checked.push_back(to_std(v));
      _write(key, checked);
    });
  }
}

}  // namespace ostrel
