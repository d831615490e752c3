/*
 * Shows one macro slot for editing and writes it back to the macro store. The constructor reads
 * the slot's stored label, action, colour and icon into widgets and into _action and _color, which
 * together are the working copy. Once open, a change of macro goes through _set_action, and
 * _suggest_from_macro may then fill a blank label or icon. _edited_slot turns the working copy
 * into store entries, both for Save and for the check for unsaved changes. Save and the second
 * Delete click write the store, and _done runs only after that write succeeded. Duplicate writes
 * its copy to the macro library at once, without waiting for Save.
 */
#include "mixer/macro_edit_panel.h"

#include "core/file_config.h"
#include "core/json.h"
#include "core/log.h"
#include "macros/macro_defaults.h"
#include "mixer/editor_common.h"
#include "ui/elided_label.h"
#include "ui/kit.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <array>
#include <optional>
#include <vector>

namespace ostrel {

namespace {

// The store's key for one field of one slot: field "action" of slot 3 is "mac_action_3". Reading,
// saving and deleting all build their keys here, so they cannot drift apart.
std::string panel_slot_key(const char* field, int g) { return std::string("mac_") + field + "_" + std::to_string(g); }

QString panel_slot_text(const char* field, int g) { return json_to_qstring(_mac_get(panel_slot_key(field, g), Json(""))); }

// The id behind an action: "macro:ab12" gives "ab12", since the prefix is 6 characters long.
// Anything else, "none" included, gives an empty string, which the callers take as "no macro
// assigned".
QString macro_id_of(const QString& action) {
  return action.startsWith(QLatin1String("macro:")) ? action.mid(6) : QString();
}

// Blocks in a nested event loop until the user closes the box, so other events run meanwhile. The
// callers show it as their last step and touch nothing of the editor afterwards.
void show_box(QWidget* from, QMessageBox::Icon icon, const QString& title, const QString& text) {
  QMessageBox box(icon, title, text, QMessageBox::Ok, from ? from->window() : nullptr);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

// The slot's quick actions in one row while each button's text fits, else in two (the
// first three above the two that clear or delete). Each button's share of a row follows the
// room its text needs, so a long label gets more of it.
class QuickActionRow : public QWidget {
 public:
  explicit QuickActionRow(QWidget* parent) : QWidget(parent) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(kGap);
    for (QHBoxLayout*& row : _rows) {
      row = new QHBoxLayout;
      row->setSpacing(kGap);
      col->addLayout(row);
    }
  }
  void add(QPushButton* b) {
    b->setParent(this);
    _buttons.push_back(b);
    // Forced, because the set of buttons has changed even when the number of rows has not.
    _place(true);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    _place(false);
  }

 private:
  // Used both as the layouts' spacing and in the sum of _need; the two must agree, or the row
  // would wrap at the wrong width.
  static constexpr int kGap = 6;
  static constexpr int kFirstRow = 3;

  // The width that buttons from..to-1 want side by side, with a gap before each but the first.
  // Five buttons of 80 px need 5 * 80 + 4 * 6 = 424 px, so they share one row at a width of 430
  // and take two at 400.
  int _need(int from, int to) const {
    int need = 0;
    for (int i = from; i < to; ++i) need += _buttons[i]->sizeHint().width() + (i > from ? kGap : 0);
    return need;
  }
  void _place(bool force) {
    const int n = static_cast<int>(_buttons.size());
    const bool one = _need(0, n) <= width();
    // A resize that leaves the number of rows as it was needs no new placing: the stretch factors
    // already share out the new width.
    if (!force && _one_row && *_one_row == one) return;
    _one_row = one;
    for (QHBoxLayout* row : _rows)
      while (row->count()) row->takeAt(0);
    for (int i = 0; i < n; ++i) {
      QPushButton* b = _buttons[i];
      // The text's wanted width serves as the stretch factor: buttons wanting 60 and 120 px get
      // one and two thirds of what the row has to give.
      _rows[one || i < kFirstRow ? 0 : 1]->addWidget(b, b->sizeHint().width());
    }
  }

  std::vector<QPushButton*> _buttons;
  std::array<QHBoxLayout*, 2> _rows{};
  // Empty until the first placing, so that neither arrangement is taken as already in force.
  std::optional<bool> _one_row;
};

}  // namespace

MacroEditPanel::MacroEditPanel(int g, QSettings* settings, MacroConfigManager* config_mgr, std::function<void()> done,
                               std::function<void()> cancel, OpenBuilder open_builder, QWidget* parent)
    : QWidget(parent),
      _g(g),
      _settings(settings),
      _config_mgr(config_mgr),
      _done(std::move(done)),
      _cancel_cb(std::move(cancel)),
      _open_builder(std::move(open_builder)) {
  setStyleSheet(_popup_style());
  const QString stored_action = panel_slot_text("action", g).trimmed();
  // Anything that is not a library macro is edited as "none", so a later Save writes "none" in its
  // place.
  _action = stored_action.startsWith(QLatin1String("macro:")) ? stored_action : QStringLiteral("none");
  _color = panel_slot_text("color", g).trimmed();
  // The default check looks only at the other slots of this store. The slot itself is left out,
  // since it always matches its own macro. A host that knows of more users replaces the check
  // through set_in_use_elsewhere.
  _in_use_elsewhere = [](int self, const QString& action) {
    for (int other = 0; other < 24; ++other) {
      if (other != self && panel_slot_text("action", other).trimmed() == action) return true;
    }
    return false;
  };

  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(18, 10, 18, 14);
  lay->setSpacing(10);

  lay->addWidget(_s5p_label(QStringLiteral("Button")));
  _label_edit = new QLineEdit(panel_slot_text("label", g), this);
  _label_edit->setPlaceholderText(QStringLiteral("Button label (optional)"));
  _label_edit->setFixedHeight(40);
  _label_edit->setStyleSheet(_s5p_input_ss());
  lay->addWidget(_label_edit);

  lay->addWidget(_s5p_label(QStringLiteral("Action")));
  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("slotActionCard"));
  card->setStyleSheet(QStringLiteral("QFrame#slotActionCard { background: %1; border-radius: 12px; }").arg(CARD2));
  auto* card_lay = new QHBoxLayout(card);
  card_lay->setContentsMargins(14, 10, 10, 10);
  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  // The macro's name is the user's, of any length: shortened with "…" and its whole text under
  // the pointer, it never pushes Change or the editor's buttons out of view.
  _name_lbl = new ElidedLabel(_macro_name(_action), card);
  QFont nf(S5_DISP(), 12);
  nf.setBold(true);
  _name_lbl->setFont(nf);
  _name_lbl->setStyleSheet(QStringLiteral("color: %1;").arg(WHITE));
  auto* caption = new QLabel(QStringLiteral("assigned macro"), card);
  caption->setFont(QFont(S5_MONO(), 8));
  caption->setStyleSheet(QStringLiteral("color: %1;").arg(GRAY));
  names->addWidget(_name_lbl);
  names->addWidget(caption);
  // The names take all the spare width and Change keeps its own, so a long macro name is what
  // gives way.
  card_lay->addLayout(names, 1);
  _change_btn = _s5p_btn(QStringLiteral("Change"), QStringLiteral("accent"), [this] { _toggle_chooser(); }, 30);
  card_lay->addWidget(_change_btn, 0, Qt::AlignVCenter);
  lay->addWidget(card);

