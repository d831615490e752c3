// The page's side of the profiles: the panel (list, buttons, context menu, save dialog), the
// automatic switch on the foreground application, and what an apply shows. The records, the
// apply's order and the autosave live in ProfileStore.
#include "audio/foreground_watcher.h"
#include "core/log.h"
#include "device/cdc_reader.h"
#include "macros/macro_defaults.h"
#include "macros/profile_switch_overlay.h"
#include "mixer/mixer_host.h"
#include "mixer/mixer_page.h"
#include "ui/legible.h"
#include "mixer/save_profile_dialog.h"
#include "mixer/vertical_slider.h"
#include "ui/palette.h"
#include "ui/toggle_switch.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <algorithm>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

namespace ostrel {

namespace {

// The value is compared as text, matching the "true" and "false" that the toggle's handler writes.
// Missing settings or a missing key count as off.
bool setting_is_true(QSettings* s, const char* key) {
  return s && s->value(QLatin1String(key), QStringLiteral("false")).toString() == QLatin1String("true");
}

}  // namespace

// Builds the panel once and wires it up. The list's rows come from the store's records_changed
// signal, not from here.
void MixerPage::_build_profile_panel() {
  _prof_content = new QWidget;
  _prof_content->setParent(this);
  _prof_content->hide();
  auto* lay = new QVBoxLayout(_prof_content);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(10);

  _prof_head = new QWidget(_prof_content);
  _prof_head->setObjectName(QStringLiteral("prof_head"));
  auto* head = new QHBoxLayout(_prof_head);
  head->setContentsMargins(0, 0, 0, 0);
  head->setSpacing(8);
  _auto_switch_lbl = new QLabel(QStringLiteral("Auto-Switch"), _prof_head);
  _auto_switch_lbl->setFont(QFont(FONT(), 11));
  _auto_switch_lbl->setStyleSheet(QStringLiteral("color: %1;").arg(GREEN_TEXT));
  head->addWidget(_auto_switch_lbl);
  head->addStretch();
  const bool auto_on = setting_is_true(_settings, "auto_switch_profiles");
  // The stored state goes in through the constructor, before the signal is connected, so building
  // the panel does not run the toggle's handler.
  _auto_switch_toggle = new ToggleSwitch(auto_on, _prof_head);
  _auto_switch_toggle->setObjectName(QStringLiteral("auto_switch_toggle"));
  connect(_auto_switch_toggle, &ToggleSwitch::toggled, this, [this](bool on) {
    run_contained([&] { _on_auto_switch_toggled(on); }, QStringLiteral("auto-switch"));
  });
  head->addWidget(_auto_switch_toggle);
  lay->addWidget(_prof_head);

  _prof_selector = new QWidget(_prof_content);
  auto* sel = new QVBoxLayout(_prof_selector);
  sel->setContentsMargins(0, 0, 0, 0);
  sel->setSpacing(8);
  _profiles_list = new QListWidget(_prof_selector);
  // A long name ends in "…" within the list, whole under the pointer: no sideways scrolling.
  _profiles_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _profiles_list->setObjectName(QStringLiteral("profiles_list"));
  // Without this policy the list would not emit customContextMenuRequested, and the menu would
  // never open.
  _profiles_list->setContextMenuPolicy(Qt::CustomContextMenu);
  // The places are filled by number, not by position in the text: the selected row's ink is %5 and
  // so comes last in the arguments, though it stands before %4.
  _profiles_list->setStyleSheet(QStringLiteral("QListWidget { background: %1; border: none; border-radius: 8px; "
                                               "padding: 4px; font-size: 12px; outline: none; }"
                                               "QListWidget::item { color: %2; padding: 6px 10px; border-radius: 6px; }"
                                               "QListWidget::item:selected { background: %3; color: %5; }"
                                               "QListWidget::item:hover:!selected { background: %4; }")
                                    .arg(BG, WHITE, ACCENT, SEP, ON_ACCENT));
  sel->addWidget(_profiles_list, 1);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  _prof_save_btn = new QPushButton(QStringLiteral("Save Current"), _prof_selector);
  _prof_save_btn->setObjectName(QStringLiteral("prof_save_btn"));
  _prof_save_btn->setFixedHeight(32);
  _prof_save_btn->setFont(QFont(FONT(), 11));
  _prof_save_btn->setCursor(Qt::PointingHandCursor);
  _prof_save_btn->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; "
                                               "border-radius: 8px; padding: 4px 12px; }"
                                               "QPushButton:hover { background: %3; }")
                                    .arg(ACCENT, ON_ACCENT, ACCENT_HOVER));
  _prof_del_btn = new QPushButton(QStringLiteral("Delete"), _prof_selector);
  _prof_del_btn->setObjectName(QStringLiteral("prof_del_btn"));
  _prof_del_btn->setFixedHeight(32);
  _prof_del_btn->setFont(QFont(FONT(), 11));
  _prof_del_btn->setCursor(Qt::PointingHandCursor);
  _prof_del_btn->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; "
                                              "border-radius: 8px; padding: 4px 12px; }"
                                              "QPushButton:hover { color: %3; }")
                                   .arg(CARD2, WHITE, _legible_on(RED, CARD2)));
  buttons->addWidget(_prof_save_btn);
  buttons->addWidget(_prof_del_btn);
  sel->addLayout(buttons);
  // What the latest change of the list could not do and why, under the buttons that asked.
  _prof_note = new QLabel(_prof_selector);
  _prof_note->setObjectName(QStringLiteral("prof_note"));
  _prof_note->setTextFormat(Qt::PlainText);  // names a profile, which is the user's text
  _prof_note->setWordWrap(true);
  _prof_note->hide();
  sel->addWidget(_prof_note);
  _style_profile_note();
  lay->addWidget(_prof_selector, 1);
  // With automatic switching on, the list and its buttons are hidden and only the header row
  // remains.
  _prof_selector->setVisible(!auto_on);

  connect(_prof_save_btn, &QPushButton::clicked, this,
          [this] { run_contained([this] { _save_profile(); }, QStringLiteral("save profile")); });
  connect(_prof_del_btn, &QPushButton::clicked, this,
          [this] { run_contained([this] { _delete_profile(); }, QStringLiteral("delete profile")); });
  connect(_profiles_list, &QListWidget::itemDoubleClicked, this,
          [this](QListWidgetItem* item) { _apply_profile(item); });
  connect(_profiles_list, &QListWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    run_contained([&] { _profile_context_menu(pos); }, QStringLiteral("profile menu"));
  });
  // Methods that change profiles reload the store and leave the rows to this connection, so the
  // list is filled in one place.
  connect(_profiles.get(), &ProfileStore::records_changed, this, [this] { _fill_profile_list(); });
  // Delete acts on the current row and never on Default: with nothing it could delete it rests,
  // and says why under the pointer.
  _prof_del_btn->setStyleSheet(_prof_del_btn->styleSheet() +
                               QStringLiteral("QPushButton:disabled { color: %1; }").arg(_disabled_ink(CARD2)));
  connect(_profiles_list, &QListWidget::currentRowChanged, this, [this] { _update_profile_delete(); });
  // Sets the initial state by hand: with no row selected yet, Delete starts disabled with its
  // hint.
  _update_profile_delete();

  connect(_fg_watcher, &ForegroundWatcher::app_changed, this, [this](const QString& name) {
    run_contained([&] { _on_foreground_app_changed(name); }, QStringLiteral("foreground change"));
  });
  // The same handler also runs directly when no delay is set, so both ways end in the same checks.
  connect(&_switch_delay_timer, &QTimer::timeout, this,
          [this] { run_contained([this] { _do_delayed_switch(); }, QStringLiteral("delayed profile switch")); });
}

