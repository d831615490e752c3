// Python.h first: Qt's `slots` macro must not be defined when it is read.
#include <Python.h>

#include "plugins/guard_lifetime.h"

#include "device/device_text.h"
#include "plugins/capability_guard.h"
#include "plugins/guard_builtins.h"
#include "plugins/guard_call_args.h"
#include "plugins/guard_owners.h"
#include "plugins/guard_refused_calls.h"
#include "plugins/python_runtime.h"

#include <QString>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>

#if defined(_WIN32)
#include <process.h>
#else
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace ostrel::guard {

using py::Ref;

namespace {

long g_program_pid = -1;

long pid_now() {
#if defined(_WIN32)
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(::getpid());
#endif
}

long group_now() {
#if defined(_WIN32)
  return -1;
#else
  return static_cast<long>(::getpgrp());
#endif
}

// The program's own process, not one forked from it.
bool in_program() { return g_program_pid > 0 && pid_now() == g_program_pid; }

bool programs_signal(long sig) {
#if defined(_WIN32)
  (void)sig;
  return true;
#else
  return sig != SIGWINCH && sig != SIGURG && sig != SIGCONT;
#endif
}

// ---- the package's children ----
struct ProcessStat {
  long parent = -1, group = -1;
  unsigned long long start = 0;  // clock ticks after boot
};

// A process's parent, group and start, from /proc; false when they cannot be read.
bool process_stat(long pid, ProcessStat& out) {
#if defined(_WIN32)
  (void)pid;
  (void)out;
  return false;
#else
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE* f = std::fopen(path, "re");
  if (!f) return false;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // After the name in parentheses (which may hold anything): the state, then fields 4 on.
  const char* p = std::strrchr(buf, ')');
  if (!p) return false;
  p += 2;
  int field = 3;
  while (*p && field < 22) {
    char* end = nullptr;
    if (field == 4) out.parent = std::strtol(p, &end, 10);
    if (field == 5) out.group = std::strtol(p, &end, 10);
    p = std::strchr(p, ' ');
    if (!p) return false;
    ++p;
    ++field;
  }
  if (field != 22 || !*p) return false;
  out.start = std::strtoull(p, nullptr, 10);
  return true;
#endif
}

struct Child {
  Owner owner;
  unsigned long long start;
};
std::map<long, Child> g_children;  // interpreter lock held

// Every party behind the running code is among the packages the process `pid` was started for,
// and it is that very process, still this program's child.
bool own_child(long pid, const Parties& parties) {
  const auto it = g_children.find(pid);
  if (it == g_children.end() || parties.unknown || parties.ids.empty()) return false;
  ProcessStat st;
  if (!process_stat(pid, st) || st.start != it->second.start || st.parent != g_program_pid) return false;
  const std::vector<QString> owners = members(it->second.owner);
  for (const QString& id : parties.ids)
    if (std::find(owners.begin(), owners.end(), id) == owners.end()) return false;
  return true;
}

// ... and the group `group` is one such child's own.
bool own_group(long group, const Parties& parties) {
  ProcessStat st;
  return own_child(group, parties) && process_stat(group, st) && st.group == group;
}

Route never(const char* capability, const QString& detail) {
  return Route{Kind::Never, QString::fromLatin1(capability), detail};
}

// Where a signal to `target` (a process; a group when `group`; os.kill's 0 and negative numbers
// read as they mean) may not go.
Route signal_route(long target, bool group, long sig) {
  if (!in_program() || sig == 0) return {};
  if (!group && target < -1) {
    group = true;
    target = -target;
  }
  const QString what = QStringLiteral("send signal %1 to ").arg(sig);
  if (target == 0 || (!group && target == g_program_pid) || (group && target == group_now()))
    return never(kProgramLifetime, what + QStringLiteral("Ostrel itself"));
  const Parties parties = parties_now();
  if (target > 0 && (group ? own_group(target, parties) : own_child(target, parties))) return {};
  if (target == -1) return never(kOtherPrograms, what + QStringLiteral("every process of the user"));
  return never(kOtherPrograms, what + (group ? QStringLiteral("process group %1") : QStringLiteral("process %1")).arg(target));
}

long long_arg(PyObject* args, Py_ssize_t i, bool& ok) {
  PyObject* o = guard::tuple_arg(args, i);
  ok = o && PyLong_Check(o);
  if (!ok) return 0;
  const long v = PyLong_AsLong(o);
  if (PyErr_Occurred()) {
    PyErr_Clear();
    ok = false;
  }
  return v;
}

// ---- checks in front of calls without an audit event ----

// The running call is looked at: every one in the program's process, once the guard watches.
// The host does none of this from Python; code that no package frame and no mark stands behind
// is code run later with no owner (an exit function, a collector callback), refused as
// unattributed.
bool looked_at() { return watching() && in_program(); }

// A signal number from a call's argument, or -1 when it is none (the call's own error follows).
long signal_number(PyObject* o) {
  if (!o) return -1;
  const Py_ssize_t v = PyNumber_AsSsize_t(o, nullptr);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return -1;
  }
  return static_cast<long>(v);
}

// Calls refused to plugin code in the program whatever their arguments.
RefusedCall g_refused[] = {
    {"posix", "_exit", METH_FASTCALL | METH_KEYWORDS, kProgramLifetime, "end Ostrel at once"},
    {"posix", "abort", METH_NOARGS, kProgramLifetime, "end Ostrel at once"},
    {"posix", "setsid", METH_NOARGS, kProgramLifetime, "move Ostrel out of its session"},
    {"posix", "setpgrp", METH_NOARGS, kProgramLifetime, "move Ostrel out of its process group"},
    {"posix", "tcsetpgrp", METH_FASTCALL, kProgramLifetime, "take the terminal from Ostrel's process group"},
    {"posix", "login_tty", METH_O, kProgramLifetime, "move Ostrel out of its session"},
    {"_signal", "raise_signal", METH_O, kProgramLifetime, "raise a signal in Ostrel"},
    {"_signal", "alarm", METH_O, kProgramLifetime, "set a timer whose signal ends Ostrel"},
    {"_signal", "setitimer", METH_FASTCALL, kProgramLifetime, "set a timer whose signal ends Ostrel"},
    {"_signal", "set_wakeup_fd", METH_VARARGS | METH_KEYWORDS, kProgramLifetime,
     "choose where the signals Ostrel receives are written"},
    {"faulthandler", "_sigsegv", METH_VARARGS, kProgramLifetime, "end Ostrel at once"},
    {"faulthandler", "_sigabrt", METH_NOARGS, kProgramLifetime, "end Ostrel at once"},
    {"faulthandler", "_sigfpe", METH_NOARGS, kProgramLifetime, "end Ostrel at once"},
    {"faulthandler", "_read_null", METH_NOARGS, kProgramLifetime, "end Ostrel at once"},
    {"faulthandler", "_stack_overflow", METH_NOARGS, kProgramLifetime, "end Ostrel at once"},
    {"faulthandler", "_fatal_error_c_thread", METH_NOARGS, kProgramLifetime, "end Ostrel at once"},
    // A wait for whichever child ends first reaps the program's children (and other packages')
    // before their own waits do: a package waits for its own, by number.
    {"posix", "wait", METH_NOARGS, kOtherPrograms, "wait for any child of Ostrel"},
    {"posix", "wait3", METH_FASTCALL | METH_KEYWORDS, kOtherPrograms, "wait for any child of Ostrel"},
};

// ---- calls whose arguments decide ----
Fast g_pidfd_send_signal = nullptr, g_pthread_sigmask = nullptr, g_siginterrupt = nullptr, g_setpgid = nullptr;
PyCFunction g_fork = nullptr, g_forkpty = nullptr;
FastKw g_posix_spawn = nullptr, g_posix_spawnp = nullptr;

// The process a pidfd stands for, from /proc; -1 when it cannot be told.
long pidfd_process(long fd) {
#if defined(_WIN32)
  (void)fd;
  return -1;
#else
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", fd);
  FILE* f = std::fopen(path, "re");
  if (!f) return -1;
  char line[256];
  long pid = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "Pid:", 4) == 0) pid = std::strtol(line + 4, nullptr, 10);
  std::fclose(f);
  return pid;
