// A generated settings form's password field against a real Secret Service (gnome-keyring on
// a private D-Bus): what the user types lands in the keyring, and neither the slider store in
// memory nor slider_config.json on disk ever holds it.
#include <Python.h>

#include "core/credential_store.h"
#include "core/file_config.h"
#include "core/secret_keeper.h"
#include "core/secrets.h"
#include "plugins/plugin_loader.h"
#include "plugins/plugin_settings_form.h"
#include "plugins/python_runtime.h"
#include "support/plugin_package_kit.h"
#include "support/keyring_calls.h"
#include "support/secret_service_fixture.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QSettings>
#include <QVBoxLayout>
#include <QtTest>

using namespace ostrel;

class TestPluginSettingsKeyring : public QObject {
  Q_OBJECT
  test::SecretServiceFixture service;

 private slots:
  void initTestCase() {
    OSTREL_REQUIRE_TOOL("dbus-daemon");
    OSTREL_REQUIRE_TOOL("gnome-keyring-daemon");
    QVERIFY2(service.start(), qPrintable(service.error()));
    QVERIFY(py::ensure_started());
  }
  void cleanupTestCase() {
    py::shutdown();
    set_credential_store(nullptr);
    service.stop();
  }

  void password_goes_to_the_keyring_only() {
    const QString dir = QDir::homePath() + "/pkg";
    test::write_bytes(dir + "/main.py", "class K(OstrelPlugin):\n    plugin_id = 'kr'\n");
    test::write_bytes(dir + "/settings.schema.json",
                      R"({"fields": [{"type": "text", "key": "user"}, {"type": "password", "key": "pass"}]})");
    QSettings settings(QDir::homePath() + "/host.ini", QSettings::IniFormat);
    // An older version of the plugin left its password in the slider store.
    _sl_set("plugin_kr_pass", "old-secret-1");
    auto plugins = _load_plugin_module(dir + "/main.py", settings);
    QCOMPARE(plugins.size(), size_t(1));

    QWidget host;
    auto* lay = new QVBoxLayout(&host);
    QVERIFY(_render_plugin_settings(_settings_form_plugin(plugins.front()), lay, settings));
    host.show();
    _SchemaForm* form = _schema_form_of(lay);
    // The keyring answers after the form is built; the field shows the moved value then.
    QTRY_COMPARE(form->rows()[1].container->findChild<QLineEdit*>()->text(), QString("old-secret-1"));
    QCOMPARE(test::stored_secret("plugin_kr_pass"), QString("old-secret-1"));
    QTRY_VERIFY(!_sl_cfg().contains("plugin_kr_pass"));

    form->rows()[0].container->findChild<QLineEdit*>()->setText("alice");
    form->rows()[1].container->findChild<QLineEdit*>()->setText("new-secret-2");
    // The plugin finds it with its ordinary _pget, at once, while the keyring writes it.
    QCOMPARE(_settings_form_plugin(plugins.front())->pget("pass", ""), Json("new-secret-2"));
    QTRY_COMPARE(_secret_writes_pending(), 0);
    // Read back through the keyring itself, under the application's service name.
    auto r = test::off_the_window(
        [] { return credential_store()->read(QString::fromLatin1(_KEYRING_SERVICE), "plugin_kr_pass"); });
    QVERIFY(r.ok);
    QCOMPARE(r.value, QString("new-secret-2"));

    QVERIFY(!_sl_cfg().contains("plugin_kr_pass"));
    QFile f(_sl_cfg().path());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray disk = f.readAll();
    QVERIFY(disk.contains("\"plugin_kr_user\": \"alice\""));
    QVERIFY(!disk.contains("secret"));
  }
};

OSTREL_QTEST_MAIN(TestPluginSettingsKeyring)
#include "test_plugin_settings_keyring.moc"
