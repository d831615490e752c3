// Conversions of waits and time-outs from doubles: what may not fit is clamped, never cast.
#include "core/wait_limits.h"
#include "support/test_env.h"

#include <QtTest>

#include <cmath>
#include <limits>

using namespace ostrel;

class TestWaitLimits : public QObject {
  Q_OBJECT
 private slots:
  void conversions_data() {
    QTest::addColumn<double>("seconds");
    QTest::addColumn<int>("ms");
    QTest::addColumn<qint64>("us");
    const double inf = std::numeric_limits<double>::infinity();
    // Widened before multiplying, since the product would overflow an int.
    const qint64 max_us = qint64(INT_MAX) * 1000;
    QTest::newRow("a second and a half") << 1.5 << 1500 << qint64(1500000);
    // 0.4 ms is cut to 0 as milliseconds but kept as 400 microseconds.
    QTest::newRow("below a millisecond") << 0.0004 << 0 << qint64(400);
    QTest::newRow("zero") << 0.0 << 0 << qint64(0);
    QTest::newRow("negative") << -3.0 << 0 << qint64(0);
    // Casting NaN to an integer is undefined, so it has to be caught first; it counts as no wait.
    QTest::newRow("not a number") << std::nan("") << 0 << qint64(0);
    QTest::newRow("minus infinity") << -inf << 0 << qint64(0);
    // 2147483000 ms is 647 below INT_MAX, so this passes unclamped.
    QTest::newRow("just below the limit") << 2147483.0 << 2147483000 << qint64(2147483000000);
    QTest::newRow("at the limit") << INT_MAX / 1000.0 << INT_MAX << max_us;
    QTest::newRow("past an int of milliseconds") << 3e6 << INT_MAX << max_us;
    // 1e10 s are 1e19 ns, more than the roughly 9.2e18 a signed 64-bit count holds.
    QTest::newRow("past a 64-bit count of nanoseconds") << 1e10 << INT_MAX << max_us;
    QTest::newRow("past any integer") << 1e300 << INT_MAX << max_us;
    QTest::newRow("infinity") << inf << INT_MAX << max_us;
  }
  void conversions() {
    QFETCH(double, seconds);
    QFETCH(int, ms);
    QFETCH(qint64, us);
    QCOMPARE(_seconds_to_ms(seconds), ms);
    QCOMPARE(qint64(_wait_duration(seconds).count()), us);
    const double clamped = _clamp_wait_ms(seconds * 1000.0);
    // NaN would fail both comparisons, so this also shows that it was replaced.
    QVERIFY(clamped >= 0 && clamped <= INT_MAX);
  }
};

OSTREL_QTEST_CORE_MAIN(TestWaitLimits)
#include "test_wait_limits.moc"
