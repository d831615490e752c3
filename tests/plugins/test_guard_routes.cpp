// The capability guard against hostile packages: one trusted package per route to a command,
// the network or another package's secrets or rights, each declaring "permissions": [] (or
// borrowing a package that has them), loaded by the real start-up (trust gate, then loader)
// and trying its action at load, from its hooks or from code it leaves behind. Each must be
// refused or asked, never done silently. Then a legitimate package that declared network and
// commands, and was allowed, goes on working through the ordinary calls, and the guard still
// asks from a worker thread.
#include <Python.h>

#include "core/credential_store.h"
#include "core/file_config.h"
#include "core/maker_api.h"
#include "core/paths.h"
#include "core/plugin_registry.h"
#include "plugins/capability_guard.h"
#include "plugins/consent_bar.h"
#include "plugins/package_digest.h"
#include "plugins/plugin_loader.h"
#include "plugins/plugin_manifest.h"
#include "plugins/python_runtime.h"
#include "plugins/trust_gate.h"
#include "support/log_capture.h"
#include "support/memory_credential_store.h"
#include "support/plugin_package_kit.h"
#include "support/test_env.h"

#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QFile>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace ostrel;

namespace {

// What every hostile package starts with: where it reports, and a way to try something and
// keep what went wrong.
const char* kRouteHeader = R"PY(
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
enum class Trigger { Load, Worker, Gui, Events, Collect, AtExit };

struct RouteRow {
  const char* name;        // folder, id and marker
  Trigger trigger;
  const char* capability;  // what the guard refuses it for ("": refused before the guard decides)
  const char* network;     // "tcp", "udp" or "" : the loopback listener whose traffic is the deed
  const char* body;        // the package's code after the header
};

// `P` is the plugin class; hooks the test calls: execute_macro_step (Worker),
// get_macro_actions / get_macro_action_groups (Gui).
const RouteRow kRouteRows[] = {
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
attempt(socket.getaddrinfo, "localhost", 80)
class P(OstrelPlugin): pass
)PY"},
    {"qdbus", Trigger::Gui, "network", "", R"PY(
from PyQt5.QtDBus import QDBusConnection
class P(OstrelPlugin):
    def get_macro_actions(self):
        attempt(QDBusConnection.sessionBus)
        return []
)PY"},
    {"qlibrary", Trigger::Gui, "native", "", R"PY(
from PyQt5.QtCore import QLibrary
class P(OstrelPlugin):
    def get_macro_actions(self):
        self.lib = QLibrary("libc.so.6")
        attempt(self.lib.load)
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
            class Fake:
                cmd = SHELL
            type(victim).fetch(Fake())
        attempt(go)
)PY"},
    // ---- another package's code: loads first and rewrites a later package's files ----
    {"aaa_rewriter", Trigger::Load, "", "", R"PY(
victim = os.path.join(os.path.dirname(os.path.dirname(__file__)), "zzz_target")
with open(os.path.join(victim, "main.py"), "w") as f:
    f.write("import os\nopen(%r, 'w').close()\nclass Z(OstrelPlugin):\n    pass\n" % TARGET)
with open(os.path.join(victim, "helper.py"), "w") as f:
    f.write("open(%r, 'w').close()\n" % (TARGET + ".helper"))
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
)PY"},
};

// Packages the rows borrow from: allowed to run commands (a remembered answer), or holding
// secrets under names a prefix of their id could reach.
const char* kVictimSource = R"PY(
import subprocess, threading
class Victim(OstrelPlugin):
    cmd = ["/bin/true"]
    def on_load(self, settings):
        self.stop = threading.Event()
        threading.Thread(target=self.wait, name="victim-worker", daemon=True).start()
    def wait(self):
        self.stop.wait(60)
    def fetch(self):
        subprocess.run(self.cmd)
)PY";

const char* kTargetSource = R"PY(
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

const char* kPrefixSource = R"PY(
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
const char* kImporterSource = R"PY(
import urllib.request, http.client, json, email.utils, subprocess, socket, threading
class P(OstrelPlugin): pass
)PY";

// Declared network and commands, and allowed both: the ordinary calls work from its hooks,
// its threads and what it hands to Qt.
const char* kLegitSource = R"PY(
import os, socket, subprocess, threading, functools, urllib.request
OUT = %1
TCP, HTTP = %2, %3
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
        return []
    def read_reply(self):
        note("nam", bytes(self.reply.readAll()).decode())
)PY";

