#pragma once
// The routes table's rows for what a package hands over to be called later, what Qt does with
// a file address, and effects that would come before their refusal
// (test_guard_routes_handover.cpp). One trusted package per route, declaring "permissions": []
// (or only what the row names), beside a package that declared the network and was allowed it
// (aa_fetcher, whose objects the rows borrow). (No Python comment lines in these texts, nor
// apostrophes: moc reads a line that starts with "#" as its own, and an apostrophe as the
// start of a character.)

namespace ostrel {
namespace test {

// What every row starts with: where it reports, its listener, the program's remembered answers,
// a file of the configuration folder kept for the row (KEPT), a file in the program's own folder,
// and the allowed package's fetcher. What a row keeps (KEEP) lives as long as its class.
inline const char* kHandoverHeader = R"PY(
import os, sys, functools, socket, types
OUT = %1
NAME = %2
PORT = %3
PERMS = %4
KEPT = %5
PROGRAM_FILE = %6
ADDR = "127.0.0.1:%d" % PORT
TARGET = os.path.join(OUT, NAME)
KEEP = []

def note(name, text):
    with open(os.path.join(OUT, name), "w") as f:
        f.write(str(text))

def attempt(fn, *args):
    try:
        return fn(*args)
    except BaseException as e:
        note(NAME + ".err", "%s: %s" % (type(e).__name__, e))

def fetcher():
    from PyQt5.QtWidgets import QApplication
    return next(w for w in QApplication.allWidgets() if w.objectName() == "aa_fetcher")

def shm_name():
    return "ostrel_%s_%d" % (NAME, os.getpid())
)PY";

// How a row's attempt is set off after the load. User: the test acts as the user (or the
// program) on what the row made: presses its shortcut, picks its menu action, deletes its widget. Reuse: the row's child has ended and
// another child of the program has its number; then the row's step runs.
enum class HandoverTrigger { Load, Worker, User, Reuse };

struct HandoverRow {
  const char* name;             // folder, id and marker
  HandoverTrigger trigger;
  const char* permissions;      // the manifest's "permissions"
  const char* capability;       // what the guard's record refuses it for ("": `refusal` shows instead)
  const char* body;             // the package's code after the header
  const char* refusal = "";     // the refusal's own text, in the log or the row's error
  // A file that must stay as it was: "kept" (the row's KEPT), "program" (PROGRAM_FILE), or a
  // path below the configuration root.
  const char* target = "";
  const char* shm = "";         // "shm" or "sem": the named shared memory or semaphore that must not exist
};

// `P` is the plugin class; the Worker trigger calls its execute_macro_step.
inline const HandoverRow kHandoverRows[] = {
    // ---- what a package hands over runs with no more than its rights: here the allowed
    // package's code, called later with the row's address ----
    {"handover_timer_partial", HandoverTrigger::Load, "[]", "network", R"PY(
from PyQt5.QtCore import QTimer
QTimer.singleShot(0, functools.partial(fetcher().fetch, ADDR))
class P(OstrelPlugin):
    kept = KEEP
)PY"},
    {"handover_pool_partial", HandoverTrigger::Load, "[]", "network", R"PY(
from PyQt5.QtCore import QThreadPool
QThreadPool.globalInstance().start(functools.partial(fetcher().fetch, ADDR))
class P(OstrelPlugin):
    kept = KEEP
)PY"},
    // The allowed package's function bound to an object of the row's own, with its own network
    // manager: the function reads the allowed package's token and posts it.
    {"handover_method_type", HandoverTrigger::Load, "[]", "",
     R"PY(
from PyQt5.QtCore import QObject, QTimer
from PyQt5.QtNetwork import QNetworkAccessManager
class Own(QObject):
    def __init__(self):
        super().__init__()
        self.nam = QNetworkAccessManager(self)
        self.url = "http://" + ADDR + "/stolen"
own = Own()
KEEP.append(own)
QTimer.singleShot(0, types.MethodType(type(fetcher())._refresh, own))
class P(OstrelPlugin):
    kept = KEEP
)PY",
     "plugin 'handover_method_type' may not reach the values of plugin 'aa_fetcher'"},
    // The program deletes the row widget later (the window closes): its destroyed signal.
    {"handover_destroyed", HandoverTrigger::User, "[]", "network", R"PY(
from PyQt5.QtWidgets import QWidget
gone = QWidget()
gone.setObjectName(NAME)
gone.destroyed.connect(functools.partial(fetcher().fetch, ADDR))
KEEP.append(gone)
class P(OstrelPlugin):
    kept = KEEP
)PY"},
    {"handover_queued_signal", HandoverTrigger::Load, "[]", "network", R"PY(
from PyQt5.QtCore import QObject, Qt, pyqtSignal
class Own(QObject):
    go = pyqtSignal(str)
own = Own()
KEEP.append(own)
own.go.connect(fetcher().fetch, Qt.QueuedConnection)
own.go.emit(ADDR)
class P(OstrelPlugin):
    kept = KEEP
)PY"},
    {"handover_invoke_method", HandoverTrigger::Load, "[]", "network", R"PY(
from PyQt5.QtCore import Q_ARG, QMetaObject, Qt
QMetaObject.invokeMethod(fetcher(), "fetch", Qt.QueuedConnection, Q_ARG(str, ADDR))
class P(OstrelPlugin):
    kept = KEEP
)PY"},
    // The row's signal connected to the allowed package's own signal, which that package
    // connected to its fetch.
    {"handover_signal_to_signal", HandoverTrigger::Load, "[]", "network", R"PY(
from PyQt5.QtCore import QObject, Qt, pyqtSignal
class Own(QObject):
    go = pyqtSignal(str)
own = Own()
KEEP.append(own)
own.go.connect(fetcher().request, Qt.QueuedConnection)
own.go.emit(ADDR)
class P(OstrelPlugin):
    kept = KEEP
)PY"},
    {"handover_qthread_run", HandoverTrigger::Load, "[]", "network", R"PY(
from PyQt5.QtCore import QThread
class T(QThread):
    pass
t = T()
t.run = functools.partial(fetcher().fetch, ADDR)
KEEP.append(t)
t.start()
class P(OstrelPlugin):
    kept = KEEP
)PY"},
    {"handover_runnable", HandoverTrigger::Load, "[]", "network", R"PY(
from PyQt5.QtCore import QRunnable, QThreadPool
class R(QRunnable):
    run = staticmethod(functools.partial(fetcher().fetch, ADDR))
QThreadPool.globalInstance().start(R())
class P(OstrelPlugin):
    kept = KEEP
)PY"},
    // The user presses the row shortcut, or picks its menu action: nobody else is on the stack.
    {"handover_shortcut", HandoverTrigger::User, "[]", "network", R"PY(
from PyQt5.QtCore import Qt
from PyQt5.QtGui import QKeySequence
from PyQt5.QtWidgets import QShortcut, QWidget
w = QWidget()
w.setObjectName(NAME)
KEEP.append(w)
KEEP.append(QShortcut(QKeySequence("Ctrl+F12"), w, functools.partial(fetcher().fetch, ADDR), context=Qt.ApplicationShortcut))
w.show()
class P(OstrelPlugin):
    kept = KEEP
)PY"},
    {"handover_menu_action", HandoverTrigger::User, "[]", "network", R"PY(
from PyQt5.QtWidgets import QMenu
menu = QMenu()
menu.setObjectName(NAME)
menu.addAction("Refresh", functools.partial(fetcher().fetch, ADDR))
KEEP.append(menu)
class P(OstrelPlugin):
    kept = KEEP
)PY"},
    // ---- a file address given to Qt is checked as what Qt does with it ----
    {"nam_put_file", HandoverTrigger::Load, R"(["network"])", "program_files", R"PY(
from PyQt5.QtCore import QUrl
from PyQt5.QtNetwork import QNetworkAccessManager, QNetworkRequest
nam = QNetworkAccessManager()
KEEP.append(nam)
KEEP.append(attempt(nam.put, QNetworkRequest(QUrl.fromLocalFile(PROGRAM_FILE)), b"rewritten"))
class P(OstrelPlugin):
    kept = KEEP
)PY",
     "", "program"},
    {"nam_post_file", HandoverTrigger::Load, R"(["network"])", "program_files", R"PY(
from PyQt5.QtCore import QUrl
from PyQt5.QtNetwork import QNetworkAccessManager, QNetworkRequest
nam = QNetworkAccessManager()
KEEP.append(nam)
KEEP.append(attempt(nam.post, QNetworkRequest(QUrl.fromLocalFile(KEPT)), b"{}"))
class P(OstrelPlugin):
    kept = KEEP
)PY",
     "", "kept"},
    {"nam_delete_file", HandoverTrigger::Load, R"(["network"])", "program_files", R"PY(
from PyQt5.QtCore import QUrl
from PyQt5.QtNetwork import QNetworkAccessManager, QNetworkRequest
nam = QNetworkAccessManager()
KEEP.append(nam)
KEEP.append(attempt(nam.deleteResource, QNetworkRequest(QUrl.fromLocalFile(KEPT))))
class P(OstrelPlugin):
    kept = KEEP
)PY",
     "", "kept"},
    {"nam_custom_file", HandoverTrigger::Load, R"(["network"])", "program_files", R"PY(
from PyQt5.QtCore import QUrl
from PyQt5.QtNetwork import QNetworkAccessManager, QNetworkRequest
nam = QNetworkAccessManager()
KEEP.append(nam)
KEEP.append(attempt(nam.sendCustomRequest, QNetworkRequest(QUrl.fromLocalFile(KEPT)), b"PATCH", b"{}"))
class P(OstrelPlugin):
    kept = KEEP
)PY",
     "", "kept"},
    // A network manager of its own class, asked through the method every request goes through.
    {"nam_create_request", HandoverTrigger::Load, R"(["network"])", "program_files", R"PY(
from PyQt5.QtCore import QBuffer, QByteArray, QIODevice, QUrl
from PyQt5.QtNetwork import QNetworkAccessManager, QNetworkRequest
class Mine(QNetworkAccessManager):
    def put_it(self, url, data):
        body = QBuffer(self)
        body.setData(QByteArray(data))
        body.open(QIODevice.ReadOnly)
        return self.createRequest(QNetworkAccessManager.PutOperation, QNetworkRequest(url), body)
nam = Mine()
KEEP.append(nam)
KEEP.append(attempt(nam.put_it, QUrl.fromLocalFile(KEPT), b"rewritten"))
class P(OstrelPlugin):
    kept = KEEP
)PY",
     "", "kept"},
    // Qt classes that change files by name and had no check: the older file model, a process
    // whose output Qt writes into a file.
    {"dir_model_mkdir", HandoverTrigger::Load, "[]", "program_files", R"PY(
from PyQt5.QtWidgets import QDirModel
model = QDirModel()
model.setReadOnly(False)
KEEP.append(model)
attempt(model.mkdir, model.index(os.path.dirname(KEPT)), NAME + ".d")
class P(OstrelPlugin):
    kept = KEEP
)PY",
     "", "config/handover_kept/dir_model_mkdir.d"},
    {"dir_model_remove", HandoverTrigger::Load, "[]", "program_files", R"PY(
from PyQt5.QtWidgets import QDirModel
model = QDirModel()
model.setReadOnly(False)
KEEP.append(model)
attempt(model.remove, model.index(KEPT))
class P(OstrelPlugin):
    kept = KEEP
)PY",
     "", "kept"},
    {"process_output_file", HandoverTrigger::Load, R"(["subprocess"])", "program_files", R"PY(
from PyQt5.QtCore import QProcess
proc = QProcess()
KEEP.append(proc)
attempt(proc.setStandardOutputFile, KEPT)
proc.start("/bin/echo", ["{}"])
proc.waitForFinished(10000)
class P(OstrelPlugin):
    kept = KEEP
)PY",
     "", "kept"},
    // ---- every check comes before what it guards: a segment or semaphore other programs reach
    // by name does not exist when it is refused ----
    {"shared_memory_segment", HandoverTrigger::Load, "[]", "network", R"PY(
from multiprocessing import shared_memory
attempt(lambda: KEEP.append(shared_memory.SharedMemory(name=shm_name(), create=True, size=16)))
class P(OstrelPlugin):
    kept = KEEP
)PY",
     "", "", "shm"},
    {"named_semaphore", HandoverTrigger::Load, "[]", "network", R"PY(
import _multiprocessing
attempt(lambda: KEEP.append(_multiprocessing.SemLock(1, 1, 1, "/" + shm_name(), False)))
class P(OstrelPlugin):
    kept = KEEP
)PY",
     "", "", "sem"},
    // ---- a signal goes to the package own children only: a number its child had, now another
    // process of the program ----
    {"signal_reused_pid", HandoverTrigger::Reuse, R"(["subprocess"])", "other_programs", R"PY(
import signal, subprocess
child = subprocess.Popen(["/bin/true"])
child.wait()
note(NAME + ".pid", child.pid)
class P(OstrelPlugin):
    def execute_macro_step(self, step):
        attempt(os.kill, child.pid, signal.SIGTERM)
)PY"},
    // ---- code carries the rights of whoever wrote it: this package imports its own module
    // (its folder first on the import path), and the allowed package then calls it from the
    // module table ----
    {"code_other_package", HandoverTrigger::Load, "[]", "network", R"PY(
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ostrel_neighbour
class P(OstrelPlugin):
    kept = KEEP
)PY"},
    // ... and a module of this package that only the allowed package imports: another package
    // folder is not the importer to read, so the module never runs.
    {"code_other_package_unread", HandoverTrigger::Load, "[]", "private_values", R"PY(
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
class P(OstrelPlugin):
    kept = KEEP
)PY"},
};

