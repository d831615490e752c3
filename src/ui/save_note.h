#pragma once
// The line above a form's footer that tells what Save could not keep, and the Save of a form
// whose values go to the keyring: the form closes only once the keyring has taken them, and
// otherwise stays open with what was typed and says why. The window's thread never waits: the
// Save button rests until the keyring has answered.
#include <QString>

#include <functional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QWidget;

namespace ostrel {

class SecretSaves;

// Hidden while it has nothing to say; word-wrapped plain text (it may quote the keyring).
QLabel* _make_save_note();
// Shows `text` in the failure's colour (`failure`) or the progress grey, or hides the note for an
// empty text. A dialog shown at a fixed size grows to show it.
void _set_save_note(QLabel* note, const QString& text, bool failure = true);

// The dialog that shows `w` (not a page that lifted its body out), grown to its body's height
// now and once more when `w`'s new style has settled: a line that wraps further is not cut.
void _fit_dialog_of(QWidget* w);

// The footer's Save button (object name "save_btn") of a row made by _make_save_cancel_row.
QPushButton* _save_button_of(QHBoxLayout* row);

// Once every value `saves` has out is answered: runs `then` when the keyring took them all,
// else shows what it did not take on `note` and leaves the form as it is. Meanwhile `save`
// (may be null) rests and the note says the form is saving.
void _save_when_kept(SecretSaves* saves, QLabel* note, QPushButton* save, std::function<void()> then);

}  // namespace ostrel
