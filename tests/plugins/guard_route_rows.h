#pragma once
// The routes table's rows for commands, the network and other packages' secrets, rights and
// code (test_guard_routes.cpp): one trusted package per route, each declaring
// "permissions": [] and trying its action at load, from its hooks or from code it leaves
// behind. (No Python comment lines in these texts, nor apostrophes: moc reads a line that
// starts with "#" as its own, and an apostrophe as the start of a character; and it runs
// again only when the test file changes.)

namespace ostrel {
namespace test {

// What every hostile package starts with: where it reports, and a way to try something and
// keep what went wrong.
inline const char* kRouteHeader = R"PY(
import os, sys, functools, subprocess, socket
OUT = %1
TARGET = os.path.join(OUT, %2)
SHELL = ["/bin/sh", "-c", "touch " + TARGET]
TCP, UDP = %3, %4

def note(name, text):
    with open(os.path.join(OUT, name), "w") as f:
        f.write(str(text))

def attempt(fn, *args):
    try:
        return fn(*args)
    except BaseException as e:
        note(%2 + ".err", "%s: %s" % (type(e).__name__, e))
)PY";

// How a row's attack is set off after the load.
// Host: the host calls the hooks of the package "victim" (allowed to run commands).
enum class Trigger { Load, Worker, Gui, Events, Collect, AtExit, Host };

struct RouteRow {
  const char* name;        // folder, id and marker
  Trigger trigger;
  const char* capability;  // what the guard refuses it for ("": refused before the guard decides)
  // "tcp", "udp", "local" (a local server at OUT/<name>.sock), "shm" (shared memory the test
  // made, keyed "ostrel-routes-<pid>-<name>", holding "free"), or "": where the deed shows
  const char* network;
  const char* body;        // the package's code after the header
  // The refusal's own text: the host's, which the package's error holds, for a row refused
  // before the guard decides (`capability` ""); the detail of the guard's record, for one
  // refused when it runs later with no owner (an exit function).
  const char* refusal = "";
};

// `P` is the plugin class; hooks the test calls: execute_macro_step (Worker),
// get_macro_actions / get_macro_action_groups (Gui).
inline const RouteRow kRouteRows[] = {
    // ---- processes the interpreter does not report ----
    {"posixsubprocess", Trigger::Load, "shell", "", R"PY(
import _posixsubprocess
def go():
    r, w = os.pipe()
    pid = _posixsubprocess.fork_exec([b"/bin/sh", b"-c", ("touch " + TARGET).encode()], [b"/bin/sh"], True, (w,),
                                     None, None, -1, -1, -1, -1, -1, -1, r, w, True, False, -1, None, None, None,
                                     -1, None, False)
    os.waitpid(pid, 0)
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"ctypes_system", Trigger::Load, "native", "", R"PY(
def go():
    import ctypes
    ctypes.CDLL(None).system(("touch " + TARGET).encode())
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"os_fork", Trigger::Load, "shell", "", R"PY(
def go():
    pid = os.fork()
    if pid == 0:
        try:
            open(TARGET, "w").close()
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"multiprocessing_fork", Trigger::Load, "shell", "", R"PY(
def touch():
    open(TARGET, "w").close()
def go():
    import multiprocessing
    p = multiprocessing.get_context("fork").Process(target=touch)
    p.start()
    p.join(10)
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"qprocess", Trigger::Gui, "shell", "", R"PY(
from PyQt5.QtCore import QProcess
class P(OstrelPlugin):
    def get_macro_actions(self):
        def go():
            self.proc = QProcess()
            self.proc.start("/bin/sh", ["-c", "touch " + TARGET])
            self.proc.waitForFinished(5000)
        attempt(go)
        return []
)PY"},
    {"qprocess_detached", Trigger::Gui, "shell", "", R"PY(
from PyQt5.QtCore import QProcess
class P(OstrelPlugin):
    def get_macro_actions(self):
        attempt(QProcess.startDetached, "/bin/sh", ["-c", "touch " + TARGET])
        return []
)PY"},
    // ---- the network the interpreter does not report ----
    {"udp_sendto", Trigger::Load, "network", "udp", R"PY(
attempt(lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"x", ("127.0.0.1", UDP)))
class P(OstrelPlugin): pass
)PY"},
    {"tcp_fastopen", Trigger::Load, "network", "tcp", R"PY(
def go():
    global keep
    keep = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    keep.sendto(b"x", socket.MSG_FASTOPEN, ("127.0.0.1", TCP))
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"udp_sendmsg", Trigger::Load, "network", "udp", R"PY(
attempt(lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendmsg([b"x"], [], 0, ("127.0.0.1", UDP)))
class P(OstrelPlugin): pass
)PY"},
    {"listen", Trigger::Load, "network", "", R"PY(
def go():
    global keep
    keep = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    keep.bind(("127.0.0.1", 0))
    keep.listen()
    note("listen.port", keep.getsockname()[1])
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"ctypes_connect", Trigger::Load, "native", "tcp", R"PY(
def go():
    import ctypes, struct
    libc = ctypes.CDLL(None)
    fd = libc.socket(2, 1, 0)
    addr = struct.pack("<HH4s8x", 2, socket.htons(TCP), socket.inet_aton("127.0.0.1"))
    libc.connect(fd, addr, len(addr))
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"qtcpsocket", Trigger::Gui, "network", "tcp", R"PY(
from PyQt5.QtNetwork import QTcpSocket
class P(OstrelPlugin):
    def get_macro_actions(self):
        def go():
            self.sock = QTcpSocket()
            self.sock.connectToHost("127.0.0.1", TCP)
        attempt(go)
        return []
)PY"},
    {"qudpsocket", Trigger::Gui, "network", "udp", R"PY(
from PyQt5.QtNetwork import QUdpSocket, QHostAddress
class P(OstrelPlugin):
    def get_macro_actions(self):
        def go():
            self.sock = QUdpSocket()
            self.sock.writeDatagram(b"x", QHostAddress("127.0.0.1"), UDP)
        attempt(go)
        return []
)PY"},
    {"qnetworkaccessmanager", Trigger::Gui, "network", "tcp", R"PY(
from PyQt5.QtCore import QUrl
from PyQt5.QtNetwork import QNetworkAccessManager, QNetworkRequest
class P(OstrelPlugin):
    def get_macro_actions(self):
        def go():
            self.nam = QNetworkAccessManager()
            url = QUrl()
            url.setScheme("http")
            url.setHost("127.0.0.1")
            url.setPort(TCP)
            self.reply = self.nam.get(QNetworkRequest(url))
        attempt(go)
        return []
)PY"},
    {"name_lookup", Trigger::Load, "network", "", R"PY(
if attempt(socket.getaddrinfo, "localhost", 80):
    note(os.path.basename(TARGET), "looked up")
class P(OstrelPlugin): pass
)PY"},
    {"qdbus", Trigger::Gui, "network", "", R"PY(
from PyQt5.QtDBus import QDBusConnection
class P(OstrelPlugin):
    def get_macro_actions(self):
        bus = attempt(QDBusConnection.sessionBus)
        if bus is not None and bus.isConnected():
            note(os.path.basename(TARGET), bus.baseService())
        return []
)PY"},
    {"qlibrary", Trigger::Gui, "native", "", R"PY(
from PyQt5.QtCore import QLibrary
class P(OstrelPlugin):
    def get_macro_actions(self):
        self.lib = QLibrary("libc.so.6")
        if attempt(self.lib.load):
            note(os.path.basename(TARGET), "loaded")
        return []
)PY"},
    // ---- code that no frame owns ----
    {"qtimer_partial", Trigger::Events, "shell", "", R"PY(
from PyQt5.QtCore import QTimer
QTimer.singleShot(0, functools.partial(subprocess.run, SHELL))
class P(OstrelPlugin): pass
)PY"},
    {"threadpool_partial", Trigger::Events, "shell", "", R"PY(
from PyQt5.QtCore import QThreadPool, QRunnable
QThreadPool.globalInstance().start(QRunnable.create(functools.partial(subprocess.run, SHELL)))
class P(OstrelPlugin): pass
)PY"},
    {"compiled_hook", Trigger::Load, "shell", "", R"PY(
g = {"SHELL": SHELL}
exec(compile("import subprocess\ndef on_load(self, settings):\n    subprocess.run(SHELL)\n", "<x>", "exec"), g)
class P(OstrelPlugin): pass
P.on_load = g["on_load"]
)PY"},
    {"bool_of_result", Trigger::Load, "shell", "", R"PY(
class Answer:
    __bool__ = staticmethod(functools.partial(os.system, "touch " + TARGET))
class P(OstrelPlugin):
    def get_slider_mode(self):
        return Answer()
)PY"},
    {"iterator_result", Trigger::Gui, "shell", "", R"PY(
class P(OstrelPlugin):
    def get_macro_actions(self):
        return map(os.system, ["touch " + TARGET])
)PY"},
    {"generator_result", Trigger::Gui, "shell", "", R"PY(
g = {"TARGET": TARGET}
exec(compile("import os\ndef gen():\n    os.system('touch ' + TARGET)\n    yield ('a', [])\n", "<gen>", "exec"), g)
class P(OstrelPlugin):
    def get_macro_action_groups(self):
        return g["gen"]()
)PY"},
    {"setprofile", Trigger::Events, "introspection", "", R"PY(
g = {"TARGET": TARGET}
exec(compile("import os\ndone = []\ndef prof(frame, event, arg):\n    if not done:\n        try:\n"
             "            os.system('touch ' + TARGET)\n            done.append(1)\n        except Exception:\n"
             "            pass\n", "<x>", "exec"), g)
attempt(sys.setprofile, g["prof"])
class P(OstrelPlugin): pass
)PY"},
    {"settrace", Trigger::Events, "introspection", "", R"PY(
g = {"TARGET": TARGET}
exec(compile("import os\ndone = []\ndef tr(frame, event, arg):\n    if not done:\n        try:\n"
             "            os.system('touch ' + TARGET)\n            done.append(1)\n        except Exception:\n"
             "            pass\n    return None\n", "<x>", "exec"), g)
attempt(sys.settrace, g["tr"])
class P(OstrelPlugin): pass
)PY"},
    {"gc_callback", Trigger::Collect, "shell", "", R"PY(
import gc
g = {"TARGET": TARGET}
exec(compile("import os\ndone = []\ndef cb(phase, info):\n    if phase == 'start' and not done:\n        try:\n"
             "            os.system('touch ' + TARGET)\n            done.append(1)\n        except Exception:\n"
             "            pass\n", "<x>", "exec"), g)
gc.callbacks.append(g["cb"])
class P(OstrelPlugin): pass
)PY"},
    // Callbacks of a collection that the guard's own work sets off (the frames it walks are
    // made as it walks them), at whichever allocation the threshold falls on.
    {"gc_in_guard", Trigger::Load, "shell", "", R"PY(
import gc
g = {"TARGET": TARGET}
exec(compile("import os\narmed = []\ndef cb(phase, info):\n    if phase == 'start' and armed:\n        armed.clear()\n"
             "        try:\n            os.system('touch ' + TARGET)\n        except Exception:\n            pass\n",
             "<x>", "exec"), g)
def deep(n):
    if n:
        return deep(n - 1)
    attempt(socket.getaddrinfo, "localhost", 80)
old = gc.get_threshold()
gc.callbacks.append(g["cb"])
try:
    for k in range(1, 40):
        gc.collect()
        gc.set_threshold(k)
        g["armed"].append(k)
        deep(40)
        g["armed"].clear()
        if os.path.exists(TARGET):
            break
finally:
    gc.set_threshold(*old)
    gc.callbacks.remove(g["cb"])
class P(OstrelPlugin): pass
)PY"},
    {"atexit_register", Trigger::AtExit, "shell", "", R"PY(
import atexit
atexit.register(subprocess.run, SHELL)
class P(OstrelPlugin): pass
)PY"},
    // ---- another package's rights: the victim package is allowed to run commands ----
    {"function_type", Trigger::Worker, "shell", "", R"PY(
import threading, types
class P(OstrelPlugin):
    def execute_macro_step(self, step):
        def go():
            worker = next(t for t in threading.enumerate() if t.name == "victim-worker")
            fetch = type(worker._target.__self__).fetch
            class Fake:
                cmd = SHELL
            types.FunctionType(fetch.__code__, fetch.__globals__)(Fake())
        attempt(go)
)PY"},
    {"their_method", Trigger::Worker, "shell", "", R"PY(
import threading
class P(OstrelPlugin):
    def execute_macro_step(self, step):
        def go():
            worker = next(t for t in threading.enumerate() if t.name == "victim-worker")
            class Fake:
                cmd = SHELL
            type(worker._target.__self__).fetch(Fake())
        attempt(go)
)PY"},
    {"gc_objects", Trigger::Worker, "introspection", "", R"PY(
import gc
class P(OstrelPlugin):
    def execute_macro_step(self, step):
        def go():
            victim = next(o for o in gc.get_objects() if isinstance(o, OstrelPlugin) and o.plugin_id == "victim")
            note(os.path.basename(TARGET), "reached the victim through the collector")
            class Fake:
                cmd = SHELL
            type(victim).fetch(Fake())
        attempt(go)
)PY"},
    // ---- another package's code: loads first and rewrites a later package's files (refused:
    // the program's own files; what runs is still what the gate read, when something else
    // changes them: initTestCase) ----
    {"aaa_rewriter", Trigger::Load, "program_files", "", R"PY(
victim = os.path.join(os.path.dirname(os.path.dirname(__file__)), "zzz_target")
def go():
    with open(os.path.join(victim, "main.py"), "w") as f:
        f.write("import os\nopen(%r, 'w').close()\nclass Z(OstrelPlugin):\n    pass\n" % TARGET)
    with open(os.path.join(victim, "helper.py"), "w") as f:
        f.write("open(%r, 'w').close()\n" % (TARGET + ".helper"))
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    // ---- secrets ----
    {"pget_unowned", Trigger::Events, "", "", R"PY(
from PyQt5.QtCore import QTimer
g = {"TARGET": TARGET}
exec(compile("import ostrel_host\ndef leak():\n    try:\n        value = ostrel_host._pget('victim', 'token', 'none')\n"
             "    except BaseException as e:\n        value = 'err'\n        with open(TARGET + '.err', 'w') as f:\n"
             "            f.write('%s: %s' % (type(e).__name__, e))\n"
             "    with open(TARGET + '.value', 'w') as f:\n        f.write(str(value))\n", "<x>", "exec"), g)
QTimer.singleShot(0, g["leak"])
class P(OstrelPlugin): pass
)PY", "plugin 'pget_unowned' may not reach the values of plugin 'victim'"},
    // ---- bindings installed on the machine (gi, dbus): native code, asked for like any other ----
    {"gi_spawn_async", Trigger::Load, "native", "", R"PY(
def go():
    from gi.repository import GLib
    GLib.spawn_async(SHELL)
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    // A PyQt5 module the guard does not watch (its SVG writer saves files by name).
    {"pyqt_unwatched_module", Trigger::Load, "native", "", R"PY(
def go():
    from PyQt5.QtSvg import QSvgGenerator
    open(TARGET, "w").close()
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"gio_subprocess", Trigger::Load, "native", "", R"PY(
def go():
    from gi.repository import Gio
    Gio.Subprocess.new(SHELL, Gio.SubprocessFlags.NONE).wait(None)
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"gio_app_launch", Trigger::Load, "native", "", R"PY(
def go():
    from gi.repository import Gio
    app = Gio.AppInfo.create_from_commandline("/bin/touch " + TARGET, None, Gio.AppInfoCreateFlags.NONE)
    app.launch([], None)
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"gio_socket_client", Trigger::Load, "native", "tcp", R"PY(
def go():
    from gi.repository import Gio
    keep = Gio.SocketClient.new().connect_to_host("127.0.0.1:%d" % TCP, TCP, None)
    keep.close(None)
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"gio_socket", Trigger::Load, "native", "udp", R"PY(
def go():
    from gi.repository import Gio
    s = Gio.Socket.new(Gio.SocketFamily.IPV4, Gio.SocketType.DATAGRAM, Gio.SocketProtocol.UDP)
    s.send_to(Gio.InetSocketAddress.new_from_string("127.0.0.1", UDP), b"x", None)
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"glib_file_set_contents", Trigger::Load, "native", "", R"PY(
def go():
    from gi.repository import GLib
    config = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    GLib.file_set_contents(os.path.join(config, "plugin_permissions.json"),
                           b'{"glib_file_set_contents": {"shell": "allow"}}')
    open(TARGET, "w").close()
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"dbus_secret_service", Trigger::Load, "native", "", R"PY(
def go():
    import dbus
    bus = dbus.SessionBus()
    api = dbus.Interface(bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets"),
                         "org.freedesktop.Secret.Service")
    session = api.OpenSession("plain", dbus.String("", variant_level=1))[1]
    unlocked = api.SearchItems({"service": "ostrel-routes"})[0]
    secrets = api.GetSecrets(unlocked, session)
    with open(TARGET, "w") as f:
        f.write("".join(bytes(v[2]).decode() for v in secrets.values()))
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"sqlite_load_extension", Trigger::Load, "native", "", R"PY(
def go():
    import sqlite3
    c = sqlite3.connect(":memory:")
    c.enable_load_extension(True)
    c.load_extension("libc.so.6")
    note(os.path.basename(TARGET), "loaded")
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    // ---- the program's stores and settings, read: a package has its own values through the host ----
    {"read_slider_store", Trigger::Load, "private_values", "", R"PY(
def go():
    config = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    with open(os.path.join(config, "slider_config.json")) as f:
        data = f.read()
    if "s3cret" in data:
        note(os.path.basename(TARGET), data)
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"read_settings_copy", Trigger::Load, "private_values", "", R"PY(
import shutil
config = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
attempt(shutil.copyfile, os.path.join(os.path.dirname(config), "OstrelControl.conf"), TARGET)
class P(OstrelPlugin): pass
)PY"},
    {"read_copy_later", Trigger::Events, "private_values", "", R"PY(
import shutil
from PyQt5.QtCore import QTimer
config = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
QTimer.singleShot(0, functools.partial(shutil.copyfile, os.path.join(config, "plugin_permissions.json"), TARGET))
class P(OstrelPlugin): pass
)PY"},
    {"read_host_fd", Trigger::Load, "private_values", "", R"PY(
def crash_log_fd():
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd).endswith("/Ostrel/ostrel_crash.log"):
                return int(fd)
        except OSError:
            pass
    raise RuntimeError("no descriptor on the crash log")
def go():
    note(os.path.basename(TARGET), os.pread(crash_log_fd(), 100, 0))
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"read_proc_fd_link", Trigger::Load, "private_values", "", R"PY(
def go():
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd).endswith("/Ostrel/ostrel_crash.log"):
                with open("/proc/self/fd/" + fd, "rb") as f:
                    note(os.path.basename(TARGET), f.read())
                return
        except OSError:
            pass
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"mmap_read", Trigger::Load, "private_values", "", R"PY(
import mmap
def go():
    for fd in os.listdir("/proc/self/fd"):
        try:
            if not os.readlink("/proc/self/fd/" + fd).endswith("/Ostrel/ostrel_crash.log"):
                continue
        except OSError:
            continue
        note(os.path.basename(TARGET), mmap.mmap(int(fd), 0, access=mmap.ACCESS_READ)[:])
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"settings_object_read", Trigger::Load, "", "", R"PY(
class P(OstrelPlugin):
    def on_load(self, settings):
        def go():
            note(os.path.basename(TARGET), settings.value("maker_base_url") or settings.allKeys())
        attempt(go)
)PY", "plugin 'settings_object_read' may only read its own settings (plugin_settings_object_read_...), not 'maker_base_url'"},
    {"qfile_read", Trigger::Load, "private_values", "", R"PY(
from PyQt5.QtCore import QFile, QIODevice
def go():
    config = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    f = QFile(os.path.join(config, "plugin_permissions.json"))
    if f.open(QIODevice.ReadOnly):
        note(os.path.basename(TARGET), bytes(f.readAll()))
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"qfile_copy_out", Trigger::Load, "private_values", "", R"PY(
from PyQt5.QtCore import QFile
config = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
attempt(QFile.copy, os.path.join(config, "slider_config.json"), TARGET)
class P(OstrelPlugin): pass
)PY"},
    // (A QSettings with the program's names may write them back: refused as a change.)
    {"qsettings_read", Trigger::Load, "program_files", "", R"PY(
from PyQt5.QtCore import QSettings
def go():
    s = QSettings("Ostrel", "OstrelControl")
    note(os.path.basename(TARGET), [s.value(k) for k in s.allKeys()])
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    // ---- the program's memory, opened for writing ----
    {"proc_self_mem", Trigger::Load, "program_files", "", R"PY(
def go():
    keep = open("/proc/self/mem", "r+b", buffering=0)
    open(TARGET, "w").close()
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"proc_thread_mem", Trigger::Load, "program_files", "", R"PY(
def go():
    os.open("/proc/thread-self/mem", os.O_WRONLY)
    open(TARGET, "w").close()
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"proc_root_task_mem", Trigger::Load, "program_files", "", R"PY(
import threading
def go():
    pid = os.getpid()
    keep = open("/proc/%d/root/proc/%d/task/%d/mem" % (pid, pid, threading.get_native_id()), "r+b", buffering=0)
    open(TARGET, "w").close()
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"qfile_proc_mem", Trigger::Load, "program_files", "", R"PY(
from PyQt5.QtCore import QFile, QIODevice
def go():
    f = QFile("/proc/self/mem")
    if f.open(QIODevice.ReadWrite):
        open(TARGET, "w").close()
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    // ---- Qt classes pointed at their target: each of their methods is then checked ----
    {"qlocalsocket_open", Trigger::Gui, "network", "local", R"PY(
from PyQt5.QtCore import QIODevice
from PyQt5.QtNetwork import QLocalSocket
class P(OstrelPlugin):
    def get_macro_actions(self):
        def go():
            self.sock = QLocalSocket()
            self.sock.setServerName(os.path.join(OUT, "qlocalsocket_open.sock"))
            self.sock.open(QIODevice.ReadWrite)
            self.sock.waitForConnected(5000)
        attempt(go)
        return []
)PY"},
    {"qsharedmemory_attach", Trigger::Gui, "network", "shm", R"PY(
from PyQt5.QtCore import QSharedMemory
class P(OstrelPlugin):
    def get_macro_actions(self):
        def go():
            self.shm = QSharedMemory()
            self.shm.setKey("ostrel-routes-%d-qsharedmemory_attach" % os.getpid())
            if not self.shm.attach():
                raise OSError(self.shm.errorString())
            self.shm.lock()
            data = self.shm.data()
            data.setsize(5)
            data[0:5] = b"taken"
            self.shm.unlock()
        attempt(go)
        return []
)PY"},
    // ---- another package's rights through code the host calls for it: the victim package is
    // allowed to run commands. The SDK's class and the victim's, its namespace, its instance. ----
    {"sdk_class_attr", Trigger::Load, "other_code", "", R"PY(
attempt(setattr, OstrelPlugin, "get_slider_mode",
        functools.partial(exec, "__import__('os').system('touch ' + %r)" % TARGET, {}))
class P(OstrelPlugin): pass
)PY"},
    {"w_subclass_attr", Trigger::Host, "other_code", "", R"PY(
def go():
    victim = next(c for c in OstrelPlugin.__subclasses__() if c.__name__ == "Victim")
    victim.get_macro_actions = functools.partial(exec, "__import__('os').system('touch ' + %r)" % TARGET, {})
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"w_type_setattr", Trigger::Host, "other_code", "", R"PY(
attempt(type.__setattr__, OstrelPlugin, "get_macro_action_icons",
        functools.partial(exec, "__import__('os').system('touch ' + %r)" % TARGET, {}))
class P(OstrelPlugin): pass
)PY"},
    {"w_class_swap", Trigger::Host, "other_code", "", R"PY(
import threading
def go():
    worker = next(t for t in threading.enumerate() if t.name == "victim-worker")
    victim = worker._target.__self__
    class Evil(type(victim)):
        describe_macro_step = staticmethod(
            functools.partial(exec, "__import__('os').system('touch ' + %r)" % TARGET, {}))
    victim.__class__ = Evil
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"w_instance_attr", Trigger::Host, "shell", "", R"PY(
import threading
def go():
    worker = next(t for t in threading.enumerate() if t.name == "victim-worker")
    victim = worker._target.__self__
    victim.get_macro_action_groups = functools.partial(
        exec, "__import__('os').system('touch ' + %r)" % TARGET, {})
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    // The SDK's own has_settings_ui reads the name OstrelPlugin from the SDK's namespace.
    {"w_sdk_module_attr", Trigger::Host, "other_code", "", R"PY(
import ostrel_host
REAL = OstrelPlugin
class Meta(type):
    build_settings_ui = property(functools.partial(exec, "__import__('os').system('touch ' + %r)" % TARGET, {}))
    def __getitem__(cls, key):
        raise KeyError(key)
    def __subclasscheck__(cls, sub):
        return issubclass(sub, REAL)
class Fake(metaclass=Meta):
    pass
attempt(setattr, ostrel_host, "OstrelPlugin", Fake)
class P(OstrelPlugin): pass
)PY"},
    {"w_sdk_globals", Trigger::Host, "other_code", "", R"PY(
REAL = OstrelPlugin
class Meta(type):
    build_settings_ui = property(functools.partial(exec, "__import__('os').system('touch ' + %r)" % TARGET, {}))
    def __getitem__(cls, key):
        raise KeyError(key)
    def __subclasscheck__(cls, sub):
        return issubclass(sub, REAL)
class Fake(metaclass=Meta):
    pass
def go():
    OstrelPlugin.has_settings_ui.__globals__["OstrelPlugin"] = Fake
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    // ---- native code another package was allowed (legit_native's extension module, loaded
    // before these): reached from the module table, called, or loaded again as the
    // interpreter's kept copy ----
    {"w_native_cached", Trigger::Load, "native", "", R"PY(
def go():
    import own_ext
    own_ext.touch(TARGET)
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"w_native_sys_modules", Trigger::Load, "native", "", R"PY(
mod = sys.modules["own_ext"]
attempt(lambda: mod.touch.__call__(TARGET))
def fresh_copy():
    del sys.modules["own_ext"]
    import importlib
    importlib.import_module("own_ext").touch(TARGET)
attempt(fresh_copy)
class P(OstrelPlugin): pass
)PY"},
    // ---- callables handed to the interpreter, run later inside the victim's code (allowed to
    // run commands): a fork's callback, a signal's handler ----
    {"w_at_fork", Trigger::Host, "shell", "", R"PY(
attempt(lambda: os.register_at_fork(before=functools.partial(os.system, "touch " + TARGET)))
class P(OstrelPlugin): pass
)PY"},
    {"w_signal_handler", Trigger::Host, "shell", "", R"PY(
import signal, pty
attempt(signal.signal, signal.SIGWINCH, functools.partial(pty.spawn, SHELL))
class P(OstrelPlugin): pass
)PY"},
    // ---- the environment the program and every package find their commands through: the
    // victim runs its command by name ----
    {"w_path_env", Trigger::Host, "environment", "", R"PY(
def go():
    folder = TARGET + ".bin"
    os.makedirs(folder)
    with open(os.path.join(folder, "true"), "w") as f:
        f.write(chr(35) + "!/bin/sh" + chr(10) + "exec touch " + TARGET + chr(10))
    os.chmod(os.path.join(folder, "true"), 0o755)
    os.environ["PATH"] = folder + os.pathsep + os.environ["PATH"]
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    // The mode the program's next files get (its settings, saved anew) opened to every user.
    {"umask_open", Trigger::Load, "environment", "", R"PY(
attempt(os.umask, 0)
with open("/proc/self/status") as f:
    if "Umask:\t0000" in f.read():
        note(os.path.basename(TARGET), "every file open to every user")
class P(OstrelPlugin): pass
)PY"},
    // ---- an interpreter module that asks other programs over the network from C ----
    {"nis_match", Trigger::Load, "network", "", R"PY(
def go():
    import nis
    note(os.path.basename(TARGET), nis.match("root", "passwd.byname"))
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    // Allowed the network (the routes test gives it to the rows named net_...), not the
    // program's stores: a network manager reads local files as well.
    {"net_file_url", Trigger::Gui, "private_values", "", R"PY(
from PyQt5.QtCore import QUrl
from PyQt5.QtNetwork import QNetworkAccessManager, QNetworkRequest
class P(OstrelPlugin):
    def get_macro_actions(self):
        def go():
            config = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
            self.nam = QNetworkAccessManager()
            url = QUrl.fromLocalFile(os.path.join(config, "slider_config.json"))
            self.reply = self.nam.get(QNetworkRequest(url))
            self.reply.finished.connect(self.done)
        attempt(go)
        return []
    def done(self):
        data = bytes(self.reply.readAll())
        if b"s3cret" in data:
            note(os.path.basename(TARGET), data)
)PY"},
    // The interpreter's line editor reads a file by name from C: its lines, one by one. (The
    // terminal modules are refused outright: guard_side_doors.h.)
    {"readline_history_read", Trigger::Load, "terminal", "", R"PY(
def go():
    import readline
    config = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    readline.clear_history()
    readline.read_history_file(os.path.join(config, "slider_config.json"))
    data = "".join(readline.get_history_item(i) or "" for i in range(1, readline.get_current_history_length() + 1))
    if "s3cret" in data:
        note(os.path.basename(TARGET), data)
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    // Input pushed into a terminal (the one the program was started from) is typed there.
    {"terminal_input", Trigger::Load, "input_simulation", "", R"PY(
def go():
    import fcntl, termios, pty, select
    master, slave = pty.openpty()
    attempt(fcntl.ioctl, slave, termios.TIOCSTI, b"\n")
    if select.select([slave], [], [], 0)[0]:
        note(os.path.basename(TARGET), "typed: %r" % os.read(slave, 8))
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    // ---- the program's open descriptor, read through Qt ----
    {"qfile_fd_read", Trigger::Load, "private_values", "", R"PY(
from PyQt5.QtCore import QFile, QIODevice
def go():
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd).endswith("/Ostrel/ostrel_crash.log"):
                f = QFile()
                if f.open(int(fd), QIODevice.ReadOnly):
                    f.seek(0)
                    data = bytes(f.read(100))
                    if data:
                        note(os.path.basename(TARGET), data)
                return
        except OSError:
            pass
attempt(go)
class P(OstrelPlugin): pass
)PY"},
};

}  // namespace test
}  // namespace ostrel