// --- The panel's operations --------------------------------------------------------------

namespace {
// What a dialog says when profiles.json did not take its change.
QString profile_not_saved(const QString& why) {
  return QStringLiteral("The profile could not be saved: %1. Nothing was changed; press Save to try again.").arg(why);
}

QString profile_shown_name(const Json& record) { return json_text(record, "name", QStringLiteral("Untitled")); }

// What the panel says when an Update or Delete did not change the file: it could not be
// written (`why`), or the row no longer named that profile there.
QString profile_not_changed(const QString& verb, const Json& record, const QString& why, const QString& kept) {
  const QString name = profile_shown_name(record);
  // An empty reason means that no write failed but the record was no longer the one shown; `kept`
  // is not used in that case.
  if (why.isEmpty())
    return QStringLiteral("Could not %1 \u201C%2\u201D: profiles.json had changed meanwhile. The list now shows what it holds.")
        .arg(verb, name);
  // All four values are put in by a single call, so a percent sign in a profile's name is not
  // taken for a place to fill.
  return QStringLiteral("Could not %1 \u201C%2\u201D: %3. %4").arg(verb, name, why, kept);
}
}  // namespace

// An empty text hides the note, which is how a successful operation clears the message of an
// earlier one.
void MixerPage::_set_profile_note(const QString& text) {
  if (!_prof_note) return;
  _prof_note->setText(text);
  _prof_note->setVisible(!text.isEmpty());
}

