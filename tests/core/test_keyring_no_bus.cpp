// Without a reachable Secret Service every credential call fails quietly: reads are empty,
// writes report false, nothing hangs and nothing falls back to plain text.
#include "core/secrets.h"
#include "core/settings.h"
#include "support/keyring_calls.h"
#include "support/test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QtTest>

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
    QElapsedTimer t;
    t.start();
    QCOMPARE(test::stored_secret("ha_token"), QString());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could not store credential 'ha_token' in the credential store: "));
    QVERIFY(!test::store_secret("ha_token", "value"));
    test::forget_secret("ha_token");
    QVERIFY2(t.elapsed() < 25000, "an unreachable store must not hang the caller");
    // Nothing was written anywhere under the private home in the clear.
    QDirIterator it(QDir::homePath(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile f(it.next());
      QVERIFY(f.open(QIODevice::ReadOnly));
      QVERIFY2(!f.readAll().contains("value"), qPrintable(f.fileName()));
    }
  }
};

OSTREL_QTEST_CORE_MAIN(TestKeyringNoBus)
#include "test_keyring_no_bus.moc"
