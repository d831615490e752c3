// The paced queue: order, pauses, lists that start while another is still being sent,
// and the loss of the reader.
#include "session/command_queue.h"
#include "support/test_env.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace ostrel;

class TestCommandQueue : public QObject {
  Q_OBJECT
 private slots:
  void delays_by_line_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("ms");
    QTest::newRow("plain") << "MCSET 0 0 0 FFFFFFFF ;\n" << 5;
    QTest::newRow("file icon") << "ICON,1,FILE:mic.png\n" << 30;
    QTest::newRow("macro icon file") << "SET_MACRO_ICON,3,FILE:x.png\n" << 50;
    QTest::newRow("macro icon symbol") << "SET_MACRO_ICON,3,LV_SYMBOL_OK\n" << 30;
  }
  void delays_by_line() {
    QFETCH(QString, line);
    QFETCH(int, ms);
    QCOMPARE(CommandQueue::_line_delay_ms(line), ms);
  }

  void first_line_at_once_rest_paced() {
    QStringList sent;
    QList<qint64> at;
    QElapsedTimer clock;
    clock.start();
    CommandQueue q([&](const QString& l) { sent << l; at << clock.nsecsElapsed(); return true; });
    const int gen = q._send_command_queue({"A\n", "ICON,1,FILE:x.png\n", "B\n", "C\n"}, {-1, -1, 40});
    QCOMPARE(gen, 1);
    QCOMPARE(q.generation(), 1);
    QCOMPARE(sent, QStringList({"A\n"}));  // written inside the call
    QVERIFY(test::wait_until([&] { return sent.size() == 4; }, 2000));
    // Pauses are never shorter than the line's delay: 5 ms after A, 30 after the FILE: line,
    // 40 as given for B.
    const qint64 ms = 1000000;
    QVERIFY2(at[1] - at[0] >= 5 * ms, qPrintable(QString::number(at[1] - at[0])));
    QVERIFY2(at[2] - at[1] >= 30 * ms, qPrintable(QString::number(at[2] - at[1])));
    QVERIFY2(at[3] - at[2] >= 40 * ms, qPrintable(QString::number(at[3] - at[2])));
    QVERIFY(!q.busy());
  }

  // A later list must not cut the earlier one short: the earlier list's unsent lines (the
  // end of a boot sync) still go out, before the later list, so no stale row overwrites a
  // fresh one.
  void newer_list_waits_behind_the_older_one() {
    QStringList sent;
    CommandQueue q([&](const QString& l) { sent << l; return true; });
    QList<int> done;
    connect(&q, &CommandQueue::list_sent, this, [&](int g) { done << g; });
    q._send_command_queue({"MCSET 3 5 0 FFFFFFFF ;old\n", "VER\n", "SN\n", "READY\n"});
    QCOMPARE(sent.size(), 1);
    const int gen = q._send_command_queue({"MCSET 3 5 0 FFFFFFFF ;new\n"});
    QCOMPARE(gen, 2);
    QVERIFY(test::wait_until([&] { return !q.busy(); }, 2000));
    QCOMPARE(sent, QStringList({"MCSET 3 5 0 FFFFFFFF ;old\n", "VER\n", "SN\n", "READY\n",
                                "MCSET 3 5 0 FFFFFFFF ;new\n"}));
    QCOMPARE(done, QList<int>({1, 2}));
  }

  void no_reader_drops_the_rest_then_a_new_list_starts_fresh() {
    QStringList sent;
    bool reader = true;
    CommandQueue q([&](const QString& l) {
      if (!reader) return false;
      sent << l;
      return true;
    });
    int dropped = -1;
    connect(&q, &CommandQueue::dropped, this, [&](int n) { dropped = n; });
    q._send_command_queue({"1\n", "2\n", "3\n"});
    q._send_command_queue({"4\n"});
    reader = false;
    QVERIFY(test::wait_until([&] { return !q.busy(); }, 2000));
    QCOMPARE(sent, QStringList({"1\n"}));
    QCOMPARE(dropped, 3);
    QCOMPARE(q.pending_lines(), 0);

    reader = true;  // a new connection: the queue looks the reader up again at every step
    q._send_command_queue({"5\n", "6\n"});
    QVERIFY(test::wait_until([&] { return !q.busy(); }, 2000));
    QCOMPARE(sent, QStringList({"1\n", "5\n", "6\n"}));
    q._send_command_queue({});
    QVERIFY(!q.busy());
  }
};

OSTREL_QTEST_MAIN(TestCommandQueue)
#include "test_command_queue.moc"
