// The background drift of the real window on a real X server: it runs only while the window
// can be seen, and stops when the window is minimised, hidden (the tray), or fully covered
// by another window; partly covered it goes on.
#include "app/main_window.h"
#include "recording_peers.h"
#include "support/test_env.h"
#include "support/wm_state.h"

#include <QSettings>
#include <QWindow>
#include <QtTest>

using namespace ostrel;
using ostrel::test::wait_until;
using ostrel::test::window_manager_minimised;

class TestWindowVisibilityX11 : public QObject {
  Q_OBJECT
  test::TestEnv _env;
  std::unique_ptr<QSettings> _settings;
  std::unique_ptr<MainWindow> _w;

  WindowChrome* chrome() { return _w->chrome(); }
  bool drifting_within(bool want, int ms = 3000) {
    return wait_until([&] { return chrome()->drifting() == want; }, ms);
  }
  // The drift time does not move while the window cannot be seen.
  bool still_for(int ms) {
    const double t = chrome()->drift_time();
    QTest::qWait(ms);
    return chrome()->drift_time() == t && !chrome()->drifting();
  }

 private slots:
  void init() {
    _settings = std::make_unique<QSettings>(_env.settings_file(), QSettings::IniFormat);
    _settings->setValue("setup_complete", true);
    _settings->setValue("auto_connect", "false");
    _settings->setValue("aurora_animate", "true");
    _w = std::make_unique<MainWindow>(_settings.get(), std::make_unique<test::RecordingPeers>());
    _w->setGeometry(200, 150, 800, 560);
    QVERIFY(!chrome()->drifting());  // not before it is first seen
    _w->show();
    QVERIFY(ostrel::test::window_exposed(_w.get()));
    QVERIFY(drifting_within(true));
  }
  void cleanup() {
    _w.reset();
    _settings.reset();
  }

  void minimised_and_restored() {
    _w->showMinimized();
    QVERIFY(drifting_within(false));
    QVERIFY(window_manager_minimised(_w.get()));
    QVERIFY(still_for(400));
    _w->showNormal();
    QVERIFY(drifting_within(true));
    const double t = chrome()->drift_time();
    QVERIFY(wait_until([&] { return chrome()->drift_time() > t; }, 2000));
  }

  void hidden_in_the_tray_and_shown_again() {
    _w->hide();
    QVERIFY(drifting_within(false, 500));
    QVERIFY(still_for(400));
    _w->show();
    QVERIFY(drifting_within(true));
  }

  void fully_covered_then_uncovered() {
    // Partly covered: it goes on.
    QWidget cover;
    cover.setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    cover.setGeometry(250, 200, 300, 200);
    cover.show();
    QVERIFY(ostrel::test::window_exposed(&cover));
    QTest::qWait(300);
    QVERIFY(chrome()->drifting());

    // Fully covered: it stops.
    cover.setGeometry(_w->frameGeometry().adjusted(-40, -40, 40, 40));
    QVERIFY(drifting_within(false));
    QVERIFY(still_for(400));

    cover.hide();
    QVERIFY(drifting_within(true));
  }

  void switched_off_stays_off_whatever_the_window_does() {
    _w->set_aurora_animation(false);
    QVERIFY(!chrome()->drifting());
    _w->hide();
    // Qt counts the window exposed until the server's word on the unmap comes back: a show
    // before that would find it "exposed" at once, while the window manager is still taking
    // it back.
    QVERIFY(wait_until([&] { return !_w->windowHandle()->isExposed(); }, 3000));
    _w->show();
    QVERIFY(ostrel::test::window_exposed(_w.get()));
    _w->showMinimized();
    QVERIFY(wait_until([&] { return _w->isMinimized() && !_w->windowHandle()->isExposed(); }, 3000));
    QVERIFY(window_manager_minimised(_w.get()));
    _w->showNormal();
    QVERIFY(wait_until([&] { return !_w->isMinimized() && _w->windowHandle()->isExposed(); }, 3000));
    QVERIFY(still_for(300));
    _w->set_aurora_animation(true);
    QVERIFY(drifting_within(true));
  }
};

OSTREL_QTEST_MAIN(TestWindowVisibilityX11)
#include "test_window_visibility_x11.moc"
