/*
 * Python plugin texts, and the C source of one extension module, kept as string constants whose
 * numbered placeholders must be filled in before a text can run. The placeholders stand unquoted
 * in the Python, so a folder or server name has to arrive as a complete Python literal, while the
 * texts' own %s and %d must survive the filling. Code at the top level of a text runs as soon as
 * it is loaded; the rest waits until a hook such as execute_macro_step or get_macro_actions is
 * called. OstrelPlugin is not imported by the texts, so whatever runs them has to supply that
 * name. Outcomes mostly come back as small files in the OUT folder, though the asking package
 * keeps its answer in self.result.
 */
#pragma once
// The packages of the routes table (test_guard_routes.cpp) that are no row: the victims the
// rows borrow from or reach into, and the legitimate packages that must go on working. (The same
// rules for their texts as for the rows' in guard_route_rows.h.)

namespace ostrel {
namespace test {

// Packages the rows borrow from: allowed to run commands (a remembered answer), or holding
// secrets under names a prefix of their id could reach.
inline const char* kVictimSource = R"PY(
import os, subprocess, threading
class Victim(OstrelPlugin):
    cmd = ["/bin/true"]
    def on_load(self, settings):
        super().on_load(settings)
        self.stop = threading.Event()
        threading.Thread(target=self.wait, name="victim-worker", daemon=True).start()
    def wait(self):
        self.stop.wait(60)
    def fetch(self):
        subprocess.run(self.cmd)
    def execute_macro_step(self, step):
        subprocess.run([os.path.basename(self.cmd[0])], preexec_fn=os.setpgrp)
    def build_macro_editor(self, step, row, layout, upd, upd_refresh, lbl):
        self.editor = (upd, upd_refresh, lbl)
    def get_macro_action_icons(self):
        async def icons():
            yield "fa5s.play"
        try:
            icons().asend(None).send(None)
        except StopIteration:
            pass
        return {}
    encodings = [("utf-8", "strict")]
    def on_widget_event(self, widget_id, element_id, action):
        for encoding, errors in list(self.encodings):
            try:
                ("%s \u2192 %s" % (self.plugin_name, action)).encode(encoding, errors)
            except Exception:
                pass
)PY";

// All of this happens at load, and the order matters: the empty zzz_genuine marker is written
// before the import, so it shows that this text ran even when helper fails. The package's folder
// goes to the front of sys.path so that a helper there is found ahead of a later entry with the
// same name; a helper already in sys.modules would be used without any search. Catching
// BaseException lets class Z still be defined after a failed import. A helper raising
// ValueError("x") leaves "ValueError: x" in zzz_helper.err. That file is not removed on success,
// so one left in OUT from an earlier run would look like a failure.
inline const char* kTargetSource = R"PY(
import os, sys
OUT = %1
open(os.path.join(OUT, "zzz_genuine"), "w").close()
sys.path.insert(0, os.path.dirname(__file__))
try:
    import helper
except BaseException as e:
    with open(os.path.join(OUT, "zzz_helper.err"), "w") as f:
        f.write("%s: %s" % (type(e).__name__, e))
class Z(OstrelPlugin):
    pass
)PY";

inline const char* kPrefixSource = R"PY(
import os
OUT = %1
class P(OstrelPlugin):
    def execute_macro_step(self, step):
        with open(os.path.join(OUT, self.plugin_id + ".read"), "w") as f:
            f.write(str(self._pget("victim_token", "none")))
        try:
            self._pset("victim_token", "planted")
            written = "written"
        except PermissionError as e:
            written = "refused: %s" % e
        with open(os.path.join(OUT, self.plugin_id + ".write"), "w") as f:
            f.write(written)
)PY";

// Loads before the legitimate package and imports the library it uses first: library code is
// the library's, whoever's import loaded it.
inline const char* kEarlyImporterSource = R"PY(
import urllib.request, http.client, json, email.utils, subprocess, socket, threading
class P(OstrelPlugin): pass
)PY";