// The colours are worked out into the style text here, so the method has to run again for the note
// to follow another theme.
void MixerPage::_style_profile_note() {
  if (!_prof_note) return;
  // On the panel's own ground, which follows the theme.
  _prof_note->setStyleSheet(
      QStringLiteral("color: %1; background: transparent; font-size: 11px; padding: 2px 2px;").arg(_legible_on(RED, BG)));
}

void MixerPage::_save_profile() {
  // Opened with no name and no links, for a new profile.
  SaveProfileDialog dlg(QString(), QVariant(), window());
  // The dialog closes once the file has the profile: a failed write keeps what was typed.
  dlg.set_commit([this](const QString& name, const QStringList& links) {
    // The record is put together when Save is pressed, not when the dialog opens, so it holds the
    // channels and buttons as they are at that moment.
    Json record = Json::object();
    record["name"] = name.toStdString();
    // A profile without links gets no "linked_apps" key at all, rather than an empty list.
    if (!links.isEmpty()) {
      Json apps = Json::array();
      for (const QString& a : links) apps.push_back(a.toStdString());
      record["linked_apps"] = apps;
    }
    record["sliders"] = _profiles->_build_slider_profile_data();
    record["macros"] = _collect_macro_data();
    QString refused;
    // An empty return tells the dialog that the profile is stored; any other text is the reason to
    // show. A refusal by the store has its own wording, otherwise the write failure is reported.
    if (_profiles->append_record(record, &refused)) return QString();
    return refused.isEmpty() ? profile_not_saved(_profiles->write_failure()) : refused + QLatin1Char('.');
  });
  if (dlg.exec() != QDialog::Accepted) return;
  _set_profile_note(QString());
  const QString name = dlg.result_name();
  _profiles->_load_profiles();
  const std::vector<Json>& records = _profiles->records();
  // Searched from the end, because the new record was appended: with the name at rows 1 and 4, row
  // 4 is the one just saved.
  for (int row = static_cast<int>(records.size()) - 1; row >= 0; --row) {
    if (!ProfileStore::is_named(records[row], name)) continue;
    _profiles->apply_profile_at(row);
    _tell_profile_apply();
    // The row may not be in the list yet, as the list fills in slices; _select_profile_row then
    // remembers it.
    _select_profile_row(row);
    break;
  }
}

// Overwrites the channels and buttons of a stored profile with the current ones; its name and
// links stay.
void MixerPage::_update_profile(QListWidgetItem* item) {
  // A null item or one no longer in the list gives -1, which the range check on the next line
  // turns away.
  const int row = item && _profiles_list ? _profiles_list->row(item) : -1;
  if (row < 0 || row >= static_cast<int>(_profiles->records().size())) return;
  // A copy, not a reference: it is what the user saw, handed to the store as the expected record,
  // and it must outlive the reload below.
  const Json shown = _profiles->records()[row];
  // Starting from the shown record keeps its other keys, such as the links.
  Json record = shown;
  record["sliders"] = _profiles->_build_slider_profile_data();
  record["macros"] = _collect_macro_data();
  const bool written = _profiles->replace_record_at(row, shown, record);
  // The failure text is read before the reload, while it still belongs to this write.
  _set_profile_note(written ? QString()
                            : profile_not_changed(QStringLiteral("update"), shown, _profiles->write_failure(),
                                                  QStringLiteral("profiles.json keeps it as it was.")));
  _profiles->_load_profiles();
}

