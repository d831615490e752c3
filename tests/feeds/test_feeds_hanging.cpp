// The deck's screen feeds with the outside world hanging: a playerctl that never returns and a
// Home Assistant that accepts and never answers. The deck's own presses (play/pause, next, the
// quick-access page) must leave the window's thread answering, and quit must end every hung
// tool.
#include "core/credential_store.h"
#include "core/off_gui.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "device/reader_fixture.h"
#include "feeds/device_feeds.h"
#include "feeds/library_browser.h"
#include "integrations/homeassistant/home_assistant_client.h"
#include "support/gui_stall_probe.h"
#include "support/hanging_services.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"

#include <QtTest>

using namespace ostrel;

namespace {

struct HangRig {
  test::TestEnv env;
  test::HangingTools tools{{"playerctl"}};
  test::SilentListener ha;
  test::ConnectedReader c;
  std::unique_ptr<QSettings> settings = open_settings();
  std::unique_ptr<DeviceFeeds> feeds;

  bool open() {
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
    _reset_ha_client();
    if (!_set_secret(QStringLiteral("ha_token"), QStringLiteral("tok"))) return false;
    settings->setValue("ha_url", ha.base());
    settings->setValue("widget_ha_entity_0", "light.kitchen");
    settings->setValue("widget_music_source", "smtc");
    if (!c.open()) return false;
    FeedTimings t;
    t.ha_poll_s = 0.2;
    NowPlayingOptions np;
    np.widget_start_ms = 0;
    np.page_start_ms = 0;
    feeds = std::make_unique<DeviceFeeds>(settings.get(), [this] { return c.reader; }, t, np);
    feeds->dispatcher()->reader_started(c.reader);
    feeds->library_browser()->reader_started(c.reader);
    return true;
  }
  ~HangRig() {
    if (feeds) {
      feeds->dispatcher()->quitting();
      feeds->library_browser()->quitting();
    }
    _stop_off_gui_work();
    feeds.reset();
    _reset_ha_client();
    set_credential_store(nullptr);
  }
};

}  // namespace

class TestFeedsHanging : public QObject {
  Q_OBJECT
 private slots:
  // Play/pause, next and previous from the deck go to a playerctl that hangs: each press
  // returns at once, the commands do reach the tool, and quit kills what still hangs.
  void transport_with_a_hung_playerctl() {
    HangRig r;
    QVERIFY(r.open());
    r.c.deck.send_line("STATE,PAGE,SPOTIFY");
    QVERIFY(test::wait_until([&] { return r.c.deck.count("MUSICMODE=smtc") > 0; }, 5000));
    // The source itself is inside its first playerctl run by now.
    QVERIFY(test::wait_until([&] { return !r.tools.runs("playerctl").isEmpty(); }, 5000));

    test::GuiStallProbe probe;
    probe.start();
    for (const char* press : {"SPOT_PLAYPAUSE", "SPOT_NEXT", "SPOT_PREV"}) {
      r.c.deck.send_line(press);
      QTest::qWait(150);
    }
    QVERIFY(test::wait_until(
        [&] {
          const QStringList runs = r.tools.runs("playerctl");
          return runs.contains("play-pause") && runs.contains("next") && runs.contains("previous");
        },
        5000));
    QTest::qWait(300);
    // The window answered all along, however little of the machine it was given.
    QVERIFY(test::wait_until([&] { return probe.ticks() > 20; }, 30000));
    probe.stop();
    QVERIFY2(probe.longest_ms() < test::kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));

    QElapsedTimer t;
    t.start();
    _stop_off_gui_work();
    QVERIFY2(t.elapsed() < test::deadline_ms(1500), qPrintable(QString::number(t.elapsed())));
    QVERIFY(test::wait_until([&] { return r.tools.alive() == 0; }, 3000));
  }

  // The quick-access page stops every feed: the music page's source inside a playerctl run
  // and the smart-home poller inside a request to a Home Assistant that never answers. The
  // stops do not wait for either; the stopped poller gives its request up at once (not at
  // its 5 s time-out), and quit ends the rest.
  void quick_access_with_feeds_inside_hung_calls() {
    HangRig r;
    QVERIFY(r.open());
    r.c.deck.send_line("STATE,PAGE,SPOTIFY");
    QVERIFY(test::wait_until([&] { return !r.tools.runs("playerctl").isEmpty(); }, 5000));
    test::GuiStallProbe probe;
    probe.start();
    r.c.deck.send_line("STATE,PAGE,MULTI");
    r.c.deck.send_line("STATE,WIDGET,SMARTHOME");
    QVERIFY(test::wait_until([&] { return r.ha.accepted() > 0; }, 5000));
    QTest::qWait(200);
    r.c.deck.send_line("STATE,QA,OPEN");
    QVERIFY(test::wait_until([&] { return r.feeds->dispatcher()->active_screen() == "QA"; }, 5000));
    QTest::qWait(300);
    // The window answered all along, however little of the machine it was given.
    QVERIFY(test::wait_until([&] { return probe.ticks() > 20; }, 30000));
    probe.stop();
    QVERIFY2(probe.longest_ms() < test::kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
    QCOMPARE(r.feeds->dispatcher()->active_widget(), QString());
    QVERIFY(test::wait_until([&] { return r.ha.open_now() == 0; }, 2000));

    QElapsedTimer t;
    t.start();
    r.feeds->dispatcher()->quitting();
    _stop_off_gui_work();
    _reset_ha_client();
    QVERIFY2(t.elapsed() < test::deadline_ms(2000), qPrintable(QString::number(t.elapsed())));
    QVERIFY(test::wait_until([&] { return r.tools.alive() == 0; }, 3000));
  }
};

OSTREL_QTEST_MAIN(TestFeedsHanging)
#include "test_feeds_hanging.moc"