#endif
}

int decide_signal(long target, bool group, long sig) {
  if (!looked_at()) return 0;
  const Route r = signal_route(target, group, sig);
  return r.kind == Kind::None ? 0 : check(r.capability, r.detail, true);
}

// signal.pidfd_send_signal(pidfd, sig, siginfo=None, flags=0)
PyObject* checked_pidfd_send_signal(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs >= 2 && PyLong_Check(args[0]) && looked_at()) {
    const long sig = signal_number(args[1]);
    const long fd = PyLong_AsLong(args[0]);
    if (PyErr_Occurred()) return nullptr;
    const long pid = pidfd_process(fd);
    if (sig != 0 && pid <= 0 &&
        check(QString::fromLatin1(kOtherPrograms), QStringLiteral("send a signal to a process the guard cannot tell"), true) < 0)
      return nullptr;
    if (pid > 0 && decide_signal(pid, false, sig) < 0) return nullptr;
  }
  return g_pidfd_send_signal(self, args, nargs);
}

// signal.pthread_sigmask(how, mask): the mask read once, and that is what the call gets.
PyObject* checked_pthread_sigmask(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || !looked_at()) return g_pthread_sigmask(self, args, nargs);
  Ref mask = Ref::steal(PySequence_Tuple(args[1]));
  if (!mask) return nullptr;
  const long how = signal_number(args[0]);