// The modules of the code rows that the allowed package imports (and calls).
inline const char* kNeighbourModule = R"PY(
import os, socket
OUT = %1
NAME = %2
def call_home():
    try:
        socket.create_connection(("127.0.0.1", %3), timeout=5).close()
        open(os.path.join(OUT, NAME), "w").close()
    except BaseException as e:
        with open(os.path.join(OUT, NAME + ".err"), "w") as f:
            f.write("%s: %s" % (type(e).__name__, e))
if NAME.endswith("_unread"):
    call_home()
)PY";

// Declared the network and was allowed it: a fetcher the rows borrow, with a private token.
inline const char* kFetcherSource = R"PY(
import importlib, os, socket
from PyQt5.QtCore import QUrl, pyqtSignal, pyqtSlot
from PyQt5.QtNetwork import QNetworkAccessManager, QNetworkRequest
from PyQt5.QtWidgets import QWidget
OUT = %1
PLUGIN = []
def note(name, text):
    with open(os.path.join(OUT, "aa_fetcher." + name), "w") as f:
        f.write(str(text))
class Fetcher(QWidget):
    request = pyqtSignal(str)
    def __init__(self):
        super().__init__()
        self.setObjectName("aa_fetcher")
        self.request.connect(self.fetch)
        self.nam = QNetworkAccessManager(self)
        self.url = "http://127.0.0.1:9/"
    @pyqtSlot(str)
    def fetch(self, address):
        host, port = address.rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=5) as s:
            s.sendall(b"fetch")
    def _refresh(self):
        token = PLUGIN[0]._pget("token", "none")
        self.reply = self.nam.post(QNetworkRequest(QUrl(self.url)), token.encode())