  _chooser_host = new QWidget(this);
  _chooser_lay = new QVBoxLayout(_chooser_host);
  _chooser_lay->setContentsMargins(0, 0, 0, 0);
  _chooser_host->hide();
  lay->addWidget(_chooser_host);

  lay->addWidget(_s5p_label(QStringLiteral("Appearance")));
  _look = new EditorLook(this, lay, _color, panel_slot_text("icon", g));
  _color_btn = _look->swatch;
  _icon_edit = _look->icon_edit;
  _icons_btn = _look->icons_btn;
  _color_picker = _look->color_picker;
  _paint_color_btn();
  connect(_look, &EditorLook::colorChanged, this, [this](const QString& c) {
    _color = c;
    _paint_color_btn();
  });

  auto* actions = new QuickActionRow(this);
  auto quick = [&](const char* text, const char* kind, std::function<void()> cb) {
    QPushButton* b = _s5p_btn(QString::fromLatin1(text), QString::fromLatin1(kind), std::move(cb), 32);
    QFont f = b->font();
    f.setPointSize(9);
    b->setFont(f);
    // A replacement on the style text itself: it takes effect only while the button's style spells
    // its padding exactly like this.
    b->setStyleSheet(b->styleSheet().replace(QStringLiteral("padding: 0px 14px"), QStringLiteral("padding: 0px 6px")));
    b->setMinimumWidth(0);
    // With the width hint ignored and no minimum width, the layout may shrink a button below its
    // text and shares the row by stretch alone. QuickActionRow still reads sizeHint itself to
    // decide when to wrap.
    b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    actions->add(b);
    return b;
  };
  _new_btn = quick("+ New", "pri", [this] { _new_macro(); });
  _edit_btn = quick("Edit", "ghost", [this] { _edit_assigned(); });
  _dup_btn = quick("Duplicate", "ghost", [this] { _duplicate(); });
  _clear_btn = quick("Clear", "danger", [this] { _clear_action(); });
  _del_btn = quick("Delete", "danger", [this] { _on_delete_clicked(); });
  lay->addWidget(actions);