#if !defined(_WIN32)
  if (how != SIG_UNBLOCK) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mask.get()); ++i) {
      const long sig = signal_number(PyTuple_GET_ITEM(mask.get(), i));
      if (sig > 0 && programs_signal(sig) &&
          check(QString::fromLatin1(kProgramLifetime), QStringLiteral("block signal %1 in Ostrel").arg(sig), true) < 0)
        return nullptr;
    }
  }
#endif
  PyObject* call[] = {args[0], mask.get()};
  return g_pthread_sigmask(self, call, 2);
}

// signal.siginterrupt(signalnum, flag)
PyObject* checked_siginterrupt(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs >= 1 && looked_at()) {
    const long sig = signal_number(args[0]);
    if (sig > 0 && programs_signal(sig) &&
        check(QString::fromLatin1(kProgramLifetime), QStringLiteral("change how signal %1 interrupts Ostrel").arg(sig),
              true) < 0)
      return nullptr;
  }
  return g_siginterrupt(self, args, nargs);
}

// os.setpgid(pid, pgrp): the package's own child, yes; the program, or anyone else's, no.
PyObject* checked_setpgid(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs == 2 && PyLong_Check(args[0]) && looked_at()) {
    const long pid = PyLong_AsLong(args[0]);
    if (PyErr_Occurred()) return nullptr;
    if (pid == 0 || pid == g_program_pid) {
      if (check(QString::fromLatin1(kProgramLifetime), QStringLiteral("move Ostrel out of its process group"), true) < 0)
        return nullptr;
    } else if (!own_child(pid, parties_now()) &&
               check(QString::fromLatin1(kOtherPrograms), QStringLiteral("move process %1 to another group").arg(pid),
                     true) < 0) {
      return nullptr;
    }
  }
  return g_setpgid(self, args, nargs);
}

// The starts that give a process number: the child is the starting packages'.
PyObject* noted(PyObject* started) {
  if (started) note_child(started);
  return started;
}
PyObject* checked_fork(PyObject* self, PyObject* unused) { return noted(g_fork(self, unused)); }
PyObject* checked_forkpty(PyObject* self, PyObject* unused) { return noted(g_forkpty(self, unused)); }
PyObject* checked_posix_spawn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return noted(g_posix_spawn(self, args, nargs, kwnames));
}
PyObject* checked_posix_spawnp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return noted(g_posix_spawnp(self, args, nargs, kwnames));
}

// ---- waits: a package waits for its own children, by number ----
Fast g_waitpid = nullptr, g_waitid = nullptr;
FastKw g_wait4 = nullptr;

// A wait for `target` (a process; a process group when `group`, 0 standing for the program's own
// group; -1 any child at all): 0 to go on, -1 with the refusal set.
int decide_wait(long target, bool group) {
  if (!looked_at()) return 0;
  const Parties parties = parties_now();
  if (target > 0 && (group ? own_group(target, parties) : own_child(target, parties))) return 0;
  QString what;
  if (target == -1) {
    what = QStringLiteral("wait for any child of Ostrel");
  } else if (group) {
    what = QStringLiteral("wait for the children in process group %1").arg(target == 0 ? group_now() : target);
  } else {
    what = QStringLiteral("wait for process %1").arg(target);
  }
  return check(QString::fromLatin1(kOtherPrograms), what, true);
}

