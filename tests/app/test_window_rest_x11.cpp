// What the real window (as start-up assembles it, on the fake deck) keeps running while it
// cannot be seen, on a real X server: the mixer page's meter bars poll only while the window
// is shown, not minimised and not fully covered, and start again when it can be seen; what the
// deck needs (its meter feed, its sliders moving the faders) goes on while it is hidden.
#include "app/app_peers.h"
#include "app/main_window.h"
#include "audio/meter_poll_worker.h"
#include "core/paths.h"
#include "mixer/mixer_page.h"
#include "mixer/vertical_slider.h"
#include "support/fake_deck.h"
#include "support/test_env.h"
#include "support/wm_state.h"
#include "ui/fa_icon.h"
#include "window_on_deck.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test;

class TestWindowRestX11 : public QObject {
  Q_OBJECT

  WindowOnDeck _on;

  MixerPage* page() const { return _on.page(); }
  // The page's meters and the window's own word on being seen agree with `seen`.
  bool resting_within(bool seen, int ms = 3000) {
    return wait_until([&] { return page()->vu_running() == seen && _on.w->chrome()->seen() == seen; }, ms);
  }
  bool shown_again() {
    _on.w->showNormal();
    _on.w->raise();
    return ostrel::test::window_exposed(_on.w.get()) && resting_within(true);
  }

 private slots:
  void initTestCase() {
    QString why;
    QVERIFY2(_on.start([](QSettings& s) {
      offline_window(s);
      s.setValue(QStringLiteral("aurora_animate"), QStringLiteral("true"));
    }, &why), qPrintable(why));
    _on.w->move(120, 60);
    QVERIFY(wait_until([&] { return _on.w->pos() == QPoint(120, 60); }, 2000));
    QVERIFY(page());
    QVERIFY(resting_within(true));
  }


  void cleanupTestCase() {
    _on.stop();
  }

  void hidden_in_the_tray_and_shown_again() {
    _on.w->hide();
    QVERIFY(resting_within(false, 500));
    QTest::qWait(300);
    QVERIFY(!page()->vu_running());
    QVERIFY(shown_again());
  }

  void minimised_and_restored() {
    _on.w->showMinimized();
    QVERIFY(resting_within(false));
    QVERIFY(window_manager_minimised(_on.w.get()));
    QVERIFY(shown_again());
  }

  void fully_covered_then_uncovered() {
    QWidget cover;
    cover.setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    cover.setGeometry(_on.w->frameGeometry().adjusted(-40, -40, 40, 40));
    cover.show();
    QVERIFY(ostrel::test::window_exposed(&cover));
    QVERIFY(resting_within(false));
    cover.hide();
    QVERIFY(resting_within(true));
  }

  // Hidden, the window still does the deck's work: the faders follow the deck's sliders (so
  // the volumes do), the meter feed keeps running, and the slider page's return wakes it.
  void the_deck_is_served_while_hidden() {
    _on.w->hide();
    QVERIFY(resting_within(false, 500));
    _on.deck.send_line(QStringLiteral("SLIDER,2,37"));
    QVERIFY(wait_until([&] { return page()->fader(1)->value() == 37; }, 3000));
    QVERIFY(_on.peers->meter()->isRunning());
    // Another page, then the slider page again: the full meter line goes out at once. The
    // meter sleeps an hour on another page here, so only the page's return can end its sleep.
    constexpr int kHour = 3'600'000;
    _on.peers->meter()->_set_other_page_sleep_ms(kHour);
    _on.deck.send_line(QStringLiteral("STATE,PAGE,CLOCK"));
    QVERIFY(wait_until([&] { return _on.peers->meter()->_sleeping_for_ms() == kHour; }, 5000));
    const int before = _on.deck.line_texts().filter(QStringLiteral("METERS,")).size();
    _on.deck.send_line(QStringLiteral("STATE,PAGE,MULTI"));
    QVERIFY(wait_until([&] { return _on.deck.line_texts().filter(QStringLiteral("METERS,")).size() > before; }, 5000));
    QVERIFY(shown_again());
  }
};

OSTREL_QTEST_MAIN(TestWindowRestX11)
#include "test_window_rest_x11.moc"
