// The three floating bars: sizes, texts, colours, placement, the blink and the self-hiding
// notice on a hand-moved clock, and their look in both themes (PNGs in the build folder).
#include "macros/floating_overlay.h"
#include "macros/profile_switch_overlay.h"
#include "macros/recording_overlay.h"
#include "macros/test_run_overlay.h"
#include "support/contrast_kit.h"
#include "support/test_env.h"
#include "ui/fa_icon.h"
#include "ui/palette.h"
#include "ui/theme.h"

#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

using namespace ostrel;
using test::contrast;

namespace {

// The clock lists its timers and each timer refers back to its clock, so one of the two names has
// to be declared ahead.
class ManualTimer;

// A clock that only moves when the test says so; it fires its timers in time order.
class ManualClock {
 public:
  int now = 0;
  // An entry turns null when its timer is deleted, and advance() skips it. Entries are not
  // removed, so one clock can serve bars that come and go.
  QList<QPointer<ManualTimer>> timers;
  OverlayTimerFactory factory();
  void advance(int ms);
};

// Holds a plain reference to its clock, so declare the clock before the bar that uses it: the bar
// and its timers are then destroyed first.
class ManualTimer : public OverlayTimer {
 public:
  ManualTimer(ManualClock& clock, bool single, QObject* parent) : OverlayTimer(parent), _clock(clock), _single(single) {}
  // Starting a running timer replaces its deadline instead of adding a second one: started at 0
  // and again at 1000 for 2000 ms, it is due at 3000 only.
  void start(int ms) override {
    _interval = ms;
    _deadline = _clock.now + ms;
    _active = true;
  }
  void stop() override { _active = false; }
  bool isActive() const override { return _active; }
  int deadline() const { return _deadline; }
  void fire() {
    if (_single) {
      _active = false;
    } else {
      // Counted from the old deadline, so repeats keep an exact rhythm. A repeating timer needs an
      // interval above 0, or its deadline would stay within the target and advance() would not
      // return.
      _deadline += _interval;
    }
    // Emitted after the state is settled, so a slot that calls start() or stop() on this same
    // timer has the last word.
    emit timeout();
  }

 private:
  ManualClock& _clock;
  bool _single;
  bool _active = false;
  int _interval = 0;
  int _deadline = 0;
};

OverlayTimerFactory ManualClock::factory() {
  return [this](bool single, QObject* parent) {
    auto* t = new ManualTimer(*this, single, parent);
    timers.append(t);
    return t;
  };
}

// Finds the earliest due timer, moves the time to its deadline, fires it and searches again. A 500
// ms repeating timer started at 0 therefore fires twice in advance(1000), at 500 and at 1000.
void ManualClock::advance(int ms) {
  const int target = now + ms;
  for (;;) {
    ManualTimer* next = nullptr;
    // The whole list is searched anew after each firing, because a slot may have started, stopped
    // or created timers. On equal deadlines the strict comparison keeps the timer created first.
    for (const auto& t : timers) {
      if (t && t->isActive() && t->deadline() <= target && (!next || t->deadline() < next->deadline())) next = t;
    }
    if (!next) break;
    // Set before firing, so a timer that a slot starts counts from the moment the firing was due,
    // not from the end of the step.
    now = next->deadline();
    next->fire();
  }
  now = target;
}

// Takes the seven characters after the first "color: ", enough for "#rrggbb". Any property name
// ending in "color" matches too, so the text colour has to come first in the style sheet.
QString color_of(QLabel* l) {
  const QString ss = l->styleSheet();
  const int i = ss.indexOf(QStringLiteral("color: "));
  return i < 0 ? QString() : ss.mid(i + 7, 7);
}

QList<QLabel*> text_labels(QWidget* w) {
  QList<QLabel*> out;
  for (QLabel* l : w->findChildren<QLabel*>()) {
    if (!l->text().isEmpty()) out.append(l);
  }
  return out;
}

}  // namespace

