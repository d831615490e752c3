// The paced queue: order, pauses, lists that start while another is still being sent,
// and the loss of the reader.
#include "session/boot_sync.h"
#include "session/command_queue.h"
#include "support/test_env.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTimer>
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

  // A newer list takes over the older one's unsent lines: what it carries anew is dropped
  // from the older list, the rest goes out first.
  void newer_list_takes_over_the_unsent_tail_data() {
    QTest::addColumn<QStringList>("older");
    QTest::addColumn<QStringList>("newer");
    QTest::addColumn<QStringList>("sent");
    QTest::newRow("macro edit during a boot sync")
        << QStringList{"MCSET 0 0 0 FFFFFFFF ;a\n", "MCSET 3 5 0 FFFFFFFF ;old\n", "MCSET 3 4 0 FFFFFFFF ;b\n",
                       "VER\n", "SN\n", "READY\n"}
        << QStringList{"MCSET 3 5 0 FFFFFFFF ;new\n"}
        << QStringList{"MCSET 0 0 0 FFFFFFFF ;a\n", "MCSET 3 4 0 FFFFFFFF ;b\n", "VER\n", "SN\n", "READY\n",
                       "MCSET 3 5 0 FFFFFFFF ;new\n"};
    QTest::newRow("slider edit replaces that slider only")
        << QStringList{"LABEL,1,A\n", "ICON,1, \n", "LABEL,2,B\n", "SLIDER_COLOR,1,ff4d14\n"}
        << QStringList{"LABEL,1,C\n", "ICON,1,FILE:c.png\n", "SLIDER_COLOR,1,30d158\n"}
        << QStringList{"LABEL,1,A\n", "LABEL,2,B\n", "LABEL,1,C\n", "ICON,1,FILE:c.png\n", "SLIDER_COLOR,1,30d158\n"};
    QTest::newRow("labels again keep the master lines, not the old profile position")
        << QStringList{"LABEL,1,A\n", "MACROPAGEINDEX=0,4\n", "PC_PROFILES,2,X,Y\n", "PC_PROFILE_ACTIVE,1\n",
                       "SET_MASTER_VOL=10\n", "SET_MASTER_MUTE,1\n", "READY\n"}
        << QStringList{"LABEL,1,B\n", "MACROPAGEINDEX=0,4\n", "PC_PROFILES,1,Z\n", "READY\n"}
        << QStringList{"LABEL,1,A\n", "SET_MASTER_VOL=10\n", "SET_MASTER_MUTE,1\n", "LABEL,1,B\n",
                       "MACROPAGEINDEX=0,4\n", "PC_PROFILES,1,Z\n", "READY\n"};
  }
  void newer_list_takes_over_the_unsent_tail() {
    QFETCH(QStringList, older);
    QFETCH(QStringList, newer);
    QFETCH(QStringList, sent);
    QStringList out;
    CommandQueue q([&](const QString& l) { out << l; return true; });
    QList<int> done;
    connect(&q, &CommandQueue::list_sent, this, [&](int g) { done << g; });
    q._send_command_queue(older);
    QCOMPARE(out.size(), 1);  // the older list's first line went at once
    const int gen = q._send_command_queue(newer);
    QCOMPARE(gen, 2);
    QVERIFY(test::wait_until([&] { return !q.busy(); }, 2000));
    QCOMPARE(out, sent);
    QCOMPARE(done, QList<int>({2}));  // the older list, taken over, reports nothing
  }

  // The session's queue hands each line to the link's writer (which writes it later, on its
  // own thread) and the next one only once the writer is done with it: the order and the
  // takeover are as above, and each line asks the writer for its pause after it, but the last
  // of what waits (a list queued later starts at once, as on an idle queue).
  void handed_on_to_the_link_writer_data() { newer_list_takes_over_the_unsent_tail_data(); }
  void handed_on_to_the_link_writer() {
    QFETCH(QStringList, older);
    QFETCH(QStringList, newer);
    QFETCH(QStringList, sent);
    QStringList out;
    QList<int> gaps;
    CommandQueue q(CommandQueue::HandOff([&](const QString& l, int gap_ms, std::function<void()> done) {
      out << l;
      gaps << gap_ms;
      QTimer::singleShot(3, [done] { done(); });  // the writer, a little later
      return true;
    }));
    QList<int> done;
    connect(&q, &CommandQueue::list_sent, this, [&](int g) { done << g; });
    q._send_command_queue(older);
    QCOMPARE(out.size(), 1);  // handed on at once
    q._send_command_queue(newer);
    QVERIFY(test::wait_until([&] { return !q.busy(); }, 2000));
    QCOMPARE(out, sent);
    QCOMPARE(done, QList<int>({2}));
    QList<int> want;
    for (const QString& l : sent) want << CommandQueue::_line_delay_ms(l);
    want.last() = 0;
    QCOMPARE(gaps, want);

    // The writer refuses (the reader is gone): the rest of the list is dropped.
    int dropped = -1;
    CommandQueue gone(CommandQueue::HandOff([](const QString&, int, std::function<void()>) { return false; }));
    connect(&gone, &CommandQueue::dropped, this, [&](int n) { dropped = n; });
    gone._send_command_queue(older);
    QCOMPARE(dropped, older.size());
    QVERIFY(!gone.busy());
  }

  // Two boot syncs in a row (the deck reported its type twice) reach the deck as one.
  void two_boot_lists_in_a_row_give_one() {
    test::TestEnv env;
    QStringList boot = BootSync::_build_boot_commands();
    boot << "VER\n" << "SN\n" << "SET_MASTER_MUTE,0\n" << "READY\n";
    QStringList out;
    CommandQueue q([&](const QString& l) { out << l; return true; });
    q._send_command_queue(boot);
    q._send_command_queue(boot);
    QVERIFY(test::wait_until([&] { return !q.busy(); }, 3000));
    QCOMPARE(out.count("READY\n"), 1);
    QCOMPARE(out.filter(QRegularExpression("^MCSET ")).size(), 24);
    QCOMPARE(out.mid(1), boot);  // the first line of the first list, then the second list whole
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