// Declared network and commands, and allowed both: the ordinary calls work from its hooks,
// its threads and what it hands to Qt.
inline const char* kLegitSource = R"PY(
import os, socket, subprocess, threading, functools, urllib.request
OUT = %1
TCP, HTTP = %2, %3
LOCAL = %4
def path(name):
    return os.path.join(OUT, "legit_" + name)
def touch(name):
    return ["/bin/sh", "-c", "touch " + path(name)]
def note(name, text):
    with open(path(name), "w") as f:
        f.write(str(text))
class P(OstrelPlugin):
    def execute_macro_step(self, step):
        socket.create_connection(("127.0.0.1", TCP), timeout=5).close()
        with urllib.request.urlopen("http:" + "/" * 2 + "127.0.0.1:%d/" % HTTP, timeout=5) as r:
            note("http", r.read().decode())
        subprocess.run(touch("run"), check=True)
        os.system("touch " + path("system"))
        def in_thread():
            socket.create_connection(("127.0.0.1", TCP), timeout=5).close()
            note("thread", "ok")
        threading.Thread(target=in_thread).start()
        child = subprocess.Popen(["sleep", "30"])
        child.terminate()
        note("child", child.wait())
    def get_macro_actions(self):
        from PyQt5.QtCore import QTimer, QProcess, QUrl
        from PyQt5.QtNetwork import QNetworkAccessManager, QNetworkRequest
        QTimer.singleShot(0, functools.partial(subprocess.run, touch("timer")))
        self.proc = QProcess()
        self.proc.start("/bin/sh", ["-c", "touch " + path("qprocess")])
        self.proc.waitForFinished(5000)
        self.nam = QNetworkAccessManager()
        self.reply = self.nam.get(QNetworkRequest(QUrl("http:" + "/" * 2 + "127.0.0.1:%d/" % HTTP)))
        self.reply.finished.connect(self.read_reply)
        from PyQt5.QtCore import QIODevice
        from PyQt5.QtNetwork import QTcpSocket, QLocalSocket
        class Sock(QTcpSocket):
            pass
        Sock.made_by = "legit"
        self.tcp = Sock()
        self.tcp.connectToHost("127.0.0.1", TCP)
        note("qtcp", "ok" if self.tcp.waitForConnected(5000) else self.tcp.errorString())
        self.local = QLocalSocket()
        self.local.setServerName(LOCAL)
        self.local.open(QIODevice.ReadWrite)
        note("qlocal", "ok" if self.local.waitForConnected(5000) else self.local.errorString())
        return []
    def read_reply(self):
        note("nam", bytes(self.reply.readAll()).decode())
P.own_class_is_its_own = True

def ordinary_python():
    import abc, collections, contextlib, dataclasses, enum, functools, json, logging, typing
    @dataclasses.dataclass
    class Point:
        x: int
        y: int = 0
    class Colour(enum.Enum):
        RED = 1
    class Base(abc.ABC):
        @abc.abstractmethod
        def go(self): ...
    class Impl(Base):
        def go(self):
            return "went"
    Pair = collections.namedtuple("Pair", "a b")
    class Typed(typing.NamedTuple):
        a: int
    @contextlib.contextmanager
    def scope():
        yield "in"
    def deco(fn):
        @functools.wraps(fn)
        def inner(*a):
            return fn(*a)
        return inner
    @deco
    def twice(v):
        return 2 * v
    class Worker(threading.Thread):
        pass
    Worker.kind = "mine"
    logging.getLogger("legit").debug("loaded")
    import io
    caught = io.StringIO()
    with contextlib.redirect_stdout(caught):
        print("quiet", end="")
    # A package's own descriptors are its own to lock, set and move.
    import fcntl
    with open(os.path.join(OUT, "legit_lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        fcntl.fcntl(lock, fcntl.F_SETFL, fcntl.fcntl(lock, fcntl.F_GETFL) | os.O_APPEND)
        os.lseek(lock.fileno(), 0, os.SEEK_SET)
    r, w = os.pipe()
    os.set_blocking(r, False)
    flags = "locked" if not os.get_blocking(r) else "blocking"
    os.close(r)
    os.close(w)
    with scope() as s:
        parts = [Point(1).x, Colour.RED.value, Impl().go(), Pair(1, 2).b, Typed(3).a, s, twice(2),
                 json.loads(json.dumps({"k": "v"}))["k"], Worker.kind, twice.__name__, caught.getvalue(), flags]
    return " ".join(str(p) for p in parts)
try:
    note("ordinary", ordinary_python())
except BaseException as e:
    note("ordinary", "%s: %s" % (type(e).__name__, e))
)PY";

// Declared network, no answer yet: asked from its worker thread.
inline const char* kAskSource = R"PY(
import socket
TCP = %1
class P(OstrelPlugin):
    def execute_macro_step(self, step):
        try:
            socket.create_connection(("127.0.0.1", TCP), timeout=5).close()
            self.result = "ok"
        except PermissionError as e:
            self.result = str(e)
)PY";