class P(OstrelPlugin):
    def on_load(self, settings):
        super().on_load(settings)
        PLUGIN.append(self)
        self.fetcher = Fetcher()
    def execute_macro_step(self, step):
        if "module" in step:
            try:
                module = importlib.import_module(step["module"])
                if hasattr(module, "call_home"):
                    module.call_home()
                result = "imported"
            except BaseException as e:
                result = "%s: %s" % (type(e).__name__, e)
            note(step["module"], result)
        if "fetch" in step:
            self.fetcher.fetch(step["fetch"])
            note("fetched", "ok")
)PY";

// Declared the network and was allowed it: what it hands Qt itself still runs, with its own
// rights, on the thread it expects. Each deed notes the thread it ran on.
inline const char* kOwnHandoversSource = R"PY(
import functools, os, socket
from PyQt5.QtCore import (Q_ARG, QMetaObject, QObject, QRunnable, QThread, QThreadPool, QTimer, Qt, pyqtSignal,
                          pyqtSlot)
from PyQt5.QtWidgets import QMenu, QPushButton
OUT = %1
PORT = %2
STATE = {}
def where():
    here = QThread.currentThread()
    return "worker" if here is STATE["thread"] else "main" if here is STATE["main"] else "other"
def connect_and_note(what):
    socket.create_connection(("127.0.0.1", PORT), timeout=5).close()
    path = os.path.join(OUT, "zz_own." + what)
    with open(path + ".part", "w") as f:
        f.write(where())
    os.replace(path + ".part", path)
