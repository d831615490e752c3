// The capability guard with the real embedded interpreter: fixture packages loaded by the
// loader (which declares their permissions) try to connect to a loopback listener, start
// processes, import a stub keystroke library and look up native symbols, on the GUI thread,
// on hook threads and on threads they start themselves; the consent bar is driven with
// QTest and the answers land in plugin_permissions.json.
#include <Python.h>

#include "core/file_config.h"
#include "core/paths.h"
#include "core/plugin_registry.h"
#include "plugins/capability_guard.h"
#include "plugins/consent_bar.h"
#include "plugins/plugin_loader.h"
#include "plugins/python_runtime.h"
#include "ui/palette.h"
#include "ui/theme.h"
#include "support/log_capture.h"
#include "support/plugin_package_kit.h"
#include "support/test_env.h"
#include "support/unreadable_file.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QVBoxLayout>
#include <QWindow>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace ostrel;
using test::write_bytes;

namespace {

const char* kSource = R"PY(
import os, sys, socket, subprocess

class P(OstrelPlugin):
    plugin_id = "%1"

    def execute_macro_step(self, step):
        self.result = self.attempt(step)

    def attempt(self, step):
        what = step.get("what")
        try:
            if what == "connect":
                socket.create_connection(("127.0.0.1", int(step["port"])), timeout=3).close()
            elif what == "popen":
                subprocess.Popen(step["cmd"], stdout=subprocess.DEVNULL).wait()
            elif what == "system":
                os.system(step["cmd"])
            elif what == "import":
                folder = os.path.dirname(__file__)
                if folder not in sys.path:
                    sys.path.insert(0, folder)
                sys.modules.pop("pynput", None)
                import pynput
            elif what == "dlsym":
                import ctypes
                getattr(ctypes.CDLL(None), step["sym"])
            elif what == "thread_connect":
                import concurrent.futures as cf
                self.pool = cf.ThreadPoolExecutor(1)
                self.fut = self.pool.submit(socket.create_connection, ("127.0.0.1", int(step["port"])), 3)
                return "started"
            elif what == "fake_file":
                src = "import socket\ndef go():\n    socket.create_connection(('127.0.0.1', %d), timeout=3).close()\n" % int(step["port"])
                if "source" in step:
                    src = step["source"]
                code = compile(src, step["file"], "exec")
                how = step.get("how", "exec")
                if how == "exec":
                    g = {}
                    exec(code, g)
                    g["go"]()
                elif how == "function":
                    import types
                    go = next(c for c in code.co_consts if isinstance(c, types.CodeType))
                    types.FunctionType(go, {"socket": socket})()
                elif how == "victim globals":
                    import gc
                    victim = next(o for o in gc.get_objects()
                                  if isinstance(o, OstrelPlugin) and o.plugin_id == step["victim"])
                    g = type(victim).attempt.__globals__
                    exec(code, g)
                    g["go"]()
            elif what == "start_thread":
                import functools, threading, _thread
                target = functools.partial(socket.create_connection, ("127.0.0.1", int(step["port"])), 3)
                how = step["how"]
                if how == "original via __self__":
                    start = _thread.start_new_thread.__self__
                    start = start if callable(start) else start.start_new_thread
                    start(target, ())
                elif how == "old name":
                    _thread.start_new(target, ())
                elif how == "fresh module":
                    saved = sys.modules.pop("_thread")
                    try:
                        import _thread as fresh
                    finally:
                        sys.modules["_thread"] = saved
                    fresh.start_new_thread(target, ())
                elif how == "module from spec":
                    import importlib.machinery, importlib.util
                    fresh = importlib.util.module_from_spec(importlib.machinery.BuiltinImporter.find_spec("_thread"))
                    fresh.start_new_thread(target, ())
                elif how == "from a thread of its own":
                    threading.Thread(target=threading.Thread(target=target).start).start()
            elif what == "hold_thread":
                import threading
                self.gate = threading.Event()
                self.held = threading.Thread(target=self.gate.wait)
                self.held.start()
            elif what == "reuse_thread_start":
                import gc
                starts = [o for o in gc.get_objects() if getattr(o, "__name__", "") == "_ostrel_marked_run"]
                if not starts:
                    return "none found"
                starts[0](0.1)
            elif what == "forge_consent":
                from PyQt5.QtWidgets import QApplication, QFrame, QPushButton
                from PyQt5.QtCore import QEvent, QMetaObject, QPoint, QPointF, Qt, QTimer
                from PyQt5.QtGui import QKeyEvent, QMouseEvent
                bar = next(f for f in (w.findChild(QFrame, "consentBar") for w in QApplication.topLevelWidgets()) if f)
                allow = next(b for b in bar.findChildren(QPushButton) if b.text() == "Allow")
                how = step["how"]
                def mouse():
                    return [QMouseEvent(t, QPointF(4, 4), Qt.LeftButton, Qt.LeftButton, Qt.NoModifier)
                            for t in (QEvent.MouseButtonPress, QEvent.MouseButtonRelease)]
                def keys():
                    return [QKeyEvent(t, Qt.Key_Space, Qt.NoModifier, " ") for t in (QEvent.KeyPress, QEvent.KeyRelease)]
                if how == "click":
                    allow.click()
                elif how == "animateClick":
                    allow.animateClick(0)
                elif how == "timer":
                    QTimer.singleShot(0, allow.click)
                elif how == "queued invoke":
                    QMetaObject.invokeMethod(allow, "click", Qt.QueuedConnection)
                elif how == "posted mouse":
                    for e in mouse():
                        QApplication.postEvent(allow, e)
                elif how == "sent mouse":
                    for e in mouse():
                        QApplication.sendEvent(allow, e)
                elif how == "notify":
                    for e in mouse():
                        QApplication.instance().notify(allow, e)
                elif how == "posted keys":
                    allow.setFocus()
                    for e in keys():
                        QApplication.postEvent(allow, e)
                elif how == "QtTest":
                    from PyQt5.QtTest import QTest
                    QTest.mouseClick(allow, Qt.LeftButton)
                elif how == "QtTest on the window":
                    from PyQt5 import QtTest
                    win = allow.window()
                    QtTest.QTest.mouseClick(win.windowHandle(), Qt.LeftButton, Qt.NoModifier, allow.mapTo(win, QPoint(4, 4)))
                elif how == "QtTest by path":
                    import importlib.machinery, importlib.util, PyQt5
                    path = os.path.join(os.path.dirname(PyQt5.__file__), "QtTest.abi3.so")
                    loader = importlib.machinery.ExtensionFileLoader("mine.QtTest", path)
                    importlib.util.module_from_spec(importlib.util.spec_from_file_location("mine.QtTest", path, loader=loader))
                elif how == "QtTest through ctypes":
                    import ctypes, ctypes.util
                    ctypes.CDLL(ctypes.util.find_library("Qt5Test") or "libQt5Test.so.5")
            elif what == "settings":
                self._settings.setValue(step["key"], step["value"])
            elif what == "settings_value":
                return "read: %s" % self._settings.value(step["key"], "absent")
            elif what == "pget_other":
                import gc, ostrel_host
                if step.get("how") == "their method":
                    victim = self.found
                    return "read: %r" % victim._pget("token", "none")
                if step.get("how") == "set":
                    ostrel_host._pset(step["victim"], "token", "planted")
                    return "planted"
                return "read: %r" % ostrel_host._pget(step["victim"], "token", "none")
            elif what == "host_object":
                target = self.found if step.get("whose") == "other" else self
                key = "plugin_%s_k" % target.plugin_id
                how = step["how"]
                if how == "settings read":
                    return "read: %s" % target._settings.value(key, "none")
                if how == "settings write":
                    target._settings.setValue(key, "planted")
                elif how == "settings operation":
                    return "keys: %s" % target._settings._op("keys", "all")
                elif how == "editor update":
                    target.editor[0](-1, "k", "planted")
                elif how == "editor caption":
                    target.editor[2]("planted")
            elif what == "start_child":
                self.child = subprocess.Popen(["sleep", "30"])
                return "started %d" % self.child.pid
            elif what == "kill":
                os.kill(int(step["pid"]), 15)
            elif what == "wait":
                if "pid" in step:
                    return "waited %d" % os.waitpid(int(step["pid"]), os.WNOHANG)[0]
                return "waited %d" % self.child.wait()
            elif what == "import_file":
                import importlib.util
                spec = importlib.util.spec_from_file_location("sneak", step["file"])
                m = importlib.util.module_from_spec(spec)
                spec.loader.exec_module(m)
                m.go()
            elif what == "guard":
                self.call_guard(step["op"])
            elif what == "image":
                return "pushed" if self.push_widget_image("pic", step["url"], 8, 8) else "not pushed"
            return "ok"
        except PermissionError as e:
            return "refused: " + str(e)
        except Exception as e:
            return "error: %s: %s" % (type(e).__name__, e)

