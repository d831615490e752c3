#include "core/child_process.h"

#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace ostrel {

void _no_console_window(QProcess&) {}

namespace {

// Waits for the detached children that have not ended yet, so none is left a zombie: a
// thread of its own that looks now and then (more often just after a start) while any is
// pending, and sleeps otherwise. Only the children it was given are waited for, by pid, so
// the other owners of children (the tool runner, QProcess) keep their exit statuses.
class Reaper {
 public:
  ~Reaper() { stop(); }

  void add(pid_t pid, std::function<void(int)> on_exit = {}) {
    std::lock_guard<std::mutex> lk(_m);
    _pids.push_back(pid);
    if (on_exit) _on_exit[pid] = std::move(on_exit);
    _pause = std::chrono::milliseconds(50);
    if (!_thread.joinable()) {
      _stopping = false;
      _thread = std::thread([this] { run(); });
    }
    _cv.notify_one();
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lk(_m);
      if (!_thread.joinable()) return;
      _stopping = true;
    }
    _cv.notify_one();
    _thread.join();
    // Children still running are left to the system: once we are gone, init reaps them.
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(_m);
    while (!_stopping) {
      std::vector<std::pair<std::function<void(int)>, int>> told;
      for (auto it = _pids.begin(); it != _pids.end();) {
        int status = 0;
        const pid_t r = waitpid(*it, &status, WNOHANG);
        if (r == *it || (r < 0 && errno == ECHILD)) {
          auto watched = _on_exit.find(*it);
          if (watched != _on_exit.end()) {
            const int code = r != *it ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            told.emplace_back(std::move(watched->second), code);
            _on_exit.erase(watched);
          }
          it = _pids.erase(it);
        } else {
          ++it;
        }
      }
      if (!told.empty()) {
        lk.unlock();
        for (auto& [fn, code] : told) {
          try {
            fn(code);
          } catch (...) {
          }
        }
        lk.lock();
        continue;
      }
      if (_pids.empty()) {
        _cv.wait(lk, [this] { return _stopping || !_pids.empty(); });
      } else {
        _cv.wait_for(lk, _pause);
        _pause = std::min(_pause * 2, std::chrono::milliseconds(2000));
      }
    }
  }

  std::mutex _m;
  std::condition_variable _cv;
  std::vector<pid_t> _pids;
  std::map<pid_t, std::function<void(int)>> _on_exit;
  std::chrono::milliseconds _pause{50};
  bool _stopping = false;
  std::thread _thread;
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

}  // namespace

qint64 _spawn_detached(const QString& program, const QStringList& args, ChildOutput output, QString* error) {
  return _spawn_detached_watched(program, args, output, error, {});
}

qint64 _spawn_detached_watched(const QString& program, const QStringList& args, ChildOutput output, QString* error,
                               std::function<void(int)> on_exit) {
  const auto fail = [error](const QString& why) {
    if (error) *error = why;
    return qint64(-1);
  };
  if (program.isEmpty()) return fail(QStringLiteral("no program"));
  const QString exe = program.contains(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
  if (exe.isEmpty()) return fail(QStringLiteral("%1: not found").arg(program));

  std::vector<QByteArray> store;
  store.push_back(QFile::encodeName(exe));
  for (const QString& a : args) store.push_back(QFile::encodeName(a));
  std::vector<char*> argv;
  for (QByteArray& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (output == ChildOutput::Discard) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(POSIX_SPAWN_SETSID)
  flags |= POSIX_SPAWN_SETSID;
#endif
  // The child starts with no signal blocked and every signal at its default action, whatever
  // this process (or the embedded interpreter) changed.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Only the three standard descriptors go to a child that may run for days: never the
  // serial port, a socket or a pipe of ours, even one opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(QStringLiteral("%1: %2").arg(exe, QString::fromLocal8Bit(std::strerror(rc))));
  reaper().add(pid, std::move(on_exit));
  return pid;
}

void _stop_child_reaper() { reaper().stop(); }

}  // namespace ostrel