  lay->addStretch();
  lay->addLayout(_make_s5_save_cancel_row([this] { _save(); }, [this] { _cancel(); }));
  // Must come last, since _edited_slot reads the label field and _look. Taking the snapshot from
  // the editor and not from the store means that trimming or an action turned into "none" on
  // opening does not count as a change by the user.
  _opened_slot = _edited_slot();
}

// "None" also stands for a macro the library no longer lists. Only the shown name changes then:
// _action keeps the id, and Save writes it back.
QString MacroEditPanel::_macro_name(const QString& action) const {
  const QString id = macro_id_of(action);
  if (id.isEmpty() || !_config_mgr) return QStringLiteral("None");
  for (const MacroListEntry& e : _config_mgr->list_macros()) {
    if (e.id == id) return e.name;
  }
  return QStringLiteral("None");
}

// The caller passes the name along, so no library lookup is needed here. Only the working copy
// changes; the store follows on Save.
void MacroEditPanel::_set_action(const QString& action, const QString& name) {
  _action = action;
  _name_lbl->set_full_text(name);
  // A macro is assigned here after it was made, copied or renamed: a chooser left open lists
  // the library as it is now and marks what is assigned.
  if (_chooser_host && !_chooser_host->isHidden()) {
    // _toggle_chooser only closes a chooser that is open, so it is hidden first to make the call
    // rebuild and show it.
    _chooser_host->hide();
    _toggle_chooser();
  }
}

// An empty _color is painted as the accent but stays empty, so the slot goes on following the
// theme and does not store today's accent.
void MacroEditPanel::_paint_color_btn() { _look->paint_swatch(_color.isEmpty() ? ACCENT : _color); }

// Fills only what is still blank, so a label or icon the user has chosen survives a change of
// macro. It reads _action, so it has to run after _set_action.
void MacroEditPanel::_suggest_from_macro() {
  const QString id = macro_id_of(_action);
  if (id.isEmpty()) return;
  const auto [label, icon] = _get_macro_defaults(id, _config_mgr);
  if (label && !label->isEmpty() && _label_edit->text().trimmed().isEmpty()) _label_edit->setText(*label);
  if (icon && !icon->isEmpty() && _look->icon_ref().isEmpty()) _look->set_icon(*icon);
}

void MacroEditPanel::_toggle_chooser() {
  // isHidden tells whether the host itself was hidden, whatever its parents do, so this also holds
  // while the editor is not on screen.
  if (!_chooser_host->isHidden()) {
    _chooser_host->hide();
    return;
  }
  // The rows still to come would be added to _chooser_list, which is dropped below; the building
  // has to stop before that.
  _chooser_slices.cancel();
  // takeAt hands the layout item over to the caller, and deleting the item does not delete its
  // widget, so both are released. The widget goes by deleteLater, after any handler still running
  // on it.
  while (QLayoutItem* item = _chooser_lay->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  _chooser_list = nullptr;
  _chooser_hint = nullptr;
  const std::vector<MacroListEntry> macros = _config_mgr ? _config_mgr->list_macros() : std::vector<MacroListEntry>{};
  if (macros.empty()) {
    _chooser_hint = new QLabel(QStringLiteral("No macros in library \u2014 use + NEW to create one."), _chooser_host);
    _chooser_hint->setWordWrap(true);
    _chooser_hint->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(GRAY));
    _chooser_lay->addWidget(_chooser_hint);
  } else {
    _chooser_list = new QListWidget(_chooser_host);
    _chooser_list->setObjectName(QStringLiteral("slotMacroChooser"));
    _chooser_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _chooser_list->setStyleSheet(QStringLiteral(
        "QListWidget { background: %1; color: %2; border: none; border-radius: 10px; padding: 6px; font-size: 13px; }\n"
        "QListWidget::item { height: 36px; padding-left: 8px; border-radius: 8px; }\n"
        "QListWidget::item:selected { background: %3; color: %4; }")
                                     .arg(CARD2, WHITE, ACCENT, ON_ACCENT));
    // A library of many macros lists them a slice at a time (the first screenful at once).
    auto listed = std::make_shared<const std::vector<MacroListEntry>>(macros);
    _chooser_slices.start(
        static_cast<int>(listed->size()),
        [this, listed](int k) {
          const MacroListEntry& e = (*listed)[size_t(k)];
          auto* item = new QListWidgetItem(e.name, _chooser_list);
          item->setToolTip(e.name);  // a long name is shortened by the list
          item->setData(Qt::UserRole, QStringLiteral("macro:") + e.id);
          item->setSizeHint(QSize(0, 36));
          // The assigned macro can sit in a later slice, so it is marked as its own row is made.
          if (item->data(Qt::UserRole).toString() == _action) _chooser_list->setCurrentItem(item);
        },
        {}, 32);
    // 36 px a row plus the 6 px padding above and below: 3 macros give 120 px, 6 would give 228
    // and are held at 200, where the list scrolls. The row height also stands in the style and the
    // size hint above; change them together.
    _chooser_list->setFixedHeight(std::min(200, 12 + 36 * static_cast<int>(macros.size())));
    connect(_chooser_list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
      // Hidden before _set_action, which would otherwise rebuild an open chooser and drop the list
      // that this item belongs to.
      _chooser_host->hide();
      _set_action(item->data(Qt::UserRole).toString(), item->text());
      _suggest_from_macro();
    });
    _chooser_lay->addWidget(_chooser_list);
  }
  _chooser_host->show();
}

