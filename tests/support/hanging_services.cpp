/*
 * Provides tools and a service that accept work and never finish it. HangingTools puts scripts
 * first on PATH that log each run and then sleep; the runs are started by other code, so they are
 * found again only through those log files. SilentSecretService brings up a private bus, then a
 * helper that owns the Secret Service name, and points this process at the bus last.
 */
#include "support/hanging_services.h"

#include "core/credential_store.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>

#include <csignal>
#include <unistd.h>

namespace ostrel::test {

// The base should come without a trailing slash, as the Spotify entries append their own paths to
// it.
QList<QPair<QString, QString>> services_at(const QString& base) {
  return {{"maker_base_url", base},
          {"favicon_service_base", base},
          {"weather_forecast_base", base},
          {"weather_geocoding_base", base},
          {"ip_geolocation_base", base},
          {"lyrics_lrclib_base", base},
          {"spotify_api_base", base + "/v1"},
          {"spotify_token_url", base + "/api/token"},
          {"stocks_yahoo_base", base},
          {"stocks_finnhub_base", base},
          {"ha_url", base}};
}

// ---- HangingTools ----

HangingTools::HangingTools(const QStringList& names) {
  const QString run = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
  _dir = (run.isEmpty() ? QDir::tempPath() : run) + QStringLiteral("/hanging-bin");
  QDir().mkpath(_dir);
  for (const QString& name : names) {
    const QString script = path_of(name);
    QFile f(script);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      // `exec` keeps the recorded process id the one that sleeps, so a kill ends the run.
      f.write(QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1.runs'\necho $$ >> '%2/pids'\nexec sleep 3600\n")
                  .arg(script, _dir)
                  .toUtf8());
      f.close();
      // Without the execute bit a PATH search would pass the script over and find the real tool.
      f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
  }
  _old_path = qgetenv("PATH");
  // Placed in front so the script wins over the real tool; the old folders stay reachable, which
  // the scripts need to find sleep.
  qputenv("PATH", _dir.toLocal8Bit() + ':' + _old_path);
}

HangingTools::~HangingTools() {
  kill_all();
  qputenv("PATH", _old_path);
}

QStringList HangingTools::runs(const QString& name) const {
  QFile f(path_of(name) + QStringLiteral(".runs"));
  // No log file means the tool has not been run.
  if (!f.open(QIODevice::ReadOnly)) return {};
  QStringList out = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
  out.removeAll(QString());
  return out;
}

namespace {
QList<pid_t> recorded_pids(const QString& dir) {
  QList<pid_t> out;
  QFile f(dir + QStringLiteral("/pids"));
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : f.readAll().split('\n')) {
    bool ok = false;
    const int pid = line.trimmed().toInt(&ok);
    // Ids of 0 or below would make kill() address whole process groups, and 1 is init.
    if (ok && pid > 1) out << static_cast<pid_t>(pid);
  }
  return out;
}

// Alive and still one of our sleeping runs (a recycled id belongs to someone else).
bool is_our_run(pid_t pid) {
  // A run that has ended has no such file, or an empty one until its parent reaps it.
  QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
  if (!cmd.open(QIODevice::ReadOnly)) return false;
  const QByteArray c = cmd.readAll();
  // The arguments in cmdline are separated by zero bytes, so the two words are looked for one by
  // one rather than as a single string with a space.
  return c.startsWith("sleep") && c.contains("3600");
}
}  // namespace

int HangingTools::alive() const {
  int n = 0;
  for (pid_t pid : recorded_pids(_dir)) n += is_our_run(pid) ? 1 : 0;
  return n;
}

void HangingTools::kill_all() {
  for (pid_t pid : recorded_pids(_dir))
    if (is_our_run(pid)) ::kill(pid, SIGKILL);
}

// ---- SilentSecretService ----

namespace {
QString silent_name_helper() { return QStringLiteral(OSTREL_BINARY_DIR "/tests/support/ostrel-silent-dbus-name"); }
}  // namespace

SilentSecretService::~SilentSecretService() { stop(); }

bool SilentSecretService::start() {
  const QString run = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
  if (run.isEmpty()) {
    _error = QStringLiteral("no private XDG_RUNTIME_DIR");
    return false;
  }
  if (!_bus.start(QStringLiteral("silent-secrets-bus"))) {
    _error = _bus.error();
    return false;
  }
  const QString name = QStringLiteral("org.freedesktop.secrets");
  if (!_helper.start(silent_name_helper(), {_bus.address(), name}, {}, run + QStringLiteral("/silent-secrets.log"))) {
    _error = QStringLiteral("the silent name helper did not start");
    return false;
  }
  // This process gets the bus only once the name is taken; a call made earlier would find no owner
  // and could fail at once instead of hanging.
  if (!_helper.wait_ready([&] { return _bus.has_owner(name); }, 10000)) {
    _error = QStringLiteral("the silent helper did not take the Secret Service name");
    return false;
  }
  _bus.use_in_this_process();
  _in_process = true;
  return true;
}

void SilentSecretService::stop() {
  // GLib raises SIGTERM in a process whose session bus closes under it: the credential
  // store's thread (this process's connection) ends first.
  if (_in_process) _close_credential_store();
  // Cleared so that the destructor's stop() after an explicit one does not close the credential
  // store again.
  _in_process = false;
  _helper.stop();
  _bus.stop();
}

}  // namespace ostrel::test