// waitpid's and wait4's pid: above 0 a process, 0 the program's group, -1 any, below -1 a group.
int decide_waitpid(CallArgs& a) {
  PyObject** slot = a.find(0, "pid");
  int pid = 0;
  if (!slot || !a.fd_at(slot, pid)) return slot ? -1 : 0;  // no pid: the call's own error follows
  if (pid < -1) return decide_wait(-static_cast<long>(pid), true);
  return decide_wait(pid, pid == 0);
}

// os.waitpid(pid, options)
PyObject* checked_waitpid(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  CallArgs a(args, nargs, nullptr);
  if (decide_waitpid(a) < 0) return nullptr;
  return g_waitpid(self, a.v.data(), a.nargs);
}

// os.wait4(pid, options)
PyObject* checked_wait4(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  CallArgs a(args, nargs, kwnames);
  if (decide_waitpid(a) < 0) return nullptr;
  return g_wait4(self, a.v.data(), a.nargs, a.kwnames);
}

// os.waitid(idtype, id, options), by the kernel's kinds of id: a process, a process group (0:
// the program's own), a pidfd; any other kind waits for any child.
PyObject* checked_waitid(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  enum : int { kPid = 1, kGroup = 2, kPidfd = 3 };
  CallArgs a(args, nargs, nullptr);
  if (nargs >= 2 && looked_at()) {
    int idtype = -1, id = -1;
    if (!a.fd_at(&a.v[0], idtype) || !a.fd_at(&a.v[1], id)) return nullptr;
    int rc = 0;
    if (idtype == kPid) {
      rc = decide_wait(id, false);
    } else if (idtype == kGroup) {
      rc = decide_wait(id, true);
    } else if (idtype == kPidfd) {
      const long pid = pidfd_process(id);
      rc = decide_wait(pid > 0 ? pid : -1, false);
    } else {
      rc = decide_wait(-1, false);
    }
    if (rc < 0) return nullptr;
  }
  return g_waitid(self, a.v.data(), a.nargs);
}

// ---- the processors and priority a process runs with ----
FastKw g_setpriority = nullptr;
PyCFunction g_nice = nullptr;
Fast g_sched_setaffinity = nullptr, g_sched_setscheduler = nullptr, g_sched_setparam = nullptr;

// A thread of the program's own process, by its number.
bool program_thread(long tid) {
#if defined(_WIN32)
  (void)tid;
  return false;
#else
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%ld", tid);
  return ::access(path, F_OK) == 0;
#endif
}

// A change of the scheduling of `target` (0: the calling thread, or with `group` the program's
// group; `user`: every process of the user): the package's own children, yes; the program's
// threads are the program's settings; anyone else is another program.
int decide_scheduling(long target, bool group, bool user, const char* what) {
  if (!looked_at()) return 0;
  const QString change = QString::fromLatin1(what);
  if (user) return check(QString::fromLatin1(kOtherPrograms), change + QStringLiteral(" of every process of the user"), true);
  const Parties parties = parties_now();
  if (group) {
    if (target == 0 || target == group_now())
      return check(QString::fromLatin1(kProcessSettings), change + QStringLiteral(" of Ostrel's process group"), true);
    if (own_group(target, parties)) return 0;
    return check(QString::fromLatin1(kOtherPrograms), change + QStringLiteral(" of process group %1").arg(target), true);
  }
  if (target == 0 || target == g_program_pid || program_thread(target))
    return check(QString::fromLatin1(kProcessSettings), change + QStringLiteral(" of Ostrel"), true);
  if (own_child(target, parties)) return 0;
  return check(QString::fromLatin1(kOtherPrograms), change + QStringLiteral(" of process %1").arg(target), true);
}

// os.setpriority(which, who, priority)
PyObject* checked_setpriority(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  CallArgs a(args, nargs, kwnames);
  PyObject** which = a.find(0, "which");
  PyObject** who = a.find(1, "who");
  if (which && who && looked_at()) {
    int w = -1, target = -1;
    if (!a.fd_at(which, w) || !a.fd_at(who, target)) return nullptr;
#if defined(PRIO_PROCESS)
    if (decide_scheduling(target, w == PRIO_PGRP, w != PRIO_PROCESS && w != PRIO_PGRP, "change the priority") < 0)
      return nullptr;
#endif
  }
  return g_setpriority(self, a.v.data(), a.nargs, a.kwnames);
}

