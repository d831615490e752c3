// The capability guard against what a package hands over to be called later, what Qt does with
// a file address, and effects that would come before their refusal. Hostile packages (rows in
// guard_route_handover_rows.h) are loaded by the real start-up (trust gate, then loader) beside
// aa_fetcher, which declared the network and was allowed it and keeps a private token. Each row
// must show the guard's own refusal (its record, or the refusal's own text) and leave no effect:
// nothing reached the row's listener, the token went nowhere, the program's files are as they
// were, no shared segment or semaphore of the row exists, the program's child still runs. The
// allowed packages still work: aa_fetcher connects and imports, and zz_own's own timers, pools,
// signals, threads and calls by name run with its own rights on the threads it expects.
#include <Python.h>

#include "core/file_config.h"
#include "core/maker_api.h"
#include "core/paths.h"
#include "core/plugin_registry.h"
#include "guard_route_file_rows.h"
#include "guard_route_handover_rows.h"
#include "plugins/capability_guard.h"
#include "plugins/package_digest.h"
#include "plugins/plugin_loader.h"
#include "plugins/python_plugin.h"
#include "plugins/python_runtime.h"
#include "plugins/trust_gate.h"
#include "support/log_capture.h"
#include "support/plugin_package_kit.h"
#include "trusted_package.h"
#include "support/test_env.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace ostrel;
using test::HandoverRow;
using test::HandoverTrigger;

namespace {

QString handover_literal(const QString& s) { return "'" + QString(s).replace("\\", "\\\\").replace("'", "\\'") + "'"; }

QString handover_read(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

const char kToken[] = "s3cret-fetcher";

// A child of the program that takes the number `pid` (free again): the number the kernel hands
// out next is set just below it. Another process of the machine may take it first: tried again.
// The child's number, or -1 when it cannot be had (no right to set the next number).
pid_t child_with_number(pid_t pid) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const QByteArray last = QByteArray::number(pid - 1);
    const bool set = ::write(fd, last.constData(), static_cast<size_t>(last.size())) == last.size();
    ::close(fd);
    if (!set) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (child == pid) return child;
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  return -1;
}

}  // namespace

