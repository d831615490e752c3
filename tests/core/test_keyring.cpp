// The credential store against a real Secret Service (gnome-keyring on a private D-Bus).
#include "core/credential_store.h"
#include "core/secrets.h"
#include "support/secret_service_fixture.h"
#include "support/test_env.h"

#include <QtTest>

#include <thread>

using namespace ostrel;

class TestKeyring : public QObject {
  Q_OBJECT
  ostrel::test::SecretServiceFixture service;

 private slots:
  void initTestCase() {
    OSTREL_REQUIRE_TOOL("dbus-daemon");
    OSTREL_REQUIRE_TOOL("gnome-keyring-daemon");
    OSTREL_REQUIRE_TOOL("dbus-send");
    QVERIFY2(service.start(), qPrintable(service.error()));
  }
  void cleanupTestCase() {
    set_credential_store(nullptr);  // ends the store's thread before the bus goes away
    service.stop();
  }

  void round_trip_from_gui_and_plain_threads() {
    QVERIFY(_set_secret("ha_token", "s3cr3t-ü"));
    QCOMPARE(_get_secret("ha_token"), QString("s3cr3t-ü"));
    // A plain thread has no event loop of its own: the store's thread does the work.
    QString from_thread;
    bool stored = false;
    std::thread t([&] {
      stored = _set_secret("spotify_refresh_token", "refresh-1");
      from_thread = _get_secret("ha_token");
    });
    t.join();
    QVERIFY(stored);
    QCOMPARE(from_thread, QString("s3cr3t-ü"));
    QCOMPARE(_get_secret("spotify_refresh_token"), QString("refresh-1"));
    QVERIFY(_set_secret("ha_token", "replaced"));
    QCOMPARE(_get_secret("ha_token"), QString("replaced"));
    _del_secret("ha_token");
    QCOMPARE(_get_secret("ha_token"), QString());
    _del_secret("ha_token");  // absent: logged at debug level only
    // Stored under the application's service name, where other tools find it.
    auto r = credential_store()->read("OstrelControl", "spotify_refresh_token");
    QVERIFY(r.ok);
    QCOMPARE(r.value, QString("refresh-1"));
    QVERIFY(credential_store()->read("OtherService", "spotify_refresh_token").not_found);
  }
};

OSTREL_QTEST_CORE_MAIN(TestKeyring)
#include "test_keyring.moc"
