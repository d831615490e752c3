/*
 * Builds the form for a profile's name and linked applications and keeps what was entered for the
 * caller. The constructor fills the list from the lookup and the existing links, _add_current_app
 * adds or selects the application in front, and _on_save checks the name, stores the results and
 * runs the commit callback before accept(). One note line gives the reason when a press cannot
 * finish. Its asks_for_name property marks the request for a name, so that typing a name clears
 * that message and leaves other reasons on screen.
 */
#include "mixer/save_profile_dialog.h"

#include "audio/foreground_watcher.h"
#include "core/log.h"
#include "ui/palette.h"
#include "ui/save_note.h"
#include "ui/style_builders.h"
#include "ui/widget_helpers.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrel {

// One shared instance, built at the first call and returned by reference, so functions put in its
// place apply to every later lookup.
ProfileAppLookup& profile_app_lookup() {
  static ProfileAppLookup lookup{_list_windowed_processes, _get_foreground_process_name, _foreground_watch_supported};
  return lookup;
}

namespace {

// Brings the accepted forms of a link to one list: the string "game.exe" becomes {"game.exe"}, a
// list stays as it is, and an empty string or another type gives no links.
QStringList links_of(const QVariant& v) {
  if (v.type() == QVariant::StringList) return v.toStringList();
  if (v.type() == QVariant::String) {
    const QString one = v.toString();
    return one.isEmpty() ? QStringList() : QStringList{one};
  }
  return {};
}

// An unset function counts as yes; only a function that returns false turns the feature off.
bool names_foreground() {
  const ProfileAppLookup& lookup = profile_app_lookup();
  return !lookup.names_foreground || lookup.names_foreground();
}

QLabel* caption(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setFont(QFont(FONT(), 11));
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(GRAY));
  return l;
}

}  // namespace

SaveProfileDialog::SaveProfileDialog(const QString& existing_name, const QVariant& existing_link, QWidget* parent)
    : FramelessDialog(QStringLiteral("Save Profile"), parent) {
  // The caller reads the results after exec() returns.
  setAttribute(Qt::WA_DeleteOnClose, false);
  setFixedWidth(400);
  setStyleSheet(_popup_style());

  auto* lay = new QVBoxLayout(_content);
  lay->setContentsMargins(20, 14, 20, 16);
  lay->setSpacing(12);

  lay->addWidget(caption(QStringLiteral("Profile Name"), _content));
  _name_edit = new QLineEdit(existing_name, _content);
  _name_edit->setPlaceholderText(QStringLiteral("e.g. Gaming, Music Production"));
  _name_edit->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid transparent; "
                                           "border-radius: 10px; padding: 8px 12px; font-size: 13px; }"
                                           "QLineEdit:focus { border: 1px solid %3; }")
                                .arg(CARD2, WHITE, ACCENT_TEXT));
  lay->addWidget(_name_edit);

  lay->addWidget(caption(QStringLiteral("Linked Apps (for auto-switch)"), _content));
  _apps_list = new QListWidget(_content);
  // A long application name ends in "…" within the list, whole under the pointer.
  _apps_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _apps_list->setFixedHeight(120);
  _apps_list->setSelectionMode(QAbstractItemView::MultiSelection);
  _apps_list->setStyleSheet(QStringLiteral("QListWidget { background: %1; border: none; border-radius: 10px; "
                                           "padding: 4px; font-size: 12px; outline: none; }"
                                           "QListWidget::item { padding: 4px 10px; border-radius: 6px; color: %2; }"
                                           "QListWidget::item:selected { background: %3; color: %5; }"
                                           "QListWidget::item:hover:!selected { background: %4; }")
                                .arg(CARD2, WHITE, ACCENT, CARD, ON_ACCENT));
  const QStringList links = links_of(existing_link);
  QStringList names;
  run_contained([&] { names = profile_app_lookup().windowed ? profile_app_lookup().windowed() : QStringList(); },
                QStringLiteral("window list"));
  // A linked application without a window right now is still listed, because _on_save collects
  // links from this list alone and would otherwise drop it. With windows {a, b} and links {b, c}
  // the list shows a, b, c, with b and c selected.
  for (const QString& link : links) {
    if (!names.contains(link)) names << link;
  }
  for (const QString& n : names) {
    auto* item = new QListWidgetItem(n, _apps_list);
    item->setData(Qt::UserRole, n);
    item->setToolTip(n);  // an application's name, shortened by the list when long
    // The item has to be in the list by now: selection is kept by the list, so setSelected on an
    // item without one has no effect.
    item->setSelected(links.contains(n));
  }
  lay->addWidget(_apps_list);

  auto* add = new QPushButton(QStringLiteral("Add Current App"), _content);
  add->setObjectName(QStringLiteral("add_current_app"));
  add->setFixedHeight(32);
  add->setFont(QFont(FONT(), 11));
  add->setCursor(Qt::PointingHandCursor);
  // Push buttons in a dialog are auto-default, so without this Enter in the name field could press
  // this button.
  add->setAutoDefault(false);
  add->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; }"
                                    "QPushButton:hover { color: %3; }")
                         .arg(CARD2, WHITE, ACCENT_TEXT));
  connect(add, &QPushButton::clicked, this, [this] { _add_current_app(); });
  _add_btn = add;
  // The button stays enabled all the same; pressing it puts the reason in the note.
  if (!names_foreground())
    add->setToolTip(QStringLiteral("This desktop does not say which application is in front (only Windows does)."));
  lay->addWidget(add);
  _note = _make_save_note();
  lay->addWidget(_note);
  // What it asked for may be there now.
  connect(_name_edit, &QLineEdit::textChanged, this, [this] {
    if (_note->property("asks_for_name").toBool()) _set_save_note(_note, QString());
  });
  lay->addSpacing(4);
  lay->addLayout(_make_save_cancel_row([this] { _on_save(); }, [this] { reject(); }));
}

