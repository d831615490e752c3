// The recorder on a private X server through the real RECORD extension, driven by xdotool:
// the timeline it builds, F9, the recording bar's stop button, and a replay through the
// runner that types the same keys and clicks at the same places.
#include "core/capabilities.h"
#include "macro_fakes.h"
#include "macros/macro_recorder.h"
#include "macros/macro_runner.h"
#include "macros/recording_overlay.h"
#include "support/test_env.h"

#include <QCursor>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

using namespace ostrel;

namespace {

// Keeps positions in screen coordinates, so a test can compare them with the points it gave to
// xdotool without mapping them back.
class ClickPad : public QWidget {
 public:
  QList<QPair<QPoint, Qt::MouseButton>> presses;
  QList<QPoint> releases;
  // The minimum height keeps the click target at (120, 70) inside the pad once the layout has
  // shared out the window.
  explicit ClickPad(QWidget* parent) : QWidget(parent) { setMinimumHeight(150); }

 protected:
  void mousePressEvent(QMouseEvent* e) override { presses.append({e->globalPos(), e->button()}); }
  void mouseReleaseEvent(QMouseEvent* e) override { releases.append(e->globalPos()); }
};

// Blocks until the tool exits and is true only for exit code 0; a tool that cannot be started or
// that crashes gives a negative code and so false. The events may still be on their way to the
// widgets then, which is why callers wait for their effect.
bool xdotool(const QStringList& args) {
  return QProcess::execute(test::find_tool(QStringLiteral("xdotool")), args) == 0;
}

QString dump(const Json& j) { return QString::fromStdString(j.dump()); }

// The entries of a timeline without their times, motion summed into one entry per run.
QStringList shape(const Json& timeline) {
  // For example, mm 3 0, mm 2 5, kd a comes out as "mm 5 5", "kd a". How many motion events the X
  // server reports for one move therefore does not matter.
  QStringList out;
  int dx = 0, dy = 0;
  // A run that adds up to no movement leaves no entry. The sums go back to zero so the next run
  // starts afresh.
  auto flush = [&] {
    if (dx || dy) out.append(QStringLiteral("mm %1 %2").arg(dx).arg(dy));
    dx = dy = 0;
  };
  // An entry is an array with the time at index 0 and the kind at index 1; what follows depends on
  // the kind.
  for (const auto& e : timeline) {
    const QString kind = QString::fromStdString(e[1].get<std::string>());
    if (kind == QStringLiteral("mm")) {
      dx += e[2].get<int>();
      dy += e[3].get<int>();
      continue;
    }
    // Any other kind ends the motion run, and the sum has to go out first to keep its place before
    // the key or button.
    flush();
    // Key entries carry a name at index 2. The others carry x, y and a button name, as in "md 220
    // 310 left".
    if (kind == "kd" || kind == "ku") {
      out.append(kind + " " + QString::fromStdString(e[2].get<std::string>()));
    } else {
      out.append(QStringLiteral("%1 %2 %3 %4").arg(kind).arg(e[2].get<int>()).arg(e[3].get<int>())
                     .arg(QString::fromStdString(e[4].get<std::string>())));
    }
  }
  // Motion at the very end has no later entry to push it out.
  flush();
  return out;
}

}  // namespace