// Changes name and links in the dialog's commit step, then reports the outcome, reloads the
// records and, if needed, moves the active name along.
void MixerPage::_edit_profile_link(QListWidgetItem* item) {
  const int row = item && _profiles_list ? _profiles_list->row(item) : -1;
  if (row < 0 || row >= static_cast<int>(_profiles->records().size())) return;
  const Json shown = _profiles->records()[row];
  SaveProfileDialog dlg(json_text(shown, "name"), QVariant(ProfileStore::_get_linked_apps(shown)), window());
  // Kept for the comparison at the end, where only a real change of name touches the active
  // profile.
  const QString old_name = json_text(shown, "name");
  // Only the name and the links change: the record's channels and buttons are the file's now,
  // with whatever an autosave wrote while the dialog was open. The dialog closes once the file
  // has the change; a failed write keeps what was typed.
  bool written = false;
  bool was_active = false;
  // Capturing by reference works because the dialog runs and ends within this method, while the
  // captured variables still exist.
  dlg.set_commit([&](const QString& new_name, const QStringList& links) {
    // The dialog runs its own loop: the working copy may have been read anew meanwhile.
    if (row >= static_cast<int>(_profiles->records().size())) return QString();
    // Renaming the record the autosave writes to keeps it active under its new name; a
    // second record of the active name further down is not the active one.
    was_active = false;
    const std::vector<Json>& records = _profiles->records();
    // The first record with the active name decides. If rows 2 and 5 are both called "Game" and
    // row 5 is edited, the loop stops at row 2 and was_active stays false.
    for (int r = 0; r < static_cast<int>(records.size()); ++r) {
      if (!ProfileStore::is_named(records[r], active_profile_name())) continue;
      was_active = r == row && ProfileStore::is_named(shown, active_profile_name());
      break;
    }
    written = _profiles->relink_record_at(row, shown, new_name, links);
    // The dialog also closes when nothing was written yet no write failed: the record had changed
    // meanwhile, and trying again with the old one would not help. The note below tells of it.
    if (written || _profiles->write_failure().isEmpty()) return QString();
    return profile_not_saved(_profiles->write_failure());
  });
  if (dlg.exec() != QDialog::Accepted) return;
  // A failed write keeps the dialog open, so an accepted dialog without a written record can only
  // mean the changed record; hence the empty reason.
  _set_profile_note(written ? QString()
                            : profile_not_changed(QStringLiteral("change"), shown, QString(), QString()));
  const QString new_name = dlg.result_name();
  _profiles->_load_profiles();
  // Follows the rename only after the file has it; otherwise the active name would point at a
  // record that does not exist.
  if (written && was_active && new_name != old_name) _profiles->set_active_profile_name(new_name);
}

void MixerPage::_update_profile_delete() {
  if (!_prof_del_btn || !_profiles_list) return;
  const int row = _profiles_list->currentRow();
  // The row is also checked against the records, since list and records can differ in length while
  // the list is being filled.
  const bool any = row >= 0 && row < static_cast<int>(_profiles->records().size());
  const bool is_default = any && json_text(_profiles->records()[row], "name") == QLatin1String("Default");
  _prof_del_btn->setEnabled(any && !is_default);
  _prof_del_btn->setToolTip(!any         ? QStringLiteral("Select a profile to delete.")
                            : is_default ? QStringLiteral("The Default profile cannot be deleted.")
                                         : QString());
}

