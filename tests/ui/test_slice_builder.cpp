// The slice builder that windows build their long lists with: everything is built, in order,
// and the event loop runs between slices; builds side by side share one slice; a build started
// again, dropped, ended by a failing step or by its owner's end leaves nothing behind.
#include "support/test_env.h"
#include "ui/slice_builder.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace ostrel;
using ostrel::test::wait_until;

namespace {

// A step that holds the thread for `ms`, as building a heavy card does.
void busy_for(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
  }
}

}  // namespace

class TestSliceBuilder : public QObject {
  Q_OBJECT

 private slots:
  // 60 steps of 2 ms: built in order over several turns, a timer due meanwhile fires between
  // slices (the window answers), and `done` runs once after the last.
  void builds_all_in_slices_and_lets_the_loop_run() {
    SliceBuilder b;
    QStringList built;
    int done = 0;
    bool ticked_midway = false;
    QTimer tick;
    tick.setInterval(0);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      if (built.size() > 0 && built.size() < 60) ticked_midway = true;
    });
    tick.start();
    b.start(
        60,
        [&](int i) {
          busy_for(2);
          built << QString::number(i);
        },
        [&] { ++done; });
    QVERIFY(b.running());
    QVERIFY(wait_until([&] { return !b.running(); }, 30000));
    QCOMPARE(built.size(), 60);
    QCOMPARE(built.first(), QString("0"));
    QCOMPARE(built.last(), QString("59"));
    QCOMPARE(done, 1);
    QVERIFY(ticked_midway);
    QVERIFY(b.figures().slices > 1);
    QCOMPARE(b.figures().built, 60);
    QVERIFY2(b.figures().most_in_slice < 60, qPrintable(QString::number(b.figures().most_in_slice)));
  }

  // Two long builds at once take turns, one step each, inside the one slice of a turn: neither
  // waits for the other to end, and neither's share of a slice is the whole of it.
  void builds_side_by_side_share_the_slice() {
    SliceBuilder a, b;
    int na = 0, nb = 0;
    QString order;
    a.start(40, [&](int) { busy_for(2), ++na, order += QLatin1Char('a'); });
    b.start(40, [&](int) { busy_for(2), ++nb, order += QLatin1Char('b'); });
    QVERIFY(wait_until([&] { return !a.running() && !b.running(); }, 30000));
    QCOMPARE(na, 40);
    QCOMPARE(nb, 40);
    // However long a step takes on this machine, the next step is the other builder's.
    QCOMPARE(order, QString("ab").repeated(40));
    // Half the slice each: neither builder's own share of a slice is the whole of it.
    QVERIFY2(a.figures().most_in_slice + b.figures().most_in_slice <= SliceBuilder::kSliceMs / 2 + 2,
             qPrintable(QString("%1 + %2").arg(a.figures().most_in_slice).arg(b.figures().most_in_slice)));
  }

  // A first slice at once: a short list is whole when start() returns.
  void a_short_list_is_built_at_once() {
    SliceBuilder b;
    int built = 0, done = 0;
    b.start(5, [&](int) { ++built; }, [&] { ++done; }, 5);
    QCOMPARE(built, 5);
    QCOMPARE(done, 1);
    QVERIFY(!b.running());
  }

  // Starting again drops what was left of the earlier build (its done never runs), also from
  // inside one of its own steps; cancel drops it too.
  void restarted_or_dropped_builds_leave_nothing() {
    SliceBuilder b;
    int first = 0, second = 0, first_done = 0, second_done = 0;
    b.start(1000, [&](int) { busy_for(1), ++first; }, [&] { ++first_done; });
    QVERIFY(wait_until([&] { return first > 0; }, 10000));
    b.start(3, [&](int) { ++second; }, [&] { ++second_done; });
    QVERIFY(wait_until([&] { return !b.running(); }, 10000));
    const int first_when_dropped = first;
    QCoreApplication::processEvents();
    QCOMPARE(first, first_when_dropped);
    QCOMPARE(first_done, 0);
    QCOMPARE(second, 3);
    QCOMPARE(second_done, 1);

    // A step that starts its own builder again: the new build runs, the old one ends there.
    int outer = 0, inner = 0;
    b.start(100, [&](int i) {
      ++outer;
      if (i == 2) b.start(4, [&](int) { ++inner; });
    });
    QVERIFY(wait_until([&] { return !b.running(); }, 10000));
    QCOMPARE(outer, 3);
    QCOMPARE(inner, 4);

    int dropped = 0, dropped_done = 0;
    b.start(1000, [&](int) { busy_for(1), ++dropped; }, [&] { ++dropped_done; });
    QVERIFY(wait_until([&] { return dropped > 0; }, 10000));
    b.cancel();
    const int at_cancel = dropped;
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    QCOMPARE(dropped, at_cancel);
    QCOMPARE(dropped_done, 0);
    QCOMPARE(SliceBuilder::running_builders(), 0);
  }

  // A step that throws ends its build (done still runs, the window goes on); a step that ends
  // its builder's owner, and the builder with it, ends the build without touching it again.
  void failing_steps_and_owners_that_go() {
    SliceBuilder b;
    int built = 0, done = 0;
    b.start(
        10,
        [&](int i) {
          if (i == 3) throw std::runtime_error("no card for this one");
          ++built;
        },
        [&] { ++done; });
    QVERIFY(wait_until([&] { return !b.running(); }, 10000));
    QCOMPARE(built, 3);
    QCOMPARE(done, 1);

    auto owned = std::make_unique<SliceBuilder>();
    int steps = 0;
    bool owner_done = false;
    owned->start(100, [&](int i) {
      ++steps;
      if (i == 4) owned.reset();
    }, [&] { owner_done = true; });
    QVERIFY(wait_until([&] { return !owned; }, 10000));
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    QCOMPARE(steps, 5);
    QVERIFY(!owner_done);
    QCOMPARE(SliceBuilder::running_builders(), 0);
  }
};

OSTREL_QTEST_MAIN(TestSliceBuilder)
#include "test_slice_builder.moc"
