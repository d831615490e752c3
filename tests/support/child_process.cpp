/*
 * Spawns a child in a process group of its own, watches it by polling waitpid, and ends it by
 * signal; on top of that it launches the built application with settings, environment and log
 * taken from the test's HOME. start() records the pid, and reap() alone collects the exit status,
 * so the waits, running() and the stops all go through it. A pid of -1 means no child is held.
 * After the child ends by itself the pid stays until a stop, so its status can still be read.
 */
#include "support/child_process.h"

#include "support/test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ostrel::test {

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::start(const QString& program, const QStringList& args, const QStringList& extra_env,
                         const QString& log_file, const QString& work_dir) {
  stop();
  QString exe = program;
  if (!exe.contains(QLatin1Char('/'))) exe = find_tool(program);
  if (exe.isEmpty()) return false;

  // The byte arrays own the text that the null-ended pointer arrays below refer to, so they must
  // live until posix_spawn returns.
  std::vector<QByteArray> argv_store;
  argv_store.push_back(QFile::encodeName(exe));
  for (const QString& a : args) argv_store.push_back(a.toUtf8());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const QString& kv : extra_env) {
    const int eq = kv.indexOf(QLatin1Char('='));
    if (eq > 0) env.insert(kv.left(eq), kv.mid(eq + 1));
  }
  std::vector<QByteArray> env_store;
  for (const QString& kv : env.toStringList()) env_store.push_back(kv.toUtf8());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  QByteArray log_path = QFile::encodeName(log_file);
  if (!log_file.isEmpty()) {
    // Appending keeps the output of an earlier run in the same log. Stdout and stderr share one
    // open file, so neither overwrites the other.
    posix_spawn_file_actions_addopen(&fa, 1, log_path.constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  QByteArray wd = QFile::encodeName(work_dir);
  if (!work_dir.isEmpty()) posix_spawn_file_actions_addchdir_np(&fa, wd.constData());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a stop reaches the service's children too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child leader of a group whose id is its own pid, which lets stop() reach the
  // group through the negated pid.
  posix_spawnattr_setpgroup(&attr, 0);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  _pid = pid;
  _exited = false;
  _status = -1;
  return true;
}

// Looks every 10 ms, or once when `timeout_ms` is 0. After the status is collected the system may
// reuse the pid, so _exited blocks another waitpid. Death by signal is stored as 128 plus its
// number: SIGKILL, 9, gives 137.
void ChildProcess::reap(int timeout_ms) {
  if (_pid <= 0 || _exited) return;
  QElapsedTimer t;
  t.start();
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(_pid), &st, WNOHANG);
    if (r == _pid) {
      _exited = true;
      _status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return;
    }
    if (r < 0) {
      _exited = true;
      return;
    }
    if (t.elapsed() >= timeout_ms) return;
    QThread::msleep(10);
  }
}

bool ChildProcess::running() const {
  if (_pid <= 0) return false;
  const_cast<ChildProcess*>(this)->reap(0);
  return !_exited;
}

bool ChildProcess::wait_ready(const std::function<bool()>& ready, int timeout_ms) {
  // The wait also ends when the child dies, so both conditions are asked again; `ready` must bear
  // being called repeatedly.
  return wait_until([&] { return ready() || !running(); }, timeout_ms) && running() && ready();
}

int ChildProcess::wait_exit(int timeout_ms) {
  if (_pid <= 0) return -1;
  reap(timeout_ms);
  return _exited ? _status : -1;
}

void ChildProcess::stop(int grace_ms) {
  if (_pid <= 0) return;
  if (!_exited) {
    ::kill(-static_cast<pid_t>(_pid), SIGTERM);
    ::kill(static_cast<pid_t>(_pid), SIGTERM);
    reap(grace_ms);
    if (!_exited) {
      ::kill(-static_cast<pid_t>(_pid), SIGKILL);
      ::kill(static_cast<pid_t>(_pid), SIGKILL);
      reap(5000);
    }
  }
  // From here wait_exit() returns -1, so read the exit status before stopping.
  _pid = -1;
}

void ChildProcess::kill_hard() {
  if (_pid <= 0) return;
  ::kill(static_cast<pid_t>(_pid), SIGKILL);
  reap(5000);
  _pid = -1;
}

void write_settings(const QString& settings_file, const QList<QPair<QString, QString>>& settings) {
  QSettings s(settings_file, QSettings::IniFormat);
  for (const auto& kv : settings) s.setValue(kv.first, kv.second);
  s.sync();
}

bool AppProcess::start(const QList<QPair<QString, QString>>& settings, const QStringList& extra_env) {
  const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
  const QString cfg = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
  write_settings(cfg + QStringLiteral("/Ostrel/OstrelControl.conf"), settings);
  _log = home + QStringLiteral("/ostrel-control.out");
  // A private TMPDIR keeps whatever the program puts there apart from other tests' programs.
  _tmp = home + QStringLiteral("/tmp");
  QDir().mkpath(_tmp);
  QStringList env = {QStringLiteral("QT_QPA_PLATFORM=offscreen"), QStringLiteral("HOME=") + home,
                     QStringLiteral("TMPDIR=") + home + QStringLiteral("/tmp"),
                     QStringLiteral("XDG_CONFIG_HOME=") + cfg,
                     QStringLiteral("DBUS_SESSION_BUS_ADDRESS=disabled:")};
  // Comes last because a later entry replaces an earlier one: QT_QPA_PLATFORM=xcb from a test
  // beats offscreen.
  env += extra_env;
  return _proc.start(build_dir() + QStringLiteral("/ostrel-control"), {}, env, _log);
}

void AppProcess::stop() { _proc.stop(); }

QString AppProcess::output() const {
  QFile f(_log);
  if (!f.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(f.readAll());
}

}  // namespace ostrel::test