// Acts on the list's current row, so a caller with a particular item in mind must select it first.
void MixerPage::_delete_profile() {
  if (!_profiles_list) return;
  const int row = _profiles_list->currentRow();
  if (row < 0 || row >= static_cast<int>(_profiles->records().size())) return;
  // Copied because the removal changes the records, while the name is still needed for the active
  // check and the note.
  const Json shown = _profiles->records()[row];
  // Checked here again, so the rule does not depend on the state of the button or the menu.
  if (json_text(shown, "name") == QLatin1String("Default")) return;
  const bool removed = _profiles->remove_record_at(row, shown);
  // Deleting the active profile leaves no profile active; the name is cleared only if the record
  // really went.
  if (removed && ProfileStore::is_named(shown, active_profile_name())) _profiles->set_active_profile_name(QString());
  _set_profile_note(removed ? QString()
                            : profile_not_changed(QStringLiteral("delete"), shown, _profiles->write_failure(),
                                                  QStringLiteral("It stays in profiles.json.")));
  _profiles->_load_profiles();
}

// Returns null when the item matches no record. The menu belongs to the page, and the caller
// disposes of it after use.
QMenu* MixerPage::_build_profile_menu(QListWidgetItem* item) {
  const int row = item && _profiles_list ? _profiles_list->row(item) : -1;
  if (row < 0 || row >= static_cast<int>(_profiles->records().size())) return nullptr;
  auto* menu = new QMenu(this);
  menu->setStyleSheet(QStringLiteral("QMenu { background: %1; color: %2; border: none; border-radius: 8px; padding: 4px; }"
                                     "QMenu::item { padding: 6px 20px; border-radius: 4px; }"
                                     "QMenu::item:selected { background: %3; color: %4; }")
                          .arg(CARD, WHITE, ACCENT, ON_ACCENT));
  const bool is_default = json_text(_profiles->records()[row], "name") == QLatin1String("Default");
  // These texts are also the keys that _on_profile_menu_choice compares with, so both places must
  // change together.
  for (const char* text : {"Apply", "Update", "Edit Link", "Delete"}) {
    QAction* a = menu->addAction(QString::fromLatin1(text));
    // For Default only Apply can be chosen.
    a->setEnabled(!is_default || qstrcmp(text, "Apply") == 0);
  }
  return menu;
}

void MixerPage::_on_profile_menu_choice(QListWidgetItem* item, const QString& choice) {
  if (!item) return;
  if (choice == QLatin1String("Apply")) {
    _apply_profile(item);
  } else if (choice == QLatin1String("Update")) {
    _update_profile(item);
  } else if (choice == QLatin1String("Edit Link")) {
    _edit_profile_link(item);
  } else if (choice == QLatin1String("Delete")) {
    // _delete_profile works on the current row: a right-click on row 4 while row 1 is selected
    // must not delete row 1.
    _profiles_list->setCurrentItem(item);
    _delete_profile();
  }
}

void MixerPage::_profile_context_menu(const QPoint& pos) {
  if (!_profiles_list) return;
  QListWidgetItem* item = _profiles_list->itemAt(pos);
  // A click on the empty area below the rows opens no menu.
  if (!item) return;
  QMenu* menu = _build_profile_menu(item);
  if (!menu) return;
  QAction* chosen = menu->exec(_profiles_list->viewport()->mapToGlobal(pos));
  // The text is copied out here, before the menu that owns the action is released.
  const QString choice = chosen && chosen->isEnabled() ? chosen->text() : QString();
  menu->deleteLater();
  // The row may have gone while the menu was open (an autosave or a device selection).
  if (!choice.isEmpty() && _profiles_list->row(item) >= 0) _on_profile_menu_choice(item, choice);
}

// --- Auto-switch -------------------------------------------------------------------------

void MixerPage::_on_auto_switch_toggled(bool checked) {
  // Written as text, because setting_is_true compares with the string "true".
  if (_settings) _settings->setValue(QStringLiteral("auto_switch_profiles"), checked ? "true" : "false");
  if (_prof_selector) _prof_selector->setVisible(!checked);
  if (checked) {
    // The watcher runs only while the switch is on, so no foreground changes are followed when the
    // user picks profiles by hand.
    _fg_watcher->start();
  } else {
    _fg_watcher->stop();
  }
}