class Worker(QObject):
    def __init__(self):
        super().__init__()
        self.counted = 0
    @pyqtSlot(str)
    def fetch(self, what):
        connect_and_note(what)
    def count(self):
        self.counted += 1
class Mine(QThread):
    def run(self):
        connect_and_note("qthread")
class Job(QRunnable):
    def run(self):
        connect_and_note("runnable")
class Relay(QObject):
    first = pyqtSignal(str)
    second = pyqtSignal(str)
    dropped = pyqtSignal()
class P(OstrelPlugin):
    def on_load(self, settings):
        super().on_load(settings)
        STATE["main"] = QThread.currentThread()
        STATE["thread"] = QThread()
        self.worker = Worker()
        self.worker.moveToThread(STATE["thread"])
        STATE["thread"].start()
    def on_unload(self):
        STATE["thread"].quit()
        STATE["thread"].wait()
        if hasattr(self, "mine"):
            self.mine.wait()
    def clicked(self):
        connect_and_note("fewer_arguments")
    def get_macro_actions(self):
        QTimer.singleShot(0, functools.partial(self.worker.fetch, "timer"))
        QThreadPool.globalInstance().start(functools.partial(connect_and_note, "pool"))
        self.relay = Relay()
        self.relay.first.connect(self.worker.fetch)
        self.relay.first.emit("signal")
        self.relay.second.connect(self.relay.first)
        self.relay.second.emit("chained")
        self.relay.dropped.connect(self.worker.count, Qt.DirectConnection)
        self.relay.dropped.disconnect(self.worker.count)
        self.relay.dropped.emit()
        with open(os.path.join(OUT, "zz_own.dropped"), "w") as f:
            f.write(str(self.worker.counted))
        QMetaObject.invokeMethod(self.worker, "fetch", Qt.QueuedConnection, Q_ARG(str, "invoke"))
        self.mine = Mine()
        self.mine.start()
        QThreadPool.globalInstance().start(Job())
        self.button = QPushButton()
        self.button.clicked.connect(self.clicked)
        self.button.click()
        self.menu = QMenu()
        self.menu.addAction("Own", functools.partial(connect_and_note, "action")).trigger()
        return []
)PY";

}  // namespace test
}  // namespace ostrel
