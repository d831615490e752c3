// Without a reachable Secret Service every credential call fails quietly: reads are empty,
// writes report false, nothing hangs and nothing falls back to plain text; a form that stores
// a secret hears that there is no keyring on this desktop.
#include "core/secret_keeper.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "support/keyring_calls.h"
#include "support/test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QtTest>

#include <functional>
#include <optional>

using namespace ostrel;

class TestKeyringNoBus : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    // A bus address that leads nowhere, and no display to auto-launch one from.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-no-bus");
    qunsetenv("DISPLAY");
  }
  void calls_fail_quietly() {
    // A value no other text in the private home could hold, so a hit can only be a leak.
    const QString secret = QStringLiteral("leak-probe-5f0c9a71e2d84b3c");
    // The settings file exists before the walk, so the walk is shown to enter hidden folders.
    {
      auto s = open_settings();
      s->setValue(QStringLiteral("probe_key"), QStringLiteral("probe"));
      s->sync();
    }
    QElapsedTimer t;
    t.start();
    QCOMPARE(test::stored_secret("ha_token"), QString());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could not store credential 'ha_token' in the credential store: "));
    QVERIFY(!test::store_secret("ha_token", secret));
    test::forget_secret("ha_token");
    // A call that waited for an answer would sit out the bus's 25 s time-out.
    QVERIFY2(t.elapsed() < test::deadline_below_ms(10000, 25000), "an unreachable store must not hang the caller");
    // Whatever the program keeps in memory reaches the disk before the walk.
    open_settings()->sync();
    // Nothing was written anywhere under the private home in the clear: ~/.config and
    // ~/.local are hidden folders, so the walk must include them.
    int files = 0;
    bool saw_settings = false;
    QDirIterator it(QDir::homePath(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile f(it.next());
      if (!f.open(QIODevice::ReadOnly)) continue;  // sockets, pipes
      ++files;
      if (f.fileName().endsWith(QLatin1String("OstrelControl.conf"))) saw_settings = true;
      QVERIFY2(!f.readAll().contains(secret.toUtf8()), qPrintable(f.fileName()));
    }
    QVERIFY2(saw_settings, "the walk never reached the settings file");
    QVERIFY(files > 0);
  }

  // A form that stores a secret here is told why it was not kept, in plain words, through the
  // queue the window's writes take (off its thread), and a removal counts as done: nothing of
  // it can be read back.
  void a_form_hears_there_is_no_keyring() {
    QObject asker;
    std::optional<SecretWriteAnswer> stored, removed;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could not store credential 'ha_token' in the credential store: "));
    _set_secret_later("ha_token", "typed", &asker,
                      std::function<void(const SecretWriteAnswer&)>([&](const SecretWriteAnswer& a) { stored = a; }));
    _del_secret_later("obs_password", &asker,
                      std::function<void(const SecretWriteAnswer&)>([&](const SecretWriteAnswer& a) { removed = a; }));
    QVERIFY(test::wait_until([&] { return stored && removed; }, 10000));
    QVERIFY(!stored->ok);
    QVERIFY(stored->no_store);
    QCOMPARE(stored->why, QStringLiteral("there is no keyring on this desktop"));
    QVERIFY(removed->no_store);

    // Values saved together are refused together, for the same plain reason, and nothing
    // waits for a bus that is not there.
    std::optional<SecretWriteAnswer> together;
    QElapsedTimer t;
    t.start();
    _set_secrets_later({{"spotify_client_id", QStringLiteral("id")}, {"spotify_client_secret", QStringLiteral("secret")},
                        {"spotify_access_token", std::nullopt}},
                       &asker, [&](const SecretWriteAnswer& a) { together = a; });
    QVERIFY(test::wait_until([&] { return together.has_value(); }, 10000));
    QVERIFY(t.elapsed() < test::deadline_below_ms(10000, 25000));
    QVERIFY(!together->ok);
    QVERIFY(together->no_store);
    QCOMPARE(together->why, QStringLiteral("there is no keyring on this desktop"));
    QVERIFY(together->not_put_back.isEmpty());
    QCOMPARE(test::stored_secret("spotify_client_id"), QString());
  }
};

OSTREL_QTEST_CORE_MAIN(TestKeyringNoBus)
#include "test_keyring_no_bus.moc"
