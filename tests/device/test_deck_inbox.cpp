// What the read loop holds for the window's thread while that thread is behind: a button's
// press and its release are kept or dropped together, whatever else floods the bound.
#include "device/deck_inbox.h"

#include <QRegularExpression>
#include <QtTest>

#include <algorithm>

using namespace ostrel;

namespace {

// One step of what the deck sends: a filler press of another kind ("fill"), a macro button's
// press ("P<b>") or release ("R<b>"), a list's begin ("LB"), item ("LI<n>") or end ("LE"), a
// toggle's state ("S<toggle>=<on|off>"); or a turn the window's thread takes ("turn").
using Steps = QStringList;

InboundHold hold_of(const QString& step) {
  if (step == QLatin1String("LB")) return InboundHold::ListBegin;
  if (step == QLatin1String("LE")) return InboundHold::ListEnd;
  if (step.startsWith(QLatin1String("LI"))) return InboundHold::ListItem;
  if (step.startsWith(QLatin1Char('S'))) return InboundHold::State;
  return step.startsWith(QLatin1Char('P')) ? InboundHold::Press : InboundHold::Release;
}

QString key_of(const QString& step) {
  if (step.startsWith(QLatin1Char('L'))) return QStringLiteral("list");
  if (step.startsWith(QLatin1Char('S'))) return QStringLiteral("toggle/") + step.section(QLatin1Char('='), 0, 0);
  return QStringLiteral("macro/") + step.mid(1);
}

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
    inbox.offer(hold_of(step), key_of(step), [&delivered, step] { delivered << step; });
  }
  for (int turns = 0; inbox.held() > 0 && turns < 1000; ++turns) inbox.turn();
  return delivered;
}

Steps fill(int n) {
  Steps out;
  for (int i = 0; i < n; ++i) out << QStringLiteral("fill");
  return out;
}

Steps turns(int n) {
  Steps out;
  for (int i = 0; i < n; ++i) out << QStringLiteral("turn");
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

  // A list the bound cuts is never handed over with its end, so the window keeps what it got
  // of it as incomplete; a list whole is handed over whole. A toggle's state is its newest,
  // whatever floods meanwhile; the toggles the deck names count against the bound.
  void lists_and_states_through_a_flood_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("delivered");
    const int bound = DeckInbox::kMaxHeld;
    QTest::newRow("a list held whole")
        << (fill(bound - 10) + Steps{"LB", "LI1", "LI2", "LE"}) << Steps{"LB", "LI1", "LI2", "LE"};
    QTest::newRow("a list cut in its middle: no end, nor its later items")
        << (fill(bound - 2) + Steps{"LB", "LI1", "LI2", "LI3", "turn", "LI4", "LE"}) << Steps{"LB", "LI1", "LI2"};
    QTest::newRow("a list whose begin was dropped: nothing of it")
        << (fill(bound + 1) + Steps{"LB", "turn", "LI1", "LE"}) << Steps{};
    QTest::newRow("a list whose end was dropped ends there; the next list is whole")
        << (fill(bound - 1) + Steps{"LB", "LI1", "LE", "turn", "LB", "LI1", "LE"})
        << Steps{"LB", "LI1", "LB", "LI1", "LE"};
    QTest::newRow("the newest state of a toggle, after a flood")
        << (Steps{"Sa=on"} + fill(bound + 5) + Steps{"Sa=off"}) << Steps{"Sa=on", "Sa=off"};
    QTest::newRow("states of two toggles, each its newest, in the order of their newest")
        << (fill(bound - 1) + Steps{"Sa=on", "Sb=on", "Sa=off"}) << Steps{"Sb=on", "Sa=off"};
    QTest::newRow("a toggle held, then handed over: its newer state beyond the bound")
        << (fill(bound) + Steps{"Sa=on"} + turns(bound) + fill(bound + 5) + Steps{"Sa=off"})
        << Steps{"Sa=on", "Sa=off"};
    QTest::newRow("a toggle not heard of yet counts against the bound")
        << (fill(bound + 1) + Steps{"Sc=on"}) << Steps{};
  }
  void lists_and_states_through_a_flood() {
    QFETCH(QStringList, steps);
    QFETCH(QStringList, delivered);
    QCOMPARE(run(steps).filter(QRegularExpression("^[LS]")), delivered);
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
