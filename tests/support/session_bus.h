#pragma once
// A private session D-Bus daemon on a socket in the test's runtime folder, started here and
// stopped by process id. Needs a TestEnv (private XDG_RUNTIME_DIR).
#include "support/child_process.h"

#include <QString>

namespace ostrel::test {

class PrivateSessionBus {
 public:
  ~PrivateSessionBus() { stop(); }
  // False with `error()` set when dbus-daemon is missing or does not come up.
  bool start(const QString& name = QStringLiteral("test-bus"));
  void stop();
  QString address() const { return _address; }
  QString error() const { return _error; }
  // True once `service` has an owner on the bus.
  bool has_owner(const QString& service) const;
  // Points this process's DBUS_SESSION_BUS_ADDRESS at the bus until stop().
  void use_in_this_process();

 private:
  ChildProcess _bus;
  QString _address, _error;
  QByteArray _old_address;
  bool _env_set = false;
};

}  // namespace ostrel::test