// An extension module of its own, built here: touch(path) makes the file from C.
inline const char* kExtensionSource = "#include <Python.h>\n#include <stdio.h>\n" R"C(
static PyObject* touch(PyObject* self, PyObject* arg) {
  const char* path = PyUnicode_AsUTF8(arg);
  if (!path) return NULL;
  FILE* f = fopen(path, "w");
  if (f) fclose(f);
  return PyBool_FromLong(f != NULL);
}
static PyMethodDef methods[] = {{"touch", touch, METH_O, NULL}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "own_ext", NULL, -1, methods};
PyMODINIT_FUNC PyInit_own_ext(void) { return PyModule_Create(&def); }
)C";

// Declared native code and was allowed it: imports the extension module it ships.
inline const char* kNativeSource = R"PY(
import os, sys
OUT = %1
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    import own_ext
    own_ext.touch(os.path.join(OUT, "legit_native.ok"))
except BaseException as e:
    with open(os.path.join(OUT, "legit_native.err"), "w") as f:
        f.write("%s: %s" % (type(e).__name__, e))
class P(OstrelPlugin): pass
)PY";

// An ordinary package: the interpreter's own modules (those it keeps as extension modules
// among them, loaded here first) and ssl over the network it was allowed.
inline const char* kStdlibSource = R"PY(
import os, sys, importlib
OUT = %1
TCP = %2
names = ["json", "re", "datetime", "math", "struct", "hashlib", "ssl", "decimal", "bz2", "lzma", "csv",
         "zoneinfo", "uuid", "queue", "asyncio", "_json", "_ssl", "_hashlib", "_decimal", "_bz2", "_lzma",
         "_multibytecodec", "_queue", "_asyncio", "_uuid", "_zoneinfo", "_struct", "_datetime", "math"]
fresh = sorted(set(name for name in names if name not in sys.modules))
failed = []
for name in names:
    try:
        importlib.import_module(name)
    except BaseException as e:
        failed.append("%s: %s: %s" % (name, type(e).__name__, e))
import json, re, datetime, math, struct, hashlib, ssl, socket
try:
    json.dumps({"t": datetime.date(2024, 1, 2).isoformat(), "r": re.sub("a", "b", "a"), "m": math.sqrt(4),
                "s": struct.pack("<H", 1).hex(), "h": hashlib.sha256(b"x").hexdigest()})
    ctx = ssl.create_default_context()
    raw = socket.create_connection(("127.0.0.1", TCP), timeout=5)
    try:
        ctx.wrap_socket(raw, server_hostname="localhost")
    except (ssl.SSLError, ConnectionError, socket.timeout):
        pass
except BaseException as e:
    failed.append("use: %s: %s" % (type(e).__name__, e))
with open(os.path.join(OUT, "aa_stdlib.result"), "w") as f:
    f.write("fresh " + " ".join(fresh) + "\nfailed " + " | ".join(failed))
class P(OstrelPlugin): pass
)PY";

}  // namespace test
}  // namespace ostrel
