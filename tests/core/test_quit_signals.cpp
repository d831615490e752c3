// A kill or logout while the deck's reader has just handed the window a move: the move is taken
// in before the quit, which saves it, however the event loop orders its wake-up.
#include "core/quit_signals.h"
#include "support/test_env.h"
#include "support/thread_state.h"

#include <QEventLoop>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <thread>

using namespace ostrel;

class TestQuitSignals : public QObject {
  Q_OBJECT

 private slots:
  void a_signal_quits_behind_what_was_posted_before_it() {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      QuitSignals signals_;
      QVERIFY(signals_.installed());
      QStringList order;
      connect(&signals_, &QuitSignals::quit_requested, this, [&order](int got) { order << QStringLiteral("quit %1").arg(got); });
      QObject reader_side;
      QMetaObject::invokeMethod(&reader_side, [&order] { order << QStringLiteral("move"); }, Qt::QueuedConnection);
      // The handler writes its byte now; both wait for the same turn of the loop.
      QCOMPARE(::raise(sig), 0);
      QVERIFY(test::wait_until([&order] { return order.size() >= 2; }, 5000));
      QCOMPARE(order, (QStringList{QStringLiteral("move"), QStringLiteral("quit %1").arg(sig)}));
    }
  }

  // The move and the signal both come while the window's thread sleeps in its loop, and wake
  // it together.
  void a_signal_that_wakes_the_loop_with_a_move_quits_behind_it() {
    for (int round = 0; round < 20; ++round) {
      QuitSignals signals_;
      QVERIFY(signals_.installed());
      QStringList order;
      QEventLoop loop;
      connect(&signals_, &QuitSignals::quit_requested, this, [&order, &loop](int) {
        order << QStringLiteral("quit");
        if (order.size() >= 2) loop.quit();
      });
      QObject window_side;
      std::atomic<bool> in_loop{false};
      const long gui = test::kernel_thread_id();
      QTimer::singleShot(0, &window_side, [&in_loop] { in_loop = true; });
      std::thread reader([&] {
        while (!in_loop || !test::thread_asleep(gui)) std::this_thread::yield();
        QMetaObject::invokeMethod(&window_side, [&order, &loop] {
          order << QStringLiteral("move");
          if (order.size() >= 2) loop.quit();
        }, Qt::QueuedConnection);
        ::raise(SIGTERM);
      });
      QTimer::singleShot(test::deadline_ms(5000), &loop, &QEventLoop::quit);
      loop.exec();
      reader.join();
      QCOMPARE(order, (QStringList{QStringLiteral("move"), QStringLiteral("quit")}));
    }
  }
};

OSTREL_QTEST_MAIN(TestQuitSignals)
#include "test_quit_signals.moc"
