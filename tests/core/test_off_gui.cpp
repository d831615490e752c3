// Work off the window's thread: an answer reaches only an asker that still exists and still
// wants it, and quit cancels and joins what runs.
#include "core/off_gui.h"
#include "support/gui_stall_probe.h"
#include "support/test_env.h"

#include <QtTest>

#include <chrono>
#include <memory>
#include <thread>

using namespace ostrel;

class TestOffGui : public QObject {
  Q_OBJECT
 private slots:
  void cleanup() { _stop_off_gui_work(); }

  // The answer comes back on the GUI thread while the work itself ran elsewhere.
  void an_answer_reaches_the_asker_on_its_thread() {
    QObject asker;
    std::thread::id worked_on;
    int got = 0;
    run_off_gui<int>(&asker, [&] { worked_on = std::this_thread::get_id(); return 42; },
                     [&](int v) {
                       QCOMPARE(QThread::currentThread(), qApp->thread());
                       got = v;
                     });
    QTRY_COMPARE(got, 42);
    QVERIFY(worked_on != std::this_thread::get_id());
  }

  // An asker gone before the answer, or one that moved on to a newer request, gets nothing;
  // a throwing job delivers the default value instead of ending the program.
  void answers_nobody_wants_are_dropped() {
    int delivered = 0;
    {
      auto asker = std::make_unique<QObject>();
      run_off_gui<int>(asker.get(), [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); return 1; },
                       [&](int) { ++delivered; });
    }
    QObject asker;
    RequestGeneration generation;
    QList<int> seen;
    for (int i = 1; i <= 3; ++i)
      run_off_gui_latest<int>(&asker, &generation, [i] { std::this_thread::sleep_for(std::chrono::milliseconds(20 * (4 - i))); return i; },
                              [&](int v) { seen << v; });
    run_off_gui<int>(&asker, []() -> int { throw std::runtime_error("service said no"); }, [&](int v) { seen << 100 + v; });
    QTRY_COMPARE(_off_gui_running(), 0);
    QTest::qWait(50);
    QCOMPARE(delivered, 0);
    std::sort(seen.begin(), seen.end());
    QCOMPARE(seen, (QList<int>{3, 100}));
  }

  // Quit raises every cancel flag, so work that polls it ends at once instead of at its
  // time-out, and nothing is delivered afterwards; the window's thread never waited meanwhile.
  void quit_cancels_and_joins() {
    QObject asker;
    CancelFlag own;
    bool delivered = false;
    test::GuiStallProbe probe;
    probe.start();
    run_off_gui<bool>(&asker, [] {
      CancelFlag flag;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!flag.raised() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return true;
    }, [&](bool) { delivered = true; });
    QTest::qWait(100);
    QVERIFY(probe.ticks() > 5);
    QVERIFY2(probe.longest_ms() < 100, qPrintable(QString::number(probe.longest_ms())));
    QVERIFY(!own.raised());
    QElapsedTimer t;
    t.start();
    _stop_off_gui_work();
    QVERIFY(t.elapsed() < 2000);
    QCoreApplication::processEvents();
    QVERIFY(!delivered);
    // A flag raised by its own asker is seen by the work that holds a copy of it.
    CancelFlag copy = own;
    own.raise();
    QVERIFY(copy.raised());
  }
};

OSTREL_QTEST_CORE_MAIN(TestOffGui)
#include "test_off_gui.moc"
