#pragma once
// A private Secret Service for credential-store tests: a session D-Bus daemon on a socket in
// the test's runtime folder and an unlocked gnome-keyring-daemon on it, both started here and
// stopped by process id. Points DBUS_SESSION_BUS_ADDRESS of this process at the private bus;
// stop() ends this process's use of that bus before the bus goes.
#include "support/child_process.h"
#include "support/session_bus.h"

#include <QString>

namespace ostrel::test {

class SecretServiceFixture {
 public:
  ~SecretServiceFixture();
  // Needs a TestEnv (private HOME and XDG_RUNTIME_DIR). False with `error()` set on failure.
  bool start();
  void stop();
  QString error() const { return _error; }
  QString bus_address() const { return _address; }

 private:
  PrivateSessionBus _bus;
  ChildProcess _keyring;
  QString _error, _address;
  bool _in_process = false;
};

}  // namespace ostrel::test
