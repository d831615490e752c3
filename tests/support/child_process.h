#pragma once
// Child processes for tests: private services (PulseAudio, JACK, mosquitto, gnome-keyring,
// OBS, ...) and the built ostrel-control itself. Each is started, waited on, and stopped by
// its process id (SIGTERM, then SIGKILL), also when the test fails half-way.
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>

namespace ostrel::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `program` with `args` and `env` (the current environment plus `extra_env`).
  // Output goes to `log_file` when given. Returns false when it cannot start.
  bool start(const QString& program, const QStringList& args, const QStringList& extra_env = {},
             const QString& log_file = QString(), const QString& work_dir = QString());
  // Waits until `ready` holds (true) or the child ended or `timeout_ms` passed (false).
  bool wait_ready(const std::function<bool()>& ready, int timeout_ms);
  // Waits for the child to end by itself; returns its exit status, or -1 on time-out.
  int wait_exit(int timeout_ms);
  bool running() const;
  qint64 pid() const { return _pid; }
  // SIGTERM, wait up to `grace_ms`, then SIGKILL; reaps the child.
  void stop(int grace_ms = 3000);
  // SIGKILL at once (to leave stale state behind, as a crash would).
  void kill_hard();

 private:
  void reap(int timeout_ms);
  qint64 _pid = -1;
  int _status = -1;
  bool _exited = false;
};

// The built application, run offscreen with the test's HOME and a given settings file.
class AppProcess {
 public:
  ~AppProcess() { stop(); }
  // `settings` are written to the settings file before the start (key=value, INI groups
  // not used: keys land in [General]).
  bool start(const QList<QPair<QString, QString>>& settings = {}, const QStringList& extra_env = {});
  ChildProcess& process() { return _proc; }
  QString log_file() const { return _log; }
  QString output() const;  // what the program printed so far
  void stop();

 private:
  ChildProcess _proc;
  QString _log;
  QString _tmp;
};

// Writes key=value pairs into the settings file QSettings("Ostrel","OstrelControl") reads.
void write_settings(const QString& settings_file, const QList<QPair<QString, QString>>& settings);

}  // namespace ostrel::test
