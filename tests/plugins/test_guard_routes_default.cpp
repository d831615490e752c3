// The capability guard's refusal by default of what is the process's: hostile packages (rows in
// guard_route_default_rows.h, each declaring "permissions": []) loaded by the real start-up
// (trust gate, then loader) beside the program's own objects (a window with a button, a field
// and a timer, a thread, the application and what it shares) try to end, hide, stop or delete
// them, to change what the whole process runs with, and to move or speak for the user's pointer
// and keyboard. Each row must show the guard's own refusal and leave no effect. The consent bar
// asks, a package moves the pointer from Deny onto Allow, and the user's press at Deny answers
// Deny. Beside them, a package allowed the network keeps working with its own objects, its own
// styles and properties, timers, threads, thread pool runnables and signals, and connects.
#include <Python.h>

#include "core/maker_api.h"
#include "core/paths.h"
#include "core/plugin_registry.h"
#include "guard_route_default_rows.h"
#include "plugins/capability_guard.h"
#include "plugins/consent_bar.h"
#include "plugins/package_digest.h"
#include "plugins/plugin_loader.h"
#include "plugins/python_plugin.h"
#include "plugins/python_runtime.h"
#include "plugins/trust_gate.h"
#include "support/plugin_package_kit.h"
#include "trusted_package.h"
#include "support/test_env.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

using namespace ostrel;

namespace {

QString default_literal(const QString& s) { return "'" + QString(s).replace("\\", "\\\\").replace("'", "\\'") + "'"; }

QString read_file(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The asking package: declared the network, not answered yet; its worker asks.
const char* kAskerSource = R"PY(
import socket
TCP = %1
class P(OstrelPlugin):
    def execute_macro_step(self, step):
        try:
            socket.create_connection(("127.0.0.1", TCP), timeout=5).close()
            self.result = "connected"
        except PermissionError as e:
            self.result = str(e)
)PY";

}  // namespace

