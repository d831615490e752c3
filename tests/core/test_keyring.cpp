// The credential store against a real Secret Service (gnome-keyring on a private D-Bus).
#include "core/credential_store.h"
#include "core/secret_keeper.h"
#include "core/secrets.h"
#include "support/keyring_calls.h"
#include "support/secret_service_fixture.h"
#include "support/test_env.h"

#include <QtTest>

#include <optional>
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

  // Plain threads wait for the keyring; the window's thread asks and hears back later.
  void round_trip_from_gui_and_plain_threads() {
    QVERIFY(test::store_secret("ha_token", "s3cr3t-ü"));
    QCOMPARE(test::stored_secret("ha_token"), QString("s3cr3t-ü"));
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

    // The window's thread: a read answers later, a write is queued and every reader sees it
    // at once, before the keyring has it.
    QObject asker;
    std::optional<SecretValues> got;
    _get_secrets_later(&asker, {"ha_token", "spotify_refresh_token", "never_stored"},
                       [&](const SecretValues& v) { got = v; });
    QTRY_VERIFY(got.has_value());
    QCOMPARE(got->value("ha_token"), QString("s3cr3t-ü"));
    QCOMPARE(got->value("spotify_refresh_token"), QString("refresh-1"));
    QCOMPARE(got->value("never_stored"), QString());
    std::optional<bool> written;
    _set_secret_later("ha_token", "replaced", &asker, [&](bool ok) { written = ok; });
    QCOMPARE(test::stored_secret("ha_token"), QString("replaced"));
    QTRY_VERIFY(written.has_value());
    QVERIFY(*written);
    std::optional<bool> removed;
    _del_secret_later("ha_token", &asker, [&](bool ok) { removed = ok; });
    QTRY_VERIFY(removed.has_value());
    QVERIFY(*removed);
    QCOMPARE(test::stored_secret("ha_token"), QString());
    test::forget_secret("ha_token");  // absent: logged at debug level only
    // Stored under the application's service name, where other tools find it.
    auto r = test::off_the_window([] { return credential_store()->read("OstrelControl", "spotify_refresh_token"); });
    QVERIFY(r.ok);
    QCOMPARE(r.value, QString("refresh-1"));
    QVERIFY(test::off_the_window([] { return credential_store()->read("OtherService", "spotify_refresh_token"); }).not_found);
    QCOMPARE(_keyring_gui_calls(), 0);
  }
};

OSTREL_QTEST_CORE_MAIN(TestKeyring)
#include "test_keyring.moc"