// Asks the store which profile fits the application, then switches at once or after the set delay.
// A later change replaces or cancels a switch still waiting.
void MixerPage::_on_foreground_app_changed(const QString& process_name) {
  const bool sticky = setting_is_true(_settings, "auto_switch_sticky");
  bool readable = false;
  std::optional<Json> target = _profiles->auto_switch_target(process_name, sticky, &readable);
  // Without readable records there is no answer, so a waiting switch is neither cancelled nor
  // replaced.
  if (!readable) return;
  if (!target) {
    // Back in front of the active profile's application in time: the waiting switch is off.
    _switch_delay_timer.stop();
    _pending_switch_profile.reset();
    return;
  }
  _pending_switch_profile = std::move(target);
  bool ok = false;
  // Read as text and trimmed: " 1500 " gives 1500 milliseconds. A missing, non-numeric, zero or
  // negative value means switching at once.
  const int delay = _settings ? _settings->value(QStringLiteral("auto_switch_delay"), 0).toString().trimmed().toInt(&ok) : 0;
  if (!ok || delay <= 0) {
    // Stops a countdown left from an earlier application, which would otherwise fire after this
    // immediate switch.
    _switch_delay_timer.stop();
    _do_delayed_switch();
    return;
  }
  // Starting a running timer restarts it, so the delay counts from the latest change that named a
  // profile.
  _switch_delay_timer.start(delay);
}

void MixerPage::_do_delayed_switch() {
  std::optional<Json> record = std::move(_pending_switch_profile);
  // Moving out of an optional leaves it engaged, so it is emptied explicitly.
  _pending_switch_profile.reset();
  // Checked when the delay is over, since the user or the deck may have chosen the same profile in
  // the meantime.
  if (!record || json_text(*record, "name") == active_profile_name()) return;
  _profiles->_apply_profile(*record);
}

const QString& MixerPage::active_profile_name() const { return _profiles->active_profile_name(); }

void MixerPage::on_pc_profile_select(const QString& name) { _profiles->on_pc_profile_select(name); }

void MixerPage::apply_default_profile() { _profiles->apply_default_profile(); }

void MixerPage::_schedule_autosave() { _profiles->_schedule_autosave(); }

void MixerPage::_apply_profile(QListWidgetItem* item) {
  if (!item) return;
  // Applied by row rather than by name, so of two profiles sharing a name the chosen one is taken.
  _profiles->apply_profile_at(_profiles_list->row(item));
  _tell_profile_apply();
}

// An empty reason clears the note. The failure does not undo the apply: the profile is in effect,
// only its storing failed.
void MixerPage::_tell_profile_apply() {
  const QString why = _profiles->apply_failure();
  _set_profile_note(why.isEmpty() ? QString()
                                  : QStringLiteral("\u201C%1\u201D is applied, but its channels and buttons could not be "
                                                   "saved: %2. They stay in effect until Ostrel Control quits.")
                                        .arg(active_profile_name(), why));
}

void MixerPage::_apply_profile(const Json& record) { _profiles->_apply_profile(record); }

// Rebuilds the list in slices, so a long list does not hold up the window. Rows can therefore be
// missing for a while after a change.
void MixerPage::_fill_profile_list() {
  if (!_profiles_list) return;
  // Must come before the clearing, or slices still waiting from the last fill would add their rows
  // to the new list.
  _profile_slices.cancel();
  _profiles_list->clear();
  // A row asked for before the refill belongs to the old records and is forgotten.
  _wanted_profile_row = -1;
  // Any change of the working copy fills the list again from the start: row k is record k.
  _profile_slices.set_most_per_slice(kProfileRowsPerSlice);
  _profile_slices.start(
      static_cast<int>(_profiles->records().size()),
      [this](int row) {
        const std::vector<Json>& records = _profiles->records();
        // The records are read anew for each row and may have become fewer since the fill was
        // started.
        if (row >= static_cast<int>(records.size())) return;
        // Giving the list as parent appends the item, so rows have to be made in ascending order
        // for row k to match record k.
        auto* item = new QListWidgetItem(ProfileStore::list_text(records[row]), _profiles_list);
        item->setToolTip(item->text());  // a long name, or many apps, shortened by the list
        if (ProfileStore::is_named(records[row], _profiles->active_profile_name())) {
          QFont f = item->font();
          f.setBold(true);
          item->setFont(f);
        }
        // Carries out a selection that was asked for before this row existed.
        if (row == _wanted_profile_row) _select_profile_row(row);
      },
      {}, kFirstProfileRows);
  // Clearing the list dropped the selection, so the state of Delete is worked out again.
  _update_profile_delete();
}

