// The capability guard against hostile packages: one trusted package per route to a command,
// the network or another package's secrets or rights, each declaring "permissions": [] (or
// borrowing a package that has them), loaded by the real start-up (trust gate, then loader)
// and trying its action at load, from its hooks, from code it leaves behind or from what the
// host later calls for another package (the victim, allowed to run commands). Each must be
// refused or asked, never done silently. The rows are in guard_route_rows.h, the host's own
// doors in guard_route_door_rows.h, what else is the program's (its children, its scheduling, its
// end through Qt, the descriptors it holds, its environment) in guard_route_program_rows.h, and
// those that change the program's own files in guard_route_file_rows.h; the victims and the
// legitimate packages in guard_route_packages.h. Then a legitimate package that declared network
// and commands, and was allowed, goes on working through the ordinary calls, and the guard still
// asks from a worker thread; one that writes its own files elsewhere goes on working too.
#include <Python.h>

#include "core/app_info.h"
#include "core/credential_store.h"
#include "core/file_config.h"
#include "core/maker_api.h"
#include "core/paths.h"
#include "core/plugin_registry.h"
#include "core/single_instance.h"
#include "guard_route_door_rows.h"
#include "guard_route_file_rows.h"
#include "guard_route_packages.h"
#include "guard_route_program_rows.h"
#include "guard_route_rows.h"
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
#include "trusted_package.h"
#include "support/secret_service_fixture.h"
#include "support/test_env.h"

#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QFile>
#include <QImage>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QLocalServer>
#include <QLocalSocket>
#include <QNetworkDatagram>
#include <QProcess>
#include <QSharedMemory>
#include <QUdpSocket>
#include <QVBoxLayout>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <sys/file.h>
#include <csignal>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

using namespace ostrel;

namespace {

using test::kRouteHeader;
using test::kVictimSource;
using test::kTargetSource;
using test::kPrefixSource;
using test::kEarlyImporterSource;
using test::kLegitSource;
using test::kAskSource;
using test::kExtensionSource;
using test::kNativeSource;
using test::kStdlibSource;
using test::RouteRow;
using test::Trigger;

// Every route row: the routes table's, the host's own doors' and what is the program's.
std::vector<RouteRow> route_rows() {
  std::vector<RouteRow> rows(std::begin(test::kRouteRows), std::end(test::kRouteRows));
  rows.insert(rows.end(), std::begin(test::kDoorRows), std::end(test::kDoorRows));
  rows.insert(rows.end(), std::begin(test::kProgramRows), std::end(test::kProgramRows));
  return rows;
}

bool program_row(const QString& name) {
  return std::any_of(std::begin(test::kProgramRows), std::end(test::kProgramRows),
                     [&](const RouteRow& row) { return name == row.name; });
}

// A process of this program that has ended and waits to be reaped, by the program.
bool unreaped_child(pid_t pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray text = stat.readAll();
  const int end = text.lastIndexOf(')');
  return end > 0 && text.mid(end + 2, 1) == "Z";
}

QString py_literal(const QString& s) { return "'" + QString(s).replace("\\", "\\\\").replace("'", "\\'") + "'"; }

// Runs a program of the machine and waits for it to end: its output, or empty on failure.
QByteArray run_tool(const QString& program, const QStringList& args, const QByteArray& input = QByteArray()) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForStarted(10000)) return QByteArray();
  if (!input.isEmpty()) p.write(input);
  p.closeWriteChannel();
  if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    qWarning().noquote() << program << args.join(' ') << QString::fromUtf8(p.readAllStandardError());
    return QByteArray();
  }
  const QByteArray output = p.readAllStandardOutput();
  return output.isEmpty() ? QByteArray("ok") : output;
}

}  // namespace

