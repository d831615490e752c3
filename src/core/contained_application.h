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

}  // namespace ostrel
