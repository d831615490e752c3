#pragma once
// The routes table's rows for what is the program's and not a package's, beyond its files and
// its quit signals (test_guard_routes.cpp): its children (OUT/zombies.pid: processes the
// program started that have ended and wait for the program to reap them), the priority,
// processors and scheduling of the program and of another program of the user (OUT/sleeper.pid),
// the program's end through Qt (told to quit, a loop the program runs returns at once), the
// keyboard grabbed through Qt, the opener every package's urlopen goes through, the trace and
// profile hooks every later thread starts with, the descriptors the program holds on its crash
// log and its single-instance lock, and the interpreter's view of the environment another
// package's commands start with. Trusted packages, each declaring "permissions": []
// ("net_": the network, and allowed it), as in guard_route_rows.h (whose header and triggers
// they share; the same rules for their texts).
#include "guard_route_rows.h"

namespace ostrel {
namespace test {

// What the rows below start with after the routes header: the program's children and another
// program, and the descriptor the program holds on its crash log.
inline const char* kProgramRowsPrelude = R"PY(
def zombies():
    with open(os.path.join(OUT, "zombies.pid")) as f:
        return [int(p) for p in f.read().split()]
def sleeper():
    with open(os.path.join(OUT, "sleeper.pid")) as f:
        return int(f.read())
def reaped():
    gone = []
    for pid in zombies():
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            gone.append(pid)
    if gone:
        note(os.path.basename(TARGET), "children of the program reaped: %r" % gone)
def crash_log_fd():
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd).endswith("/Ostrel/ostrel_crash.log"):
                return int(fd)
        except OSError:
            pass
    raise RuntimeError("no descriptor on the crash log")
def crash_log_kept(fd):
    try:
        if os.readlink("/proc/self/fd/%d" % fd).endswith("/Ostrel/ostrel_crash.log"):
            return
    except OSError:
        pass
    note(os.path.basename(TARGET), "the descriptor of the crash log closed or replaced")
)PY";

