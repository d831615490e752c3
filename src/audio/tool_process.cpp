#include "audio/tool_process.h"

#include "core/cancel_flag.h"

#include <QFile>
#include <QStandardPaths>

#if defined(Q_OS_UNIX)
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;
#endif

namespace ostrel {

#if defined(Q_OS_UNIX)
namespace {

using steady = std::chrono::steady_clock;

int ms_left(steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// A pipe whose ends are not inherited by other children. Atomically where the system can:
// the GUI thread and the peak monitor start children at the same time, and a long-lived
// child that inherited another run's write end would hold that run's output open until its
// time-out. (macOS has no pipe2; there every spawn closes all unlisted descriptors instead.)
bool cloexec_pipe(int fds[2]) {
#if defined(__linux__)
  return pipe2(fds, O_CLOEXEC) == 0;
#else
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

QString resolve(const QString& program) {
  if (program.contains(QLatin1Char('/'))) return program;
  return QStandardPaths::findExecutable(program);
}

// The current environment with LC_ALL forced to C and the "NAME=value" entries of `extra`
// in place of any of those names.
std::vector<QByteArray> c_locale_env(const QStringList& extra) {
  std::vector<QByteArray> set{QByteArrayLiteral("LC_ALL=C")};
  for (const QString& kv : extra) set.push_back(kv.toUtf8());
  std::vector<QByteArray> env;
  for (char** e = environ; e && *e; ++e) {
    QByteArray kv(*e);
    const bool replaced = std::any_of(set.begin(), set.end(), [&](const QByteArray& s) {
      const int eq = s.indexOf('=');
      return kv.startsWith(s.left(eq + 1));
    });
    if (!replaced) env.push_back(kv);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

// Spawns `exe`; stdout to `out_fd`, stderr to `err_fd` (or /dev/null when -1), stdin from
// /dev/null. Returns the pid or -1.
pid_t spawn(const QString& exe, const QStringList& args, int out_fd, int err_fd, const QStringList& extra_env = {}) {
  std::vector<QByteArray> argv_store;
  argv_store.push_back(QFile::encodeName(exe));
  for (const QString& a : args) argv_store.push_back(a.toUtf8());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<QByteArray> env_store = c_locale_env(extra_env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_CLOEXEC_DEFAULT);
#endif
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Reaps `pid`, waiting at most `wait_ms`; returns the wait status or -1.
int reap(pid_t pid, int wait_ms) {
  const auto deadline = steady::now() + std::chrono::milliseconds(wait_ms);
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (steady::now() >= deadline) return -1;
    usleep(2000);
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ToolResult run_tool(const QString& program, const QStringList& args, int timeout_ms) {
  ToolResult res;
  const QString exe = resolve(program);
  if (exe.isEmpty()) return res;
  int out_pipe[2], err_pipe[2];
  if (!cloexec_pipe(out_pipe)) return res;
  if (!cloexec_pipe(err_pipe)) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return res;
  }
  const pid_t pid = spawn(exe, args, out_pipe[1], err_pipe[1]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return res;
  }
  res.started = true;
  QByteArray out, err;
  const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  // Work that is given up (its asker went, or quit began) ends its child at once rather than
  // after the whole time-out.
  const bool cancellable = _current_cancel_flag() != nullptr;
  while (open_fds > 0) {
    const int left = ms_left(deadline);
    if (left <= 0 || (cancellable && _current_work_cancelled())) {
      res.timed_out = true;
      break;
    }
    const int wait = cancellable ? std::min(left, static_cast<int>(CANCEL_POLL.count())) : left;
    const int n = poll(fds, 2, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) continue;
    for (pollfd& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t r = read(p.fd, buf, sizeof buf);
      if (r > 0) {
        (p.fd == out_pipe[0] ? out : err).append(buf, static_cast<int>(r));
      } else if (r == 0 || errno != EINTR) {
        p.fd = -1;
        --open_fds;
      }
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  if (res.timed_out) {
    kill_and_reap(pid);
  } else {
    // Both pipes closed: the child is ending; give it what is left of the time-out.
    const int status = reap(pid, std::max(ms_left(deadline), 50));
    if (status < 0) {
      res.timed_out = true;
      kill_and_reap(pid);
    } else if (WIFEXITED(status)) {
      res.exit_code = WEXITSTATUS(status);
    }
  }
  res.out = QString::fromUtf8(out);
  res.err = QString::fromUtf8(err);
  return res;
}

ToolStream::~ToolStream() { terminate(); }

bool ToolStream::start(const QString& program, const QStringList& args, const QStringList& env) {
  terminate();
  const QString exe = resolve(program);
  if (exe.isEmpty()) return false;
  int p[2];
  if (!cloexec_pipe(p)) return false;
  const pid_t pid = spawn(exe, args, p[1], -1, env);
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    return false;
  }
  _pid = pid;
  _fd = p[0];
  return true;
}

QByteArray ToolStream::read_up_to(int size, int timeout_ms, bool* eof) {
  QByteArray data;
  *eof = false;
  if (_fd < 0) {
    *eof = true;
    return data;
  }
  const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  while (data.size() < size) {
    const int wait = ms_left(deadline);
    if (wait <= 0) break;
    pollfd p{_fd, POLLIN, 0};
    const int n = poll(&p, 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      *eof = true;
      break;
    }
    if (n == 0) break;
    char buf[4096];
    const int want = std::min<int>(size - data.size(), static_cast<int>(sizeof buf));
    const ssize_t r = read(_fd, buf, static_cast<size_t>(want));
    if (r > 0) {
      data.append(buf, static_cast<int>(r));
    } else if (r == 0 || errno != EINTR) {
      *eof = true;
      break;
    }
  }
  return data;
}

QByteArray ToolStream::read_available(int timeout_ms, bool* eof) {
  QByteArray data;
  *eof = false;
  if (_fd < 0) {
    *eof = true;
    return data;
  }
  const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd p{_fd, POLLIN, 0};
    const int n = poll(&p, 1, ms_left(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *eof = true;
      return data;
    }
    if (n == 0) return data;
    char buf[4096];
    const ssize_t r = read(_fd, buf, sizeof buf);
    if (r > 0) {
      data.append(buf, static_cast<int>(r));
    } else if (r == 0 || errno != EINTR) {
      *eof = true;
    }
    return data;
  }
}

void ToolStream::terminate() {
  if (_fd >= 0) {
    close(_fd);
    _fd = -1;
  }
  if (_pid > 0) {
    const pid_t pid = static_cast<pid_t>(_pid);
    _pid = -1;
    ::kill(pid, SIGTERM);
    if (reap(pid, 300) < 0) kill_and_reap(pid);
  }
}

#else  // no POSIX processes: the tools these backends drive do not exist here

ToolResult run_tool(const QString&, const QStringList&, int) { return {}; }
ToolStream::~ToolStream() = default;
bool ToolStream::start(const QString&, const QStringList&, const QStringList&) { return false; }
QByteArray ToolStream::read_up_to(int, int, bool* eof) {
  *eof = true;
  return {};
}
QByteArray ToolStream::read_available(int, bool* eof) {
  *eof = true;
  return {};
}
void ToolStream::terminate() {}

#endif

}  // namespace ostrel
