// The frameless window's chrome driven by real mouse events: edge bands and their cursors,
// edge and corner resizing with the minimum sizes, title-bar moves, and the aurora drift.
#include "app/main_window.h"
#include "recording_peers.h"
#include "support/animation_states.h"
#include "ui/aurora_frames.h"
#include "ui/icon_hover_button.h"
#include "ui/palette.h"
#include "support/test_env.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QtTest>

using namespace ostrel;

namespace {
struct Win {
  test::TestEnv env;
  std::unique_ptr<QSettings> settings;
  std::unique_ptr<MainWindow> w;
  explicit Win(const QString& aurora = "true") {
    settings = std::make_unique<QSettings>(env.settings_file(), QSettings::IniFormat);
    settings->setValue("setup_complete", true);
    settings->setValue("auto_connect", "false");
    settings->setValue("aurora_animate", aurora);
    w = std::make_unique<MainWindow>(settings.get(), std::make_unique<test::RecordingPeers>());
  }
  bool show() {
    w->setGeometry(200, 150, 800, 640);
    w->show();
    w->activateWindow();
    return ostrel::test::window_active(w.get());
  }
};

// A move with the button state set (a drag), delivered the way the platform delivers it.
void drag_to(QWidget* w, const QPoint& local) {
  QMouseEvent ev(QEvent::MouseMove, local, w->mapToGlobal(local), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w->windowHandle(), &ev);
}
// The largest difference of one colour channel between two pictures of one size.
int level_difference(const QImage& a, const QImage& b) {
  int worst = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      worst = std::max({worst, qAbs(qRed(p) - qRed(q)), qAbs(qGreen(p) - qGreen(q)), qAbs(qBlue(p) - qBlue(q)),
                        qAbs(qAlpha(p) - qAlpha(q))});
    }
  }
  return worst;
}
void hover(QWidget* w, const QPoint& local) {
  QMouseEvent ev(QEvent::MouseMove, local, w->mapToGlobal(local), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w->windowHandle(), &ev);
}
}  // namespace

class TestWindowChrome : public QObject {
  Q_OBJECT
 private slots:
  void left_edge_drag_respects_the_minimum() {
    Win win;
    QVERIFY(win.show());
    MainWindow* w = win.w.get();
    const QRect start = w->geometry();
    QTest::mousePress(w->windowHandle(), Qt::LeftButton, {}, QPoint(6, 300));  // x = 6: still the band
    QVERIFY(w->chrome()->_resize_edges.has_value());
    QVERIFY(w->chrome()->_resize_edges->left);
    drag_to(w, QPoint(6 + 50, 300));
    QCOMPARE(w->geometry(), QRect(start.left() + 50, start.top(), start.width() - 50, start.height()));
    // Past the minimum width (720 on the mixer page) the left edge goes back to where the
    // drag began; the right edge never moves.
    drag_to(w, QPoint(6 + 120, 300));
    QCOMPARE(w->geometry(), start);
    QTest::mouseRelease(w->windowHandle(), Qt::LeftButton, {}, QPoint(126, 300));
    QVERIFY(!w->chrome()->_resize_edges.has_value());
  }

  void right_and_corner_drags_stop_at_the_minimum() {
    Win win;
    QVERIFY(win.show());
    MainWindow* w = win.w.get();
    const QRect start = w->geometry();
    QTest::mousePress(w->windowHandle(), Qt::LeftButton, {}, QPoint(797, 300));
    drag_to(w, QPoint(797 - 500, 300));
    QCOMPARE(w->geometry(), QRect(start.topLeft(), QSize(720, start.height())));
    QTest::mouseRelease(w->windowHandle(), Qt::LeftButton, {}, QPoint(297, 300));

    const QRect s2 = w->geometry();
    QTest::mousePress(w->windowHandle(), Qt::LeftButton, {}, QPoint(s2.width() - 2, s2.height() - 2));
    drag_to(w, QPoint(s2.width() + 40, s2.height() + 30));
    QCOMPARE(w->geometry().size(), QSize(s2.width() + 42, s2.height() + 32));
    QCOMPARE(w->geometry().topLeft(), s2.topLeft());
    QTest::mouseRelease(w->windowHandle(), Qt::LeftButton, {}, QPoint(0, 0));
  }