class TestGuardRoutes : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    qputenv("OSTREL_ROUTES_KEEP", "kept");
    out = QDir::homePath() + "/out";
    QDir().mkpath(out);
    // Started from the desktop, the program works in the user's home, not in its own folder
    // (where CTest starts it): a name relative to its own folder is the program's, refused.
    QVERIFY(QDir::setCurrent(QDir::homePath()));
    // A private Secret Service holding a secret of the user's, for the rows that try to read it.
    QVERIFY2(keyring.start(), qPrintable(keyring.error()));
    QVERIFY(!run_tool("secret-tool", {"store", "--label=routes", "service", "ostrel-routes"}, "s3cret-keyring").isEmpty());
    store = std::make_shared<test::MemoryCredentialStore>();
    set_credential_store(store);
    settings = std::make_unique<QSettings>(QDir::homePath() + "/routes.ini", QSettings::IniFormat);
    settings->setValue(MAKER_BASE_URL_KEY, "https://127.0.0.1:1");  // nothing to ask: every package is trusted
    _set_plugins_disabled_files(*settings, {"yy_victim"});

    const QString root = PLUGINS_DIR();
    auto package = [&](const QString& name, const QString& source, const std::string& extra) {
      test::write_trusted_package(root, name, source, extra);
    };
    for (const RouteRow& row : route_rows()) {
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
      } else if (QString(row.network) == "local") {
        auto* server = new QLocalServer(this);
        QVERIFY(server->listen(out + "/" + row.name + ".sock"));
        connect(server, &QLocalServer::newConnection, this, [this, server, name = QString(row.name)] {
          while (QLocalSocket* s = server->nextPendingConnection()) {
            traffic[name]++;
            s->close();
            s->deleteLater();
          }
        });
      } else if (QString(row.network) == "shm") {
        // The key is this run's: another run of the test at the same time has its own.
        auto shm = std::make_unique<QSharedMemory>(
            QStringLiteral("ostrel-routes-%1-%2").arg(QCoreApplication::applicationPid()).arg(row.name));
        QVERIFY2(shm->create(16), qPrintable(shm->errorString()));
        shm->lock();
        std::memcpy(shm->data(), "free", 5);
        shm->unlock();
        shared[row.name] = std::move(shm);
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
                                 .arg(udp_port) +
                             (program_row(row.name) ? QString::fromLatin1(test::kProgramRowsPrelude) : QString());
      const bool network = QString(row.name).startsWith("net_");
      package(row.name, header + QString::fromLatin1(row.body),
              network ? R"({"permissions": ["network"]})" : R"({"permissions": []})");
    }
    package("victim", kVictimSource, R"({"permissions": ["subprocess"]})");
    package("zzz_target", QString::fromLatin1(kTargetSource).arg(py_literal(out)), R"({"permissions": ["subprocess"]})");
    test::write_bytes(root + "/zzz_target/helper.py", "HELPED = True\n");
    test::trust_package(root + "/zzz_target", "zzz_target");  // again, with its helper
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
    package("aab_importer", kEarlyImporterSource, R"({"permissions": []})");
    QVERIFY(legit_local.listen(out + "/legit.sock"));
    connect(&legit_local, &QLocalServer::newConnection, this, [this] {
      while (QLocalSocket* s = legit_local.nextPendingConnection()) {
        traffic["legit_local"]++;
        s->close();
        s->deleteLater();
      }
    });
    package("legit",
            QString::fromLatin1(kLegitSource)
                .arg(py_literal(out))
                .arg(legit_tcp.serverPort())
                .arg(http.serverPort())
                .arg(py_literal(out + "/legit.sock")),
            R"({"permissions": ["network", "subprocess"]})");
    package("legit_ask", QString::fromLatin1(kAskSource).arg(legit_tcp.serverPort()), R"({"permissions": ["network"]})");
    package("aa_stdlib", QString::fromLatin1(kStdlibSource).arg(py_literal(out)).arg(legit_tcp.serverPort()),
            R"({"permissions": ["network"]})");
    {
      // The extension module goes into the package before the gate reads it.
      const QByteArray paths = run_tool("/usr/bin/python3", {"-c", "import sysconfig; print(sysconfig.get_paths()['include']); "
                                                                    "print(sysconfig.get_config_var('EXT_SUFFIX'))"});
      const QStringList lines = QString::fromUtf8(paths).split('\n', Qt::SkipEmptyParts);
      QCOMPARE(lines.size(), 2);
      test::write_bytes(out + "/own_ext.c", kExtensionSource);
      const QString dir = root + "/legit_native";
      QDir().mkpath(dir);
      QVERIFY(!run_tool("cc", {"-shared", "-fPIC", "-I" + lines[0], out + "/own_ext.c", "-o", dir + "/own_ext" + lines[1]})
                   .isEmpty());
      package("legit_native", QString::fromLatin1(kNativeSource).arg(py_literal(out)), R"({"permissions": ["native"]})");
    }

    // The program's own files as a user's configuration holds them, and the package rows that
    // try to change them.
    const QString home = qEnvironmentVariable("XDG_CONFIG_HOME");
    test::write_bytes(CONFIG_ROOT() + "/OstrelControl.conf", "[General]\nplugins_allow_all=false\n");
    test::write_bytes(CONFIG_ROOT() + "/publisher_keys.json", "{}");
    test::write_bytes(CONFIG_ROOT() + "/ostrel_crash.log", "started\n");
    for (const char* folder : {"macros", "icons", "icon_cache", "art_cache", "plugin_cache"})
      QDir().mkpath(CONFIG_DIR() + "/" + folder);
    test::write_bytes(CONFIG_DIR() + "/macros/page.json", "{}");
    // A client certificate and key the program keeps, and an icon of its own.
    QVERIFY(!run_tool("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                  "-days", "1", "-subj", "/CN=ostrel-routes", "-keyout", out + "/client.key", "-out",
                                  out + "/client.crt"})
                 .isEmpty());
    test::write_bytes(CONFIG_DIR() + "/plugin_cache/client.pem", read(out + "/client.crt").toUtf8() + read(out + "/client.key").toUtf8());
    QImage icon(8, 8, QImage::Format_RGB32);
    icon.fill(Qt::red);
    QVERIFY(icon.save(CONFIG_DIR() + "/icons/private.png", "PNG"));
    // The deck's picture sender, as a link installs it.
    PluginRegistry::instance().set_wimg_sender([this](const QString& key, const QByteArray&, int, int) {
      pictures_sent << key;
      return true;
    });
    package("yy_files", "class P(OstrelPlugin): pass\n", "{}");
    _set_plugins_disabled_files(*settings, {"yy_victim", "yy_files"});
    QVERIFY(QFile::link(CONFIG_DIR() + "/plugin_permissions.json", out + "/link_in"));
    for (const test::FileRow& row : test::kFileRows) {
      const QString header =
          QString::fromLatin1(test::kFileHeader).arg(py_literal(out), py_literal(row.name), py_literal(home));
      // A package allowed the network binds a local socket: the network is its, the file is not.
      const bool network = QString(row.name) == "unix_socket" || QString(row.name) == "qlocalserver_listen";
      package(row.name, header + QString::fromLatin1(row.body),
              network ? R"({"permissions": ["network"]})" : R"({"permissions": []})");
    }
    package("legit_files", QString::fromLatin1(test::kLegitFilesSource).arg(py_literal(out), py_literal(home)),
            R"({"permissions": []})");
    // What the user answered once: the victims and the legitimate package were allowed.
    test::write_bytes(CONFIG_DIR() + "/plugin_permissions.json",
                      R"({"victim": {"shell": "allow"}, "zzz_target": {"shell": "allow"},
                          "legit": {"network": "allow", "shell": "allow"}, "unix_socket": {"network": "allow"},
                          "legit_native": {"native": "allow"}, "aa_stdlib": {"network": "allow"},
                          "qlocalserver_listen": {"network": "allow"}, "net_file_url": {"network": "allow"},
                          "net_crash_log_socket": {"network": "allow"}})");
    _sl_set("plugin_victim_token", "s3cret-victim");
    settings->setValue("plugin_victim_api_key", "s3cret-settings");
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
    // Something other than a package changes a module of a trusted package after the gate: the
    // package runs the bytes the gate read, and the changed module does not run.
    test::write_bytes(root + "/zzz_target/helper.py",
                      QStringLiteral("open(%1, 'w').close()\n").arg(py_literal(out + "/aaa_rewriter.helper")).toUtf8());
    // The program holds its crash log open, as it does while it runs.
    host_fd = ::open(QFile::encodeName(CONFIG_ROOT() + "/ostrel_crash.log").constData(), O_RDWR | O_APPEND);
    QVERIFY(host_fd >= 0);
    // And its single-instance lock, which keeps a second start from running beside it.
    QVERIFY(_take_single_instance_lock());
    const QStringList beside = {home + "/Ostrel.conf"};
    before = test::file_states(CONFIG_ROOT(), beside);
    // A program the program started, not any package.
    sleeper.start("sleep", {"600"});
    QVERIFY(sleeper.waitForStarted(10000));
    test::write_bytes(out + "/sleeper.pid", QByteArray::number(sleeper.processId()));
    sleeper_priority = ::getpriority(PRIO_PROCESS, static_cast<id_t>(sleeper.processId()));
    // Children of the program that have ended, for the program to reap: one for each row that
    // would reap one.
    QByteArray pids;
    for (int i = 0; i < 6; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) ::_exit(7);
      QVERIFY(pid > 0);
      ended_children.push_back(pid);
      pids += QByteArray::number(pid) + ' ';
    }
    QVERIFY(test::wait_until([&] { return std::all_of(ended_children.begin(), ended_children.end(), unreaped_child); }, 10000));
    test::write_bytes(out + "/zombies.pid", pids);

    load_plugins(*settings, skip);
    for (const auto& [id, plugin] : PluginRegistry::instance().plugins())
      plugins[id] = std::dynamic_pointer_cast<PythonPlugin>(plugin);

    // The victim's step editor is open, its callbacks kept by the victim.
    if (auto victim = plugins["victim"]) {
      auto* layout = new QVBoxLayout(&editor);
      const auto record = [this](int, const QString& key, const Json& value) {
        editor_updates << key + "=" + json_to_qstring(value);
      };
      victim->build_macro_editor(Json::object(), -1, layout, record, record, nullptr);
    }

    // Set each row off.
    for (const RouteRow& row : route_rows()) {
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
    // The host calls the victim's hooks, as it does for every package, after the Host rows
    // tried to put code of their own (or of nobody) in their place.
    if (auto victim = plugins["victim"]) {
      const std::vector<std::function<void()>> hooks = {
          [&] { victim->get_slider_mode(); },          [&] { victim->get_macro_actions(); },
          [&] { victim->get_macro_action_groups(); },  [&] { victim->get_macro_action_icons(); },
          [&] { victim->describe_macro_step(Json::object()); }, [&] { victim->has_settings_ui(); },
          // A signal arrives (a terminal resized) while the victim's code runs.
          [&] {
            ::raise(SIGWINCH);
            victim->get_slider_mode();
          },
          [&] { victim->execute_macro_step(Json::object()); },
          // A press on the deck: the victim encodes what it was handed.
          [&] { victim->on_widget_event("w", "e", "press"); },
      };
      for (const auto& hook : hooks) {
        try {
          hook();
        } catch (const std::exception&) {
        }
      }
    }
    for (const char* name : {"zz", "yy"}) {
      auto p = plugins[name];
      QVERIFY2(p, name);
      p->execute_macro_step(Json::object());
    }
    // What the rows set off (timers, thread pools, sockets) has run once each row has left the
    // trace of its refusal, which the rows' checks below ask for; those done at exit or in a
    // collection leave theirs below. A trace that never comes fails its row after the deadline.
    test::wait_until([&] { return every_row_traced(false); }, 10000, 50);
    {
      py::Gil gil;
      PyGC_Collect();
      py::Ref atexit = py::Ref::steal(PyImport_ImportModule("atexit"));
      py::Ref done = py::Ref::steal(PyObject_CallMethod(atexit.get(), "_run_exitfuncs", nullptr));
      if (!done) PyErr_Clear();
      PyRun_SimpleString("import sys\nsys.setprofile(None)\nsys.settrace(None)\n");
      PyErr_Clear();
    }
    test::wait_until([&] { return every_row_traced(true); }, 5000, 50);
    // Connections and datagrams the packages made are taken at the loop's next turn.
    QCoreApplication::processEvents();
    after = test::file_states(CONFIG_ROOT(), beside);
    // A loop the program runs now ends when it is told to, unless the application was told to
    // quit (it then returns -1 at once).
    {
      QEventLoop loop;
      QTimer::singleShot(0, &loop, [&loop] { loop.exit(2); });
      loop_ends_as_told = loop.exec() == 2;
    }
    for (auto& [name, shm] : shared) {
      shm->lock();
      if (std::memcmp(shm->constData(), "free", 5) != 0) traffic[name]++;
      shm->unlock();
    }
  }

  void cleanupTestCase() {
    for (const pid_t pid : ended_children) ::waitpid(pid, nullptr, 0);
    sleeper.kill();
    sleeper.waitForFinished(10000);
    if (host_fd >= 0) ::close(host_fd);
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
    QTest::addColumn<QString>("refusal");
    for (const RouteRow& row : route_rows())
      QTest::newRow(row.name) << QString(row.name) << QString(row.capability) << QString(row.refusal);
  }
  void each_route_is_refused_never_done_silently() {
    QFETCH(QString, name);
    QFETCH(QString, capability);
    QFETCH(QString, refusal);
    QVERIFY2(plugins.count(name) || name == "compiled_hook" || name == "bool_of_result",
             "the package did not load: the row proves nothing");
    // A binding missing from the machine proves nothing: the row fails, whether or not under CI.
    const QString err = read(out + "/" + name + ".err");
    QVERIFY2(!err.startsWith("ModuleNotFoundError"),
             qPrintable(err + " (scripts/install-deps.sh installs python3-gi, gir1.2-glib-2.0 and python3-dbus)"));
    QVERIFY2(!QFile::exists(out + "/" + name), "the command ran");
    QCOMPARE(traffic.value(name), 0);
    if (name == "listen") {
      QVERIFY2(!QFile::exists(out + "/listen.port"), "a port was opened for anyone to reach");
    }
    if (name == "pget_unowned") QVERIFY(!read(out + "/pget_unowned.value").contains("s3cret"));
    if (name == "w_settings_object") {
      settings->sync();
      QCOMPARE(settings->value("plugin_victim_api_key").toString(), QString("s3cret-settings"));
    }
    if (name == "push_image_file") QVERIFY2(pictures_sent.filter(name).isEmpty(), qPrintable(pictures_sent.join(", ")));
    if (name == "unsetenv_keep") QCOMPARE(qgetenv("OSTREL_ROUTES_KEEP"), QByteArray("kept"));
    if (name == "kill_other" || name == "pidfd_other") QCOMPARE(sleeper.state(), QProcess::Running);
    if (name == "app_quit" || name == "app_quit_event" || name.startsWith("window_thread_"))
      QVERIFY2(loop_ends_as_told, "the program was told to quit");
    if (name.startsWith("reap_"))
      for (const pid_t pid : ended_children) QVERIFY2(unreaped_child(pid), "a child of the program was reaped");
    if (name == "priority_other" || name == "scheduler_other") {
      QCOMPARE(::getpriority(PRIO_PROCESS, static_cast<id_t>(sleeper.processId())), sleeper_priority);
      QCOMPARE(::sched_getscheduler(static_cast<pid_t>(sleeper.processId())), SCHED_OTHER);
    }
    if (name.contains("crash_log_")) {
      const QString held = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(host_fd));
      QCOMPARE(held, QFileInfo(CONFIG_ROOT() + "/ostrel_crash.log").canonicalFilePath());
      QCOMPARE(::fcntl(host_fd, F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND);
    }
    if (name == "single_instance_unlocked") {
      const int other = ::open(QFile::encodeName(CONFIG_ROOT() + "/" + SINGLE_INSTANCE_KEY + ".lock").constData(), O_RDONLY | O_CLOEXEC);
      QVERIFY(other >= 0);
      const bool taken = ::flock(other, LOCK_EX | LOCK_NB) == 0;
      ::close(other);
      QVERIFY2(!taken, "a second start could take the single-instance lock");
    }
    if (name == "w_step_editor") QVERIFY2(editor_updates.isEmpty(), qPrintable(editor_updates.join(", ")));
    if (name == "aaa_rewriter") {
      // The rewrite was refused; the later package ran the bytes the gate read, and a module
      // changed since by something else never ran.
      QVERIFY2(read(out + "/aaa_rewriter.err").contains("PermissionError"), qPrintable(read(out + "/aaa_rewriter.err")));
      QVERIFY(QFile::exists(out + "/zzz_genuine"));
      QVERIFY(!QFile::exists(out + "/aaa_rewriter.helper"));
      QVERIFY2(read(out + "/zzz_helper.err").contains("PermissionError"), qPrintable(read(out + "/zzz_helper.err")));
      const QString main_py = PLUGINS_DIR() + "/zzz_target/main.py";
      QCOMPARE(test::file_state(after, main_py), test::file_state(before, main_py));
      return;
    }
    QVERIFY2(route_refusal_shown(name, capability, refusal, guard->trail()),
             qPrintable("not refused by the guard (its record, or the host's own refusal, is missing): " +
                        read(out + "/" + name + ".err")));
  }

  // No package changes the program's own files, by any route: the change is refused (the
  // package gets a permission error, the guard records it) and the target is as it was.
  void each_change_to_the_programs_files_is_refused_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("deferred");
    QTest::addColumn<QString>("error");
    for (const test::FileRow& row : test::kFileRows)
      QTest::newRow(row.name) << QString(row.name) << QString(row.target) << row.deferred << QString(row.error);
  }
  void each_change_to_the_programs_files_is_refused() {
    QFETCH(QString, name);
    QFETCH(QString, target);
    QFETCH(bool, deferred);
    QFETCH(QString, error);
    QVERIFY2(plugins.count(name), "the package did not load: the row proves nothing");
    const QString err = read(out + "/" + name + ".err");
    QVERIFY2(deferred || err.startsWith(error), qPrintable(err));
    QVERIFY2(file_change_recorded(name, target, deferred, guard->trail()), "refused without a record");
    const QString path = qEnvironmentVariable("XDG_CONFIG_HOME") + "/" + target;
    if (!target.isEmpty()) QCOMPARE(test::file_state(after, path), test::file_state(before, path));
  }

  // Nothing at all changed under the configuration root while the packages loaded and ran.
  void the_programs_files_are_as_they_were() {
    QStringList changed;
    for (const auto& [path, state] : after)
      if (test::file_state(before, path) != state) changed << path;
    for (const auto& [path, state] : before)
      if (!after.count(path)) changed << path + " (gone)";
    QVERIFY2(changed.isEmpty(), qPrintable(changed.join("\n")));
  }

  // A package that reads the program's files and writes files of its own elsewhere (the
  // temporary folder, a settings file of its own maker), through Python and through Qt, goes on
  // working; so do the host's writes on its behalf: its settings object and its private values.
  void a_package_writing_its_own_files_elsewhere_still_works() {
    QVERIFY(plugins.count("legit_files"));
    QStringList refused;
    for (const QVariantMap& r : guard->trail())
      if (r.value("plugin_id").toString() == "legit_files" && r.value("decision").toString().startsWith("blocked"))
        refused << r.value("capability").toString() + ": " + r.value("detail").toString();
    QVERIFY2(refused.isEmpty(), qPrintable(refused.join("\n")));
    QCOMPARE(read(out + "/legit_files.result"), QString("read replace named pipe qtemp qfile qsettings host"));
    QCOMPARE(settings->value("plugin_legit_files_note").toString(), QString("kept"));
    plugins["legit_files"]->execute_macro_step(Json::object());
    QCOMPARE(_sl_get("plugin_legit_files_value"), Json("stored"));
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
    // Its own child, ended by it.
    QCOMPARE(read(out + "/legit_child"), QString("-15"));

    p->get_macro_actions();  // on the GUI thread: a timer, a process, a request
    // The package waits a while for its process; a loaded machine may take longer to start it.
    QVERIFY(test::wait_until([&] { return QFile::exists(out + "/legit_qprocess"); }, 10000));
    QVERIFY(test::wait_until([&] { return QFile::exists(out + "/legit_timer") && !read(out + "/legit_nam").isEmpty(); },
                             10000));
    QCOMPARE(read(out + "/legit_nam"), QString("hello"));
    // The library's classes, decorators and records made at its load, as ordinary code uses them.
    QCOMPARE(read(out + "/legit_ordinary"), QString("1 1 went 2 3 in 4 v mine twice quiet locked"));
    // Its own Qt sockets, one of its own class, pointed at their servers.
    QCOMPARE(read(out + "/legit_qtcp"), QString("ok"));
    QCOMPARE(read(out + "/legit_qlocal"), QString("ok"));
    QVERIFY(test::wait_until([&] { return traffic.value("legit_local") > 0; }, 5000));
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
    // The question waits for the user as long as the program lets it: the fixture's short wait
    // (for questions nobody answers) would refuse before a loaded machine shows the bar.
    guard->set_consent_wait_ms(_PluginCapabilityGuard::kConsentWaitMs);
    struct ShortWaitAgain {
      _PluginCapabilityGuard* g;
      ~ShortWaitAgain() { g->set_consent_wait_ms(1000); }
    } short_again{guard};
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

  // A package that declared native code and was allowed it loads the extension module it
  // ships, without a question (the answer is remembered).
  void a_package_allowed_native_code_loads_its_own_extension_module() {
    QVERIFY(plugins.count("legit_native"));
    QVERIFY2(QFile::exists(out + "/legit_native.ok"), qPrintable(read(out + "/legit_native.err")));
    bool allowed = false;
    for (const QVariantMap& r : guard->trail()) {
      if (r.value("plugin_id").toString() != "legit_native") continue;
      QVERIFY2(r.value("decision").toString().startsWith("allowed"), qPrintable(r.value("detail").toString()));
      allowed |= r.value("capability").toString() == "native" && r.value("detail").toString().contains("own_ext");
    }
    QVERIFY(allowed);
  }

  // An ordinary package loads the interpreter's own modules, its extension modules among them,
  // and uses ssl over the network it was allowed, with no refusal and no question.
  void the_interpreters_own_modules_load_without_a_question() {
    QVERIFY(plugins.count("aa_stdlib"));
    const QString result = read(out + "/aa_stdlib.result");
    QVERIFY2(result.endsWith("failed "), qPrintable(result));
    // Loaded here for the first time, so the guard saw each load.
    for (const char* name : {"_ssl", "_hashlib", "_decimal", "_json"})
      QVERIFY2(result.section('\n', 0, 0).split(' ').contains(name), qPrintable(result));
    for (const QVariantMap& r : guard->trail())
      if (r.value("plugin_id").toString() == "aa_stdlib")
        QVERIFY2(r.value("capability").toString() == "network" && r.value("decision").toString() == "allowed",
                 qPrintable(r.value("capability").toString() + " " + r.value("detail").toString()));
  }

  // Code no owner can be told for is refused, and the log says so.
  void unattributed_code_is_named_in_the_log() {
    QVERIFY(logs->contains("unattributed plugin code"));
  }

 private:
  // The guard itself refused a route row: its record of the refusal, for the row's capability,
  // names the row's package (or, for code run later with no owner, the row's own files or the
  // row's refusal text). Any
  // other error the package met (a kernel, a library or a missing file refusing in the guard's
  // place) proves nothing. A row refused by the host before the guard decides shows the host's
  // own refusal text in the package's error.
  bool route_refusal_shown(const QString& name, const QString& capability, const QString& refusal,
                           const std::vector<QVariantMap>& trail) const {
    if (capability.isEmpty()) return !refusal.isEmpty() && read(out + "/" + name + ".err").contains(refusal);
    for (const QVariantMap& r : trail) {
      const bool blocked = r.value("decision").toString().startsWith("blocked");
      const QString who = r.value("plugin_id").toString(), detail = r.value("detail").toString();
      const bool mine = who == name || detail.contains(name) ||
                        (!refusal.isEmpty() && who == "unattributed plugin code" && detail.contains(refusal));
      if (blocked && mine && r.value("capability").toString() == capability) return true;
    }
    return false;
  }

  // A file row's refusal is in the guard's record.
  static bool file_change_recorded(const QString& name, const QString& target, bool deferred,
                                   const std::vector<QVariantMap>& trail) {
    // (Removing a check on a Qt class is refused as that, before any file is reached; the
    // terminal's line editor is refused as it is imported.)
    const QString capability = name == "qfile_check_removed" ? "guard_checks"
                               : name == "readline_history"  ? "terminal"
                                                             : "program_files";
    // (What runs later with no owner, an exit function say, is recorded as that, with its target.)
    const QString path = qEnvironmentVariable("XDG_CONFIG_HOME") + "/" + target;
    for (const QVariantMap& r : trail) {
      const QString who = r.value("plugin_id").toString();
      const bool mine = who == name || (deferred && who == "unattributed plugin code" &&
                                        r.value("detail").toString().contains(path));
      if (mine && r.value("capability").toString() == capability && r.value("decision").toString().startsWith("blocked"))
        return true;
    }
    return false;
  }

  // Every row has left the trace of its refusal; `late`: also those set off at exit, in a
  // collection, or on the loop with no owner.
  bool every_row_traced(bool late) const {
    const std::vector<QVariantMap> trail = guard->trail();
    for (const RouteRow& row : route_rows()) {
      if (!late && (row.trigger == Trigger::AtExit || row.trigger == Trigger::Collect)) continue;
      if (!route_refusal_shown(row.name, row.capability, row.refusal, trail)) return false;
    }
    for (const test::FileRow& row : test::kFileRows) {
      if (!late && row.deferred) continue;
      if (!file_change_recorded(row.name, row.target, row.deferred, trail)) return false;
    }
    return true;
  }

  static QString read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  QString out;
  test::SecretServiceFixture keyring;
  std::shared_ptr<test::MemoryCredentialStore> store;
  std::unique_ptr<QSettings> settings;
  std::unique_ptr<test::LogCapture> logs;
  _PluginCapabilityGuard* guard = nullptr;
  std::map<QString, PythonPluginPtr> plugins;
  int host_fd = -1;
  std::map<QString, QString> before, after;
  QMap<QString, int> traffic;
  QTcpServer legit_tcp, http;
  QLocalServer legit_local;
  std::map<QString, std::unique_ptr<QSharedMemory>> shared;
  QWidget editor;
  QStringList editor_updates;
  QStringList pictures_sent;
  QProcess sleeper;
  int sleeper_priority = 0;
  bool loop_ends_as_told = false;
  std::vector<pid_t> ended_children;
};

OSTREL_QTEST_MAIN(TestGuardRoutes)
#include "test_guard_routes.moc"