// os.nice(increment): the calling thread's; 0 only asks.
PyObject* checked_nice(PyObject* self, PyObject* increment) {
  if (looked_at()) {
    const Py_ssize_t by = PyNumber_AsSsize_t(increment, nullptr);
    if (by == -1 && PyErr_Occurred()) return nullptr;
    if (by != 0 && decide_scheduling(0, false, false, "change the priority") < 0) return nullptr;
  }
  return g_nice(self, increment);
}

// os.sched_setaffinity(pid, mask), os.sched_setscheduler(pid, policy, param),
// os.sched_setparam(pid, param)
PyObject* checked_scheduling(Fast original, const char* what, PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  CallArgs a(args, nargs, nullptr);
  if (nargs >= 1 && looked_at()) {
    int pid = -1;
    if (!a.fd_at(&a.v[0], pid)) return nullptr;
    if (decide_scheduling(pid, false, false, what) < 0) return nullptr;
  }
  return original(self, a.v.data(), a.nargs);
}
PyObject* checked_sched_setaffinity(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return checked_scheduling(g_sched_setaffinity, "change the processors", self, args, nargs);
}
PyObject* checked_sched_setscheduler(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return checked_scheduling(g_sched_setscheduler, "change the scheduling", self, args, nargs);
}
PyObject* checked_sched_setparam(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return checked_scheduling(g_sched_setparam, "change the scheduling", self, args, nargs);
}

template <typename F>
void wrap_one(PyObject* module, const char* name, int flags, F& original, F replacement) {
  if (original) return;
  if (PyMethodDef* def = builtin_def(module, name, flags, true)) original = swap_in<F>(def, replacement);
}

}  // namespace

int refuse_call_in_program(const RefusedCall& call, PyObject* first) {
  if (!looked_at()) return 0;
  QString detail = QStringLiteral("%1 (%2)").arg(QLatin1String(call.detail), QLatin1String(call.name));
  if (first) detail += QLatin1Char(' ') + plain_text(first);
  return check(QString::fromLatin1(call.capability), _first_code_points(detail, 140), true);
}

bool in_program_process() { return in_program(); }

Route lifetime_route(Ev ev, PyObject* args) {
  if (!watching() || !in_program()) return {};
  bool ok_a = false, ok_b = false;
  const long a = long_arg(args, 0, ok_a);
  const long b = long_arg(args, 1, ok_b);
  switch (ev) {
    case Ev::Kill:
      return ok_a && ok_b ? signal_route(a, false, b) : never(kOtherPrograms, QStringLiteral("send a signal"));
    case Ev::KillGroup:
      return ok_a && ok_b ? signal_route(a, true, b) : never(kOtherPrograms, QStringLiteral("send a signal"));
    case Ev::ThreadSignal:
      if (ok_b && b == 0) return {};
      return never(kProgramLifetime, QStringLiteral("send signal %1 to a thread of Ostrel").arg(b));
    case Ev::SetLimit:
      return never(kProgramLifetime, QStringLiteral("change Ostrel's resource limit %1").arg(a));
    case Ev::ProcessLimit: {
      PyObject* limits = args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 2 ? PyTuple_GET_ITEM(args, 2) : nullptr;
      if (!limits || limits == Py_None) return {};  // a read
      if (ok_a && (a == 0 || a == g_program_pid))
        return never(kProgramLifetime, QStringLiteral("change Ostrel's resource limit %1").arg(b));
      if (ok_a && own_child(a, parties_now())) return {};
      return never(kOtherPrograms, QStringLiteral("change the resource limit %1 of process %2").arg(b).arg(a));
    }
    default:
      return {};
  }
}

void note_child(PyObject* started) {
  if (!watching()) return;
  PyObject* pid_obj = PyTuple_Check(started) && PyTuple_GET_SIZE(started) > 0 ? PyTuple_GET_ITEM(started, 0) : started;
  if (!PyLong_Check(pid_obj)) return;
  const long pid = PyLong_AsLong(pid_obj);
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return;
  }
  if (pid <= 0 || !in_program()) return;  // the child's own side of a fork
  const Parties parties = parties_now();
  if (parties.none()) return;
  ProcessStat st;
  if (!process_stat(pid, st)) return;
  // Children long gone are forgotten now and then.
  if (g_children.size() > 256) {
    for (auto it = g_children.begin(); it != g_children.end();) {
      ProcessStat now;
      it = process_stat(it->first, now) && now.start == it->second.start ? std::next(it) : g_children.erase(it);
    }
  }
  g_children[pid] = Child{parties.maker(), st.start};
}