// The tests share one window and its two children. They drive the real pointer and keyboard of the
// X server, so they depend on that window staying active.
class TestRecorderX11 : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    OSTREL_REQUIRE_TOOL("xvfb-run");
    OSTREL_REQUIRE_TOOL("xdotool");
    // The probe has to run before HAS_INPUT_HOOKS is read on the next line.
    _probe_capabilities();
    QVERIFY2(HAS_INPUT_HOOKS, "the X server must offer RECORD");
    window.setWindowTitle(QStringLiteral("Recorder target"));
    window.setGeometry(100, 120, 500, 300);
    auto* layout = new QVBoxLayout(&window);
    edit = new QLineEdit(&window);
    pad = new ClickPad(&window);
    layout->addWidget(edit);
    layout->addWidget(pad);
    window.show();
    window.activateWindow();
    // xdotool sends keys to whichever window has the focus, so no test may start before this one
    // is active.
    QVERIFY(ostrel::test::window_active(&window, 5000));
  }

  // Qt Test runs this before each test function: typed text lands in the line edit, and presses
  // from an earlier test are not counted again.
  void init() {
    edit->clear();
    edit->setFocus();
    QVERIFY(test::wait_until([&] { return edit->hasFocus(); }, 3000));
    pad->presses.clear();
    pad->releases.clear();
  }

  void typing_clicking_and_f9_then_replay() {
    const QPoint start = window.mapToGlobal(QPoint(20, 10));
    const QPoint target = pad->mapToGlobal(QPoint(120, 70));
    QVERIFY(xdotool({"mousemove", QString::number(start.x()), QString::number(start.y())}));
    // The pointer must have arrived before recording starts, or this move would be added to the
    // recorded motion and the expected offset would be wrong.
    QVERIFY(test::wait_until([&] { return QCursor::pos() == start; }, 3000));

    MacroRecorder rec;
    // The spies are attached before start(), so an early signal cannot be missed.
    QSignalSpy ticks(&rec, &MacroRecorder::tick);
    QSignalSpy done(&rec, &MacroRecorder::recording_done);
    QSignalSpy finished(&rec, &QThread::finished);
    rec.start();
    QVERIFY(test::wait_until([&] { return ticks.count() >= 1; }, 5000));  // listeners are up
    QVERIFY(xdotool({"type", "--delay", "40", "ab"}));
    QVERIFY(xdotool({"mousemove", QString::number(target.x()), QString::number(target.y())}));
    QVERIFY(xdotool({"click", "1"}));
    QVERIFY(xdotool({"key", "F9"}));
    // F9 ends the recording by itself.
    QVERIFY(test::wait_until([&] { return finished.count() == 1; }, 8000));
    QCOMPARE(done.count(), 1);
    QVERIFY(!rec.running());
    const Json steps = done.at(0).at(0).value<Json>();
    QCOMPARE(steps.size(), size_t(1));
    const Json& step = steps[0];
    QCOMPARE(step["type"].get<std::string>(), std::string("raw_replay"));
    QCOMPARE(step["delay_after_ms"].get<int>(), 0);
    const Json& tl = step["timeline"];
    // The duration is the time of the last entry, so nothing is added for the wait between the
    // click and F9.
    QCOMPARE(step["duration_ms"], tl.back()[0]);
    // Motion is expected as an offset from the start point, while button entries hold absolute
    // screen positions.
    const QStringList expected{"kd a", "ku a", "kd b", "ku b",
                               QStringLiteral("mm %1 %2").arg(target.x() - start.x()).arg(target.y() - start.y()),
                               QStringLiteral("md %1 %2 left").arg(target.x()).arg(target.y()),
                               QStringLiteral("mu %1 %2 left").arg(target.x()).arg(target.y())};
    QCOMPARE(shape(tl), expected);
    QVERIFY2(!dump(tl).contains("f9"), qPrintable(dump(tl)));
    // Recording only listens: the keys and the click still reach the widgets. The checks retry
    // because Qt handles those events later.
    QTRY_COMPARE_WITH_TIMEOUT(edit->text(), QStringLiteral("ab"), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(pad->presses.size(), 1, 3000);

    // Replay from the same starting point: the same keys, the click at the same place.
    edit->clear();
    pad->presses.clear();
    pad->releases.clear();
    // Recorded motion is relative, so the pointer goes back to where the recording began.
    QVERIFY(xdotool({"mousemove", QString::number(start.x()), QString::number(start.y())}));
    QVERIFY(test::wait_until([&] { return QCursor::pos() == start; }, 3000));
    // The runner gets the recorder's output unchanged, which shows that the two agree on the step
    // format.
    MacroRunner runner(steps);
    QSignalSpy run_done(&runner, &QThread::finished);
    runner.start();
    QVERIFY(test::wait_until([&] { return run_done.count() == 1; }, 10000));
    QTRY_COMPARE_WITH_TIMEOUT(edit->text(), QStringLiteral("ab"), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(pad->presses.size(), 1, 3000);
    QCOMPARE(pad->presses[0].first, target);
    QCOMPARE(pad->presses[0].second, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(pad->releases.size(), 1, 3000);
    QCOMPARE(pad->releases[0], target);
  }

  void shift_letters_and_keys_without_a_name() {
    MacroRecorder rec;
    QSignalSpy ticks(&rec, &MacroRecorder::tick);
    QSignalSpy done(&rec, &MacroRecorder::recording_done);
    rec.start();
    QVERIFY(test::wait_until([&] { return ticks.count() >= 1; }, 5000));
    // This makes 14 events: 4 for the two unnamed keys, 4 for shift with a, 2 for Return and 4 for
    // ctrl with Home.
    QVERIFY(xdotool({"key", "F13", "XF86AudioPlay", "keydown", "shift", "key", "a", "keyup", "shift", "key", "Return",
                     "keydown", "ctrl", "key", "Home", "keyup", "ctrl"}));
    // Stopping before all 14 have arrived would cut the end off the timeline.
    QVERIFY(test::wait_until([&] { return rec.events().size() >= 14; }, 5000));
    rec.stop_recording();
    QVERIFY(test::wait_until([&] { return done.count() == 1; }, 8000));
    const Json tl = done.at(0).at(0).value<Json>()[0]["timeline"];
    // With shift held the letter is recorded as "A" on press and release, and Return goes by the
    // name "enter". Ten of the 14 events remain.
    const QStringList expected{"kd shift", "kd A", "ku A", "ku shift", "kd enter", "ku enter",
                               "kd ctrl",  "kd home", "ku home", "ku ctrl"};
    QCOMPARE(shape(tl), expected);
    // The unnamed keys were captured, then dropped from the timeline.
    QCOMPARE(int(rec.events().size()), 14);
  }

  void stopping_with_the_bar_records_no_click() {
    RecordingOverlay bar;
    MacroRecorder rec;
    connect(&rec, &MacroRecorder::tick, &bar, &RecordingOverlay::update_time);
    connect(&bar, &_FloatingOverlay::stop_clicked, &rec, &MacroRecorder::stop_recording);
    QSignalSpy ticks(&rec, &MacroRecorder::tick);
    QSignalSpy done(&rec, &MacroRecorder::recording_done);
    bar.start_display();
    QVERIFY(ostrel::test::window_exposed(&bar, 5000));
    // The area is read after the bar is on screen, when its position is settled, and set before
    // recording starts.
    rec.set_excluded_area(bar.screen_area());
    rec.start();
    QVERIFY(test::wait_until([&] { return ticks.count() >= 1; }, 5000));
    QVERIFY(xdotool({"type", "z"}));
    const QPoint stop = bar.stop_button()->mapToGlobal(bar.stop_button()->rect().center());
    QVERIFY(xdotool({"mousemove", QString::number(stop.x()), QString::number(stop.y())}));
    QVERIFY(xdotool({"click", "1"}));
    QVERIFY(test::wait_until([&] { return done.count() == 1; }, 8000));
    QVERIFY(bar.text().startsWith(QStringLiteral("Recording...  ")));
    // A text other than 0.0s shows that ticks reached the bar.
    QVERIFY(bar.text() != QStringLiteral("Recording...  0.0s"));
    // Only the first two entries are fixed; the move to the button may follow as motion, but no
    // button entry may.
    const QStringList got = shape(done.at(0).at(0).value<Json>()[0]["timeline"]);
    QCOMPARE(got.mid(0, 2), (QStringList{"kd z", "ku z"}));
    for (const QString& e : got) QVERIFY2(!e.startsWith("md") && !e.startsWith("mu"), qPrintable(got.join(", ")));
    bar.stop_display();
    edit->clear();
  }

  void nothing_captured_gives_no_step() {
    MacroRecorder rec;
    QSignalSpy ticks(&rec, &MacroRecorder::tick);
    QSignalSpy done(&rec, &MacroRecorder::recording_done);
    QSignalSpy finished(&rec, &QThread::finished);
    rec.start();
    // Three ticks give at least two gaps to measure below.
    QVERIFY(test::wait_until([&] { return ticks.count() >= 3; }, 5000));
    rec.stop_recording();
    QVERIFY(test::wait_until([&] { return finished.count() == 1; }, 8000));
    QCOMPARE(done.count(), 1);
    // The result is an empty array, not a raw_replay step with an empty timeline.
    QCOMPARE(done.at(0).at(0).value<Json>(), Json::array());
    // Ticks carry the time since the start, at least 0.1 s apart.
    for (int i = 1; i < ticks.count(); ++i) {
      // The small tolerance absorbs floating-point error: 0.3 - 0.2 comes out slightly below 0.1.
      QVERIFY(ticks.at(i).at(0).toDouble() - ticks.at(i - 1).at(0).toDouble() >= 0.1 - 1e-9);
    }
    const int after = ticks.count();
    QTest::qWait(300);
    QCOMPARE(ticks.count(), after);  // no tick once stopped
  }

  void listeners_that_cannot_start_give_an_empty_result() {
    const QByteArray display = qgetenv("DISPLAY");
    // No X server is expected under this number. Qt's own connection is already open and is not
    // affected.
    qputenv("DISPLAY", ":4242");
    auto log = std::make_unique<test::LogCapture>();
    MacroRecorder rec;
    QSignalSpy done(&rec, &MacroRecorder::recording_done);
    QSignalSpy finished(&rec, &QThread::finished);
    rec.start();
    // The outcome is kept and checked later, because a failing QVERIFY returns at once and would
    // leave DISPLAY changed for the rest of the process.
    const bool ended = test::wait_until([&] { return finished.count() == 1; }, 8000);
    const QStringList lines = log->messages();
    log.reset();
    qputenv("DISPLAY", display);
    QVERIFY(ended);
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.at(0).at(0).value<Json>(), Json::array());
    // The failure is logged exactly once, and the recorder still finishes and reports as usual.
    QCOMPARE(lines.filter("MacroRecorder: failed to start listeners: cannot open the X11 display").size(), 1);
  }

 private:
  QWidget window;
  // Created in initTestCase and owned by the window as its child, like the pad.
  QLineEdit* edit = nullptr;
  ClickPad* pad = nullptr;
};

OSTREL_QTEST_MAIN(TestRecorderX11)
#include "test_recorder_x11.moc"
