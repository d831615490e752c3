// The whole window, its parts and a private PulseAudio on a fake deck that stops taking bytes
// (a firmware busy drawing, a full USB buffer): whatever waits for the deck, the window's
// thread keeps answering, and a slider moved on the deck still changes the volume at once.
#include "app/main_window.h"
#include "device/cdc_reader.h"
#include "session/device_session.h"
#include "support/fake_deck.h"
#include "device/port_enumerator.h"
#include "app/app_peers.h"
#include "support/gui_stall_probe.h"
#include "support/pulse_server.h"
#include "support/test_env.h"
#include "window_on_deck.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

using namespace ostrel;
using namespace ostrel::test;

class TestDeckStallsE2E : public QObject {
  Q_OBJECT

 private slots:
  void a_deck_that_stops_reading_leaves_the_window_and_the_sliders_live() {
    OSTREL_REQUIRE_TOOL("pulseaudio");
    OSTREL_REQUIRE_TOOL("pactl");
    PulseServer pulse;
    QString err;
    QVERIFY2(pulse.start(&err), qPrintable(err));
    WindowOnDeck on;
    QString why;
    QVERIFY2(on.start(offline_window, &why), qPrintable(why));
    const std::shared_ptr<CDCReader> reader = on.w->session()->_get_active_reader();
    QVERIFY(reader);

    // The deck stops reading; a line from a worker (more than the link's buffers hold) is
    // caught in its write, so every line after it waits for the deck, the heartbeat's among
    // them.
    const int pings_before = on.deck.count(QStringLiteral("PING"));
    on.deck.set_reading(false);
    // Set once the worker's line is written or given up (it may outlive this case). The line
    // is more than the pseudo-terminal holds, and less than the link's queue takes at most.
    auto line_done = std::make_shared<std::atomic<bool>>(false);
    auto line_taken = std::make_shared<std::atomic<int>>(-1);
    std::thread worker([reader, line_done, line_taken] {
      *line_taken = reader->write_command(QString(200000, QLatin1Char('x')) + QLatin1Char('\n'),
                                          [line_done](bool) { *line_done = true; });
    });
    // However the case ends, the deck reads again and the worker's write ends with it: a failed
    // check must not leave a running thread behind (the process would abort instead of failing).
    struct ReadAgainAndJoin {
      test::FakeDeck& deck;
      std::thread& worker;
      ~ReadAgainAndJoin() {
        deck.set_reading(true);
        if (worker.joinable()) worker.join();
      }
    } read_again_and_join{on.deck, worker};
    GuiStallProbe probe(5);
    probe.start();
    // The worker's line was taken and is caught: its first bytes wait in the terminal. The
    // window's own writers then meet the stuck link: the heartbeat's and the master-volume
    // poll's lines queue behind it (at least two of them, however late they come).
    QVERIFY(wait_until([&] { return *line_taken >= 0; }, 10000));
    QCOMPARE(line_taken->load(), 1);
    QVERIFY(wait_until([&] { return on.deck.unread_bytes() > 0; }, 10000));
    QVERIFY2(wait_until([&] { return reader->_lines_pending() >= 3; }, 20000),
             qPrintable(QString::number(reader->_lines_pending())));
    // Nothing got through meanwhile: the link really stood still.
    QCOMPARE(on.deck.count(QStringLiteral("PING")), pings_before);

    // The deck's own lines are still read: a slider move reaches the sound server at once. The
    // sound server is asked from a thread of the test's own: pactl run on the window's thread
    // would hold it while the probe measures, and on a loaded machine for more than its bound.
    const QString sink = QString::fromLatin1(PulseServer::kSink);
    std::atomic<int> volume{-1};
    std::atomic<bool> stop_asking{false};
    std::thread asker([&] {
      while (!stop_asking) {
        volume = PulseServer::volume_pct(QStringLiteral("get-sink-volume"), sink);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    struct StopAsking {
      std::atomic<bool>& stop;
      std::thread& t;
      ~StopAsking() {
        stop = true;
        if (t.joinable()) t.join();
      }
    } stop_asking_at_exit{stop_asking, asker};
    QVERIFY(wait_until([&] { return volume.load() >= 0; }, 10000));
    const int want = volume.load() == 73 ? 41 : 73;
    on.deck.send_line(QStringLiteral("SLIDER,1,%1").arg(want));
    QVERIFY(wait_until([&] { return volume.load() == want; }, 10000));
    // The move came through while the link still stands, the worker's line caught in its write:
    // a slider that waited for the link would come only after the write's 20 s time-out ended it.
    QVERIFY(!*line_done);
    QCOMPARE(on.deck.count(QStringLiteral("PING")), pings_before);
    // The window answered all along, however little of the machine it was given.
    QVERIFY(wait_until([&] { return probe.ticks() > 100; }, 30000));
    probe.stop();

    QVERIFY2(probe.longest_ms() < kStallBoundMs,
             qPrintable(QStringLiteral("the window's thread stopped for %1 ms").arg(probe.longest_ms())));

    // Once the deck reads again, the link goes on.
    on.deck.set_reading(true);
    worker.join();
    QVERIFY(wait_until([&] { return on.deck.count(QStringLiteral("PING")) > pings_before; }, 30000));
    on.stop();
  }

  // The deck stops reading and talking (a firmware that hangs): the heartbeat finds it frozen
  // and the session opens the port again and again, each time stopping a reader whose writer is
  // caught in a write and that may be inside its reset pulse. None of those stops holds the
  // window's thread, and once the deck reads again the link comes back.
  void a_frozen_deck_reconnecting_leaves_the_window_live() {
    FakeDeck deck;
    QVERIFY(deck.start());
    _reset_paths_for_tests(source_dir() + QStringLiteral("/resources"));
    auto settings = window_settings_for_port(deck.path());
    MainWindow::Options o;
    o.start_monitoring_ms = 50;
    const QString port = deck.path();
    o.port_enumerator = [port] {
      PortInfo info;
      info.name = port;
      info.vid = 0x303A;
      info.interface_number = 0;
      return QList<PortInfo>{info};
    };
    // Frozen soon, and a new attempt sooner than a reset pulse lasts.
    o.intervals.heartbeat_ms = 500;
    o.intervals.freeze_sec = 1.5;
    o.intervals.reconnect_ms = 1000;
    auto w = std::make_unique<MainWindow>(settings.get(), std::make_unique<AppPeers>(settings.get()), o);
    w->show();
    QVERIFY(wait_until([&] { return deck.count(QStringLiteral("READY")) > 0; }, 60000));
    const std::shared_ptr<CDCReader> reader = w->session()->_get_active_reader();
    QVERIFY(reader);
    QSignalSpy restarts(w->session(), &DeviceSession::reader_started);

    deck.set_reading(false);
    // Set once the worker's line is written or given up (it may outlive this case). The line
    // is more than the pseudo-terminal holds, and less than the link's queue takes at most.
    auto line_done = std::make_shared<std::atomic<bool>>(false);
    auto line_taken = std::make_shared<std::atomic<int>>(-1);
    std::thread worker([reader, line_done, line_taken] {
      *line_taken = reader->write_command(QString(200000, QLatin1Char('x')) + QLatin1Char('\n'),
                                          [line_done](bool) { *line_done = true; });
    });
    // Caught: taken, its first bytes waiting in the terminal.
    QVERIFY(wait_until([&] { return *line_taken >= 0; }, 10000));
    QCOMPARE(line_taken->load(), 1);
    QVERIFY(wait_until([&] { return deck.unread_bytes() > 0; }, 10000));
    GuiStallProbe probe(5);
    probe.start();
    // Watched through three attempts at the link, however late a busy machine makes them.
    QVERIFY2(wait_until([&] { return restarts.count() >= 3; }, 60000), qPrintable(QString::number(restarts.count())));
    probe.stop();
    QVERIFY2(probe.longest_ms() < kStallBoundMs,
             qPrintable(QStringLiteral("the window's thread stopped for %1 ms").arg(probe.longest_ms())));

    const int hellos = deck.count(QStringLiteral("DEV_TYPE"));
    deck.set_reading(true);
    worker.join();
    QVERIFY(wait_until([&] { return deck.count(QStringLiteral("DEV_TYPE")) > hellos; }, 15000));
    QVERIFY(wait_until([&] { return w->session()->device_connected() && !w->session()->device_frozen(); }, 15000));
    w.reset();
  }
};

OSTREL_QTEST_MAIN(TestDeckStallsE2E)
#include "test_deck_stalls_e2e.moc"