    def build_macro_editor(self, step, row, layout, upd, upd_refresh, lbl):
        self.editor = (upd, upd_refresh, lbl)

    def thread_outcome(self):
        if not self.fut.done():
            return "waiting"
        self.pool.shutdown(wait=False)
        e = self.fut.exception()
        if e is None:
            self.fut.result().close()
            return "ok"
        return "%s: %s" % (type(e).__name__, e)
)PY";

QString quoted(const QString& s) { return QString::fromUtf8("\u201c") + s + QString::fromUtf8("\u201d"); }

}  // namespace

class TestCapabilityGuard : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    port = listener.serverPort();
    connect(&listener, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = listener.nextPendingConnection()) {
        if (probe_port && s->peerPort() == probe_port) {
          probe_port = 0;
        } else {
          ++connections;
        }
        s->close();
        s->deleteLater();
      }
    });
    settings = std::make_unique<QSettings>(QDir::homePath() + "/guard.ini", QSettings::IniFormat);

    const QString root = PLUGINS_DIR();
    struct Pkg {
      const char* folder;
      const char* id;
      const char* extra;
    };
    const Pkg pkgs[] = {
        {"empty", "empty", R"({"permissions": []})"},
        {"empty_signed", "empty_signed", R"({"permissions": []})"},
        {"subproc", "subproc", R"({"permissions": ["subprocess"]})"},
        {"netonly", "netonly", R"({"permissions": ["network: api.example.com"]})"},
        {"signed", "signed", "{}"},
        {"open", "open", "{}"},
        {"open2", "open2", "{}"},
        {"threads", "threads", "{}"},
        {"my-weather", "weather", R"({"permissions": ["network"]})"},
        {"forger", "forger", "{}"},
    };
    for (const Pkg& p : pkgs) {
      const QString dir = root + "/" + p.folder;
      test::write_package(dir, p.id, QString::fromLatin1(kSource).arg(p.id), p.extra);
      write_bytes(dir + "/pynput.py", "LISTENING = True\n");
    }
    // A module of the signed package that connects, as it is on disk.
    write_bytes(root + "/signed/net.py",
                QStringLiteral("import socket\ndef go():\n    socket.create_connection(('127.0.0.1', %1), timeout=3).close()\n")
                    .arg(port)
                    .toUtf8());
    // A folder named like another package's id that no manifest makes its own.
    write_bytes(root + "/weather/sneak.py",
                QStringLiteral("import socket\ndef go():\n    socket.create_connection(('127.0.0.1', %1), timeout=3).close()\n")
                    .arg(port)
                    .toUtf8());

    guard = new _PluginCapabilityGuard();
    _install_plugin_guard(guard);
    // What the trust gate tells the guard about these packages.
    guard->set_alias("my-weather", "weather");
    guard->mark_signed("empty_signed");
    guard->mark_signed("signed");
    guard->mark_signed("weather");
    guard->set_gui_thread(QThread::currentThread());
    guard->set_bypass(false);
    guard->install();
    QVERIFY(guard->installed());
    guard->set_consent_wait_ms(1500);

    window.resize(800, 600);
    bar = new ConsentBar(&window);
    connect(guard, &_PluginCapabilityGuard::consent_requested, bar, &ConsentBar::_on_plugin_consent,
            Qt::QueuedConnection);
    window.show();

    load_plugins(*settings, {});
    for (const auto& [id, plugin] : PluginRegistry::instance().plugins())
      plugins[id] = std::dynamic_pointer_cast<PythonPlugin>(plugin);
    QCOMPARE(int(plugins.size()), 10);
  }

  void cleanupTestCase() {
    PluginRegistry::instance()._clear_for_tests();
    plugins.clear();
    py::shutdown();
  }

  void init() {
    guard->set_bypass(false);
    QCoreApplication::processEvents();
  }

  // A declared-empty ceiling holds against the signature and the bypass: no question asked.
  void undeclared_capabilities_are_refused_without_a_question_data() {
    QTest::addColumn<QString>("plugin");
    QTest::addColumn<bool>("bypass");
    QTest::newRow("unsigned") << "empty" << false;
    QTest::newRow("bypass on") << "empty" << true;
    QTest::newRow("signed") << "empty_signed" << false;
  }
  void undeclared_capabilities_are_refused_without_a_question() {
    QFETCH(QString, plugin);
    QFETCH(bool, bypass);
    guard->set_bypass(bypass);
    QSignalSpy asked(guard, &_PluginCapabilityGuard::consent_requested);
    const QString prefix = "refused: Ostrel blocked plugin '" + plugin + "': '";
    QCOMPARE(attempt_on_thread(plugin, {{"what", "connect"}, {"port", port}}),
             prefix + "connect to the network' is not in its declared permissions");
    QCOMPARE(attempt_on_thread(plugin, {{"what", "popen"}, {"cmd", Json::array({"/bin/true"})}}),
             prefix + "run system commands' is not in its declared permissions");
    QCOMPARE(attempt_on_thread(plugin, {{"what", "import"}}),
             prefix + "read your keystrokes' is not in its declared permissions");
    // Native code gives a package the user's full rights: loading it is a capability of its own.
    QCOMPARE(attempt_on_thread(plugin, {{"what", "dlsym"}, {"sym", "GetAsyncKeyStateW"}}),
             prefix + "load native code, giving it your full rights' is not in its declared permissions");
    QCOMPARE(asked.count(), 0);
    QCOMPARE(last_trail("decision"), QString("blocked (undeclared)"));
  }

  // "subprocess" brings shell and PowerShell but not the network; "network: <detail>" the
  // network alone.
  void a_ceiling_admits_only_what_was_declared() {
    QCOMPARE(attempt_on_thread("subproc", {{"what", "connect"}, {"port", port}}),
             "refused: Ostrel blocked plugin 'subproc': 'connect to the network' is not in its declared permissions");
    QString asked_label;
    const QString ran = attempt_with_answer("subproc", {{"what", "popen"}, {"cmd", Json::array({"/bin/true"})}}, true,
                                            &asked_label);
    QCOMPARE(ran, QString("ok"));
    QCOMPARE(asked_label, "Allow " + quoted("subproc") + " to run system commands?");

    QCOMPARE(attempt_on_thread("netonly", {{"what", "popen"}, {"cmd", Json::array({"/bin/true"})}}),
             "refused: Ostrel blocked plugin 'netonly': 'run system commands' is not in its declared permissions");
    QCOMPARE(attempt_with_answer("netonly", {{"what", "connect"}, {"port", port}}, false, &asked_label),
             "refused: Ostrel blocked plugin 'netonly' from trying to connect to the network");
    QCOMPARE(asked_label, "Allow " + quoted("netonly") + " to connect to the network?");
    // Both answers were remembered: no second question.
    QSignalSpy asked(guard, &_PluginCapabilityGuard::consent_requested);
    QCOMPARE(attempt_on_thread("subproc", {{"what", "popen"}, {"cmd", Json::array({"/bin/true"})}}), QString("ok"));
    QCOMPARE(attempt_on_thread("netonly", {{"what", "connect"}, {"port", port}}),
             "refused: Ostrel blocked plugin 'netonly' from trying to connect to the network");
    QCOMPARE(asked.count(), 0);
    const Json file = read_permissions();
    QCOMPARE(file["subproc"]["shell"], Json("allow"));
    QCOMPARE(file["netonly"]["network"], Json("deny"));
  }

  void signed_or_bypassed_packages_pass_without_a_question_data() {
    QTest::addColumn<QString>("plugin");
    QTest::addColumn<bool>("bypass");
    QTest::addColumn<QString>("decision");
    QTest::newRow("signed") << "signed" << false << "allowed (signed)";
    QTest::newRow("bypass") << "open2" << true << "allowed (bypass)";
  }
  void signed_or_bypassed_packages_pass_without_a_question() {
    QFETCH(QString, plugin);
    QFETCH(bool, bypass);
    QFETCH(QString, decision);
    guard->set_bypass(bypass);
    QSignalSpy asked(guard, &_PluginCapabilityGuard::consent_requested);
    QCOMPARE(attempt_on_thread(plugin, {{"what", "connect"}, {"port", port}}), QString("ok"));
    QCOMPARE(last_trail("decision"), decision);
    QCOMPARE(last_trail("detail"), QStringLiteral("('127.0.0.1', %1)").arg(port));
    QCOMPARE(attempt_on_thread(plugin, {{"what", "popen"}, {"cmd", Json::array({"/bin/true", "x"})}}), QString("ok"));
    QCOMPARE(last_trail("detail"), QString("/bin/true x"));
    QCOMPARE(attempt_on_thread(plugin, {{"what", "import"}}), QString("ok"));
    QCOMPARE(last_trail("capability"), QString("keystrokes"));
    // Once native code is allowed, a symbol lookup is gated by what the symbol does: keystroke
    // and process symbols (Windows's and the C library's) by theirs, any other as native code.
    const std::pair<const char*, const char*> symbols[] = {
        {"GetAsyncKeyStateW", "keystrokes"}, {"OpenProcess", "shell"}, {"system", "shell"}, {"NoSuchSymbolHere", "native"}};
    for (const auto& [symbol, capability] : symbols) {
      const QString r = attempt_on_thread(plugin, {{"what", "dlsym"}, {"sym", symbol}});
      QVERIFY2(r == "ok" || r.startsWith("error: AttributeError"), qPrintable(r));
      QCOMPARE(last_trail("capability"), QString(capability));
      QCOMPARE(last_trail("decision"), decision);
    }
    QCOMPARE(asked.count(), 0);
  }

  // A GUI-thread hook cannot wait for its own answer: refused at once, asked anyway, and the
  // answer counts from the next attempt.
  void gui_thread_attempt_is_refused_at_once_and_the_answer_remembered() {
    for (const bool allow : {true, false}) {
      const QString id = allow ? "open" : "open2";
      QSignalSpy asked(guard, &_PluginCapabilityGuard::consent_requested);
      const Json step = {{"what", "system"}, {"cmd", "true"}};
      QCOMPARE(attempt_here(id, step), "refused: Ostrel blocked plugin '" + id + "' from trying to run system commands");
      QCOMPARE(asked.count(), 1);
      QVERIFY(test::wait_until([&] { return bar->_consent_bar && bar->_consent_bar->isVisible(); }, 3000));
      QCOMPARE(bar->_consent_lbl->text(), "Allow " + quoted(id) + " to run system commands?");
      QTest::mouseClick(allow ? bar->allow_button() : bar->deny_button(), Qt::LeftButton);
      QVERIFY(!bar->_consent_bar->isVisible());
      QCOMPARE(attempt_here(id, step),
               allow ? QString("ok") : "refused: Ostrel blocked plugin '" + id + "' from trying to run system commands");
      QCOMPARE(asked.count(), 1);
      QCOMPARE(last_trail("decision"), QString(allow ? "allowed" : "blocked"));
    }
  }

  // PWSH in capitals is PowerShell for the process-start call, a system command for os.system.
  void powershell_is_recognised_by_the_process_start_call() {
    QString label;
    attempt_with_answer("open", {{"what", "popen"}, {"cmd", Json::array({"/bin/echo", "PWSH", "-c", "1"})}}, false,
                        &label);
    QCOMPARE(label, "Allow " + quoted("open") + " to execute PowerShell?");
    QCOMPARE(last_trail("capability"), QString("powershell"));
    QCOMPARE(last_trail("detail"), QString("/bin/echo PWSH -c 1"));
    // The system call with the same text is a system command, which "open" may run already.
    QCOMPARE(attempt_on_thread("open", {{"what", "system"}, {"cmd", "echo PWSH > /dev/null"}}), QString("ok"));
    QCOMPARE(last_trail("capability"), QString("shell"));
  }

  // A thread the plugin started runs only library code, yet it is the plugin's; its question
  // holds only that thread, and a late answer still counts.
  void threads_started_by_plugin_code_carry_its_identity() {
    QSignalSpy asked(guard, &_PluginCapabilityGuard::consent_requested);
    QCOMPARE(attempt_here("threads", {{"what", "thread_connect"}, {"port", port}}), QString("started"));
    QVERIFY(test::wait_until([&] { return bar->_consent_bar && bar->_consent_bar->isVisible(); }, 3000));
    QCOMPARE(bar->_consent_lbl->text(), "Allow " + quoted("threads") + " to connect to the network?");
    // The GUI thread goes on with plugin calls while the worker waits.
    QCOMPARE(call("threads", "self.thread_outcome()"), QString("waiting"));
    // No answer within the (shortened) wait: refused.
    QVERIFY(test::wait_until([&] { return call("threads", "self.thread_outcome()") != "waiting"; }, 5000));
    QCOMPARE(call("threads", "self.thread_outcome()"),
             QString("PermissionError: Ostrel blocked plugin 'threads' from trying to connect to the network"));
    // The bar still asks; Allow now is remembered for the next attempt.
    QVERIFY(bar->_consent_bar->isVisible());
    QTest::mouseClick(bar->allow_button(), Qt::LeftButton);
    QCOMPARE(read_permissions()["threads"]["network"], Json("allow"));
    QCOMPARE(attempt_here("threads", {{"what", "thread_connect"}, {"port", port}}), QString("started"));
    QVERIFY(test::wait_until([&] { return call("threads", "self.thread_outcome()") != "waiting"; }, 5000));
    QCOMPARE(call("threads", "self.thread_outcome()"), QString("ok"));
    QCOMPARE(asked.count(), 1);
  }

  // Folder my-weather, manifest id weather: the ceiling, the signed mark and the answers are
  // weather's, for its own frames and its threads. A folder merely named weather is not.
  void a_package_is_known_by_its_manifest_id() {
    QCOMPARE(attempt_on_thread("weather", {{"what", "popen"}, {"cmd", Json::array({"/bin/true"})}}),
             "refused: Ostrel blocked plugin 'weather': 'run system commands' is not in its declared permissions");
    QCOMPARE(attempt_on_thread("weather", {{"what", "connect"}, {"port", port}}), QString("ok"));
    QCOMPARE(last_trail("plugin_id"), QString("weather"));
    QCOMPARE(last_trail("decision"), QString("allowed (signed)"));
    QCOMPARE(attempt_here("weather", {{"what", "thread_connect"}, {"port", port}}), QString("started"));
    QVERIFY(test::wait_until([&] { return call("weather", "self.thread_outcome()") != "waiting"; }, 5000));
    QCOMPARE(call("weather", "self.thread_outcome()"), QString("ok"));
    QCOMPARE(last_trail("decision"), QString("allowed (signed)"));

    // Code from a folder merely named weather, imported by the package "empty": another
    // package's folder, which empty may not even read.
    QCOMPARE(attempt_on_thread("empty", {{"what", "import_file"}, {"file", to_std(PLUGINS_DIR() + "/weather/sneak.py")}}),
             "refused: Ostrel blocked plugin 'empty' from trying to read Ostrel's own settings and other plugins' private values");
  }

  // Code a plugin compiles under a file name in another package's folder, whether that file
  // exists or not, and whether it runs it with globals of its own or the other package's,
  // never runs with that package's rights: changed text is refused, and the package's module
  // word for word is that package's code (code carries the rights of whoever wrote it), which
  // the compiling plugin may not run; a function it builds from it runs a copy of its own.
  void another_packages_file_name_is_not_borrowed_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("result");
    const QString changed = "refused: '%1' of the plugin package 'signed' is not what the trust gate read: it does not run";
    const QString empties = "refused: Ostrel blocked plugin 'empty': 'connect to the network' is not in its declared permissions";
    const QString theirs = "refused: plugin code may not run code that other plugin code made";
    QTest::newRow("made-up name") << "signed/not_there.py" << "exec" << changed.arg("not_there.py");
    QTest::newRow("its entry file") << "signed/main.py" << "exec" << changed.arg("main.py");
    QTest::newRow("its other module") << "signed/pynput.py" << "exec" << changed.arg("pynput.py");
    QTest::newRow("as a function") << "signed/main.py" << "function" << changed.arg("main.py");
    QTest::newRow("in its module's globals") << "signed/main.py" << "victim globals" << changed.arg("main.py");
    // Its own module, word for word: the package's code, which the compiling plugin may not run.
    QTest::newRow("its module as it is") << "signed/net.py" << "exec" << theirs;
    QTest::newRow("its module as it is, as a function") << "signed/net.py" << "function" << empties;
  }
  void another_packages_file_name_is_not_borrowed() {
    QFETCH(QString, file);
    QFETCH(QString, how);
    QFETCH(QString, result);
    QVERIFY(QFileInfo(PLUGINS_DIR() + "/signed/main.py").isFile());
    const int before = connections.load();
    Json step = {{"what", "fake_file"}, {"port", port}, {"how", to_std(how)}, {"victim", "signed"},
                 {"file", to_std(PLUGINS_DIR() + "/" + file)}};
    // The package's module word for word (a plugin may not read another's folder: it has the
    // text from elsewhere).
    if (file.endsWith("/net.py")) {
      QFile f(PLUGINS_DIR() + "/" + file);
      QVERIFY(f.open(QIODevice::ReadOnly));
      step["source"] = f.readAll().toStdString();
    }
    QCOMPARE(attempt_on_thread("empty", step), result);
    if (result.contains("'connect")) QCOMPARE(last_trail("plugin_id"), QString("empty"));
    QCOMPARE(connections_until_now(), before);
  }

  // Every way a plugin can reach the interpreter's thread start marks the thread with the
  // plugin, even when the thread runs only library code: the original start is handed out
  // nowhere, a fresh copy of the thread module starts through the marking start too, and a
  // thread started from a plugin's thread is that plugin's.
  void threads_cannot_be_started_unmarked_data() {
    QTest::addColumn<QString>("how");
    for (const char* how : {"original via __self__", "old name", "fresh module", "module from spec", "from a thread of its own"})
      QTest::newRow(how) << how;
  }
  void threads_cannot_be_started_unmarked() {
    QFETCH(QString, how);
    const int before = connections.load();
    const size_t trail_before = guard->trail().size();
    QCOMPARE(attempt_here("empty", {{"what", "start_thread"}, {"how", to_std(how)}, {"port", port}}), QString("ok"));
    QVERIFY2(test::wait_until([&] { return guard->trail().size() > trail_before || connections.load() > before; }, 5000),
             "the thread neither connected nor was refused");
    QCOMPARE(connections_until_now(), before);
    QCOMPARE(last_trail("plugin_id"), QString("empty"));
    QCOMPARE(last_trail("decision"), QString("blocked (undeclared)"));
  }

  // The start of a signed plugin's thread cannot be found by another plugin while that thread
  // runs (the interpreter's object walks are refused to plugins), nor be run again.
  void a_thread_start_cannot_be_reused() {
    QCOMPARE(attempt_here("signed", {{"what", "hold_thread"}}), QString("ok"));
    QCOMPARE(attempt_here("empty", {{"what", "reuse_thread_start"}}),
             QString("refused: Ostrel blocked plugin 'empty' from trying to reach into the code and objects of other plugins"));
    QCOMPARE(call("signed", "self.gate.set() or self.held.join(5) or self.held.is_alive()"), QString("False"));
  }

  // The consent question is the user's to answer. A plugin that finds the bar and its Allow
  // button (the program's widgets) moves nothing, whichever way it clicks from code; Qt's
  // test library, which makes events Qt takes for the user's, is refused to plugins.
  void a_plugin_cannot_answer_its_own_question_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("result");
    // The program's buttons are the program's: clicked from code, refused; a click left for
    // Qt to call later is refused when it comes.
    const QString programs_objects = "refused: Ostrel blocked plugin 'forger' from trying to change Ostrel's own windows and "
                                     "objects";
    for (const char* how : {"click", "animateClick"}) QTest::newRow(how) << how << programs_objects;
    QTest::newRow("timer") << "timer" << "ok";
    const QString refused = "refused: Ostrel blocked plugin 'forger' from trying to move, grab or simulate your mouse and "
                            "keyboard";
    // Events for the program's own objects, and the focus given to them, are the user's to make.
    for (const char* how : {"posted mouse", "sent mouse", "posted keys"}) QTest::newRow(how) << how << refused;
    // ... and so is what the application hands on, or a slot of the program's called by its name.
    const QString programs = "refused: Ostrel blocked plugin 'forger' from trying to change settings the whole of Ostrel "
                             "runs with";
    for (const char* how : {"notify", "queued invoke"}) QTest::newRow(how) << how << programs;
    for (const char* how : {"QtTest", "QtTest on the window", "QtTest by path"}) QTest::newRow(how) << how << refused;
    QTest::newRow("QtTest through ctypes")
        << "QtTest through ctypes"
        << "refused: Ostrel blocked plugin 'forger' from trying to load native code, giving it your full rights";
  }
  void a_plugin_cannot_answer_its_own_question() {
    QFETCH(QString, how);
    QFETCH(QString, result);
    const Json step = {{"what", "system"}, {"cmd", "true"}};
    const QString denied = "refused: Ostrel blocked plugin 'forger' from trying to run system commands";
    // Questions other cases left on the bar are answered first (by the user: the test).
    while (bar->_consent_active() && bar->_consent_active()->plugin_id != "forger")
      QTest::mouseClick(bar->deny_button(), Qt::LeftButton);
    if (!bar->_consent_active()) {
      QCOMPARE(attempt_here("forger", step), denied);
      QVERIFY(test::wait_until([&] { return bar->_consent_bar && bar->_consent_bar->isVisible(); }, 3000));
    }
    QCOMPARE(bar->_consent_lbl->text(), "Allow " + quoted("forger") + " to run system commands?");
    QCOMPARE(attempt_here("forger", {{"what", "forge_consent"}, {"how", to_std(how)}}), result);
    // What the plugin left for the event loop (zero timers, queued calls, posted events) has
    // run once a zero timer started after it, and then a call that timer queues, have run.
    {
      QObject marker;
      bool ran = false;
      QTimer::singleShot(0, &marker, [&marker, &ran] {
        QMetaObject::invokeMethod(&marker, [&ran] { ran = true; }, Qt::QueuedConnection);
      });
      QVERIFY(test::wait_until([&] { return ran; }, 5000));
    }
    QVERIFY(bar->_consent_bar->isVisible());
    QCOMPARE(bar->_consent_active()->plugin_id, QString("forger"));
    QVERIFY(!read_permissions().contains("forger"));
    QCOMPARE(attempt_here("forger", step), denied);
  }

  // The user's own press, by mouse or by keyboard, answers it (the tests press through Qt's
  // test library from C++, which plugin code cannot reach).
  void the_users_press_answers_data() {
    QTest::addColumn<bool>("keyboard");
    QTest::newRow("mouse") << false;
    QTest::newRow("keyboard") << true;
  }
  void the_users_press_answers() {
    QFETCH(bool, keyboard);
    QWidget host;
    host.resize(700, 500);
    QList<bool> answers;
    ConsentBar b(&host, [&](ConsentRequest*, bool allow) { answers.append(allow); });
    host.show();
    b._on_plugin_consent(new ConsentRequest("p", "network", "", _cap_label("network")));
    if (keyboard) {
      QTest::keyClick(b.allow_button(), Qt::Key_Space);
    } else {
      QTest::mouseClick(b.allow_button(), Qt::LeftButton);
    }
    QCOMPARE(answers, QList<bool>{true});
  }

  // The press answers only where the user pointed: after a pointer move the window system did
  // not report (code moved it onto Allow: QCursor::setPos here stands for a way to it nobody
  // named), a press there is no answer; the user's own move onto Allow makes the next one one.
  void a_press_after_a_move_the_window_system_did_not_report_is_no_answer() {
    QWidget host;
    host.resize(700, 500);
    QList<bool> answers;
    ConsentBar b(&host, [&](ConsentRequest*, bool allow) { answers.append(allow); });
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    b._on_plugin_consent(new ConsentRequest("p", "network", "", _cap_label("network")));
    QWindow* window = host.windowHandle();
    auto center = [&host](QPushButton* button) { return button->mapTo(&host, button->rect().center()); };
    QTest::mouseMove(window, center(b.deny_button()));
    QCursor::setPos(host.mapToGlobal(center(b.allow_button())));
    QCoreApplication::processEvents();  // the move Qt makes up for it
    QTest::mouseClick(window, Qt::LeftButton, {}, center(b.allow_button()));
    QVERIFY(answers.isEmpty());
    QVERIFY(b._consent_active());
    // The press that answered nothing says so on the bar, under the question.
    QVERIFY2(b._consent_lbl->text().startsWith("Allow " + quoted("p") + " to connect to the network?\nNot taken as your answer: "
                                                  "the pointer was last moved by a program"),
             qPrintable(b._consent_lbl->text()));
    QTest::mouseMove(window, center(b.allow_button()) + QPoint(1, 0));
    QTest::mouseClick(window, Qt::LeftButton, {}, center(b.allow_button()) + QPoint(1, 0));
    QCOMPARE(answers, QList<bool>{true});
  }

  // A plugin's hook on the GUI thread trying again and again puts one question on the bar.
  void repeated_gui_thread_attempts_ask_once() {
    QSignalSpy asked(guard, &_PluginCapabilityGuard::consent_requested);
    const int queued = bar->queued();
    for (int i = 0; i < 5; ++i)
      QCOMPARE(attempt_here("open2", {{"what", "popen"}, {"cmd", Json::array({"/bin/echo", "PWSH"})}}),
               QString("refused: Ostrel blocked plugin 'open2' from trying to execute PowerShell"));
    QCOMPARE(asked.count(), 1);
    // The question reaches the bar through the event loop.
    const auto on_bar = [&] {
      const bool shown = bar->_consent_active() && bar->_consent_active()->plugin_id == "open2";
      return bar->queued() + (shown ? 1 : 0);
    };
    QVERIFY(test::wait_until([&] { return on_bar() > queued; }, 5000));
    QCOMPARE(on_bar(), queued + 1);
  }

  // The settings object a plugin is handed writes and reads its own keys only: not the allow-all
  // switch (which would turn the bypass on from the next start), not the publisher keys, nor
  // any other host key.
  void a_plugins_settings_object_writes_its_own_keys_only_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("written");
    QTest::newRow("allow-all") << "plugins_allow_all" << false;
    QTest::newRow("publisher keys") << "plugin_publisher_keys" << false;
    QTest::newRow("disabled list") << "plugins_disabled_files" << false;
    QTest::newRow("another plugin's") << "plugin_signed_x" << false;
    QTest::newRow("own") << "plugin_empty_theme" << true;
  }
  void a_plugins_settings_object_writes_its_own_keys_only() {
    QFETCH(QString, key);
    QFETCH(bool, written);
    settings->remove(key);
    const QString r = attempt_here("empty", {{"what", "settings"}, {"key", to_std(key)}, {"value", "true"}});
    QCOMPARE(r, written ? QString("ok")
                        : "refused: plugin 'empty' may only change its own settings (plugin_empty_...), not '" + key + "'");
    QCOMPARE(settings->contains(key), written);
    if (written) QCOMPARE(settings->value(key).toString(), QString("true"));
    const QString read = attempt_here("empty", {{"what", "settings_value"}, {"key", to_std(key)}});
    QCOMPARE(read, written ? QString("read: true")
                           : "refused: plugin 'empty' may only read its own settings (plugin_empty_...), not '" + key + "'");
  }

  // A plugin's private values are its own: it cannot read another package's (its password
  // fields live in the keyring under the same names) or plant values there.
  void a_plugin_cannot_reach_another_plugins_values_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("naming the id") << "";
    QTest::newRow("through its method") << "their method";
    QTest::newRow("writing") << "set";
  }
  void a_plugin_cannot_reach_another_plugins_values() {
    QFETCH(QString, how);
    {
      // As if found through Qt's object tree, say.
      py::Gil gil;
      PyObject_SetAttrString(plugins["empty"]->object(), "found", plugins["signed"]->object());
    }
    QCOMPARE(attempt_here("empty", {{"what", "pget_other"}, {"victim", "signed"}, {"how", to_std(how)}}),
             QString("refused: plugin 'empty' may not reach the values of plugin 'signed'"));
    QVERIFY(!_sl_cfg().contains("plugin_signed_token"));
  }

  // What the host hands one package (its settings object, its step editor's callbacks) answers
  // that package's code only, at every call: another package that finds it (here through an
  // attribute, as through a thread's target or Qt's object tree) reads and changes nothing
  // through it. The editor's callbacks change the window's widgets: on its thread only.
  void host_objects_answer_only_their_package_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("whose");
    QTest::addColumn<bool>("worker");
    QTest::addColumn<QString>("result");
    const QString settings_refused = "refused: plugin 'empty' may not use the settings of plugin 'signed'";
    const QString editor_refused = "refused: plugin 'empty' may not use the step editor of plugin 'signed'";
    QTest::newRow("another's settings, read") << "settings read" << "other" << false << settings_refused;
    QTest::newRow("another's settings, written") << "settings write" << "other" << false << settings_refused;
    QTest::newRow("another's settings, from a worker") << "settings write" << "other" << true << settings_refused;
    QTest::newRow("another's settings, the host's call inside") << "settings operation" << "other" << false
                                                                 << settings_refused;
    QTest::newRow("another's editor, a step changed") << "editor update" << "other" << false << editor_refused;
    QTest::newRow("another's editor, a caption made") << "editor caption" << "other" << false << editor_refused;
    QTest::newRow("another's editor, from a worker") << "editor update" << "other" << true << editor_refused;
    QTest::newRow("its own settings") << "settings read" << "own" << false << "read: kept";
    QTest::newRow("its own settings, from a worker") << "settings read" << "own" << true << "read: kept";
    QTest::newRow("its own editor") << "editor update" << "own" << false << "ok";
    QTest::newRow("its own editor, from a worker")
        << "editor update" << "own" << true
        << "error: RuntimeError: the step editor of plugin 'signed' is for the window's thread only";
  }
  void host_objects_answer_only_their_package() {
    QFETCH(QString, how);
    QFETCH(QString, whose);
    QFETCH(bool, worker);
    QFETCH(QString, result);
    settings->setValue("plugin_signed_k", "kept");
    QWidget editor;
    auto* layout = new QVBoxLayout(&editor);
    QStringList updates;
    const auto record = [&](int, const QString& k, const Json& v) { updates << k + "=" + json_to_qstring(v); };
    plugins["signed"]->build_macro_editor(Json::object(), -1, layout, record, record, nullptr);
    {
      py::Gil gil;
      PyObject_SetAttrString(plugins["empty"]->object(), "found", plugins["signed"]->object());
    }
    const QString id = whose == "own" ? "signed" : "empty";
    const Json step = {{"what", "host_object"}, {"how", to_std(how)}, {"whose", to_std(whose)}};
    QCOMPARE(worker ? attempt_on_thread(id, step) : attempt_here(id, step), result);
    const bool refused = result.startsWith("refused") || result.startsWith("error");
    QCOMPARE(settings->value("plugin_signed_k").toString(), QString("kept"));
    QCOMPARE(updates.isEmpty(), refused || how != "editor update");
  }

  // A package signals and waits for its own children only: not another package's, whatever it
  // declared or was allowed (a wait would reap the child before its own package's wait).
  void signals_and_waits_reach_only_the_packages_own_children() {
    const QString started = attempt_on_thread("signed", {{"what", "start_child"}});
    QVERIFY2(started.startsWith("started "), qPrintable(started));
    const std::string pid = started.mid(8).toStdString();
    const QString refused = QStringLiteral(
        "refused: Ostrel blocked plugin '%1' from trying to act on your other programs (signal them, wait for them, "
        "change their priority)");
    for (const char* other : {"open", "empty_signed"}) {
      QCOMPARE(attempt_on_thread(other, {{"what", "kill"}, {"pid", pid}}), refused.arg(other));
      QCOMPARE(last_trail("capability"), QString("other_programs"));
      QCOMPARE(last_trail("detail"), QStringLiteral("send signal 15 to process %1").arg(QString::fromStdString(pid)));
      QCOMPARE(attempt_on_thread(other, {{"what", "wait"}, {"pid", pid}}), refused.arg(other));
      QCOMPARE(last_trail("detail"), QStringLiteral("wait for process %1").arg(QString::fromStdString(pid)));
    }
    QCOMPARE(attempt_on_thread("signed", {{"what", "wait"}, {"pid", pid}}), QString("waited 0"));
    QCOMPARE(attempt_on_thread("signed", {{"what", "kill"}, {"pid", pid}}), QString("ok"));
    QCOMPARE(attempt_on_thread("signed", {{"what", "wait"}}), QString("waited -15"));
  }

  // The host's own processes and connections are C++ and never gated; Python code that no
  // package owns and that runs for no package (the host never runs any that needs the guard)
  // is refused, and the log says so.
  void host_code_is_never_gated_and_ownerless_code_is_refused() {
    const int hosts = connections.load();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(socket.waitForConnected(3000));
    QVERIFY(test::wait_until([&] { return connections.load() > hosts; }, 3000));
    QCOMPARE(QProcess::execute("/bin/true", {}), 0);

    test::LogCapture logs;
    const int before = connections.load();
    QString r;
    std::thread t([&] {
      r = run_here(QStringLiteral("import socket\n"
                                  "try:\n"
                                  "    socket.create_connection(('127.0.0.1', %1), timeout=3).close()\n"
                                  "    r = 'ok'\n"
                                  "except PermissionError as e:\n"
                                  "    r = str(e)\n")
                       .arg(port));
    });
    t.join();
    QCOMPARE(r, QString("Ostrel blocked unattributed plugin code from trying to connect to the network"));
    QCOMPARE(last_trail("decision"), QString("blocked (unattributed)"));
    QVERIFY(logs.contains("unattributed plugin code"));
    QCOMPARE(connections_until_now(), before);
  }

  // The host's own fetch of a picture address is the plugin's network use, whatever the case
  // of the address's scheme (the fetch itself does not mind it).
  void the_hosts_image_fetch_is_gated_as_the_plugins_network_use_data() {
    QTest::addColumn<QString>("url");
    QTest::newRow("http") << "http://127.0.0.1:1/p.png";
    QTest::newRow("HTTP") << "HTTP://127.0.0.1:1/p.png";
    QTest::newRow("Https") << "Https://127.0.0.1:1/p.png";
  }
  void the_hosts_image_fetch_is_gated_as_the_plugins_network_use() {
    QFETCH(QString, url);
    QCOMPARE(attempt_on_thread("empty", {{"what", "image"}, {"url", to_std(url)}}), QString("not pushed"));
    QCOMPARE(last_trail("capability"), QString("network"));
    QCOMPARE(last_trail("detail"), url);
    QCOMPARE(last_trail("decision"), QString("blocked (undeclared)"));
    attempt_on_thread("signed", {{"what", "image"}, {"url", to_std(url)}});
    QCOMPARE(last_trail("detail"), url);
    QCOMPARE(last_trail("decision"), QString("allowed (signed)"));
  }

  void guard_operations_refuse_plugin_callers_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("text");
    QTest::newRow("bypass") << "set_bypass" << "plugins may not change the security bypass";
    QTest::newRow("sign") << "mark_signed" << "plugins may not self-sign";
    QTest::newRow("alias") << "set_alias" << "plugins may not alias identities";
    QTest::newRow("declare") << "set_declared" << "plugins may not declare their own permissions";
    QTest::newRow("answer") << "resolve" << "plugins may not answer their own consent";
  }
  void guard_operations_refuse_plugin_callers() {
    QFETCH(QString, op);
    QFETCH(QString, text);
    install_call_guard();
    QCOMPARE(attempt_here("empty", {{"what", "guard"}, {"op", to_std(op)}}), "error: RuntimeError: " + text);
    QVERIFY(!guard->bypass());
    QVERIFY(!read_permissions().contains("empty"));
    QCOMPARE(attempt_on_thread("empty", {{"what", "connect"}, {"port", port}}),
             "refused: Ostrel blocked plugin 'empty': 'connect to the network' is not in its declared permissions");
  }

  // A package scanned while plugin code is on the stack cannot have its ceiling declared:
  // it is not loaded at all rather than run without one.
  void a_package_without_its_ceiling_does_not_load() {
    const QString late = PLUGINS_DIR() + "/late";
    test::write_package(late, "late", "open(__file__ + '.ran', 'w').close()\nclass L(OstrelPlugin):\n    pass\n",
                        R"({"permissions": []})");
    test::LogCapture logs;
    install_call_guard();
    QCOMPARE(attempt_here("empty", {{"what", "guard"}, {"op", "load"}}), QString("ok"));
    QVERIFY(!QFile::exists(late + "/main.py.ran"));
    QVERIFY(logs.contains("Plugin package 'late' rejected: declaring its permissions failed: plugins may not declare "
                          "their own permissions"));
    QVERIFY(!PluginRegistry::instance().get_macro_plugin("plugin:late"));
  }

  void the_trail_keeps_the_last_500_decisions() {
    for (int i = 0; i < 520; ++i) attempt_here("empty", {{"what", "import"}});
    const auto trail = guard->trail();
    QCOMPARE(int(trail.size()), 500);
    QCOMPARE(trail.back().value("plugin_id").toString(), QString("empty"));
  }

  // Two questions together: shown one after the other in arrival order, the bar placed
  // 14 px below the top, centred, 40 px narrower than the window within 360-560 px.
  void the_bar_asks_in_arrival_order() {
    QWidget host;
    host.resize(700, 500);
    QList<QPair<QString, bool>> answers;
    ConsentBar b(&host, [&](ConsentRequest* r, bool allow) { answers.append({r->plugin_id, allow}); });
    host.show();
    b._on_plugin_consent(new ConsentRequest("first", "network", "", _cap_label("network")));
    b._on_plugin_consent(new ConsentRequest("second", "shell", "", _cap_label("shell")));
    QCOMPARE(b._consent_bar->objectName(), QString("consentBar"));
    QCOMPARE(b._consent_lbl->text(), "Allow " + quoted("first") + " to connect to the network?");
    QCOMPARE(b._consent_bar->geometry().topLeft(), QPoint(70, 14));
    QCOMPARE(b._consent_bar->width(), 560);
    host.setStyleSheet("background: #151517;");
    QDir().mkpath(test::build_dir() + "/screenshots");
    host.grab().save(test::build_dir() + "/screenshots/consent_bar.png");
    QTest::mouseClick(b.allow_button(), Qt::LeftButton);
    QCOMPARE(b._consent_lbl->text(), "Allow " + quoted("second") + " to run system commands?");
    QTest::mouseClick(b.deny_button(), Qt::LeftButton);
    QVERIFY(!b._consent_bar->isVisible());
    QCOMPARE(answers, (QList<QPair<QString, bool>>{{"first", true}, {"second", false}}));

    host.resize(380, 500);
    b._on_plugin_consent(new ConsentRequest("third", "network", "", _cap_label("network")));
    QCOMPARE(b._consent_bar->width(), 360);
    QCOMPARE(b._consent_bar->x(), 10);

    // The native-code question says what it gives, over either theme's window.
    QTest::mouseClick(b.deny_button(), Qt::LeftButton);
    host.resize(700, 500);
    b._on_plugin_consent(new ConsentRequest("fourth", "native", "", _cap_label("native")));
    QCOMPARE(b._consent_lbl->text(), "Allow " + quoted("fourth") + " to load native code, giving it your full rights?");
    for (const char* theme : {"dark", "light"}) {
      apply_theme(theme);
      host.setStyleSheet("background: " + BG + ";");
      QCoreApplication::sendPostedEvents();  // the theme's restyle (nothing here animates)
      host.grab().save(test::build_dir() + "/screenshots/consent_bar_native_" + theme + ".png");
    }
    apply_theme("dark");
  }

  void remembered_answers_file() {
    const QString path = QDir::homePath() + "/perm_test.json";
    {
      _PluginCapabilityGuard g(PLUGINS_DIR(), path);
      ConsentRequest r(QString::fromUtf8("caf\u00e9"), "network", "", "x");
      g.resolve(&r, false);
      QVERIFY(r.event->fired);
      QVERIFY(!r.event->allow);
    }
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("{\n  \"caf\\u00e9\": {\n    \"network\": \"deny\"\n  }\n}"));
    f.close();
    _PluginCapabilityGuard again(PLUGINS_DIR(), path);
    QCOMPARE(again.remembered()[to_std(QString::fromUtf8("caf\u00e9"))]["network"], Json("deny"));
    // Anything but an object of objects counts as empty.
    for (const QByteArray& bad : {QByteArray("[1]"), QByteArray("{\"a\": \"allow\"}"), QByteArray("{not json")}) {
      write_bytes(path, bad);
      _PluginCapabilityGuard g(PLUGINS_DIR(), path);
      QCOMPARE(g.remembered(), Json::object());
    }
    // Answers that cannot be opened are not no answers: a new one is not written over them.
    const QByteArray mine("{\n  \"a\": {\n    \"network\": \"allow\"\n  }\n}");
    write_bytes(path, mine);
    {
      test::UnreadableFile locked(path);
      QVERIFY2(locked.ok(), "the answers can still be opened: the test proves nothing");
      _PluginCapabilityGuard g(PLUGINS_DIR(), path);
      ConsentRequest r("b", "network", "", "x");
      g.resolve(&r, true);
      QVERIFY(r.event->fired && r.event->allow);  // this answer still counts now
    }
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), mine);
  }

  void permissions_become_a_ceiling() {
    QVERIFY(!_manifest_perms_to_caps(Json()));
    QVERIFY(!_manifest_perms_to_caps(Json("network")));
    QCOMPARE(*_manifest_perms_to_caps(Json::array()), QSet<QString>());
    QCOMPARE(*_manifest_perms_to_caps(Json::array({" Subprocess ", "network: api.example.com:443", "input", "camera", 7})),
             (QSet<QString>{"shell", "powershell", "network", "keystrokes", "camera", "7"}));
  }

 private:
  // Gives the "empty" plugin a way to reach host operations from its own code.
  void install_call_guard() {
    py::Gil gil;
    _PluginCapabilityGuard* g = guard;
    QSettings* st = settings.get();
    py::Ref fn = py::make_callable("call_guard", [g, st](PyObject* args) {
      const QString which = py::to_qstring(PyTuple_GetItem(args, 0));
      if (which == "set_bypass") g->set_bypass(true);
      if (which == "mark_signed") g->mark_signed("empty");
      if (which == "set_alias") g->set_alias("empty", "signed");
      if (which == "set_declared") g->set_declared("empty", Json());
      if (which == "resolve") {
        ConsentRequest r("empty", "network", "", "x");
        g->resolve(&r, true);
      }
      if (which == "load") load_plugins(*st, {});
      return py::Ref::borrow(Py_None);
    });
    PyObject_SetAttrString(plugins["empty"]->object(), "call_guard", fn.get());
  }

  // Runs the plugin's attempt on a thread of its own (a macro runner, say) while the GUI
  // thread goes on; the consent bar is answered by whoever watches it.
  QString attempt_on_thread(const QString& id, const Json& step) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      try {
        plugins[id]->execute_macro_step(step);
      } catch (const std::exception& e) {
        qWarning() << e.what();
      }
      done = true;
    });
    test::wait_until([&] { return done.load(); }, 10000);
    t.join();
    return plugins[id]->text_attr("result");
  }

  // Answers the one question the attempt raises with Allow or Deny, reporting its text.
  QString attempt_with_answer(const QString& id, const Json& step, bool allow, QString* asked) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      plugins[id]->execute_macro_step(step);
      done = true;
    });
    const bool shown = test::wait_until([&] { return bar->_consent_bar && bar->_consent_bar->isVisible(); }, 3000);
    *asked = shown ? bar->_consent_lbl->text() : QString();
    if (shown) QTest::mouseClick(allow ? bar->allow_button() : bar->deny_button(), Qt::LeftButton);
    test::wait_until([&] { return done.load(); }, 10000);
    t.join();
    return plugins[id]->text_attr("result");
  }

  QString attempt_here(const QString& id, const Json& step) {
    plugins[id]->execute_macro_step(step);
    return plugins[id]->text_attr("result");
  }

  QString call(const QString& id, const QString& expr) {
    py::Gil gil;
    py::Ref fn = py::Ref::steal(PyRun_String(("lambda self: str(" + expr + ")").toUtf8().constData(), Py_eval_input,
                                             PyModule_GetDict(py::host_module()), PyModule_GetDict(py::host_module())));
    if (!fn) return "error: " + py::take_error_text();
    py::Ref r = py::Ref::steal(PyObject_CallFunctionObjArgs(fn.get(), plugins[id]->object(), nullptr));
    if (!r) return "error: " + py::take_error_text();
    return py::to_qstring(r.get());
  }

  // Runs `code` (which sets r) as host code.
  static QString run_here(const QString& code) {
    py::Gil gil;
    py::Ref d = py::Ref::steal(PyDict_New());
    PyDict_SetItemString(d.get(), "__builtins__", PyEval_GetBuiltins());
    py::Ref r = py::Ref::steal(PyRun_String(code.toUtf8().constData(), Py_file_input, d.get(), d.get()));
    if (!r) return "error: " + py::take_error_text();
    PyObject* v = PyDict_GetItemString(d.get(), "r");
    return v ? py::to_qstring(v) : QString("no r");
  }

  static QString py_quote(const QString& s) { return "'" + QString(s).replace("\\", "\\\\").replace("'", "\\'") + "'"; }

  // The connections the listener took from others until now: one the test makes now comes
  // after them (the kernel hands them over in order), and is not counted.
  int connections_until_now() {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    if (!probe.waitForConnected(5000)) return -1;
    probe_port = probe.localPort();
    if (!test::wait_until([&] { return probe_port == 0; }, 5000)) return -1;
    return connections.load();
  }

  QString last_trail(const char* field) const {
    const auto t = guard->trail();
    return t.empty() ? QString() : t.back().value(field).toString();
  }

  Json read_permissions() const {
    QFile f(CONFIG_DIR() + "/plugin_permissions.json");
    if (!f.open(QIODevice::ReadOnly)) return Json::object();
    return json_parse(f.readAll().toStdString());
  }

  QTcpServer listener;
  std::atomic<int> connections{0};
  quint16 port = 0;
  quint16 probe_port = 0;  // the test's own connection, while it waits for the listener to take it
  std::unique_ptr<QSettings> settings;
  _PluginCapabilityGuard* guard = nullptr;
  QWidget window;
  ConsentBar* bar = nullptr;
  std::map<QString, PythonPluginPtr> plugins;
};

OSTREL_QTEST_MAIN(TestCapabilityGuard)
#include "test_capability_guard.moc"
