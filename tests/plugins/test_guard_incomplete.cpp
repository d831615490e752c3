// The capability guard fails closed: when a step of its set-up fails (as one would on an
// interpreter whose functions it does not know), the routes that step watches are not watched,
// so a package is refused every permission, even one it declared and the user allowed; the
// log says why.
#include <Python.h>

#include "core/maker_api.h"
#include "core/paths.h"
#include "core/plugin_registry.h"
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

#include <QDir>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <memory>

using namespace ostrel;

namespace {

// Declared the network, and the user allowed it.
const char* kAllowedSource = R"PY(
import socket
PORT = %1
class P(OstrelPlugin):
    def execute_macro_step(self, step):
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=5).close()
            self.result = "connected"
        except PermissionError as e:
            self.result = str(e)
)PY";

}  // namespace

class TestGuardIncomplete : public QObject {
  Q_OBJECT
 private slots:
  void a_failed_step_refuses_every_permission() {
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    int traffic = 0;
    connect(&server, &QTcpServer::newConnection, this, [&] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        ++traffic;
        s->close();
        s->deleteLater();
      }
    });
    QSettings settings(QDir::homePath() + "/incomplete.ini", QSettings::IniFormat);
    settings.setValue(MAKER_BASE_URL_KEY, "https://127.0.0.1:1");  // nothing to ask: the package is trusted
    const QString dir = PLUGINS_DIR() + "/allowed";
    test::write_package(dir, "allowed", QString::fromLatin1(kAllowedSource).arg(server.serverPort()),
                        R"({"permissions": ["network"]})");
    test::trust_package(dir, "allowed");
    test::write_bytes(CONFIG_DIR() + "/plugin_permissions.json", R"({"allowed": {"network": "allow"}})");

    test::LogCapture logs;
    auto* guard = new _PluginCapabilityGuard();
    _install_plugin_guard(guard);
    guard->set_gui_thread(QThread::currentThread());
    guard->_fail_step_for_tests("hand-over watch");
    guard->install();
    guard->set_consent_wait_ms(1000);
    const QSet<QString> skip = _verify_and_gate_plugins(&settings);
    QVERIFY(skip.isEmpty());
    load_plugins(settings, skip);
    QVERIFY(guard->incomplete());
    QVERIFY(logs.contains("capability guard: hand-over watch failed: made to fail; plugins are refused every permission"));

    PythonPluginPtr plugin;
    for (const auto& [id, p] : PluginRegistry::instance().plugins())
      if (id == "allowed") plugin = std::dynamic_pointer_cast<PythonPlugin>(p);
    QVERIFY(plugin);
    plugin->execute_macro_step(Json::object());
    QCOMPARE(plugin->text_attr("result"), QString("Ostrel blocked plugin 'allowed' from trying to connect to the network"));
    QCoreApplication::processEvents();
    QCOMPARE(traffic, 0);
    bool recorded = false;
    for (const QVariantMap& r : guard->trail())
      recorded = recorded || (r.value("plugin_id") == "allowed" && r.value("decision") == "blocked (guard incomplete)");
    QVERIFY(recorded);

    PluginRegistry::instance()._clear_for_tests();
    plugin.reset();
    py::shutdown();
  }
};

OSTREL_QTEST_MAIN(TestGuardIncomplete)
#include "test_guard_incomplete.moc"
