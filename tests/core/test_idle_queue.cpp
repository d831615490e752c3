// Work done a piece per idle turn: whatever else the loop has (a timer here, input in the
// program) gets a turn between two pieces, also when the loop is driven by processEvents.
#include "core/idle_queue.h"
#include "support/test_env.h"

#include <QThread>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <vector>

using namespace ostrel;

class TestIdleQueue : public QObject {
  Q_OBJECT

 private slots:
  void each_piece_has_a_turn_of_its_own() {
    std::vector<char> seen;  // 't' for a tick of the other timer, a digit for a piece
    QTimer other;
    other.setTimerType(Qt::PreciseTimer);
    other.setInterval(1);
    connect(&other, &QTimer::timeout, this, [&] { seen.push_back('t'); });
    other.start();
    IdleQueue queue;
    constexpr int kPieces = 4;
    int done = 0;
    for (int i = 0; i < kPieces; ++i)
      queue.post([&, i] {
        QThread::msleep(20);  // long enough for the other timer to be due when it ends
        seen.push_back(static_cast<char>('0' + i));
        ++done;
      });
    // A piece posted while the queue runs goes after those already there.
    queue.post([&] { queue.post([&] { seen.push_back('L'); }); });
    QTRY_VERIFY(std::find(seen.begin(), seen.end(), 'L') != seen.end());
    other.stop();

    QCOMPARE(done, kPieces);
    std::vector<char> pieces;
    for (char c : seen)
      if (c != 't') pieces.push_back(c);
    QCOMPARE(QByteArray(pieces.data(), static_cast<int>(pieces.size())), QByteArray("0123L"));
    for (size_t i = 1; i < seen.size(); ++i)
      QVERIFY2(seen[i - 1] == 't' || seen[i] == 't',
               qPrintable(QStringLiteral("two pieces in one turn: %1")
                              .arg(QString::fromLatin1(QByteArray(seen.data(), static_cast<int>(seen.size()))))));
  }
};

OSTREL_QTEST_CORE_MAIN(TestIdleQueue)
#include "test_idle_queue.moc"