// QtTest runs each private slot as a test, apart from initTestCase, which runs once before them,
// and slots ending in _data, which supply rows.
class TestFloatingOverlays : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { _load_icon_fonts(); }

  void bars_have_their_size_flags_and_content() {
    RecordingOverlay rec;
    TestRunOverlay run(5);
    ProfileSwitchOverlay prof;
    QCOMPARE(rec.size(), QSize(420, 54));
    QCOMPARE(run.size(), QSize(440, 54));
    QCOMPARE(prof.size(), QSize(380, 54));
    QCOMPARE(rec.border_color(), RED);
    QCOMPARE(run.border_color(), GREEN);
    QCOMPARE(prof.border_color(), ACCENT);
    QCOMPARE(_FloatingOverlay().border_color(), RED);
    QCOMPARE(_FloatingOverlay(QString(), 300).width(), 300);
    for (QWidget* w : {static_cast<QWidget*>(&rec), static_cast<QWidget*>(&run), static_cast<QWidget*>(&prof)}) {
      QVERIFY(w->windowFlags() & Qt::WindowStaysOnTopHint);
      QVERIFY(w->windowFlags() & Qt::FramelessWindowHint);
      // Qt::Tool is made of several bits, some shared with other window types, so a non-zero
      // result would prove little; the masked value must equal it.
      QCOMPARE(w->windowFlags() & Qt::Tool, Qt::Tool);
      QVERIFY(w->testAttribute(Qt::WA_TranslucentBackground));
      QVERIFY(!w->parentWidget());
    }
    QCOMPARE(rec.text(), QStringLiteral("Recording...  0.0s"));
    QCOMPARE(rec.hint(), QStringLiteral("F9 to stop"));
    QCOMPARE(run.text(), QStringLiteral("Running...  step 0 / 5"));
    QCOMPARE(TestRunOverlay().text(), QStringLiteral("Running...  step 0 / 0"));
    QCOMPARE(prof.text(), QStringLiteral("Switched to Profile"));
    QCOMPARE(prof.findChildren<QPushButton*>().size(), 0);

    // The stop button emits stop_clicked.
    for (auto pair : {qMakePair(static_cast<_FloatingOverlay*>(&rec), rec.stop_button()),
                      qMakePair(static_cast<_FloatingOverlay*>(&run), run.stop_button())}) {
      QPushButton* b = pair.second;
      QCOMPARE(b->size(), QSize(36, 36));
      QCOMPARE(b->cursor().shape(), Qt::PointingHandCursor);
      QVERIFY(b->styleSheet().contains(QStringLiteral("background: %1").arg(RED)));
      QVERIFY(b->styleSheet().contains(QStringLiteral("#e03e34")));
      QSignalSpy spy(pair.first, &_FloatingOverlay::stop_clicked);
      b->click();
      QCOMPARE(spy.count(), 1);
    }
  }

  void texts_follow_time_and_steps() {
    RecordingOverlay rec;
    // 0.25 is exact in binary, a true tie, and goes to the even digit: "0.2". 59.95 becomes "60.0"
    // and 125.5 stays in seconds: there is no minutes format.
    const QList<QPair<double, QString>> times = {{3.04, "3.0"}, {0.0, "0.0"}, {12.96, "13.0"}, {59.95, "60.0"},
                                                 {0.25, "0.2"}, {125.5, "125.5"}};
    for (const auto& t : times) {
      rec.update_time(t.first);
      QCOMPARE(rec.text(), QStringLiteral("Recording...  %1s").arg(t.second));
    }
    TestRunOverlay run(5);
    // Step indexes start at 0 and the text shows index + 1, while a new bar shows "step 0" until
    // the first update.
    run.update_step(0);
    QCOMPARE(run.text(), QStringLiteral("Running...  step 1 / 5"));
    run.update_step(3);  // a condition skipped ahead
    QCOMPARE(run.text(), QStringLiteral("Running...  step 4 / 5"));
  }

  void placement_on_the_available_area() {
    // Centred, the half width cut down, 18 px below the area's top (below a top task bar).
    QCOMPARE(_overlay_position(QRect(0, 0, 1280, 800), 420), QPoint(639 - 210, 18));
    // QRect::center() of a 1920 px wide area starting at 0 is (0 + 1919) / 2 = 959, not 960. With
    // half the bar, 190, taken off, x is 769; y is 40 + 18 = 58.
    QCOMPARE(_overlay_position(QRect(0, 40, 1920, 1040), 380), QPoint(959 - 190, 58));
    // An odd width: 441 / 2 is cut to 220. The area starts at x 1920, so the result must include
    // the screen's own offset.
    QCOMPARE(_overlay_position(QRect(1920, 0, 1280, 1024), 441), QPoint(1920 + 639 - 220, 18));
    RecordingOverlay rec;
    rec.start_display();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QVERIFY(rec.isVisible());
    QCOMPARE(rec.pos(), _overlay_position(area, 420));
    rec.stop_display();
    QVERIFY(!rec.isVisible());
  }

  void recording_dot_blinks_every_500_ms() {
    ManualClock clock;
    RecordingOverlay rec(clock.factory());
    QCOMPARE(rec.dot_color(), QString());
    rec.start_display();
    clock.advance(499);
    QCOMPARE(rec.dot_color(), QString());  // not coloured before the first blink
    clock.advance(1);
    QCOMPARE(rec.dot_color(), QStringLiteral("#661a17"));
    clock.advance(500);
    QCOMPARE(rec.dot_color(), RED);
    clock.advance(500);
    QCOMPARE(rec.dot_color(), QStringLiteral("#661a17"));
    rec.stop_display();
    clock.advance(5000);
    QCOMPARE(rec.dot_color(), QStringLiteral("#661a17"));  // stopped with the bar
  }

  void profile_notice_hides_itself_and_restarts() {
    ManualClock clock;
    ProfileSwitchOverlay prof(clock.factory());
    prof.show_switch(QStringLiteral("Gaming"));
    QVERIFY(prof.isVisible());
    QCOMPARE(prof.text(), QStringLiteral("Switched to Gaming"));
    clock.advance(1000);
    prof.show_switch(QStringLiteral("Work"));
    QCOMPARE(prof.text(), QStringLiteral("Switched to Work"));
    // The second switch came at 1000 and moved the deadline to 3000. This stops at 2999, well past
    // the 2000 the first switch had set.
    clock.advance(1999);
    QVERIFY(prof.isVisible());  // 2 s after the second switch, not the first
    clock.advance(1);
    QVERIFY(!prof.isVisible());
    prof.show_switch(QStringLiteral("Short"), 300);
    clock.advance(299);
    QVERIFY(prof.isVisible());
    clock.advance(1);
    QVERIFY(!prof.isVisible());
  }

  // QtTest pairs this with the test of the same name without _data and runs that test once per
  // row.
  void texts_are_readable_in_both_themes_data() {
    QTest::addColumn<QString>("mode");
    QTest::newRow("dark") << "dark";
    QTest::newRow("light") << "light";
  }

  void texts_are_readable_in_both_themes() {
    QFETCH(QString, mode);
    apply_theme(mode);
    ManualClock clock;
    RecordingOverlay rec(clock.factory());
    TestRunOverlay run(7);
    ProfileSwitchOverlay prof(clock.factory());
    rec.update_time(4.2);
    run.update_step(2);
    prof.show_switch(QStringLiteral("Streaming"));
    rec.start_display();
    // Two blinks, at 500 and 1000, bring the dot back to its full colour. The notice was shown at
    // 0 for 2000 ms, so it is still up.
    clock.advance(1000);  // dot on again
    run.start_display();
    // The background the contrast is measured against is written out here, not read from the bars;
    // a change of the bar fill has to be repeated here.
    const QColor fill(30, 30, 32);
    for (_FloatingOverlay* w : {static_cast<_FloatingOverlay*>(&rec), static_cast<_FloatingOverlay*>(&run),
                                static_cast<_FloatingOverlay*>(&prof)}) {
      for (QLabel* l : text_labels(w)) {
        const double c = contrast(QColor(color_of(l)), fill);
        // 4.5 is the minimum contrast ratio WCAG level AA asks for normal-size text.
        QVERIFY2(c >= 4.5, qPrintable(QStringLiteral("%1 on the bar: contrast %2").arg(l->text()).arg(c)));
      }
    }
    // Look at these: the bars over a light and a dark desktop.
    const QString dir = QDir(test::build_dir()).filePath(QStringLiteral("screenshots/overlays"));
    QDir().mkpath(dir);
    for (auto named : {qMakePair(QStringLiteral("recording"), static_cast<QWidget*>(&rec)),
                       qMakePair(QStringLiteral("test_run"), static_cast<QWidget*>(&run)),
                       qMakePair(QStringLiteral("profile_switch"), static_cast<QWidget*>(&prof))}) {
      // Leaves 20 px of desktop on each side: a 420 x 54 bar gives a 460 x 94 picture.
      QImage img(named.second->size() + QSize(40, 40), QImage::Format_ARGB32);
      // A new QImage has undefined pixels, so the fill must come before painting; it also shows
      // through wherever the bar is translucent.
      img.fill(mode == QStringLiteral("light") ? QColor("#f2f2f7") : QColor("#151517"));
      QPainter p(&img);
      // DrawChildren without DrawWindowBackground keeps the widget's own window background from
      // covering the desktop colour.
      named.second->render(&p, QPoint(20, 20), QRegion(), QWidget::DrawChildren);
      p.end();
      QVERIFY(img.save(QDir(dir).filePath(QStringLiteral("%1_%2.png").arg(named.first, mode))));
    }
    // The theme outlives the bars, so the light row must not leave it set for whatever runs next.
    apply_theme(QStringLiteral("dark"));
  }
};

OSTREL_QTEST_MAIN(TestFloatingOverlays)
#include "test_floating_overlays.moc"
