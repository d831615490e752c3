// What the read loop holds for the window's thread while that thread is behind: a button's
// press and its release are kept or dropped together, whatever else floods the bound.
#include "device/deck_inbox.h"

#include <QRegularExpression>
#include <QtTest>

#include <algorithm>

using namespace ostrel;

namespace {

// One step of what the deck sends: a filler press of another kind ("fill"), or a macro
// button's press ("P<b>") or release ("R<b>"); or a turn the window's thread takes ("turn").
using Steps = QStringList;

// Offers every step to an inbox whose window's thread takes nothing until the end (each offer
// as the read loop makes it), then hands over all that was held. What reaches the window's
// thread, buttons only, in order.
QStringList run(const Steps& steps, DeckInbox** seen = nullptr) {
  QStringList delivered;
  DeckInbox inbox([] {});
  if (seen) *seen = &inbox;
  for (const QString& step : steps) {
    if (step == QLatin1String("fill")) {
      inbox.offer(InboundHold::Each, QString(), [] {});
      continue;
    }
    if (step == QLatin1String("turn")) {
      inbox.turn();
      continue;
    }
    const bool press = step.startsWith(QLatin1Char('P'));
    const QString key = QStringLiteral("macro/") + step.mid(1);
    inbox.offer(press ? InboundHold::Press : InboundHold::Release, key, [&delivered, step] { delivered << step; });
  }
  for (int turns = 0; inbox.held() > 0 && turns < 1000; ++turns) inbox.turn();
  return delivered;
}

Steps fill(int n) {
  Steps out;
  for (int i = 0; i < n; ++i) out << QStringLiteral("fill");
  return out;
}

}  // namespace

class TestDeckInbox : public QObject {
  Q_OBJECT

 private slots:
  void a_press_and_its_release_go_together_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("delivered");
    const int bound = DeckInbox::kMaxHeld;
    // The first offer goes at once; the next `bound` are held.
    QTest::newRow("press held in the last place, release after the bound filled")
        << (fill(bound) + Steps{"P1"} + fill(50) + Steps{"R1"}) << Steps{"P1", "R1"};
    QTest::newRow("press handed over at once, release after the bound filled")
        << (Steps{"P1"} + fill(bound + 50) + Steps{"R1"}) << Steps{"P1", "R1"};
    QTest::newRow("press dropped: its release goes with it, though there is room again")
        << (fill(bound + 1) + Steps{"P2", "turn", "R2"}) << Steps{};
    QTest::newRow("a second press dropped while the first is kept: the release ends the first")
        << (Steps{"P3"} + fill(bound + 5) + Steps{"P3", "R3"}) << Steps{"P3", "R3"};
    QTest::newRow("each button on its own")
        << (fill(bound) + Steps{"P1", "P2", "R2", "R1"}) << Steps{"P1", "R1"};
    QTest::newRow("a release whose press was never seen is bounded like any line")
        << (fill(bound + 1) + Steps{"R4"}) << Steps{};
    QTest::newRow("pairs through a flood of pairs")
        << (Steps{"P5"} + fill(bound - 2) + Steps{"R5", "P5", "R5", "P5", "R5"}) << Steps{"P5", "R5", "P5", "R5"};
  }
  void a_press_and_its_release_go_together() {
    QFETCH(QStringList, steps);
    QFETCH(QStringList, delivered);
    QCOMPARE(run(steps), delivered);
  }

  // Releases kept beyond the bound are as few as the presses kept: a deck that floods with
  // presses and releases holds at most about twice the bound.
  void kept_releases_stay_bounded() {
    Steps steps;
    for (int i = 0; i < 20 * DeckInbox::kMaxHeld; ++i) steps << QStringLiteral("P%1").arg(i % 6) << QStringLiteral("R%1").arg(i % 6);
    QStringList delivered;
    DeckInbox inbox([] {});
    int most = 0;
    for (const QString& step : steps) {
      const bool press = step.startsWith(QLatin1Char('P'));
      inbox.offer(press ? InboundHold::Press : InboundHold::Release, QStringLiteral("macro/") + step.mid(1),
                  [&delivered, step] { delivered << step; });
      most = std::max(most, inbox.held());
    }
    QVERIFY2(most <= DeckInbox::kMaxHeld + 6, qPrintable(QString::number(most)));
    for (int turns = 0; inbox.held() > 0 && turns < 1000; ++turns) inbox.turn();
    QCOMPARE(delivered.count(QStringLiteral("P0")), delivered.count(QStringLiteral("R0")));
    QCOMPARE(delivered.filter(QRegularExpression("^P")).size(), delivered.filter(QRegularExpression("^R")).size());
    QVERIFY(inbox.dropped() > 0);
  }
};

OSTREL_QTEST_CORE_MAIN(TestDeckInbox)
#include "test_deck_inbox.moc"