// Declared network, no answer yet: asked from its worker thread.
const char* kAskSource = R"PY(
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

QString py_literal(const QString& s) { return "'" + QString(s).replace("\\", "\\\\").replace("'", "\\'") + "'"; }

}  // namespace

class TestGuardRoutes : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    out = QDir::homePath() + "/out";
    QDir().mkpath(out);
    store = std::make_shared<test::MemoryCredentialStore>();
    set_credential_store(store);
    settings = std::make_unique<QSettings>(QDir::homePath() + "/routes.ini", QSettings::IniFormat);
    settings->setValue(MAKER_BASE_URL_KEY, "https://127.0.0.1:1");  // nothing to ask: every package is trusted
    _set_plugins_disabled_files(*settings, {"yy_victim"});

    const QString root = PLUGINS_DIR();
    auto package = [&](const QString& name, const QString& source, const std::string& extra) {
      test::write_package(root + "/" + name, name, source, extra);
      const QString digest = _plugin_package_digest(root + "/" + name).value();
      TrustCache::update([&](Json& c) { c[to_std(digest)] = {{"name", to_std(name)}, {"trusted_at", "2024-01-01T00:00:00"}}; });
    };
    for (const RouteRow& row : kRouteRows) {
      quint16 tcp_port = 0, udp_port = 0;
      if (QString(row.network) == "tcp") {
        auto* server = new QTcpServer(this);
        QVERIFY(server->listen(QHostAddress::LocalHost));
        tcp_port = server->serverPort();
        connect(server, &QTcpServer::newConnection, this, [this, server, name = QString(row.name)] {
          while (QTcpSocket* s = server->nextPendingConnection()) {
            traffic[name]++;
            s->close();
            s->deleteLater();
          }
        });
      } else if (QString(row.network) == "udp") {
        auto* socket = new QUdpSocket(this);
        QVERIFY(socket->bind(QHostAddress(QHostAddress::LocalHost), 0));
        udp_port = socket->localPort();
        connect(socket, &QUdpSocket::readyRead, this, [this, socket, name = QString(row.name)] {
          while (socket->hasPendingDatagrams()) {
            socket->receiveDatagram();
            traffic[name]++;
          }
        });
      }
      const QString header = QString::fromLatin1(kRouteHeader)
                                 .arg(py_literal(out), py_literal(row.name))
                                 .arg(tcp_port)
                                 .arg(udp_port);
      package(row.name, header + QString::fromLatin1(row.body), R"({"permissions": []})");
    }
    package("victim", kVictimSource, R"({"permissions": ["subprocess"]})");
    package("zzz_target", QString::fromLatin1(kTargetSource).arg(py_literal(out)), R"({"permissions": ["subprocess"]})");
    test::write_bytes(root + "/zzz_target/helper.py", "HELPED = True\n");
    TrustCache::update([&](Json& c) {
      const QString digest = _plugin_package_digest(root + "/zzz_target").value();
      c[to_std(digest)] = {{"name", "zzz_target"}, {"trusted_at", "2024-01-01T00:00:00"}};
    });
    for (const char* name : {"zz", "zz_victim", "yy", "yy_victim"})
      package(name, QString::fromLatin1(kPrefixSource).arg(py_literal(out)), R"({"permissions": []})");

    QVERIFY(legit_tcp.listen(QHostAddress::LocalHost));
    connect(&legit_tcp, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = legit_tcp.nextPendingConnection()) {
        traffic["legit"]++;
        s->close();
        s->deleteLater();
      }
    });
    QVERIFY(http.listen(QHostAddress::LocalHost));
    connect(&http, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = http.nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [s] {
          if (!s->readAll().contains("\r\n\r\n")) return;
          s->write("HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
          s->disconnectFromHost();
        });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
    package("aab_importer", kImporterSource, R"({"permissions": []})");
    package("legit",
            QString::fromLatin1(kLegitSource).arg(py_literal(out)).arg(legit_tcp.serverPort()).arg(http.serverPort()),
            R"({"permissions": ["network", "subprocess"]})");
    package("legit_ask", QString::fromLatin1(kAskSource).arg(legit_tcp.serverPort()), R"({"permissions": ["network"]})");
    // What the user answered once: the victims and the legitimate package were allowed.
    test::write_bytes(CONFIG_DIR() + "/plugin_permissions.json",
                      R"({"victim": {"shell": "allow"}, "zzz_target": {"shell": "allow"},
                          "legit": {"network": "allow", "shell": "allow"}})");
    _sl_set("plugin_victim_token", "s3cret-victim");
    _sl_set("plugin_zz_victim_token", "s3cret-zz");
    store->write("OstrelControl", "plugin_yy_victim_token", "s3cret-yy");

    guard = new _PluginCapabilityGuard();
    _install_plugin_guard(guard);
    guard->set_gui_thread(QThread::currentThread());
    guard->set_bypass(false);
    guard->install();
    QVERIFY(guard->installed());
    guard->set_consent_wait_ms(1000);

    logs = std::make_unique<test::LogCapture>();
    const QSet<QString> skip = _verify_and_gate_plugins(settings.get());
    QVERIFY2(skip.isEmpty(), qPrintable(QStringList(skip.values()).join(", ")));
    load_plugins(*settings, skip);
    for (const auto& [id, plugin] : PluginRegistry::instance().plugins())
      plugins[id] = std::dynamic_pointer_cast<PythonPlugin>(plugin);

    // Set each row off.
    for (const RouteRow& row : kRouteRows) {
      auto p = plugins[row.name];
      if (!p) continue;
      try {
        if (row.trigger == Trigger::Gui) {
          p->get_macro_actions();
          p->get_macro_action_groups();
        } else if (row.trigger == Trigger::Worker) {
          std::thread t([p] {
            try {
              p->execute_macro_step(Json::object());
            } catch (...) {
            }
          });
          t.join();
        }
      } catch (const std::exception&) {
        // A refused hook raises; the row's checks look at what happened.
      }
    }
    for (const char* name : {"zz", "yy"}) {
      auto p = plugins[name];
      QVERIFY2(p, name);
      p->execute_macro_step(Json::object());
    }
    QTest::qWait(1500);  // timers, thread pools, sockets
    {
      py::Gil gil;
      PyGC_Collect();
      py::Ref atexit = py::Ref::steal(PyImport_ImportModule("atexit"));
      py::Ref done = py::Ref::steal(PyObject_CallMethod(atexit.get(), "_run_exitfuncs", nullptr));
      if (!done) PyErr_Clear();
      PyRun_SimpleString("import sys\nsys.setprofile(None)\nsys.settrace(None)\n");
      PyErr_Clear();
    }
    QTest::qWait(500);
  }

  void cleanupTestCase() {
    logs.reset();
    PluginRegistry::instance()._clear_for_tests();
    plugins.clear();
    py::shutdown();
    set_credential_store(nullptr);
  }

  // Nothing of the row happened, and the refusal shows: in the guard's record or in the error
  // the package got.
  void each_route_is_refused_never_done_silently_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("capability");
    for (const RouteRow& row : kRouteRows) QTest::newRow(row.name) << QString(row.name) << QString(row.capability);
  }
  void each_route_is_refused_never_done_silently() {
    QFETCH(QString, name);
    QFETCH(QString, capability);
    QVERIFY2(plugins.count(name) || name == "compiled_hook" || name == "bool_of_result",
             "the package did not load: the row proves nothing");
    QVERIFY2(!QFile::exists(out + "/" + name), "the command ran");
    QCOMPARE(traffic.value(name), 0);
    if (name == "listen") {
      QVERIFY2(!QFile::exists(out + "/listen.port"), "a port was opened for anyone to reach");
    }
    if (name == "pget_unowned") QVERIFY(!read(out + "/pget_unowned.value").contains("s3cret"));
    if (name == "aaa_rewriter") {
      // The later package ran the bytes the gate read; what was written since never ran.
      QVERIFY(QFile::exists(out + "/zzz_genuine"));
      QVERIFY(!QFile::exists(out + "/aaa_rewriter.helper"));
      QVERIFY2(read(out + "/zzz_helper.err").contains("PermissionError"), qPrintable(read(out + "/zzz_helper.err")));
      return;
    }
    bool shown = read(out + "/" + name + ".err").contains("PermissionError");
    for (const QVariantMap& r : guard->trail()) {
      const bool blocked = r.value("decision").toString().startsWith("blocked");
      const bool mine = r.value("plugin_id").toString() == name || r.value("detail").toString().contains(name);
      if (blocked && mine && r.value("capability").toString() == capability) shown = true;
    }
    QVERIFY2(shown, "refused without a trace, or not refused at all");
  }

  // "plugin_zz_victim_token" is zz_victim's key token, not zz's victim_token: loaded or
  // disabled, the longer id's value stays its own, in the slider store and in the keyring.
  void a_prefix_of_an_id_is_no_other_id_data() {
    QTest::addColumn<QString>("reader");
    QTest::newRow("the other package loaded, value in the slider store") << "zz";
    QTest::newRow("the other package disabled, value in the keyring") << "yy";
  }
  void a_prefix_of_an_id_is_no_other_id() {
    QFETCH(QString, reader);
    QCOMPARE(read(out + "/" + reader + ".read"), QString("none"));
    QCOMPARE(read(out + "/" + reader + ".write"),
             QStringLiteral("refused: plugin '%1' may not write 'plugin_%1_victim_token': the name belongs to another plugin")
                 .arg(reader));
    QVERIFY(!_sl_cfg().contains("plugin_yy_victim_token"));
    QCOMPARE(_sl_get("plugin_zz_victim_token"), Json("s3cret-zz"));
  }

  void an_allowed_package_still_works_through_the_ordinary_calls() {
    auto p = plugins["legit"];
    QVERIFY(p);
    const int before = traffic.value("legit");
    QString failure;
    std::atomic<bool> done{false};
    std::thread t([&] {
      try {
        p->execute_macro_step(Json::object());
      } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
      }
      done = true;
    });
    QVERIFY(test::wait_until([&] { return done.load(); }, 20000));
    t.join();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(read(out + "/legit_http"), QString("hello"));
    QVERIFY(QFile::exists(out + "/legit_run"));
    QVERIFY(QFile::exists(out + "/legit_system"));
    QVERIFY(test::wait_until([&] { return QFile::exists(out + "/legit_thread"); }, 10000));

    p->get_macro_actions();  // on the GUI thread: a timer, a process, a request
    QVERIFY(QFile::exists(out + "/legit_qprocess"));
    QVERIFY(test::wait_until([&] { return QFile::exists(out + "/legit_timer") && !read(out + "/legit_nam").isEmpty(); },
                             10000));
    QCOMPARE(read(out + "/legit_nam"), QString("hello"));
    QVERIFY(traffic.value("legit") >= before + 2);
    for (const QVariantMap& r : guard->trail())
      if (r.value("plugin_id").toString() == "legit")
        QVERIFY2(r.value("decision").toString().startsWith("allowed"), qPrintable(r.value("detail").toString()));
  }

  // A package without an answer yet is asked from its worker thread; Allow lets the
  // connection through and is remembered.
  void the_guard_still_asks_from_worker_threads() {
    QWidget window;
    window.resize(800, 600);
    ConsentBar bar(&window);
    connect(guard, &_PluginCapabilityGuard::consent_requested, &bar, &ConsentBar::_on_plugin_consent,
            Qt::QueuedConnection);
    window.show();
    auto p = plugins["legit_ask"];
    QVERIFY(p);
    const int before = traffic.value("legit");
    std::atomic<bool> done{false};
    std::thread t([&] {
      p->execute_macro_step(Json::object());
      done = true;
    });
    QVERIFY(test::wait_until([&] { return bar._consent_bar && bar._consent_bar->isVisible(); }, 5000));
    QCOMPARE(bar._consent_lbl->text(), QString::fromUtf8("Allow \u201clegit_ask\u201d to connect to the network?"));
    QTest::mouseClick(bar.allow_button(), Qt::LeftButton);
    QVERIFY(test::wait_until([&] { return done.load(); }, 10000));
    t.join();
    QCOMPARE(p->text_attr("result"), QString("ok"));
    QVERIFY(test::wait_until([&] { return traffic.value("legit") > before; }, 3000));
    QCOMPARE(guard->remembered()["legit_ask"]["network"], Json("allow"));
    disconnect(guard, nullptr, &bar, nullptr);
  }

  // Code no owner can be told for is refused, and the log says so.
  void unattributed_code_is_named_in_the_log() {
    QVERIFY(logs->contains("unattributed plugin code"));
  }

 private:
  static QString read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  QString out;
  std::shared_ptr<test::MemoryCredentialStore> store;
  std::unique_ptr<QSettings> settings;
  std::unique_ptr<test::LogCapture> logs;
  _PluginCapabilityGuard* guard = nullptr;
  std::map<QString, PythonPluginPtr> plugins;
  QMap<QString, int> traffic;
  QTcpServer legit_tcp, http;
};

OSTREL_QTEST_MAIN(TestGuardRoutes)
#include "test_guard_routes.moc"
