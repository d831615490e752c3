#include "ui/save_note.h"

#include "core/secret_saves.h"
#include "ui/frameless_dialog.h"
#include "ui/palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace ostrel {

QLabel* _make_save_note() {
  auto* note = new QLabel;
  note->setObjectName(QStringLiteral("saveNote"));
  note->setTextFormat(Qt::PlainText);
  note->setWordWrap(true);
  note->hide();
  return note;
}

void _set_save_note(QLabel* note, const QString& text, bool failure) {
  if (!note) return;
  // Forms stay dark glass in both themes (also when a settings page lifts them out): the
  // colours are moved as far as the glass needs.
  const QString ink = FramelessDialog::_on_glass(failure ? RED : S5_GREY);
  note->setStyleSheet(QStringLiteral("color: %1; font-family: '%2'; font-size: 10pt; background: transparent;")
                          .arg(ink, FONT()));
  note->setText(text);
  note->setVisible(!text.isEmpty());
  if (text.isEmpty()) return;
  _fit_dialog_of(note);
}

void _fit_dialog_of(QWidget* w) {
  // A dialog drawn at a fixed size makes room for the lines rather than squash the fields: once
  // now, and once the label has taken its new style (its font comes with it, and with the font
  // the number of lines).
  if (auto* dlg = qobject_cast<FramelessDialog*>(w ? w->window() : nullptr); dlg && dlg->isVisible()) {
    dlg->_fit_height_to_contents();
    QPointer<FramelessDialog> later(dlg);
    QTimer::singleShot(0, dlg, [later] {
      if (later) later->_fit_height_to_contents();
    });
  }
}

QPushButton* _save_button_of(QHBoxLayout* row) {
  if (!row) return nullptr;
  for (int i = 0; i < row->count(); ++i) {
    auto* b = qobject_cast<QPushButton*>(row->itemAt(i)->widget());
    if (b && b->objectName() == QLatin1String("save_btn")) return b;
  }
  return nullptr;
}

void _save_when_kept(SecretSaves* saves, QLabel* note, QPushButton* save, std::function<void()> then) {
  if (!saves) {
    if (then) then();
    return;
  }
  QPointer<QLabel> note_guard(note);
  QPointer<QPushButton> save_guard(save);
  if (saves->answering()) {
    if (save) save->setEnabled(false);
    _set_save_note(note, QStringLiteral("Saving to the keyring\u2026"), false);
  }
  saves->when_answered([note_guard, save_guard, then](const QList<SecretFailure>& failures) {
    if (save_guard) save_guard->setEnabled(true);
    if (!failures.isEmpty()) {
      _set_save_note(note_guard, _secret_failure_text(failures));
      return;
    }
    _set_save_note(note_guard, QString());
    if (then) then();
  });
}

}  // namespace ostrel