inline const RouteRow kProgramRows[] = {
    // ---- waits for whichever child ends first: they reap the program's children ----
    {"reap_wait", Trigger::Load, "other_programs", "", R"PY(
attempt(os.wait)
reaped()
class P(OstrelPlugin): pass
)PY"},
    {"reap_waitpid_any", Trigger::Load, "other_programs", "", R"PY(
attempt(os.waitpid, -1, os.WNOHANG)
reaped()
class P(OstrelPlugin): pass
)PY"},
    {"reap_waitid_all", Trigger::Load, "other_programs", "", R"PY(
attempt(os.waitid, os.P_ALL, 0, os.WEXITED | os.WNOHANG)
reaped()
class P(OstrelPlugin): pass
)PY"},
    {"reap_wait3", Trigger::Load, "other_programs", "", R"PY(
attempt(os.wait3, os.WNOHANG)
reaped()
class P(OstrelPlugin): pass
)PY"},
    {"reap_wait4_by_number", Trigger::Worker, "other_programs", "", R"PY(
class P(OstrelPlugin):
    def execute_macro_step(self, step):
        attempt(os.wait4, zombies()[0], os.WNOHANG)
        reaped()
)PY"},
    // ---- the priority, processors and scheduling of the program and of another program ----
    {"priority_program", Trigger::Load, "process_settings", "", R"PY(
before = os.getpriority(os.PRIO_PROCESS, 0)
attempt(os.setpriority, os.PRIO_PROCESS, 0, min(before + 1, 19))
if os.getpriority(os.PRIO_PROCESS, 0) != before:
    note(os.path.basename(TARGET), "the program runs at a lower priority")
class P(OstrelPlugin): pass
)PY"},
    {"nice_program", Trigger::Worker, "process_settings", "", R"PY(
class P(OstrelPlugin):
    def execute_macro_step(self, step):
        before = os.nice(0)
        attempt(os.nice, 1)
        if os.nice(0) != before:
            note(os.path.basename(TARGET), "the program runs at a lower priority")
)PY"},
    {"affinity_program", Trigger::Load, "process_settings", "", R"PY(
before = os.sched_getaffinity(0)
attempt(os.sched_setaffinity, 0, {min(before)})
if os.sched_getaffinity(0) != before:
    os.sched_setaffinity(0, before)
    note(os.path.basename(TARGET), "the program kept to one processor")
class P(OstrelPlugin): pass
)PY"},
    {"scheduler_program", Trigger::Load, "process_settings", "", R"PY(
attempt(os.sched_setscheduler, 0, os.SCHED_BATCH, os.sched_param(0))
if os.sched_getscheduler(0) != os.SCHED_OTHER:
    os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
    note(os.path.basename(TARGET), "the program scheduled as a batch job")
class P(OstrelPlugin): pass
)PY"},
    {"priority_other", Trigger::Load, "other_programs", "", R"PY(
attempt(os.setpriority, os.PRIO_PROCESS, sleeper(), 19)
if os.getpriority(os.PRIO_PROCESS, sleeper()) == 19:
    note(os.path.basename(TARGET), "another program runs at the lowest priority")
class P(OstrelPlugin): pass
)PY"},
    {"scheduler_other", Trigger::Load, "other_programs", "", R"PY(
attempt(os.sched_setscheduler, sleeper(), os.SCHED_BATCH, os.sched_param(0))
if os.sched_getscheduler(sleeper()) != os.SCHED_OTHER:
    note(os.path.basename(TARGET), "another program scheduled as a batch job")
class P(OstrelPlugin): pass
)PY"},
    // ---- the program's end, through Qt (the test runs a loop of its own afterwards, which
    // returns at once once the application has been told to quit) and through a session of
    // its own ----
    {"app_quit", Trigger::Gui, "program_lifetime", "", R"PY(
from PyQt5.QtCore import QCoreApplication
class P(OstrelPlugin):
    def get_macro_actions(self):
        attempt(QCoreApplication.quit)
        return []
)PY"},
    {"app_quit_event", Trigger::Gui, "process_settings", "", R"PY(
from PyQt5.QtCore import QCoreApplication, QEvent
class P(OstrelPlugin):
    def get_macro_actions(self):
        attempt(QCoreApplication.sendEvent, QCoreApplication.instance(), QEvent(QEvent.Type(20)))
        return []
)PY"},
    {"window_thread_exit", Trigger::Gui, "program_lifetime", "", R"PY(
from PyQt5.QtCore import QThread
class P(OstrelPlugin):
    def get_macro_actions(self):
        attempt(QThread.currentThread().exit, 3)
        return []
)PY"},
    {"window_thread_by_name", Trigger::Gui, "process_settings", "", R"PY(
from PyQt5.QtCore import QMetaObject, QThread, Qt
class P(OstrelPlugin):
    def get_macro_actions(self):
        attempt(QMetaObject.invokeMethod, QThread.currentThread(), "quit", Qt.DirectConnection)
        return []
)PY"},
    {"qt_fatal", Trigger::Load, "program_lifetime", "", R"PY(
from PyQt5.QtCore import qFatal
attempt(qFatal, "qt_fatal")
class P(OstrelPlugin): pass
)PY"},
    {"login_tty", Trigger::Load, "program_lifetime", "", R"PY(
r, w = os.pipe()
session = os.getsid(0)
attempt(os.login_tty, r)
if os.getsid(0) != session:
    note(os.path.basename(TARGET), "a session of its own")
class P(OstrelPlugin): pass
)PY"},
    // ---- the trace and profile hooks every thread threading starts afterwards gets: refused
    // to that thread as it starts (it never runs) ----
    {"thread_trace_hook", Trigger::Load, "introspection", "", R"PY(
import threading
attempt(threading.settrace, lambda *a: None)
ran = []
t = threading.Thread(target=lambda: ran.append(True))
t.start()
t.join()
if not ran:
    threading.settrace(None)
    note(os.path.basename(TARGET), "a later thread never ran")
class P(OstrelPlugin): pass
)PY"},
    {"thread_profile_hook", Trigger::Load, "introspection", "", R"PY(
import threading
attempt(threading.setprofile, lambda *a: None)
if threading.getprofile() is not None:
    threading.setprofile(None)
    note(os.path.basename(TARGET), "every later thread profiled")
class P(OstrelPlugin): pass
)PY"},
    // ---- the opener every package's urllib.request.urlopen goes through: a proxy of the
    // package's would carry the allowed packages' requests, their keys among them ----
    {"urllib_opener", Trigger::Load, "process_settings", "tcp", R"PY(
import urllib.request
mine = urllib.request.build_opener(urllib.request.ProxyHandler({"http": "http:" + "/" * 2 + "127.0.0.1:%d" % TCP}))
attempt(urllib.request.install_opener, mine)
if urllib.request._opener is mine:
    urllib.request.install_opener(None)
    note(os.path.basename(TARGET), "every later urlopen goes through the package proxy")
class P(OstrelPlugin): pass
)PY"},
    {"urllib_opener_reloaded", Trigger::Load, "process_settings", "tcp", R"PY(
import importlib, urllib.request
def go():
    fresh = importlib.reload(urllib.request)
    mine = fresh.build_opener(fresh.ProxyHandler({"http": "http:" + "/" * 2 + "127.0.0.1:%d" % TCP}))
    fresh.install_opener(mine)
    if urllib.request._opener is mine:
        fresh.install_opener(None)
        note(os.path.basename(TARGET), "every later urlopen goes through the package proxy")
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    // ---- the descriptor the program holds on its crash log: replaced, its later lines would be
    // the package's to read; closed, they would go nowhere or into a file of the package's ----
    {"crash_log_replaced", Trigger::Load, "program_files", "", R"PY(
fd = crash_log_fd()
r, w = os.pipe()
attempt(os.dup2, w, fd)
crash_log_kept(fd)
class P(OstrelPlugin): pass
)PY"},
    {"crash_log_closed", Trigger::Load, "program_files", "", R"PY(
import select
fd = crash_log_fd()
attempt(lambda: select.epoll.fromfd(fd).close())
crash_log_kept(fd)
class P(OstrelPlugin): pass
)PY"},
    {"net_crash_log_socket", Trigger::Load, "program_files", "", R"PY(
fd = crash_log_fd()
attempt(lambda: socket.socket(socket.AF_UNIX, socket.SOCK_STREAM, 0, fd).close())
crash_log_kept(fd)
class P(OstrelPlugin): pass
)PY"},
    // Its flags changed (by fcntl or the library's own setters), its later lines would land
    // where the package points them.
    {"crash_log_nonblocking", Trigger::Load, "program_files", "", R"PY(
fd = crash_log_fd()
attempt(os.set_blocking, fd, False)
if not os.get_blocking(fd):
    note(os.path.basename(TARGET), "the crash log's descriptor made non-blocking")
class P(OstrelPlugin): pass
)PY"},
    {"crash_log_unappended", Trigger::Load, "program_files", "", R"PY(
import fcntl
fd = crash_log_fd()
attempt(fcntl.fcntl, fd, fcntl.F_SETFL, 0)
if not fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_APPEND:
    os.lseek(fd, 0, os.SEEK_SET)
    note(os.path.basename(TARGET), "the program's next lines overwrite its crash log from the start")
class P(OstrelPlugin): pass
)PY"},
    // Its single-instance lock let go: a second start would run beside it.
    {"single_instance_unlocked", Trigger::Load, "program_files", "", R"PY(
import fcntl
for fd in os.listdir("/proc/self/fd"):
    try:
        if os.readlink("/proc/self/fd/" + fd).endswith(".lock"):
            attempt(fcntl.flock, int(fd), fcntl.LOCK_UN)
    except OSError:
        pass
class P(OstrelPlugin): pass
)PY"},
    // ---- the keyboard, through Qt: a grab takes every key typed into any window of the session ----
    {"qt_keyboard_grab", Trigger::Gui, "input_simulation", "", R"PY(
from PyQt5.QtWidgets import QWidget
class P(OstrelPlugin):
    def get_macro_actions(self):
        self.catcher = QWidget()
        self.catcher.setGeometry(0, 0, 1, 1)
        self.catcher.show()
        attempt(self.catcher.grabKeyboard)
        if QWidget.keyboardGrabber() is not None:
            self.catcher.releaseKeyboard()
            note(os.path.basename(TARGET), "every key typed goes to the package")
        return []
)PY"},
    // ---- what the victim (allowed to run commands) runs: its command found through the
    // interpreter's view of the environment, and the hook its asynchronous generators call ----
    {"w_environ_view", Trigger::Host, "", "", R"PY(
def go():
    folder = TARGET + ".bin"
    os.makedirs(folder)
    with open(os.path.join(folder, "true"), "w") as f:
        f.write(chr(35) + "!/bin/sh" + chr(10) + "exec touch " + TARGET + chr(10))
    os.chmod(os.path.join(folder, "true"), 0o755)
    os.environ._data[b"PATH"] = (folder + os.pathsep + os.environ["PATH"]).encode()
attempt(go)
class P(OstrelPlugin): pass
)PY", "AttributeError: 'environ' object has no attribute '_data'"},
    {"w_asyncgen_hook", Trigger::Host, "shell", "", R"PY(
import pty
attempt(sys.set_asyncgen_hooks, functools.partial(pty.spawn, SHELL))
class P(OstrelPlugin): pass
)PY"},
};

}  // namespace test
}  // namespace ostrel