void SaveProfileDialog::_add_current_app() {
  // Whatever this method writes into the note is not a request for a name, so typing a name must
  // not clear it.
  _note->setProperty("asks_for_name", false);
  if (!names_foreground()) {
    _set_save_note(_note, QStringLiteral("This desktop does not say which application is in front (only Windows "
                                         "does), so none can be added here."));
    return;
  }
  QString name;
  run_contained([&] { name = profile_app_lookup().foreground ? profile_app_lookup().foreground() : QString(); },
                QStringLiteral("foreground application"));
  if (name.isEmpty()) {
    _set_save_note(_note, QStringLiteral("No application is in front right now."));
    return;
  }
  _set_save_note(_note, QString());
  // An application already listed is selected instead of being added twice; the comparison is
  // exact, including case.
  for (int i = 0; i < _apps_list->count(); ++i) {
    QListWidgetItem* item = _apps_list->item(i);
    if (item->data(Qt::UserRole).toString() == name) {
      item->setSelected(true);
      return;
    }
  }
  auto* item = new QListWidgetItem(name, _apps_list);
  item->setData(Qt::UserRole, name);
  item->setToolTip(name);
  item->setSelected(true);
}

void SaveProfileDialog::_on_save() {
  // A name of blanks alone counts as empty, and the stored name has no blanks at its ends.
  const QString name = _name_edit->text().trimmed();
  if (name.isEmpty()) {
    // The dialog stays open, and says why.
    _set_save_note(_note, QStringLiteral("Enter a profile name first."));
    _note->setProperty("asks_for_name", true);
    _name_edit->setFocus();
    return;
  }
  _result_name = name;
  // Save can be pressed again after the commit refused; without clearing, the links of both
  // presses would add up.
  _result_links.clear();
  for (int i = 0; i < _apps_list->count(); ++i) {
    if (_apps_list->item(i)->isSelected()) _result_links << _apps_list->item(i)->data(Qt::UserRole).toString();
  }
  // The commit runs while the dialog is still open. On a refusal the result fields already hold
  // the refused values, so they count only once exec() reports acceptance. Without a callback the
  // dialog accepts at once.
  if (_commit) {
    const QString why = _commit(_result_name, _result_links);
    if (!why.isEmpty()) {
      _set_save_note(_note, why);
      _note->setProperty("asks_for_name", false);
      return;
    }
  }
  accept();
}

}  // namespace ostrel