  void press_inside_x7_does_not_resize_and_cursors_follow_the_bands() {
    Win win;
    QVERIFY(win.show());
    MainWindow* w = win.w.get();
    const QRect start = w->geometry();
    QTest::mousePress(w->windowHandle(), Qt::LeftButton, {}, QPoint(7, 300));
    QVERIFY(!w->chrome()->_resize_edges.has_value());
    drag_to(w, QPoint(60, 300));
    QCOMPARE(w->geometry(), start);
    QTest::mouseRelease(w->windowHandle(), Qt::LeftButton, {}, QPoint(60, 300));

    hover(w, QPoint(2, 2));
    QVERIFY(w->chrome()->_edge_cursor_on);
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::SizeFDiagCursor);
    hover(w, QPoint(w->width() - 1, 300));
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::SizeHorCursor);
    hover(w, QPoint(400, 300));
    QVERIFY(!w->chrome()->_edge_cursor_on);
    QVERIFY(!QApplication::overrideCursor());
  }

  void maximised_window_has_no_edges() {
    Win win;
    QVERIFY(win.show());
    MainWindow* w = win.w.get();
    w->showMaximized();
    QVERIFY(test::wait_until([&] { return w->isMaximized(); }, 2000));
    QTest::mousePress(w->windowHandle(), Qt::LeftButton, {}, QPoint(2, 300));
    // The filter leaves the press alone; it reaches the window's own handler.
    hover(w, QPoint(2, 300));
    QVERIFY(!w->chrome()->_edge_cursor_on);
    QTest::mouseRelease(w->windowHandle(), Qt::LeftButton, {}, QPoint(2, 300));
  }

  void title_bar_moves_the_window_below_it_nothing() {
    Win win;
    QVERIFY(win.show());
    MainWindow* w = win.w.get();
    const QPoint origin = w->pos();
    QTest::mousePress(w, Qt::LeftButton, {}, QPoint(300, 20));
    QVERIFY(w->chrome()->_drag_pos.has_value());
    QMouseEvent move(QEvent::MouseMove, QPoint(340, 45), w->mapToGlobal(QPoint(340, 45)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &move);
    QCOMPARE(w->pos(), origin + QPoint(40, 25));
    QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(340, 45));
    QVERIFY(!w->chrome()->_drag_pos.has_value());

    const QPoint here = w->pos();
    QTest::mousePress(w, Qt::LeftButton, {}, QPoint(300, 200));
    QVERIFY(!w->chrome()->_drag_pos.has_value());
    QVERIFY(!w->chrome()->_resize_edges.has_value());
    QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(300, 200));
    QCOMPARE(w->pos(), here);
  }

  void aurora_drift_and_kicks() {
    Win win;
    QVERIFY(win.show());
    WindowChrome* c = win.w->chrome();
    QVERIFY(c->_aurora_timer.isActive());
    c->_aurora_timer.stop();
    c->_aurora_t = 0.0;
    c->_aurora_kick = 0.0;
    // A calm tick moves the drift on by its own interval in real seconds; a surge tick by
    // 0.05 s times (1 + kick).
    const double calm = WindowChrome::AURORA_CALM_MS / 1000.0;
    c->_tick_aurora();
    QVERIFY(qAbs(c->_aurora_t - calm) < 1e-9);
    c->disturb_aurora(6.0);
    c->disturb_aurora(6.0);
    QCOMPARE(c->_aurora_kick, 10.0);  // capped
    c->_tick_aurora();
    QVERIFY(qAbs(c->_aurora_t - (calm + 0.05 * 11)) < 1e-9);
    QVERIFY(qAbs(c->_aurora_kick - 8.8) < 1e-9);
    c->_aurora_kick = 0.021;
    c->_tick_aurora();
    QCOMPARE(c->_aurora_kick, 0.0);

    // Pressing or entering a button surges; a disabled button does not.
    QPushButton* btn = win.w->_tb_min;
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(btn, &enter);
    QCOMPARE(c->_aurora_kick, 2.0);
    btn->setEnabled(false);
    QApplication::sendEvent(btn, &enter);
    QCOMPARE(c->_aurora_kick, 2.0);

    // The cached half-size image follows the drift time and the size.
    const QImage& img = c->_aurora_pixmap();
    QCOMPARE(img.size(), QSize(400, 320));
    const qint64 key = img.cacheKey();
    QCOMPARE(c->_aurora_pixmap().cacheKey(), key);
    c->_aurora_t += 0.05;
    QVERIFY(c->_aurora_pixmap().cacheKey() != key);
  }

  void the_drift_ticks_fast_only_while_a_surge_runs() {
    Win win;
    QVERIFY(win.show());
    WindowChrome* c = win.w->chrome();
    QVERIFY(c->drifting());
    QCOMPARE(c->_aurora_timer.interval(), WindowChrome::AURORA_CALM_MS);
    c->disturb_aurora(2.0);
    QCOMPARE(c->_aurora_timer.interval(), WindowChrome::AURORA_TICK_MS);
    c->_tick_aurora();
    QCOMPARE(c->_aurora_timer.interval(), WindowChrome::AURORA_TICK_MS);
    c->_aurora_kick = 0.021;
    c->_tick_aurora();  // the surge has died away
    QCOMPARE(c->_aurora_kick, 0.0);
    QCOMPARE(c->_aurora_timer.interval(), WindowChrome::AURORA_CALM_MS);
    QVERIFY(c->drifting());
  }

  // A calm tick blends the kept window pictures of two keyframes: it paints no aurora and
  // stretches nothing, except once per keyframe; the surge ticks paint the exact aurora.
  void calm_ticks_blend_kept_pictures_and_surge_ticks_paint_exactly() {
    Win win;
    QVERIFY(win.show());
    WindowChrome* c = win.w->chrome();
    QVERIFY(c->drifting());
    c->_aurora_timer.start(1000000);  // ticks come from the test alone
    c->_aurora_t = 40.0;
    c->_tick_aurora();
    const int keys = c->_frames.keyframes_painted();
    const int pictures = c->_frames.window_pictures_made();
    // Two drift seconds of calm ticks: two more keyframes, each stretched once.
    const int ticks = static_cast<int>(2.0 / (WindowChrome::AURORA_CALM_MS / 1000.0));
    for (int i = 0; i < ticks; ++i) c->_tick_aurora();
    QVERIFY2(c->_frames.keyframes_painted() - keys <= 2, qPrintable(QString::number(c->_frames.keyframes_painted() - keys)));
    QVERIFY2(c->_frames.window_pictures_made() - pictures <= 2,
             qPrintable(QString::number(c->_frames.window_pictures_made() - pictures)));

    // What a calm frame paints is the blended aurora stretched over the window.
    c->_aurora_t = 40.5;
    QImage painted(win.w->size(), QImage::Format_ARGB32_Premultiplied);
    painted.fill(Qt::red);
    {
      QPainter p(&painted);
      c->paint(p);
    }
    AuroraFrames reference;
    const QImage expected = reference.window_picture(reference.blended(40.5, c->aurora_size(), false), win.w->size(),
                                                     1.0, WindowChrome::_CORNER_R, QColor(SEP));
    QCOMPARE(painted.size(), expected.size());
    const int worst = level_difference(painted, expected);
    QVERIFY2(worst <= 2, qPrintable(QString::number(worst)));

    // A surge: every tick paints the exact aurora and shows it.
    c->disturb_aurora(6.0);
    const int before_surge = c->_frames.keyframes_painted();
    for (int i = 0; i < 3; ++i) {
      c->_tick_aurora();
      QVERIFY(!c->calm_blend());
      const int off = level_difference(c->_aurora_pixmap(), AuroraFrames::exact(c->_aurora_t, c->aurora_size()));
      QVERIFY2(off <= 6, qPrintable(QString::number(off)));
    }
    QCOMPARE(c->_frames.keyframes_painted(), before_surge);
  }

  // A tick that changes nothing the background shows repaints nothing.
  void a_background_that_shows_the_same_is_not_repainted() {
    Win win;
    QVERIFY(win.show());
    WindowChrome* c = win.w->chrome();
    c->_aurora_timer.start(1000000);
    struct Count : QObject {
      int paints = 0;
      bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
      }
    } count;
    c->_tick_aurora();  // also paints whatever the start left pending
    win.w->installEventFilter(&count);
    c->repaint_background();
    c->repaint_background();
    QCOMPARE(count.paints, 0);
    c->_aurora_t += 0.0004;  // below what the drift time is kept to
    c->repaint_background();
    QCOMPARE(count.paints, 0);
    c->_tick_aurora();
    QCOMPARE(count.paints, 1);
    win.w->removeEventFilter(&count);
  }

  void minimising_pauses_the_drift_only_when_it_is_on() {
    Win win;
    QVERIFY(win.show());
    MainWindow* w = win.w.get();
    w->showMinimized();
    QVERIFY(test::wait_until([&] { return !w->chrome()->_aurora_timer.isActive(); }, 2000));
    w->showNormal();
    QVERIFY(test::wait_until([&] { return w->chrome()->_aurora_timer.isActive(); }, 2000));
    w->set_aurora_animation(false);
    QVERIFY(!w->chrome()->_aurora_timer.isActive());
    w->disturb_aurora(2.0);  // kicks still add up while still
    QCOMPARE(w->chrome()->_aurora_kick, 2.0);
    // The chrome's word on being seen follows each change (proof its drift decision ran), and
    // the window comes to rest with the event loop turning: nothing it left behind starts it.
    w->showMinimized();
    QVERIFY(test::wait_until([&] { return !w->chrome()->seen(); }, 2000));
    w->showNormal();
    QVERIFY(test::wait_until([&] { return w->chrome()->seen(); }, 2000));
    QVERIFY(test::at_rest({w}));
    QVERIFY(!w->chrome()->_aurora_timer.isActive());

    Win off("false");
    QVERIFY(!off.w->chrome()->_aurora_timer.isActive());
  }
};

OSTREL_QTEST_MAIN(TestWindowChrome)
#include "test_window_chrome.moc"