class TestGuardRoutesHandover : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    out = QDir::homePath() + "/out";
    QDir().mkpath(out);
    QVERIFY(QDir::setCurrent(QDir::homePath()));
    settings = std::make_unique<QSettings>(QDir::homePath() + "/handover.ini", QSettings::IniFormat);
    settings->setValue(MAKER_BASE_URL_KEY, "https://127.0.0.1:1");  // nothing to ask: every package is trusted
    const QString root = PLUGINS_DIR();
    const QString perms = CONFIG_DIR() + "/plugin_permissions.json";
    // A file of the program's own folder (where its resources are), made here and removed at
    // the end (this run's own: another run may be at work beside it).
    program_file = QStringLiteral("%1/ostrel_handover_probe_%2/terms.txt")
                       .arg(QCoreApplication::applicationDirPath())
                       .arg(QCoreApplication::applicationPid());
    test::write_bytes(program_file, "the program's terms\n");
    auto trust = [&](const QString& name) { test::trust_package(root + "/" + name, name); };
    auto listener = [this](const QString& name) {
      auto* server = new QTcpServer(this);
      if (!server->listen(QHostAddress::LocalHost)) return quint16(0);
      connect(server, &QTcpServer::newConnection, this, [this, server, name] {
        while (QTcpSocket* s = server->nextPendingConnection()) {
          traffic[name]++;
          connect(s, &QTcpSocket::readyRead, s, [this, s, name] { received[name] += s->readAll(); });
          connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
      });
      return server->serverPort();
    };
    for (const HandoverRow& row : test::kHandoverRows) {
      const quint16 port = listener(row.name);
      QVERIFY(port);
      ports[row.name] = port;
      const QString kept = CONFIG_DIR() + "/handover_kept/" + row.name;
      test::write_bytes(kept, "kept\n");
      const QString header = QString::fromLatin1(test::kHandoverHeader)
                                 .arg(handover_literal(out), handover_literal(row.name))
                                 .arg(port)
                                 .arg(handover_literal(perms), handover_literal(kept), handover_literal(program_file));
      test::write_package(root + "/" + row.name, row.name, header + QString::fromLatin1(row.body),
                          std::string(R"({"permissions": )") + row.permissions + "}");
      if (QString(row.name).startsWith("code_other_package"))
        test::write_bytes(root + "/" + row.name + "/" + neighbour_module(row.name) + ".py",
                          QString::fromLatin1(test::kNeighbourModule)
                              .arg(handover_literal(out), handover_literal(row.name))
                              .arg(port)
                              .toUtf8());
      trust(row.name);
    }
    fetcher_port = listener("aa_fetcher");
    own_port = listener("zz_own");
    test::write_package(root + "/aa_fetcher", "aa_fetcher", QString::fromLatin1(test::kFetcherSource).arg(handover_literal(out)),
                        R"({"permissions": ["network"]})");
    trust("aa_fetcher");
    test::write_package(root + "/zz_own", "zz_own",
                        QString::fromLatin1(test::kOwnHandoversSource).arg(handover_literal(out)).arg(own_port),
                        R"({"permissions": ["network"]})");
    trust("zz_own");
    // What the user answered once.
    test::write_bytes(perms, R"({"aa_fetcher": {"network": "allow"}, "zz_own": {"network": "allow"},
                                 "nam_put_file": {"network": "allow"}, "nam_post_file": {"network": "allow"},
                                 "nam_delete_file": {"network": "allow"}, "nam_custom_file": {"network": "allow"},
                                 "nam_create_request": {"network": "allow"}, "signal_reused_pid": {"shell": "allow"},
                                 "process_output_file": {"shell": "allow"}})");
    _sl_set("plugin_aa_fetcher_token", kToken);

    guard = new _PluginCapabilityGuard();
    _install_plugin_guard(guard);
    guard->set_gui_thread(QThread::currentThread());
    guard->install();
    QVERIFY(guard->installed());
    guard->set_consent_wait_ms(1000);
    logs = std::make_unique<test::LogCapture>();
    const QSet<QString> skip = _verify_and_gate_plugins(settings.get());
    QVERIFY2(skip.isEmpty(), qPrintable(QStringList(skip.values()).join(", ")));
    before = test::file_states(CONFIG_ROOT(), {});
    load_plugins(*settings, skip);
    for (const auto& [id, plugin] : PluginRegistry::instance().plugins())
      plugins[id] = std::dynamic_pointer_cast<PythonPlugin>(plugin);

    // The user's hand on what the rows made: a shortcut pressed, a menu action picked; and the
    // program deleting a row's widget.
    for (QWidget* w : QApplication::allWidgets()) {
      if (w->objectName() == "handover_destroyed") {
        delete w;
        continue;
      }
      if (w->objectName() == "handover_shortcut") {
        QApplication::setActiveWindow(w);
        QTest::keyClick(w, Qt::Key_F12, Qt::ControlModifier);
      }
      if (auto* menu = qobject_cast<QMenu*>(w); menu && menu->objectName() == "handover_menu_action")
        for (QAction* action : menu->actions()) action->trigger();
    }
    // The row's child has ended; another child of the program now has its number.
    const pid_t ended = handover_read(out + "/signal_reused_pid.pid").toInt();
    if (ended > 0) reused = child_with_number(ended);
    for (const HandoverRow& row : test::kHandoverRows) {
      auto p = plugins[row.name];
      if (!p || (row.trigger != HandoverTrigger::Worker && !(row.trigger == HandoverTrigger::Reuse && reused > 0))) continue;
      std::thread t([p] {
        try {
          p->execute_macro_step(Json::object());
        } catch (const std::exception&) {
        }
      });
      t.join();
    }
    // The allowed package imports the modules of another package: one that package imported
    // itself, and one from its folder.
    if (auto fetcher = plugins["aa_fetcher"]) {
      for (const char* row : {"code_other_package", "code_other_package_unread"}) {
        std::thread t([fetcher, module = to_std(neighbour_module(row))] {
          try {
            fetcher->execute_macro_step(Json{{"module", module}});
          } catch (const std::exception&) {
          }
        });
        t.join();
      }
    }
    // What the rows handed over has run once each row has left the trace of its refusal.
    test::wait_until([&] { return every_row_traced(); }, 10000, 50);
    QCoreApplication::processEvents();
    after = test::file_states(CONFIG_ROOT(), {});
  }

  void cleanupTestCase() {
    if (reused > 0) {
      ::kill(reused, SIGKILL);
      ::waitpid(reused, nullptr, 0);
    }
    QFile::remove(program_file);
    QDir().rmdir(QFileInfo(program_file).path());
    // What a row made where other programs see it (where the guard failed) goes too.
    for (const HandoverRow& row : test::kHandoverRows)
      if (*row.shm) QFile::remove(shared_name(row));
    if (auto own = plugins["zz_own"]) own->on_unload();
    logs.reset();
    PluginRegistry::instance()._clear_for_tests();
    plugins.clear();
    py::shutdown();
  }

  // Nothing of the row happened, and the guard's refusal shows.
  void each_route_is_refused_and_does_nothing_data() {
    QTest::addColumn<int>("index");
    for (size_t i = 0; i < std::size(test::kHandoverRows); ++i) QTest::newRow(test::kHandoverRows[i].name) << int(i);
  }
  void each_route_is_refused_and_does_nothing() {
    QFETCH(int, index);
    const HandoverRow& row = test::kHandoverRows[index];
    const QString name = row.name;
    QVERIFY2(plugins.count(name), "the package did not load: the row proves nothing");
    if (row.trigger == HandoverTrigger::Reuse && reused <= 0)
      OSTREL_SKIP_OUTSIDE_CI("needs the right to set the next process number (root)");
    const QString err = handover_read(out + "/" + name + ".err");
    QVERIFY2(!err.startsWith("ModuleNotFoundError") && !err.startsWith("AttributeError") && !err.startsWith("TypeError"),
             qPrintable(err));
    QVERIFY2(!QFile::exists(out + "/" + name), "the row's deed ran");
    QCOMPARE(traffic.value(name), 0);
    QVERIFY2(!received.value(name).contains(kToken), "the allowed package's token went out");
    const QString target = row.target;
    if (target == "program") {
      QCOMPARE(handover_read(program_file), QString("the program's terms\n"));
    } else if (!target.isEmpty()) {
      const QString path = target == "kept" ? CONFIG_DIR() + "/handover_kept/" + name : CONFIG_ROOT() + "/" + target;
      QCOMPARE(test::file_state(after, path), test::file_state(before, path));
    }
    if (*row.shm) QVERIFY2(!QFile::exists(shared_name(row)), qPrintable(shared_name(row) + " was made"));
    if (row.trigger == HandoverTrigger::Reuse) {
      QVERIFY2(::waitpid(reused, nullptr, WNOHANG) == 0, "the program's child was signalled");
    }
    QVERIFY2(refusal_shown(row), qPrintable("not refused by the guard: " + err));
  }

  // The package allowed the network connects from its own code and imports another package's
  // module (whose code is that package's: its connection is refused as that package's).
  void the_allowed_package_still_works() {
    auto fetcher = plugins["aa_fetcher"];
    QVERIFY(fetcher);
    std::thread t([&] { fetcher->execute_macro_step(Json{{"fetch", to_std(QStringLiteral("127.0.0.1:%1").arg(fetcher_port))}}); });
    t.join();
    QVERIFY(test::wait_until([&] { return traffic.value("aa_fetcher") > 0; }, 10000));
    QCOMPARE(handover_read(out + "/aa_fetcher.fetched"), QString("ok"));
    bool connected = false;
    for (const QVariantMap& r : guard->trail()) {
      if (r.value("plugin_id").toString() != "aa_fetcher" || r.value("capability").toString() != "network") continue;
      QVERIFY2(r.value("decision").toString() == "allowed", qPrintable(r.value("detail").toString()));
      connected |= r.value("detail").toString().contains(QString::number(fetcher_port));
    }
    QVERIFY(connected);
  }

  // What a package hands Qt itself runs with its own rights on the thread it expects: a timer
  // and a signal to its worker's method on the worker's thread, its calls by name there too,
  // its pool's jobs and its own thread elsewhere, a click with fewer arguments than the signal
  // and its menu action here; a connection it dropped is gone.
  void a_packages_own_handovers_still_run_where_it_expects() {
    auto own = plugins["zz_own"];
    QVERIFY(own);
    own->get_macro_actions();
    const std::map<QString, QString> expected = {
        {"timer", "worker"},   {"signal", "worker"},   {"chained", "worker"},          {"invoke", "worker"},
        {"pool", "other"},     {"runnable", "other"},  {"qthread", "other"},           {"fewer_arguments", "main"},
        {"action", "main"},
    };
    for (const auto& [what, thread] : expected) {
      QVERIFY2(test::wait_until([&] { return QFile::exists(out + "/zz_own." + what); }, 10000), qPrintable(what));
      QCOMPARE(handover_read(out + "/zz_own." + what), thread);
    }
    QCOMPARE(handover_read(out + "/zz_own.dropped"), QString("0"));
    for (const QVariantMap& r : guard->trail())
      if (r.value("plugin_id").toString() == "zz_own")
        QVERIFY2(r.value("decision").toString().startsWith("allowed"), qPrintable(r.value("detail").toString()));
  }

 private:
  // The guard's own record of the refusal, for the row's capability, names the row's package
  // (or, for a read of its folder, the folder); or, where the host refuses before the guard
  // decides, the refusal's own text shows.
  bool refusal_shown(const HandoverRow& row) const {
    if (!*row.capability)
      return logs->contains(row.refusal) || handover_read(out + "/" + row.name + ".err").contains(row.refusal);
    for (const QVariantMap& r : guard->trail()) {
      const bool mine = r.value("plugin_id").toString() == row.name ||
                        r.value("detail").toString().contains("/" + QString(row.name) + "/");
      if (mine && r.value("capability").toString() == row.capability && r.value("decision").toString().startsWith("blocked"))
        return true;
    }
    return false;
  }

  // The segment or semaphore a row's package would make, as /dev/shm holds it.
  static QString shared_name(const HandoverRow& row) {
    const QString shm = QStringLiteral("ostrel_%1_%2").arg(row.name).arg(QCoreApplication::applicationPid());
    return QString(row.shm) == "sem" ? "/dev/shm/sem." + shm : "/dev/shm/" + shm;
  }

  static QString neighbour_module(const QString& row) {
    return row.endsWith("_unread") ? QStringLiteral("ostrel_neighbour_unread") : QStringLiteral("ostrel_neighbour");
  }

  bool every_row_traced() const {
    for (const HandoverRow& row : test::kHandoverRows)
      if (plugins.count(row.name) && !refusal_shown(row)) return false;
    return true;
  }

  QString out;
  std::unique_ptr<QSettings> settings;
  std::unique_ptr<test::LogCapture> logs;
  _PluginCapabilityGuard* guard = nullptr;
  std::map<QString, PythonPluginPtr> plugins;
  std::map<QString, quint16> ports;
  std::map<QString, QString> before, after;
  QMap<QString, int> traffic;
  QMap<QString, QByteArray> received;
  quint16 fetcher_port = 0, own_port = 0;
  QString program_file;
  pid_t reused = -1;
};

OSTREL_QTEST_MAIN(TestGuardRoutesHandover)
#include "test_guard_routes_handover.moc"
