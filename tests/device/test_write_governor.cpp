// The token-bucket governor, driven by a fake clock.
#include "device/write_governor.h"
#include "fake_link_clock.h"
#include "support/test_env.h"

#include <QtTest>
#include <memory>

using namespace ostrel;

// Checks how long WriteGovernor makes a writer wait before sending. Its sleeps are recorded by the
// fake clock, so each test calls pace() with byte counts and compares the recorded waits with the
// arithmetic, without real delays. Moving the clock forward stands for idle or silent time, and
// note_rx() tells the governor that the device has been heard.
class TestWriteGovernor : public QObject {
  Q_OBJECT

  std::shared_ptr<test::FakeLinkClock> clock;
  // Shares the clock with the test; init() replaces both before each test, so every one starts
  // with a full bucket and no recorded sleeps.
  std::unique_ptr<WriteGovernor> gov;

 private slots:
  void init() {
    clock = std::make_shared<test::FakeLinkClock>();
    gov = std::make_unique<WriteGovernor>(clock);
  }

  void full_bucket_then_refill_wait() {
    // Three 2,048-byte commands fit the 6,144-byte burst; the fourth waits for 2,048 bytes.
    for (int i = 0; i < 3; ++i) gov->pace(2048);
    QVERIFY(clock->sleeps().empty());
    gov->pace(2048);
    QCOMPARE(int(clock->sleeps().size()), 1);
    QVERIFY(qAbs(clock->sleeps()[0] - 2048.0 / 56000.0) < 1e-9);  // about 36.6 ms
  }

  void large_chunk_waits_for_its_shortfall_or_half_a_second() {
    QFETCH(int, nbytes);
    QFETCH(double, expected);
    gov->pace(nbytes);
    QCOMPARE(int(clock->sleeps().size()), 1);
    QVERIFY2(qAbs(clock->sleeps()[0] - expected) < 1e-9, qPrintable(QString::number(clock->sleeps()[0])));
    // The bucket ends empty even when the wait was cut short: 100000 bytes lack 93856, about 1.68
    // s at the full rate, yet the wait stops at 0.5 s.
    QCOMPARE(gov->tokens(), 0.0);
  }
  void large_chunk_waits_for_its_shortfall_or_half_a_second_data() {
    QTest::addColumn<int>("nbytes");
    QTest::addColumn<double>("expected");
    QTest::newRow("8192") << 8192 << (8192.0 - 6144.0) / 56000.0;
    QTest::newRow("capped") << 100000 << 0.5;
  }

  void silent_device_adds_forty_ms_to_every_write() {
    clock->advance(2.0);  // nothing received for 2 s
    gov->pace(10);
    gov->pace(10);
    // Ten bytes fit the bucket easily, so both sleeps come from the silence alone.
    QCOMPARE(int(clock->sleeps().size()), 2);
    QCOMPARE(clock->sleeps()[0], 0.040);
    gov->note_rx();
    clock->clear_sleeps();
    gov->pace(10);
    QVERIFY(clock->sleeps().empty());
  }

  void steady_stream_averages_the_rate() {
    // Back-to-back writes must not be credited the same waited time twice.
    gov->note_rx();
    const double t0 = clock->now();
    long long total = 0;
    for (int i = 0; i < 500; ++i) {
      gov->pace(2048);
      total += 2048;
      gov->note_rx();  // a chatty device: no silence penalty
    }
    const double elapsed = clock->now() - t0;
    // The first burst costs no waiting, so it is left out: 1,024,000 - 6,144 bytes should take
    // about 18.18 s.
    const double rate = (total - WriteGovernor::kBurst) / elapsed;
    QVERIFY2(rate <= 56000.0 * 1.001, qPrintable(QString::number(rate)));
    QVERIFY2(rate >= 56000.0 * 0.99, qPrintable(QString::number(rate)));
  }

  void idle_time_refills_up_to_the_burst_only() {
    gov->pace(6144);
    clock->advance(10.0);
    // Without this, the ten silent seconds would add a sleep of their own and hide what the bucket
    // does.
    gov->note_rx();
    gov->pace(6144);
    QVERIFY(clock->sleeps().empty());
    // Ten seconds would earn 560,000 bytes, but only 6,144 were kept and just spent, so a single
    // byte has to wait.
    gov->pace(1);
    QCOMPARE(int(clock->sleeps().size()), 1);
  }
};

OSTREL_QTEST_CORE_MAIN(TestWriteGovernor)
#include "test_write_governor.moc"