void MacroEditPanel::_toggle_icon_picker() { _look->toggle_icon_picker(); }

void MacroEditPanel::_open_builder_for(std::optional<MacroRecord> data) {
  if (!_open_builder) return;
  const bool is_new = !data.has_value();
  // The builder may report back after this editor has been destroyed; the guarded pointer is then
  // null and the result is ignored.
  QPointer<MacroEditPanel> self(this);
  _open_builder(std::move(data), [self, is_new](const MacroRecord& saved) {
    if (!self) return;
    const QString id = json_text(saved, "id");
    if (id.isEmpty()) return;
    // A new macro is always assigned. An edited one only refreshes the slot if it is still the
    // assigned one: if the user opened "a1" in the builder and then chose "b2", saving "a1" leaves
    // "b2" in place.
    if (is_new || macro_id_of(self->_action) == id) {
      self->_set_action(QStringLiteral("macro:") + id, json_text(saved, "name"));
    }
    self->_suggest_from_macro();
  });
}

void MacroEditPanel::_new_macro() { _open_builder_for(std::nullopt); }

// With no macro assigned, or one that cannot be loaded, data stays empty. The builder then opens
// as for a new macro, and what it saves is assigned to the slot.
void MacroEditPanel::_edit_assigned() {
  const QString id = macro_id_of(_action);
  std::optional<MacroRecord> data;
  if (!id.isEmpty() && _config_mgr) data = _config_mgr->load_macro(id);
  _open_builder_for(std::move(data));
}

void MacroEditPanel::_duplicate() {
  const QString id = macro_id_of(_action);
  if (id.isEmpty()) {
    show_box(this, QMessageBox::Information, QStringLiteral("No Macro Assigned"),
             QStringLiteral("No macro is assigned to this slot. Create or assign a macro first."));
    return;
  }
  std::optional<MacroRecord> data = _config_mgr ? _config_mgr->load_macro(id) : std::nullopt;
  if (!data) {
    show_box(this, QMessageBox::Warning, QStringLiteral("Macro Not Found"),
             QStringLiteral("Could not load macro data. The macro may have been deleted."));
    return;
  }
  MacroRecord copy = *data;
  QString name = json_text(copy, "name");
  if (name.isEmpty()) name = QStringLiteral("Macro");
  const QString copy_name = name + QStringLiteral(" (copy)");
  // The copied record still carries the original's id; without a new one, both macros would answer
  // to the same id.
  copy["id"] = to_std(_new_macro_id());
  copy["name"] = to_std(copy_name);
  QString new_id;
  // _config_mgr cannot be null here, since data would have been empty above. If the write fails,
  // the slot keeps the macro it had.
  if (!_write_or_tell(this, QStringLiteral("The macro could not be duplicated"),
                      [&] { new_id = _config_mgr->save_macro(copy); }))
    return;
  _set_action(QStringLiteral("macro:") + new_id, copy_name);
  _suggest_from_macro();
  // Both names go in through one arg call, so a "%2" inside a macro's own name is not taken for a
  // place marker.
  show_box(this, QMessageBox::Information, QStringLiteral("Macro Duplicated"),
           QStringLiteral("Macro '%1' has been duplicated as '%2'.").arg(name, copy_name));
}