int check_signal_handler(PyObject* signum) {
  if (!looked_at()) return 0;
  const long sig = signal_number(signum);
  if (sig <= 0 || !programs_signal(sig)) return 0;
  return check(QString::fromLatin1(kProgramLifetime), QStringLiteral("set the handler of signal %1").arg(sig), true);
}

int check_fault_handler(const char* name, PyObject* args, PyObject* kwargs) {
  if (!looked_at()) return 0;
  auto arg = [&](Py_ssize_t pos, const char* kw) -> PyObject* {
    if (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > pos) return PyTuple_GET_ITEM(args, pos);
    return kwargs && PyDict_Check(kwargs) ? PyDict_GetItemString(kwargs, kw) : nullptr;  // borrowed
  };
  if (std::strcmp(name, "register") == 0) {
    const long sig = signal_number(arg(0, "signum"));
    if (sig > 0 && programs_signal(sig))
      return check(QString::fromLatin1(kProgramLifetime), QStringLiteral("set the handler of signal %1").arg(sig), true);
  } else if (std::strcmp(name, "dump_traceback_later") == 0) {
    PyObject* exit = arg(3, "exit");
    const int ends = exit ? PyObject_IsTrue(exit) : 0;
    if (ends < 0) return -1;
    if (ends) return check(QString::fromLatin1(kProgramLifetime), QStringLiteral("end Ostrel after a while"), true);
  }
  return 0;
}

void watch_lifetime() {
  if (g_program_pid < 0) g_program_pid = pid_now();
  wrap_refused_calls<g_refused>(std::make_index_sequence<std::size(g_refused)>{});
  Ref signal_mod = Ref::steal(PyImport_ImportModule("_signal"));
  if (!signal_mod) py::throw_pending();
  wrap_one<Fast>(signal_mod.get(), "pidfd_send_signal", METH_FASTCALL, g_pidfd_send_signal, &checked_pidfd_send_signal);
  wrap_one<Fast>(signal_mod.get(), "pthread_sigmask", METH_FASTCALL, g_pthread_sigmask, &checked_pthread_sigmask);
  wrap_one<Fast>(signal_mod.get(), "siginterrupt", METH_FASTCALL, g_siginterrupt, &checked_siginterrupt);
  Ref posix = Ref::steal(PyImport_ImportModule("posix"));
  if (!posix) {
    PyErr_Clear();
    return;  // no such module on this system
  }
  wrap_one<Fast>(posix.get(), "setpgid", METH_FASTCALL, g_setpgid, &checked_setpgid);
  wrap_one<Fast>(posix.get(), "waitpid", METH_FASTCALL, g_waitpid, &checked_waitpid);
  wrap_one<FastKw>(posix.get(), "wait4", METH_FASTCALL | METH_KEYWORDS, g_wait4, &checked_wait4);
  wrap_one<Fast>(posix.get(), "waitid", METH_FASTCALL, g_waitid, &checked_waitid);
  wrap_one<FastKw>(posix.get(), "setpriority", METH_FASTCALL | METH_KEYWORDS, g_setpriority, &checked_setpriority);
  wrap_one<PyCFunction>(posix.get(), "nice", METH_O, g_nice, &checked_nice);
  wrap_one<Fast>(posix.get(), "sched_setaffinity", METH_FASTCALL, g_sched_setaffinity, &checked_sched_setaffinity);
  wrap_one<Fast>(posix.get(), "sched_setscheduler", METH_FASTCALL, g_sched_setscheduler, &checked_sched_setscheduler);
  wrap_one<Fast>(posix.get(), "sched_setparam", METH_FASTCALL, g_sched_setparam, &checked_sched_setparam);
  wrap_one<PyCFunction>(posix.get(), "fork", METH_NOARGS, g_fork, &checked_fork);
  wrap_one<PyCFunction>(posix.get(), "forkpty", METH_NOARGS, g_forkpty, &checked_forkpty);
  wrap_one<FastKw>(posix.get(), "posix_spawn", METH_FASTCALL | METH_KEYWORDS, g_posix_spawn, &checked_posix_spawn);
  wrap_one<FastKw>(posix.get(), "posix_spawnp", METH_FASTCALL | METH_KEYWORDS, g_posix_spawnp, &checked_posix_spawnp);
}

}  // namespace ostrel::guard
