// The whole window on a fake deck that floods it with short valid lines, one kind at a time:
// whatever the deck sends and however fast, the window's thread keeps answering and the
// slider position the deck sent last still reaches its fader.
#include "device/cdc_reader.h"
#include "mixer/vertical_slider.h"
#include "session/device_session.h"
#include "support/gui_stall_probe.h"
#include "support/test_env.h"
#include "window_on_deck.h"

#include <QtTest>

#include <atomic>
#include <thread>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Lines the deck sends per row: far more than the window's thread can take one by one while a
// probe measures it (tens of megabytes of queued signals), a few seconds of the pseudo-terminal.
constexpr int kFloodLines = 400000;

}  // namespace

class TestDeckFloodE2E : public QObject {
  Q_OBJECT

  WindowOnDeck on;
  QList<VerticalSlider*> faders;

 private slots:
  void initTestCase() {
    QString why;
    QVERIFY2(on.start(offline_window, &why), qPrintable(why));
    faders = on.page()->findChildren<VerticalSlider*>();
    QVERIFY(faders.size() >= 4);
    // The second fader is the deck's second slider.
    on.deck.send_line(QStringLiteral("SLIDER,2,37"));
    QVERIFY(wait_until([&] { return faders[1]->value() == 37; }, 10000));
  }
  void cleanupTestCase() { on.stop(); }

  void a_flood_of_one_line_kind_leaves_the_window_live() {
    QFETCH(QStringList, cycle);
    const std::shared_ptr<CDCReader> reader = on.w->session()->_get_active_reader();
    QVERIFY(reader);

    // The lines go out from a thread of their own: the deck's writes wait for the program to
    // read, and the window's thread must not wait with them.
    QByteArray block;
    for (int i = 0; i < kFloodLines; ++i) block += cycle[i % cycle.size()].toLatin1() + '\n';
    std::atomic<bool> sent{false};
    GuiStallProbe probe(5);
    probe.start();
    std::thread flood([&] {
      for (int off = 0; off < block.size(); off += 65536) on.deck.send_raw(block.mid(off, 65536));
      sent = true;
    });
    struct Join {
      std::thread& t;
      ~Join() {
        if (t.joinable()) t.join();
      }
    } join{flood};
    QVERIFY(wait_until([&] { return sent.load(); }, 120000));
    flood.join();
    const int want = faders[1]->value() == 64 ? 23 : 64;
    on.deck.send_line(QStringLiteral("SLIDER,2,%1").arg(want));
    QVERIFY2(wait_until([&] { return faders[1]->value() == want; }, 10000),
             qPrintable(QStringLiteral("the fader shows %1").arg(faders[1]->value())));
    probe.stop();
    QVERIFY2(probe.ticks() > 0, "the window's thread never turned");
    QVERIFY2(probe.longest_ms() < kStallBoundMs,
             qPrintable(QStringLiteral("the window's thread stopped for %1 ms").arg(probe.longest_ms())));
    // The link is still the deck's: a ping is answered.
    const int pongs = on.deck.count(QStringLiteral("PONG"));
    on.deck.send_line(QStringLiteral("PING"));
    QVERIFY(wait_until([&] { return on.deck.count(QStringLiteral("PONG")) > pongs; }, 10000));
  }
  void a_flood_of_one_line_kind_leaves_the_window_live_data() {
    QTest::addColumn<QStringList>("cycle");
    // The lines one row sends, over and over: i in a pattern counts 0, 1, ... n-1.
    const auto counting = [](const QString& pattern, int n) {
      QStringList out;
      for (int i = 0; i < n; ++i) out << pattern.arg(i);
      return out;
    };
    // Positions, presses, requests, states and the heartbeat, one row each.
    QTest::newRow("slider") << counting("SLIDER,1,%1", 101);
    QTest::newRow("legacy slider") << counting("SLIDER:3:%1", 128);
    QTest::newRow("button") << counting("MACRO:%1:OFF", 6);
    QTest::newRow("page") << QStringList{"PAGE_LEFT", "PAGE_RIGHT"};
    QTest::newRow("widget state") << counting("STATE,WIDGET,FLOOD%1", 7);
    QTest::newRow("screen state") << counting("STATE,PAGE,FLOOD%1", 7);
    QTest::newRow("widget event") << counting("WEVENT,w%1,btn,press", 3);
    QTest::newRow("widget listing") << QStringList{"WLIST_BEGIN", "WLIST,w1,1.0", "WLIST_END"};
    QTest::newRow("smart home level") << counting("HA_BRIGHT,%1,50", 5);
    QTest::newRow("smart home toggle") << counting("HA_TOGGLE,%1", 5);
    QTest::newRow("obs") << counting("OBS_SCENE,%1", 4);
    QTest::newRow("seek") << counting("SPOT_SEEK,%1", 100);
    QTest::newRow("stats page") << counting("STATS_SUB,%1", 4);
    QTest::newRow("ping") << QStringList{"PING"};
  }
};

OSTREL_QTEST_MAIN(TestDeckFloodE2E)
#include "test_deck_flood_e2e.moc"
