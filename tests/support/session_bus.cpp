/*
 * Runs dbus-daemon in the foreground as a child process and takes the appearance of its socket
 * file as the sign that it is ready. Clients can be pointed at it in two ways: has_owner() passes
 * the address to one helper process, while use_in_this_process() changes this process's
 * environment until stop() puts it back.
 */
#include "support/session_bus.h"

#include "support/test_env.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

namespace ostrel::test {

bool PrivateSessionBus::start(const QString& name) {
  const QString dbus = find_tool(QStringLiteral("dbus-daemon"));
  if (dbus.isEmpty()) {
    _error = QStringLiteral("dbus-daemon missing");
    return false;
  }
  const QString run = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
  if (run.isEmpty()) {
    _error = QStringLiteral("no private XDG_RUNTIME_DIR");
    return false;
  }
  const QString socket = run + QLatin1Char('/') + name;
  // A socket file left by an earlier daemon would satisfy the readiness check below before the new
  // one listens.
  QFile::remove(socket);
  _address = QStringLiteral("unix:path=") + socket;
  if (!_bus.start(dbus, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                         QStringLiteral("--address=") + _address},
                  {}, run + QLatin1Char('/') + name + QStringLiteral(".log"))) {
    _error = QStringLiteral("dbus-daemon did not start");
    return false;
  }
  if (!_bus.wait_ready([&] { return QFileInfo::exists(socket); }, 5000)) {
    _error = QStringLiteral("dbus-daemon did not open its socket");
    return false;
  }
  return true;
}

// Asks the bus itself through dbus-send, with the address set only in that child's environment, so
// it works before use_in_this_process(). A helper that fails or prints nothing counts as no owner.
bool PrivateSessionBus::has_owner(const QString& service) const {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), _address);
  p.setProcessEnvironment(env);
  p.start(QStringLiteral("dbus-send"),
          {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.freedesktop.DBus"),
           QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
           QStringLiteral("string:") + service});
  p.waitForFinished(deadline_ms(3000));
  return p.readAllStandardOutput().contains("boolean true");
}

void PrivateSessionBus::use_in_this_process() {
  // Saved on the first call only; a second call would otherwise store the private address as the
  // old one.
  if (!_env_set) _old_address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  _env_set = true;
  qputenv("DBUS_SESSION_BUS_ADDRESS", _address.toLocal8Bit());
}

void PrivateSessionBus::stop() {
  _bus.stop();
  if (_env_set) {
    if (_old_address.isEmpty()) qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else qputenv("DBUS_SESSION_BUS_ADDRESS", _old_address);
    _env_set = false;
  }
}

}  // namespace ostrel::test
