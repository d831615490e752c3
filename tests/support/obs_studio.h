#pragma once
// A real OBS Studio for end-to-end tests: started headless under its own xvfb-run, with the
// test's private HOME and XDG_CONFIG_HOME, its websocket server switched on by a written
// global.ini on a free loopback port with a password, and every Internet look-up sent to a
// dead loopback proxy. Stopped by process id.
#include "support/child_process.h"

#include <QString>

namespace ostrel::test {

class ObsStudio {
 public:
  ~ObsStudio() { stop(); }
  // Writes the configuration and starts OBS; true once it runs (the websocket may need a
  // while longer: callers wait for their first connection).
  bool start();
  void stop() { _obs.stop(8000); }
  bool running() const { return _obs.running(); }
  quint16 port() const { return _port; }
  QString password() const { return _password; }
  // The end of OBS's log, for a failure message.
  QString log_tail(int bytes = 4000) const;

 private:
  ChildProcess _obs;
  quint16 _port = 0;
  QString _password = QStringLiteral("ostrel-e2e-pw-4418");
  QString _log;
};

}  // namespace ostrel::test