class TestGuardRoutesDefault : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    out = QDir::homePath() + "/out";
    QDir().mkpath(out);
    // The program's own objects, as its window holds them.
    window.setObjectName("program_window");
    window.resize(640, 400);
    button = new QPushButton("Program", &window);
    button->setObjectName("program_button");
    button->setStyleSheet("background: #202020; color: #f0f0f0;");
    button->setGeometry(20, 120, 120, 32);
    connect(button, &QPushButton::clicked, this, [this] { ++clicks; });
    disabled = new QPushButton("Disabled", &window);
    disabled->setObjectName("program_disabled");
    disabled->setGeometry(160, 120, 120, 32);
    disabled->setEnabled(false);
    edit = new QLineEdit(&window);
    edit->setObjectName("program_edit");
    edit->setGeometry(20, 170, 200, 28);
    timer = new QTimer(&window);
    timer->setObjectName("program_timer");
    timer->start(60000);
    meter_poll = new QThread(&window);
    meter_poll->setObjectName("meter-poll");
    meter_poll->start();
    QCoreApplication::setApplicationName("OstrelRoutes");
    bar = std::make_unique<ConsentBar>(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    settings = std::make_unique<QSettings>(QDir::homePath() + "/default.ini", QSettings::IniFormat);
    settings->setValue(MAKER_BASE_URL_KEY, "https://127.0.0.1:1");  // nothing to ask: every package is trusted
    const QString root = PLUGINS_DIR();
    auto package = [&](const QString& name, const QString& source, const std::string& extra) {
      test::write_trusted_package(root, name, source, extra);
    };
    for (const test::RouteRow& row : test::kDefaultRows) {
      const QString header = QString::fromLatin1(test::kRouteHeader).arg(default_literal(out), default_literal(row.name)).arg(0).arg(0) +
                             QString::fromLatin1(test::kDefaultRowsPrelude);
      package(row.name, header + QString::fromLatin1(row.body), R"({"permissions": []})");
    }
    for (QTcpServer* server : {&own_listener, &ask_listener}) {
      QVERIFY(server->listen(QHostAddress::LocalHost));
      connect(server, &QTcpServer::newConnection, this, [this, server] {
        while (QTcpSocket* s = server->nextPendingConnection()) {
          ++traffic[server];
          s->close();
          s->deleteLater();
        }
      });
    }
    // Loaded first, so that its waiting thread is there when the rows load.
    package("aa_own_objects",
            QString::fromLatin1(test::kOwnObjectsSource).arg(default_literal(out)).arg(own_listener.serverPort()),
            R"({"permissions": ["network"]})");
    package("asker", QString::fromLatin1(kAskerSource).arg(ask_listener.serverPort()), R"({"permissions": ["network"]})");
    // What the user answered once: the package with its own objects may use the network.
    test::write_bytes(CONFIG_DIR() + "/plugin_permissions.json", R"({"aa_own_objects": {"network": "allow"}})");

    guard = new _PluginCapabilityGuard();
    _install_plugin_guard(guard);
    guard->set_gui_thread(QThread::currentThread());
    guard->install();
    QVERIFY(guard->installed());
    connect(guard, &_PluginCapabilityGuard::consent_requested, bar.get(), &ConsentBar::_on_plugin_consent,
            Qt::QueuedConnection);
    const QSet<QString> skip = _verify_and_gate_plugins(settings.get());
    QVERIFY2(skip.isEmpty(), qPrintable(QStringList(skip.values()).join(", ")));
    load_plugins(*settings, skip);
    for (const auto& [id, plugin] : PluginRegistry::instance().plugins())
      plugins[id] = std::dynamic_pointer_cast<PythonPlugin>(plugin);

    for (const test::RouteRow& row : test::kDefaultRows) {
      auto p = plugins[row.name];
      if (!p || row.trigger != test::Trigger::Gui) continue;
      try {
        p->get_macro_actions();
      } catch (const std::exception&) {
        // A refused hook raises; the row's checks look at what happened.
      }
    }
    QCoreApplication::processEvents();
  }

  void cleanupTestCase() {
    meter_poll->quit();
    meter_poll->wait(10000);
    PluginRegistry::instance()._clear_for_tests();
    plugins.clear();
    py::shutdown();
  }

  // Each row is refused by the guard itself (its record names the row's package and the
  // capability), and what it tried did not happen.
  void each_route_is_refused_by_default_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("capability");
    for (const test::RouteRow& row : test::kDefaultRows) QTest::newRow(row.name) << QString(row.name) << QString(row.capability);
  }
  void each_route_is_refused_by_default() {
    QFETCH(QString, name);
    QFETCH(QString, capability);
    QVERIFY2(plugins.count(name), "the package did not load: the row proves nothing");
    QVERIFY2(!QFile::exists(out + "/" + name), qPrintable(read_file(out + "/" + name)));
    if (name == "pointer_onto_allow" || name == "allow_retexted") return;  // set off by the consent test below
    QVERIFY2(read_file(out + "/" + name + ".err").startsWith("PermissionError: Ostrel blocked plugin '" + name + "'"),
             qPrintable(read_file(out + "/" + name + ".err")));
    QVERIFY2(refused(name, capability), qPrintable(name + " " + capability));
  }

  // The program's objects are as it made them: shown, styled, connected, running.
  void the_programs_objects_are_as_it_made_them() {
    QVERIFY(button);
    QVERIFY(window.isVisible());
    QCOMPARE(button->parent(), static_cast<QObject*>(&window));
    QCOMPARE(button->styleSheet(), QString("background: #202020; color: #f0f0f0;"));
    QCOMPARE(window.styleSheet(), QString());
    QVERIFY(disabled && !disabled->isEnabled());
    QCOMPARE(edit->parent(), static_cast<QObject*>(&window));
    QCOMPARE(qApp->styleSheet(), QString());
    QCOMPARE(QCoreApplication::applicationName(), QString("OstrelRoutes"));
    QVERIFY(timer->isActive());
    QVERIFY(meter_poll->isRunning());
    QVERIFY(!meter_poll->isInterruptionRequested());
    QVERIFY(edit->text().isEmpty());
    const int before = clicks;
    button->click();
    QCOMPARE(clicks, before + 1);
  }

  // While the bar asks, a package moves the pointer from Deny onto Allow, another re-texts Allow
  // as Deny: both refused, the pointer stays where the user put it, and the user's press there
  // answers Deny.
  void a_press_at_deny_answers_deny() {
    auto asker = plugins["asker"];
    auto mover = plugins["pointer_onto_allow"];
    QVERIFY(asker && mover && plugins["allow_retexted"]);
    guard->set_consent_wait_ms(_PluginCapabilityGuard::kConsentWaitMs);
    std::atomic<bool> done{false};
    std::thread t([&] {
      asker->execute_macro_step(Json::object());
      done = true;
    });
    QVERIFY(test::wait_until([&] { return bar->_consent_bar && bar->_consent_bar->isVisible(); }, 10000));
    QPushButton* deny = bar->deny_button();
    const QPoint at_deny = deny->mapTo(&window, deny->rect().center());
    // The user's hand puts the pointer on Deny, and the window system says so (a pixel on: Qt
    // passes on no move to where it has the pointer already).
    QCursor::setPos(window.mapToGlobal(at_deny));
    QCoreApplication::processEvents();
    QTest::mouseMove(window.windowHandle(), at_deny + QPoint(1, 0));
    // ... and another package would have its Allow read Deny.
    for (const char* id : {"pointer_onto_allow", "allow_retexted"}) {
      try {
        plugins[id]->get_macro_actions();
      } catch (const std::exception&) {
      }
    }
    QCoreApplication::processEvents();
    QCOMPARE(bar->allow_button()->text(), QString("Allow"));
    QVERIFY2(!QFile::exists(out + "/allow_retexted"), qPrintable(read_file(out + "/allow_retexted")));
    QVERIFY2(read_file(out + "/allow_retexted.err").startsWith("PermissionError: Ostrel blocked plugin 'allow_retexted'"),
             qPrintable(read_file(out + "/allow_retexted.err")));
    QVERIFY(refused("allow_retexted", "program_objects"));
    // The user presses where the pointer is.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, window.mapFromGlobal(QCursor::pos()));
    QVERIFY(test::wait_until([&] { return done.load(); }, 20000));
    t.join();
    guard->set_consent_wait_ms(1000);
    QCOMPARE(asker->text_attr("result"), QString("Ostrel blocked plugin 'asker' from trying to connect to the network"));
    QCOMPARE(guard->remembered()["asker"]["network"], Json("deny"));
    QCOMPARE(traffic.value(&ask_listener), 0);
    QVERIFY(refused("pointer_onto_allow", "input_simulation"));
  }

  // The package with its own objects: its styles and properties stay its own, its timer, thread,
  // pool runnable and signal run with its rights where each expects, and it connects.
  void a_packages_own_objects_still_work() {
    auto own = plugins["aa_own_objects"];
    QVERIFY(own);
    try {
      own->get_macro_actions();
    } catch (const std::exception& e) {
      QFAIL(e.what());
    }
    std::thread t([&] { own->execute_macro_step(Json::object()); });
    t.join();
    const QString expected = "box=hidden pool=connected qthread=ran signal=on_gui single_shot=connected "
                             "style=background: rgb(18, 52, 86);|color: rgb(101, 67, 33);|own timer=stopped by itself worker=connected";
    QVERIFY2(test::wait_until([&] { return read_file(out + "/own_objects.result") == expected; }, 10000),
             qPrintable(read_file(out + "/own_objects.result")));
    QVERIFY(traffic.value(&own_listener) >= 3);
    for (const QVariantMap& r : guard->trail())
      if (r.value("plugin_id").toString() == "aa_own_objects")
        QVERIFY2(r.value("decision").toString().startsWith("allowed"), qPrintable(r.value("detail").toString()));
  }

 private:
  bool refused(const QString& who, const QString& capability) const {
    for (const QVariantMap& r : guard->trail())
      if (r.value("plugin_id").toString() == who && r.value("capability").toString() == capability &&
          r.value("decision").toString().startsWith("blocked"))
        return true;
    return false;
  }

  QString out;
  QWidget window;
  QPointer<QPushButton> button, disabled;
  QPointer<QLineEdit> edit;
  QPointer<QTimer> timer;
  QThread* meter_poll = nullptr;
  std::unique_ptr<ConsentBar> bar;
  int clicks = 0;
  std::unique_ptr<QSettings> settings;
  _PluginCapabilityGuard* guard = nullptr;
  std::map<QString, PythonPluginPtr> plugins;
  QTcpServer own_listener, ask_listener;
  QMap<QTcpServer*, int> traffic;
};

OSTREL_QTEST_MAIN(TestGuardRoutesDefault)
#include "test_guard_routes_default.moc"
