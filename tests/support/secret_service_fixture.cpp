#include "support/secret_service_fixture.h"

#include "core/credential_store.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace ostrel::test {

SecretServiceFixture::~SecretServiceFixture() { stop(); }

bool SecretServiceFixture::start() {
  const QString dbus = find_tool(QStringLiteral("dbus-daemon"));
  const QString gkd = find_tool(QStringLiteral("gnome-keyring-daemon"));
  if (dbus.isEmpty() || gkd.isEmpty()) {
    _error = QStringLiteral("dbus-daemon or gnome-keyring-daemon missing");
    return false;
  }
  const QString run = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
  const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
  if (run.isEmpty() || home.isEmpty()) {
    _error = QStringLiteral("no private HOME/XDG_RUNTIME_DIR");
    return false;
  }
  const QString socket = run + QStringLiteral("/test-bus");
  QFile::remove(socket);
  _address = QStringLiteral("unix:path=") + socket;
  if (!_bus.start(dbus, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                         QStringLiteral("--address=") + _address},
                  {}, run + QStringLiteral("/dbus.log"))) {
    _error = QStringLiteral("dbus-daemon did not start");
    return false;
  }
  if (!_bus.wait_ready([&] { return QFileInfo::exists(socket); }, 5000)) {
    _error = QStringLiteral("dbus-daemon did not open its socket");
    return false;
  }
  // The keyring reads its unlock password from standard input; `exec` keeps the daemon's
  // process id the one we stop.
  const QString pw = run + QStringLiteral("/keyring-password");
  {
    QFile f(pw);
    if (!f.open(QIODevice::WriteOnly)) {
      _error = QStringLiteral("cannot write the keyring password file");
      return false;
    }
    f.write("test-password");
  }
  if (!_keyring.start(QStringLiteral("/bin/sh"),
                      {QStringLiteral("-c"),
                       QStringLiteral("exec \"$0\" --foreground --unlock --components=secrets < \"$1\""), gkd, pw},
                      {QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + _address}, run + QStringLiteral("/keyring.log"))) {
    _error = QStringLiteral("gnome-keyring-daemon did not start");
    return false;
  }
  // Ready once the daemon owns the Secret Service name on the private bus.
  const bool ready = _keyring.wait_ready(
      [&] {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), _address);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("dbus-send"),
                {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.freedesktop.DBus"),
                 QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                 QStringLiteral("string:org.freedesktop.secrets")});
        p.waitForFinished(3000);
        return p.readAllStandardOutput().contains("boolean true");
      },
      10000);
  if (!ready) {
    _error = QStringLiteral("gnome-keyring-daemon did not take the Secret Service name");
    return false;
  }
  _old_address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  _env_set = true;
  qputenv("DBUS_SESSION_BUS_ADDRESS", _address.toLocal8Bit());
  return true;
}

void SecretServiceFixture::stop() {
  // This process's own connection to the private bus lives on the credential store's thread.
  // GLib raises SIGTERM in a process whose session bus closes under it, so that thread ends
  // before the bus does.
  if (_env_set) _close_credential_store();
  _keyring.stop();
  _bus.stop();
  if (_env_set) {
    if (_old_address.isEmpty()) qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else qputenv("DBUS_SESSION_BUS_ADDRESS", _old_address);
    _env_set = false;
  }
}

}  // namespace ostrel::test
