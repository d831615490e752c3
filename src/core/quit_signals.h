#pragma once
// A logout, `kill` or Ctrl+C (SIGTERM, SIGHUP, SIGINT) is a Quit: the handler only writes a
// byte to a pipe, and the GUI thread, reading the other end through its event loop, asks for
// the program's own orderly quit. A second such signal, while that quit runs, ends the process
// at once, as without the handler. Nothing on Windows.
#include <QObject>

class QSocketNotifier;

namespace ostrel {

class QuitSignals : public QObject {
  Q_OBJECT
 public:
  // Installs the handlers; the destructor puts the previous ones back.
  explicit QuitSignals(QObject* parent = nullptr);
  ~QuitSignals() override;
  bool installed() const { return _installed; }

 signals:
  // On the GUI thread, once per signal received before a quit.
  void quit_requested(int signal_number);

 private:
  void _on_readable();
  QSocketNotifier* _notifier = nullptr;
  bool _installed = false;
};

}  // namespace ostrel