// Selects the row now or, if it is not filled in yet, when it arrives: with 10 rows present, a
// request for row 25 waits in _wanted_profile_row. A newer request replaces an older one.
void MixerPage::_select_profile_row(int row) {
  if (!_profiles_list) return;
  if (row >= 0 && row < _profiles_list->count()) {
    _wanted_profile_row = -1;
    _profiles_list->setCurrentRow(row);
  } else {
    _wanted_profile_row = row;
  }
}

void MixerPage::_update_profile_indicators() {
  if (!_profiles_list) return;
  const std::vector<Json>& records = _profiles->records();
  const QString& active = _profiles->active_profile_name();
  // Stops at the shorter of list and records. Rows still to come get their bold font as they are
  // filled in.
  for (int row = 0; row < _profiles_list->count() && row < static_cast<int>(records.size()); ++row) {
    QListWidgetItem* item = _profiles_list->item(row);
    QFont f = item->font();
    f.setBold(ProfileStore::is_named(records[row], active));
    item->setFont(f);
  }
}

int MixerPage::_channel_count() const { return static_cast<int>(_sliders.size()); }

// The index is not checked here or in the two methods that follow it: it must be from 0 up to, but
// not including, _channel_count().
QString MixerPage::_channel_label(int i) const { return _sliders[i]->label(); }

int MixerPage::_channel_value(int i) const { return _sliders[i]->value(); }

void MixerPage::_show_channel(int i, const QString& label, const QString& color, int value) {
  VerticalSlider* f = _sliders[i];
  f->setLabel(label);
  f->setColor(color);
  f->setValue(value, false);
}

// Unlike _change_macro_page, this runs even when the first page is already current, and it does
// not emit macro_page_changed.
void MixerPage::_show_first_macro_page() {
  _set_macro_page(0);
  _update_mac_page_dots();
  _position_strip(true);
}

// Shows what the store holds for the slot, so the new values have to be stored before the call.
void MixerPage::_show_slot(int g) { _refresh_tile(g); }

void MixerPage::_active_profile_changed(const QString& name) {
  _update_profile_indicators();
  // The selection follows the active profile however it changed (on the deck, by the
  // foreground watcher, from this list): it never stays on a row the mark has left. A row
  // already selected that carries the name keeps it (two profiles may share a name).
  if (_profiles_list && !name.isEmpty()) {
    const std::vector<Json>& records = _profiles->records();
    // With "Game" at rows 1 and 4 and row 4 selected, row 4 stays selected; without this check the
    // loop below would jump to row 1.
    const int current = _profiles_list->currentRow();
    const bool current_named = current >= 0 && current < static_cast<int>(records.size()) &&
                               ProfileStore::is_named(records[current], name);
    if (!current_named) {
      for (int row = 0; row < static_cast<int>(records.size()); ++row) {
        if (!ProfileStore::is_named(records[row], name)) continue;
        _select_profile_row(row);
        break;
      }
    }
  }
  // Sent after the marks and the selection are updated, so a receiver finds the list already
  // following the new name.
  emit profile_changed(name);
  _refresh_status_dashboard();
}

void MixerPage::_show_switch_overlay(const QString& name, int duration_ms) {
  if (_switch_overlay) _switch_overlay->show_switch(name, duration_ms);
}

void MixerPage::_resync_device() {
  // Labels are sent only when a host exists and the device type is one that _is_r5k_device
  // accepts.
  if (_host && _is_r5k_device(_device_type())) {
    run_contained([this] { _host->_sync_device_labels(); }, QStringLiteral("device resync"));
  }
}

}  // namespace ostrel
