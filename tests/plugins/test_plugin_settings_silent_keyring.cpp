// A generated settings form's password field with a Secret Service that takes every call and
// never answers: the form is built and typed into without the window's thread waiting, the field
// says its stored value is still being read and never overwrites what the user typed, the
// keystrokes made while one write waits collapse into one more write, and the plugin's own
// _pget on the window's thread answers at once.
#include <Python.h>

#include "core/credential_store.h"
#include "core/file_config.h"
#include "core/off_gui.h"
#include "core/secret_keeper.h"
#include "plugins/plugin_loader.h"
#include "plugins/plugin_settings_form.h"
#include "plugins/python_runtime.h"
#include "support/gui_stall_probe.h"
#include "support/hanging_services.h"
#include "support/keyring_calls.h"
#include "support/memory_credential_store.h"
#include "support/plugin_package_kit.h"
#include "support/test_env.h"
#include "support/watched_credential_store.h"
#include "ui/widget_helpers.h"

#include <QDir>
#include <QLineEdit>
#include <QSettings>
#include <QVBoxLayout>
#include <QtTest>

using namespace ostrel;

class TestPluginSettingsSilentKeyring : public QObject {
  Q_OBJECT
  test::SilentSecretService keyring;
  std::shared_ptr<test::WatchedStore> store;

 private slots:
  void initTestCase() {
    OSTREL_REQUIRE_TOOL("dbus-daemon");
    QVERIFY2(keyring.start(), qPrintable(keyring.error()));
    set_credential_store(nullptr);  // the system's store: the silent one on the private bus
    store = std::make_shared<test::WatchedStore>(credential_store());
    set_credential_store(store);
    QVERIFY(py::ensure_started());
  }
  void cleanupTestCase() {
    py::shutdown();
    _stop_off_gui_work();
    set_credential_store(store->inner);  // the system's own, which the stop closes
    keyring.stop();
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
  }

  void password_field_and_pget_never_wait() {
    const QString dir = QDir::homePath() + "/pkg";
    test::write_bytes(dir + "/main.py", "class K(OstrelPlugin):\n    plugin_id = 'sk'\n");
    test::write_bytes(dir + "/settings.schema.json",
                      R"({"fields": [{"type": "password", "key": "pass", "placeholder": "API token"}]})");
    QSettings settings(QDir::homePath() + "/host.ini", QSettings::IniFormat);
    auto plugins = _load_plugin_module(dir + "/main.py", settings);
    QCOMPARE(plugins.size(), size_t(1));
    auto plugin = _settings_form_plugin(plugins.front());

    test::GuiStallProbe probe;
    probe.start();
    QWidget host;
    auto* lay = new QVBoxLayout(&host);
    QVERIFY(_render_plugin_settings(plugin, lay, settings));
    host.show();
    QLineEdit* field = _schema_form_of(lay)->rows()[0].container->findChild<QLineEdit*>();
    QCOMPARE(field->placeholderText(), QString::fromUtf8(KEYRING_LOADING));
    QCOMPARE(field->text(), QString());
    // Unknown yet: the value is being read, and the plugin gets its default at once.
    QCOMPARE(_secret_reads_pending(), 1);
    QCOMPARE(plugin->pget("pass", "fallback"), Json("fallback"));

    QTest::keyClick(field, 't');
    // The first keystroke's write reaches the keyring, and waits there.
    QVERIFY(test::wait_until([&] { return store->writes.load() > 0; }, 10000));
    QTest::keyClicks(field, QStringLiteral("ok-123456"), Qt::NoModifier, 20);
    // The window answered all along, however little of the machine it was given.
    QVERIFY(test::wait_until([&] { return probe.ticks() > 20; }, 30000));
    probe.stop();
    QVERIFY2(probe.longest_ms() < test::kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
    QCOMPARE(field->text(), QStringLiteral("tok-123456"));
    // The first keystroke's write waits on the keyring; the rest wait together as one, and the
    // plugin reads the latest at once.
    QCOMPARE(_secret_writes_pending(), 2);
    QCOMPARE(store->writes.load(), 1);
    QCOMPARE(plugin->pget("pass", "fallback"), Json("tok-123456"));
    QCOMPARE(test::stored_secret("plugin_sk_pass"), QStringLiteral("tok-123456"));
    QVERIFY(!_sl_cfg().contains("plugin_sk_pass"));
    QCOMPARE(_keyring_gui_calls(), 0);
  }
};

OSTREL_QTEST_MAIN(TestPluginSettingsSilentKeyring)
#include "test_plugin_settings_silent_keyring.moc"
