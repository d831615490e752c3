// The one rule of every memory of what could not be fetched: a thing refused for what it is
// waits the longest wait; one whose way failed is tried again soon, and later each time it
// fails again; a success forgets it; the memory keeps its count.
#include "core/fetch_failures.h"
#include "core/http_client.h"

#include <QtTest>

using namespace ostrel;

class TestFetchFailures : public QObject {
  Q_OBJECT

 private slots:
  // Each row: failures (T transient, R refused, S success) at the times given (ms), then
  // whether the key is left alone at each of the times asked.
  void waits_by_what_failed_data() {
    QTest::addColumn<QStringList>("events");  // "<ms> <T|R|S>"
    QTest::addColumn<QList<qint64>>("asked");
    QTest::addColumn<QList<bool>>("waiting");
    const qint64 first = kFetchFirstRetryMs, longest = kFetchLongestWaitMs;
    QTest::newRow("a failed way is tried again after the first wait")
        << QStringList{"0 T"} << QList<qint64>{1, first - 1, first} << QList<bool>{true, true, false};
    QTest::newRow("each failure in a row doubles the wait")
        << QStringList{"0 T", QString("%1 T").arg(first), QString("%1 T").arg(3 * first)}
        << QList<qint64>{3 * first + 4 * first - 1, 3 * first + 4 * first} << QList<bool>{true, false};
    QTest::newRow("the wait grows no further than the longest")
        << [&] {
             QStringList e;
             for (int i = 0; i < 12; ++i) e << QString("%1 T").arg(i * longest);
             return e;
           }()
        << QList<qint64>{11 * longest + longest - 1, 12 * longest} << QList<bool>{true, false};
    QTest::newRow("refused for what it is: the longest wait at once")
        << QStringList{"0 R"} << QList<qint64>{first, longest - 1, longest} << QList<bool>{true, true, false};
    QTest::newRow("a success forgets: the next failure waits the first wait again")
        << QStringList{"0 T", QString("%1 T").arg(first), QString("%1 S").arg(3 * first), QString("%1 T").arg(3 * first)}
        << QList<qint64>{4 * first - 1, 4 * first} << QList<bool>{true, false};
  }
  void waits_by_what_failed() {
    QFETCH(QStringList, events);
    QFETCH(QList<qint64>, asked);
    QFETCH(QList<bool>, waiting);
    qint64 now = 1'000'000;
    const qint64 origin = now;
    FetchFailures f(16, [&] { return now; });
    for (const QString& e : events) {
      now = origin + e.section(' ', 0, 0).toLongLong();
      const QString what = e.section(' ', 1);
      if (what == "S") f.succeeded("k");
      else f.failed("k", what == "R" ? FetchFailure::Refused : FetchFailure::Transient);
    }
    for (int i = 0; i < asked.size(); ++i) {
      now = origin + asked[i];
      QVERIFY2(f.waiting("k") == waiting[i], qPrintable(QString("at %1 ms").arg(asked[i])));
    }
    QVERIFY(!f.waiting("other"));
  }

  void keeps_its_count_and_forgets_the_oldest() {
    qint64 now = 0;
    FetchFailures f(3, [&] { return now; });
    for (const char* k : {"a", "b", "c", "d"}) f.failed(k, FetchFailure::Refused);
    QCOMPARE(f.size(), 3);
    QVERIFY(!f.waiting("a"));
    QVERIFY(f.waiting("b") && f.waiting("d"));
    f.failed("b", FetchFailure::Refused);  // failed again: now the newest
    f.failed("e", FetchFailure::Refused);
    QVERIFY(f.waiting("b"));
    QVERIFY(!f.waiting("c"));
  }

  void an_answer_counts_by_what_came() {
    HttpResponse r;
    r.status = 503;
    QCOMPARE(_fetch_failure_of(r), FetchFailure::Transient);
    r.status = 0;
    r.failure = HttpFailure::TimedOut;
    r.error = "timed out";
    QCOMPARE(_fetch_failure_of(r), FetchFailure::Transient);
    r.failure = HttpFailure::ConnectionClosed;
    QCOMPARE(_fetch_failure_of(r), FetchFailure::Transient);
    r.status = 200;
    r.too_large = true;
    QCOMPARE(_fetch_failure_of(r), FetchFailure::Refused);
  }
};

OSTREL_QTEST_CORE_MAIN(TestFetchFailures)
#include "test_fetch_failures.moc"
