#pragma once
// The toolkit's standard dialogs (message boxes, text prompts, the file chooser, progress
// dialogs) as this program shows them: in the theme's colours and with readable inputs,
// whatever page opened them. A dialog takes the style sheets of the widgets it is opened
// over (the settings view's fixed dark look, an editor's own sheet), which left their text,
// buttons and fields unreadable in one theme or the other; each one now gets a sheet of its
// own, built from the current palette when it is first shown.
//
// Placeholders of text fields draw at half the strength of the field's text everywhere, in
// every theme and whatever sheet colours the field.
//
// The file chooser opens in the folder the user last chose something in (this run), else in
// the home folder, never in the folder the program was started from.
#include <QString>
#include <QStringList>

class QWidget;

namespace ostrel {

// The style sheet every standard dialog gets, from the current palette.
QString _standard_dialog_style();

// Makes every standard dialog shown from now on take _standard_dialog_style(), and every
// text field's placeholder dim. Called by apply_theme; installing twice does nothing. GUI
// thread.
void _theme_standard_dialogs();

// The folder a file chooser starts in, and the record of the user's last choice.
QString _file_dialog_start_dir();
void _remember_file_dialog_choice(const QString& chosen_path);

// The toolkit's file choosers, starting in _file_dialog_start_dir() (or in `start` when it
// names an existing folder, or the folder of an existing file) and remembering what the user
// chose. Empty when cancelled.
QString _choose_open_file(QWidget* parent, const QString& title, const QString& filter,
                          const QString& start = QString());
QStringList _choose_open_files(QWidget* parent, const QString& title, const QString& filter);
QString _choose_directory(QWidget* parent, const QString& title, const QString& start = QString());

}  // namespace ostrel