// Only unassigns the macro: label, colour and icon stay, and the store is unchanged until Save.
void MacroEditPanel::_clear_action() { _set_action(QStringLiteral("none"), QStringLiteral("None")); }

// Judged by what the editor shows now, not by the store. A label of nothing but spaces counts as
// blank, while a colour alone is enough to make the slot occupied.
bool MacroEditPanel::_slot_is_occupied() const {
  return _action != QLatin1String("none") || !_label_edit->text().trimmed().isEmpty() ||
         !_look->icon_ref().isEmpty() || !_color.isEmpty();
}

// Puts a short notice on the Delete button and takes it back after ms. The first click starts a
// timer with generation 1; a second click in time raises the count to 2, and the first timer then
// finds 1 != 2 and does nothing.
void MacroEditPanel::_say_later(const QString& text, int ms) {
  const int generation = ++_delete_generation;
  _del_btn->setText(text);
  // The context object ends the timer with the editor; the generation drops a stale reset.
  QTimer::singleShot(ms, this, [this, generation] {
    if (generation != _delete_generation) return;
    _armed = false;
    _del_btn->setText(QStringLiteral("DELETE"));
  });
}

// The first click on an occupied slot only arms the button for _arm_ms; a second one within that
// time deletes. An empty slot disarms it and says so.
void MacroEditPanel::_on_delete_clicked() {
  if (!_slot_is_occupied()) {
    _armed = false;
    _say_later(QStringLiteral("EMPTY"), _empty_ms);
    return;
  }
  if (!_armed) {
    _armed = true;
    _say_later(QStringLiteral("SURE?"), _arm_ms);
    return;
  }
  // Disarmed before the write, so after a failed one the user has to confirm again with two
  // clicks.
  _armed = false;
  ++_delete_generation;
  _del_btn->setText(QStringLiteral("DELETE"));
  const QString id = macro_id_of(_action);
  // Another slot or profile running the same macro would be left pointing at nothing.
  const bool drop_macro = !id.isEmpty() && _config_mgr && !(_in_use_elsewhere && _in_use_elsewhere(_g, _action));
  Json updates = Json::object();
  updates[panel_slot_key("label", _g)] = "";
  updates[panel_slot_key("action", _g)] = "none";
  updates[panel_slot_key("color", _g)] = "";
  updates[panel_slot_key("icon", _g)] = "";
  // The macro's file goes only once the store no longer names it: a store write that fails
  // must not leave the slot running a macro that is gone.
  if (!_write_or_tell(this, QStringLiteral("The button could not be cleared"), [&] { _mac_commit_many(updates); }))
    return;
  if (drop_macro) run_contained([&] { _config_mgr->delete_macro(id); }, QStringLiteral("macro delete"));
  _set_action(QStringLiteral("none"), QStringLiteral("None"));
  _label_edit->clear();
  _icon_edit->clear();
  _color.clear();
  _paint_color_btn();
  // Last, because the host may close the editor in answer; nothing of the editor is used after it.
  if (_done) _done();
}

// The label is trimmed here, so a trailing space alone is neither saved nor seen as a change.
Json MacroEditPanel::_edited_slot() const {
  Json updates = Json::object();
  updates[panel_slot_key("label", _g)] = to_std(_label_edit->text().trimmed());
  updates[panel_slot_key("action", _g)] = to_std(_action);
  updates[panel_slot_key("color", _g)] = to_std(_stored_colour(_color));
  updates[panel_slot_key("icon", _g)] = to_std(_look->icon_ref());
  return updates;
}

// Compares values and does not track edits: typing a letter and taking it out again leaves nothing
// unsaved.
bool MacroEditPanel::has_unsaved_changes() const { return _edited_slot() != _opened_slot; }

bool MacroEditPanel::_save() {
  const Json updates = _edited_slot();
  // A write that fails keeps the editor open: the user's edits are not thrown away unsaved.
  if (!_write_or_tell(this, QStringLiteral("The button could not be saved"), [&] { _mac_set_many(updates); }))
    return false;
  if (_done) _done();
  return true;
}

// Nothing has to be undone, since the edits live only in the editor. It does not ask about unsaved
// changes; a host that wants to must call has_unsaved_changes first.
void MacroEditPanel::_cancel() {
  if (_cancel_cb) _cancel_cb();
}

}  // namespace ostrel
