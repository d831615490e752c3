// The channel fader: value changes, squeeze, detents, wheel, bounce, meter easing, painting.
#include "mixer/vertical_slider.h"
#include "support/test_env.h"
#include "support/animation_states.h"

#include <QSignalSpy>
#include <QtTest>

using namespace ostrel;

class TestVerticalSlider : public QObject {
  Q_OBJECT

  // Position on the track of a value (the inverse of the fader's own mapping, mid-pixel).
  static QPoint at_value(const VerticalSlider& s, double v) {
    const double y = s.track_top() + s.track_height() * (1.0 - (v + 0.5) / 100.0);
    return QPoint(s.width() / 2, static_cast<int>(y));
  }

 private slots:
  void construction_clamps_and_emits_nothing() {
    VerticalSlider s(QStringLiteral("Music"), 150);
    QCOMPARE(s.value(), 100);
    QCOMPARE(s.dispValue(), 100.0);
    VerticalSlider low(QStringLiteral("x"), -5);
    QCOMPARE(low.value(), 0);
  }

  void same_value_emits_nothing_and_shows_no_readout() {
    VerticalSlider s(QStringLiteral("CH"), 40);
    QSignalSpy spy(&s, &VerticalSlider::valueChanged);
    s.setValue(40);
    QCOMPARE(spy.count(), 0);
    QVERIFY(!s.readout_shown());
    QVERIFY(!s.squeezing());
    s.setValue(41);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toInt(), 41);
    QVERIFY(s.readout_shown());
  }

  void squeeze_from_a_jump_of_nine() {
    VerticalSlider s(QStringLiteral("CH"), 20);
    s.setValue(28);
    QVERIFY(!s.squeezing());
    s.setValue(20);
    s.setValue(29);
    QVERIFY(s.squeezing());
  }

  void readout_ends_after_its_time() {
    VerticalSlider s(QStringLiteral("CH"), 20);
    s.setValue(30);
    QVERIFY(s.readout_shown());
    QTRY_VERIFY_WITH_TIMEOUT(!s.readout_shown(), 3000);
  }

  void press_snaps_only_to_armed_quarters() {
    VerticalSlider s(QStringLiteral("CH"), 80);
    s.resize(80, 300);
    QTest::mousePress(&s, Qt::LeftButton, {}, at_value(s, 49));
    QCOMPARE(s.value(), 50);
    QTest::mouseRelease(&s, Qt::LeftButton, {}, at_value(s, 49));

    VerticalSlider t(QStringLiteral("CH"), 45);
    t.resize(80, 300);
    QTest::mousePress(&t, Qt::LeftButton, {}, at_value(t, 49));
    QCOMPARE(t.value(), 49);
  }

  void detent_catch_release_and_rearm_during_one_drag() {
    VerticalSlider s(QStringLiteral("CH"), 80);
    s.resize(80, 300);
    QTest::mousePress(&s, Qt::LeftButton, {}, at_value(s, 80));
    QCOMPARE(s.value(), 80);
    auto move_to = [&](double v) {
      QMouseEvent e(QEvent::MouseMove, at_value(s, v), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(&s, &e);
      return s.value();
    };
    QCOMPARE(move_to(48), 50);  // caught
    QCOMPARE(move_to(53), 53);  // pulled out
    QCOMPARE(move_to(51), 51);  // not re-armed yet
    QCOMPARE(move_to(39), 39);  // far enough away: armed again
    QCOMPARE(move_to(49), 50);  // catches again
    QTest::mouseRelease(&s, Qt::LeftButton, {}, at_value(s, 49));
    QVERIFY(!s.dragging());
    QCOMPARE(s.value(), 50);
  }

  void press_on_label_chip_emits_and_keeps_value() {
    VerticalSlider s(QStringLiteral("CH"), 60);
    s.resize(80, 300);
    QSignalSpy clicked(&s, &VerticalSlider::labelClicked);
    QSignalSpy changed(&s, &VerticalSlider::valueChanged);
    QTest::mousePress(&s, Qt::LeftButton, {}, s.label_rect().center().toPoint());
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(s.value(), 60);
    QVERIFY(!s.dragging());
  }

  void wheel_steps_by_two() {
    VerticalSlider s(QStringLiteral("CH"), 99);
    s.resize(80, 300);
    QSignalSpy spy(&s, &VerticalSlider::valueChanged);
    auto wheel = [&](QPoint delta) {
      QWheelEvent e(QPointF(40, 100), QPointF(40, 100), QPoint(), delta, Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
      QApplication::sendEvent(&s, &e);
    };
    wheel(QPoint(0, 120));
    QCOMPARE(s.value(), 100);
    wheel(QPoint(0, 120));
    QCOMPARE(spy.count(), 1);  // already at the top: nothing
    wheel(QPoint(120, 0));     // horizontal only counts as down
    QCOMPARE(s.value(), 98);
  }

  void bounce_near_zero_at_most_every_two_and_a_half_seconds() {
    VerticalSlider s(QStringLiteral("CH"), 2);
    double now = 100.0;
    s.set_clock([&] { return now; });
    QSignalSpy spy(&s, &VerticalSlider::valueChanged);
    s.set_meter(0.5);
    QVERIFY(s.bouncing());
    QTRY_VERIFY_WITH_TIMEOUT(!s.bouncing(), 3000);
    QCOMPARE(s.value(), 2);
    now += 2.0;
    s.set_meter(0.5);
    QVERIFY(!s.bouncing());  // too soon
    now += 1.0;
    s.set_meter(0.5);
    QVERIFY(s.bouncing());
    QCOMPARE(spy.count(), 0);  // the bounce never touches the value

    // A device value during a bounce shows at once; the bounce does not pull it back.
    s.setValue(60);
    QVERIFY(!s.bouncing());
    QCOMPARE(s.dispValue(), 60.0);
    QVERIFY(!test::running_animation_of(&s, "dispValue"));
    // Once every animation of the slider has ended (a bounce left running would end back
    // at its start), the value shown is still the device's.
    QVERIFY(test::wait_until([&] { return !test::animating(&s); }, 3000));
    QCOMPARE(s.dispValue(), 60.0);

    VerticalSlider three(QStringLiteral("CH"), 3);
    three.set_clock([&] { return now; });
    three.set_meter(0.9);
    QVERIFY(!three.bouncing());
  }

  void meter_target_is_clamped_and_eased() {
    VerticalSlider s(QStringLiteral("CH"), 50);
    s.set_meter(-1);
    QCOMPARE(s.meter_target(), 0.0);
    s.set_meter(7);
    QCOMPARE(s.meter_target(), 1.0);
    s._ease_meter();
    QVERIFY(qAbs(s.meter_level() - 0.45) < 1e-9);  // rising by 0.45 of the gap
    QVERIFY(qAbs(s.activity() - 0.3) < 1e-9);
    for (int i = 0; i < 60; ++i) s._ease_meter();
    QCOMPARE(s.meter_level(), 1.0);
    QCOMPARE(s.activity(), 1.0);
    s.set_meter(0.0);
    s._ease_meter();
    QVERIFY(qAbs(s.meter_level() - 0.78) < 1e-9);  // falling by 0.22
  }

  // At value 0 neither fill nor meter band shows, even with a loud level; ticks only appear
  // on faders wider than 64 px.
  void painting_rules() {
    auto render = [](VerticalSlider& s) {
      QImage img(s.size(), QImage::Format_ARGB32);
      img.fill(Qt::black);
      s.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
      return img;
    };
    VerticalSlider zero(QStringLiteral("CH"), 0, QStringLiteral("#30d158"));
    zero.resize(80, 300);
    zero.set_clock([] { return -1e9 + 1; });  // no bounce: it would lift the display
    zero.set_meter(1.0);
    for (int i = 0; i < 40; ++i) zero._ease_meter();
    const QImage z = render(zero);
    const int cx = 40;
    for (int y = 40; y < static_cast<int>(zero.track_bottom()) - 12; y += 10) {
      const QColor c = z.pixelColor(cx, y);
      QVERIFY2(c.green() < 120, qPrintable(QStringLiteral("fill at y=%1").arg(y)));
    }

    VerticalSlider full(QStringLiteral("CH"), 100, QStringLiteral("#30d158"));
    full.resize(80, 300);
    full.set_meter(0.0);
    for (int i = 0; i < 40; ++i) full._ease_meter();
    const QImage f = render(full);
    QVERIFY(f.pixelColor(cx, 200).red() > 100);  // idle white fill while silent

    auto has_tick = [&](VerticalSlider& s) {
      const QImage img = render(s);
      const double tx = s.width() / 2.0 - 6;
      const int x = static_cast<int>(tx - 6);
      const int y = static_cast<int>(s.track_top() + s.track_height() / 2);
      return img.pixelColor(x, y).red() > 0;
    };
    VerticalSlider narrow(QStringLiteral("CH"), 50);
    narrow.resize(64, 300);
    QVERIFY(!has_tick(narrow));
    VerticalSlider wide(QStringLiteral("CH"), 50);
    wide.resize(90, 300);
    QVERIFY(has_tick(wide));
  }
};

OSTREL_QTEST_MAIN(TestVerticalSlider)
#include "test_vertical_slider.moc"
