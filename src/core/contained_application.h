#pragma once
#include <QApplication>

namespace ostrel {

// The application object: an error escaping any event handler or slot is written to the
// crash log as "Unhandled exception:" and ends only that handler; the event loop goes on.
class ContainedApplication : public QApplication {
 public:
  ContainedApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

// Outside words are shown as the plain text they are, where the program hands them to the
// toolkit in bulk: tool tips (a widget's, an item view's item's) and the standard dialogs'
// texts (a message box, an input dialog's prompt, a progress dialog's line). Many carry
// outside words (a catalog entry's name or description, a plugin's version, an entity's id, a
// file's name, a service's message), and text that reads as markup would have the pictures it
// names opened and decoded on the window's thread, whatever they are (a pipe holds it for
// good, /dev/zero fills the memory). The program's own texts there are plain text too.
// Installed by the application object; installing twice does nothing.
void _show_outside_words_as_plain_text(QApplication* app);

}  // namespace ostrel
