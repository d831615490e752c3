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

// Tool tips are shown as the plain text they are. Many carry outside words (a catalog entry's
// name or description, a plugin's version, a service's message), and a tip that reads as
// markup would have the pictures it names opened and decoded on the window's thread, whatever
// they are (a pipe holds it for good, /dev/zero fills the memory). The program's own tips are
// plain text too. Installed by the application object.
void _show_tool_tips_as_plain_text(QApplication* app);

}  // namespace ostrel
