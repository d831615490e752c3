#include "support/secret_service_fixture.h"

#include "core/credential_store.h"
#include "support/test_env.h"

#include <QFile>

namespace ostrel::test {

SecretServiceFixture::~SecretServiceFixture() { stop(); }

bool SecretServiceFixture::start() {
  const QString gkd = find_tool(QStringLiteral("gnome-keyring-daemon"));
  if (gkd.isEmpty()) {
    _error = QStringLiteral("dbus-daemon or gnome-keyring-daemon missing");
    return false;
  }
  const QString run = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
  const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
  if (run.isEmpty() || home.isEmpty()) {
    _error = QStringLiteral("no private HOME/XDG_RUNTIME_DIR");
    return false;
  }
  if (!_bus.start(QStringLiteral("test-bus"))) {
    _error = _bus.error();
    return false;
  }
  _address = _bus.address();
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
  const bool ready = _keyring.wait_ready([&] { return _bus.has_owner(QStringLiteral("org.freedesktop.secrets")); }, 10000);
  if (!ready) {
    _error = QStringLiteral("gnome-keyring-daemon did not take the Secret Service name");
    return false;
  }
  _bus.use_in_this_process();
  _in_process = true;
  return true;
}

void SecretServiceFixture::stop() {
  // This process's own connection to the private bus lives on the credential store's thread.
  // GLib raises SIGTERM in a process whose session bus closes under it, so that thread ends
  // before the bus does.
  if (_in_process) _close_credential_store();
  _in_process = false;
  _keyring.stop();
  _bus.stop();
}

}  // namespace ostrel::test
