// The reader against a fake deck on a pseudo-terminal: connection, framing, writes,
// failures of the link, screen captures and the two pause races.
#include "device/cdc_reader.h"
#include "device/exclusive_transfer.h"
#include "device/screen_capture.h"
#include "device/serial_port.h"
#include "core/capabilities.h"
#include "core/paths.h"
#include "reader_fixture.h"
#include "support/deadline.h"
#include "support/thread_sleeps.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QtTest>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace ostrel;
using ostrel::test::ConnectedReader;
using ostrel::test::wait_until;

namespace {

// The real clock, telling whether a thread other than the test's has slept on it (the link's
// writer held up by the governor).
class SleepWatchClock : public SteadyLinkClock {
 public:
  void sleep(double seconds) override {
    {
      std::lock_guard<std::mutex> l(_m);
      _sleepers.insert(std::this_thread::get_id());
    }
    SteadyLinkClock::sleep(seconds);
  }
  bool slept_elsewhere() const {
    std::lock_guard<std::mutex> l(_m);
    return _sleepers.size() > _sleepers.count(std::this_thread::get_id());
  }

 private:
  mutable std::mutex _m;
  std::set<std::thread::id> _sleepers;
};

// The handshake's last hand-over is taken and what was recorded forgotten: from here the
// window's thread takes nothing until the test lets it.
bool settled(ConnectedReader& c) {
  if (!wait_until([&] { return c.reader->_inbound_held() == 0; }, 5000)) return false;
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  c.rec->clear();
  return true;
}

// Sends `block` and a ping, and returns once the ping is answered: the answer comes from the
// read loop itself, so every line before it has been read and held or dropped. The window's
// thread takes no turn meanwhile.
bool send_unattended(ConnectedReader& c, const QByteArray& block) {
  const int pongs = c.deck.count(QStringLiteral("PONG"));
  c.deck.send_raw(block + "PING\n");
  QElapsedTimer t;
  t.start();
  while (c.deck.count(QStringLiteral("PONG")) == pongs && t.elapsed() < test::deadline_ms(10000))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return c.deck.count(QStringLiteral("PONG")) > pongs;
}

}  // namespace

class TestCDCReader : public QObject {
  Q_OBJECT

 private slots:
  void connects_and_handshakes() {
    ConnectedReader c;
    QVERIFY(c.open());
    const QStringList ev = c.rec->events();
    QCOMPARE(ev.value(0), QString("connected(true,%1)").arg(c.deck.path()));
    QCOMPARE(ev.value(1), QString("status_msg(Connected: %1)").arg(c.deck.path()));
    // DEV_TYPE is written raw: no raw_tx.
    QVERIFY(!c.rec->has_prefix("raw_tx(DEV_TYPE"));
    QVERIFY(c.rec->has("raw_rx(DEV_TYPE,R5K)"));
    QVERIFY(c.reader->_ser());
  }

  void answers_ping_and_frames_lines() {
    ConnectedReader c;
    QVERIFY(c.open());
    c.rec->clear();
    c.deck.send_raw("PING\r\n  \r\n\t\nSLIDER,1,50\n");
    QVERIFY(c.deck.wait_for_line("PONG", 3000));
    QVERIFY(wait_until([&] { return c.rec->has("slider_changed(0,50)"); }, 3000));
    QVERIFY(wait_until([&] { return c.rec->has("raw_tx(PONG)"); }, 3000));
    // The blank lines produced nothing at all. The answer goes out on the link's writer
    // thread, so its raw_tx may come before or after the next line's.
    QStringList ev = c.rec->events();
    QCOMPARE(ev.removeAll("raw_tx(PONG)"), 1);
    QCOMPARE(ev, QStringList({"raw_rx(PING)", "raw_rx(SLIDER,1,50)", "slider_changed(0,50)"}));
  }

  void write_command_is_governed_and_dropped_while_paused() {
    ConnectedReader c;
    QVERIFY(c.open());
    // The answer tells the caller whether the line went out, so it can send it again later.
    QVERIFY(c.reader->write_command("LABEL,1,Game\n"));
    QVERIFY(c.deck.wait_for_line("LABEL,1,Game", 3000));
    QVERIFY(wait_until([&] { return c.rec->has("raw_tx(LABEL,1,Game)"); }, 3000));
    c.reader->_paused.set();
    QVERIFY(!c.reader->write_command("LOST\n"));
    c.reader->_paused.clear();
    QVERIFY(c.reader->write_command("AFTER\n"));
    QVERIFY(c.deck.wait_for_line("AFTER", 3000));
    QCOMPARE(c.deck.count("LOST"), 0);
    QVERIFY(!c.rec->has("raw_tx(LOST)"));
  }

  // Whatever text a caller put into a line, the deck gets that one line: line breaks and the
  // other control characters a line reader acts on arrive as blanks, on both the command
  // path and a transfer's header line, and no command hidden inside runs on the deck.
  void one_line_is_one_line() {
    ConnectedReader c;
    QVERIFY(c.open());
    c.deck.set_icons({"keep.png"});
    c.deck.set_curve(0);
    const QChar us(0x1F);
    const struct {
      QString sent, received;
    } table[] = {
        {"SPOTIFYTITLE=Evil\nFACTORY_RESET\n", "SPOTIFYTITLE=Evil FACTORY_RESET"},
        {"SPOTIFYARTIST=Evil\r\nSET_CURVE,1\n", "SPOTIFYARTIST=Evil  SET_CURVE,1"},
        {"SPOTIFYALBUM=Evil\rSET_CURVE,1\n", "SPOTIFYALBUM=Evil SET_CURVE,1"},
        {QString("SPOTIFYDEVICE=a") + QChar(0) + "b\n", "SPOTIFYDEVICE=a b"},
        {"OBSSCENES=1|\x1b[2J\tx\x08\x7f\x0b\x0c|\n", "OBSSCENES=1| [2J x    |"},
        {"MULTIPROC=a\n\n", "MULTIPROC=a "},
        {"OBSERR=no line end", "OBSERR=no line end"},  // ended here, not glued to the next
        {QString("SPOTIFYLYRICS=3") + us + "la\n", QString("SPOTIFYLYRICS=3") + us + "la"},  // the lyric separator stays
        {QString::fromUtf8("SPOTIFYTITLE=Caf\xc3\xa9 \xf0\x9f\x8e\xb5\n"), QString::fromUtf8("SPOTIFYTITLE=Caf\xc3\xa9 \xf0\x9f\x8e\xb5")},
    };
    const int first = c.deck.lines().size();
    QStringList expected;
    for (const auto& row : table) {
      QVERIFY(c.reader->write_command(row.sent));
      expected << row.received;
    }
    {
      // A transfer owner's header line goes through the same guard.
      ExclusiveTransfer x(*c.reader);
      QVERIFY(x.acquire(2.0));
      x.pause(0.0);
      x.write_line("NOTE,a\nFACTORY_RESET");
      expected << "NOTE,a FACTORY_RESET";
    }
    QVERIFY(c.reader->write_command("END\n"));
    expected << "END";
    QVERIFY(c.deck.wait_for_line("END", 5000, first));
    QCOMPARE(c.deck.line_texts().mid(first), expected);
    QCOMPARE(c.deck.icons(), QStringList({"keep.png"}));
    QCOMPARE(c.deck.curve(), 0);
    QVERIFY(wait_until([&] { return c.rec->has("raw_tx(END)"); }, 3000));
    QVERIFY(c.rec->has("raw_tx(SPOTIFYTITLE=Evil FACTORY_RESET)"));
  }

  void concurrent_writers_never_interleave() {
    ConnectedReader c;
    QVERIFY(c.open());
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
      writers.emplace_back([&, w] {
        for (int i = 0; i < 50; ++i) c.reader->write_command(QString("LABEL,%1,%2,%3\n").arg(w).arg(i).arg(QString(100, QChar('a' + w))));
      });
    for (auto& t : writers) t.join();
    QVERIFY(c.deck.wait_for([&] { return c.deck.lines().size() >= 201; }, 10000));
    QSet<QString> seen;
    for (const QString& l : c.deck.line_texts()) {
      if (l == "DEV_TYPE") continue;
      const QStringList f = l.split(',');
      QCOMPARE(f.size(), 4);
      QCOMPARE(f[3], QString(100, QChar('a' + f[1].toInt())));
      seen.insert(l);
    }
    QCOMPARE(seen.size(), 200);
  }

  void reset_on_open_discards_stale_input() {
    test::FakeDeck deck;
    QVERIFY(deck.start());
    deck.send_line("SLIDER,1,11");  // waiting before the port is opened
    CDCReader reader(deck.path());
    reader.set_reset_on_open(true);
    test::ReaderRecorder rec(reader);
    reader.start();
    QVERIFY(wait_until([&] { return rec.has("device_type_rx(R5K)"); }, 8000));
    QVERIFY(!rec.has("slider_changed(0,11)"));
    reader.requestInterruption();
    QVERIFY(reader.wait(ostrel::test::deadline_ms(5000)));
    deck.stop();
  }

  void writes_without_port_are_dropped() {
    CDCReader reader("/nonexistent/port");
    test::ReaderRecorder rec(reader, true);
    QVERIFY(!reader.write_command("PING\n"));  // before start: no port
    QVERIFY(rec.events().isEmpty());
  }

  void open_failure_reports_serial_error() {
    CDCReader reader("/nonexistent/ttyOSTREL");
    test::ReaderRecorder rec(reader);
    reader.start();
    QVERIFY(reader.wait(ostrel::test::deadline_ms(5000)));
    const QStringList ev = rec.events();
    QCOMPARE(ev.size(), 2);
    QVERIFY2(ev[0].startsWith("status_msg(Serial error: could not open port /nonexistent/ttyOSTREL"), qPrintable(ev[0]));
    QCOMPARE(ev[1], QString("connected(false,)"));
    QVERIFY(!reader._ser());
  }

  // Two readers never share a deck: while one holds the port, every further open through
  // our port fails as "in use" (also as root, whom the terminal's own exclusive mode lets
  // through); once the holder closes, even before its object goes, the port opens again.
  void a_port_is_held_by_one_opener_only() {
    ConnectedReader c;
    QVERIFY(c.open());
    {
      SerialPort second;
      try {
        second.open(c.deck.path());
        QFAIL("a second open of a held port succeeded");
      } catch (const SerialOpenError& e) {
        QCOMPARE(e.failure(), SerialOpenFailure::InUse);
      }
    }
    // A second reader on the same deck reports the failure and ends; the first keeps its link.
    CDCReader other(c.deck.path());
    test::ReaderRecorder rec(other);
    other.start();
    QVERIFY(other.wait(ostrel::test::deadline_ms(5000)));
    QVERIFY2(rec.events().value(0).startsWith("status_msg(Serial error: could not open port"),
             qPrintable(rec.events().join('|')));
    QVERIFY(c.reader->write_command("PING\n"));
    QVERIFY(c.deck.wait_for_line(QStringLiteral("PING"), 5000));

    // A closed port that someone still holds on to no longer keeps others out.
    const std::shared_ptr<SerialPort> held = c.reader->_ser();
    QVERIFY(held);
    c.stop();
    QVERIFY(!held->is_open());
    SerialPort third;
    third.open(c.deck.path());
    QVERIFY(third.is_open());
  }

  void unplug_reports_and_ends() {
    ConnectedReader c;
    QVERIFY(c.open());
    c.rec->clear();
    c.deck.unplug();
    QVERIFY(c.reader->wait(5000));
    const QStringList ev = c.rec->events();
    QCOMPARE(ev.size(), 2);
    QVERIFY2(ev[0].startsWith("status_msg(Serial error: "), qPrintable(ev[0]));
    QCOMPARE(ev[1], QString("connected(false,)"));
    QVERIFY(!c.reader->_ser());
    QVERIFY(!c.reader->write_command("PING\n"));  // after the end: dropped, no crash
  }

  void stop_during_line_read_ends_quietly() {
    ConnectedReader c;
    QVERIFY(c.open());
    c.rec->clear();
    c.deck.send_raw("PARTIAL-LINE-WITHOUT-END");
    // The reader has taken the bytes: it is inside the line's read when the stop comes.
    QVERIFY(wait_until([&] { return c.deck.untaken_bytes() == 0; }, 5000));
    QElapsedTimer t;
    t.start();
    c.reader->requestInterruption();
    c.reader->quit();
    QVERIFY(c.reader->wait(test::deadline_ms(3000)));
    QVERIFY2(t.elapsed() < test::deadline_ms(2500), qPrintable(QString::number(t.elapsed())));
    QVERIFY(!c.rec->has_prefix("connected("));
    QVERIFY(!c.rec->has_prefix("status_msg("));
  }

  // A silent deck costs the reader no wakes, and a stop still ends it at once.
  void idle_link_sleeps_until_the_deck_speaks_or_a_stop() {
    ConnectedReader c;
    QVERIFY(c.open([](CDCReader& r) { r.setObjectName(QStringLiteral("idle-reader")); }));
    // The handshake's answer is through (open() saw it handled), and nothing else waits.
    QCOMPARE(c.deck.untaken_bytes(), 0);
    const qint64 before = ostrel::test::thread_sleeps(QStringLiteral("idle-reader"));
    QVERIFY(before >= 0);
    QTest::qWait(1000);
    const qint64 wakes = ostrel::test::thread_sleeps(QStringLiteral("idle-reader")) - before;
    QVERIFY2(wakes <= 3, qPrintable(QStringLiteral("%1 wakes in 1 s").arg(wakes)));
    // It still answers at once.
    c.rec->clear();
    c.deck.send_line("SLIDER,2,33");
    QVERIFY(wait_until([&] { return c.rec->has("slider_changed(1,33)"); }, 1000));
    QElapsedTimer t;
    t.start();
    c.reader->requestInterruption();
    // The loop's sleep has no end of its own: only the stop can have ended it.
    QVERIFY(c.reader->wait(test::deadline_ms(3000)));
    QVERIFY2(t.elapsed() < test::deadline_ms(500), qPrintable(QString::number(t.elapsed())));
    QVERIFY(!c.rec->has_prefix("connected("));
  }

  // A stop asked for while a transfer holds the link ends the reader too.
  void stop_while_paused_ends_the_reader() {
    ConnectedReader c;
    QVERIFY(c.open());
    ExclusiveTransfer xfer(*c.reader);
    QVERIFY(xfer.acquire(1.0));
    xfer.pause(0.05);
    QElapsedTimer t;
    t.start();
    c.reader->requestInterruption();
    // The loop's sleep has no end of its own: only the stop can have ended it.
    QVERIFY(c.reader->wait(test::deadline_ms(3000)));
    QVERIFY2(t.elapsed() < test::deadline_ms(500), qPrintable(QString::number(t.elapsed())));
    xfer.release();
  }

  // Lines that came in behind a transfer's answer, in the same burst, reach the reader as the
  // transfer lets go, without the deck sending anything more.
  void lines_left_by_a_transfer_reach_the_reader_on_release() {
    ConnectedReader c;
    QVERIFY(c.open());
    c.rec->clear();
    ExclusiveTransfer xfer(*c.reader);
    QVERIFY(xfer.acquire(1.0));
    xfer.pause(0.05);
    c.deck.send_raw("ANSWER,OK\nSLIDER,3,41\nSLIDER,4,42\n");
    const auto a = xfer.wait_answer(ExclusiveTransfer::exactly("ANSWER,OK"), {}, 3.0, 0.01);
    QCOMPARE(int(a.outcome), int(ExclusiveTransfer::Outcome::Match));
    QTest::qWait(100);
    QVERIFY(!c.rec->has_prefix("slider_changed("));  // still the transfer's
    xfer.release();
    QVERIFY(wait_until([&] { return c.rec->has("slider_changed(3,42)"); }, 1000));
    QVERIFY(c.rec->has("slider_changed(2,41)"));
  }

  void garbage_and_huge_lines_do_not_break_the_link() {
    ConnectedReader c;
    QVERIFY(c.open());
    c.rec->clear();
    QByteArray junk;
    for (int i = 0; i < 4096; ++i) junk.append(char((i * 131 + 7) % 256));
    c.deck.send_raw(junk + "\n");
    // 10 MB without a line end, then a real line.
    const QByteArray block(1 << 20, 'A');
    std::thread feeder([&] {
      for (int i = 0; i < 10; ++i) c.deck.send_raw(block);
      c.deck.send_raw("\nSLIDER,2,75\n");
    });
    const bool got = wait_until([&] { return c.rec->has("slider_changed(1,75)"); }, 30000);
    feeder.join();
    QVERIFY(got);
    QVERIFY(c.reader->isRunning());
    for (const QString& e : c.rec->events()) QVERIFY(e.size() <= CDCReader::kMaxLineBytes + 16);
    QVERIFY(!c.rec->has_prefix("raw_rx(AAAA"));
  }

  // A deck that floods while the window's thread is busy: what waits for it is bounded, yet a
  // button's release is never dropped once its press was kept, nor kept once its press was
  // dropped: a push-to-talk macro never stays held.
  void a_flood_never_drops_a_release_whose_press_was_kept() {
    ConnectedReader c;
    QVERIFY(c.open());
    QVERIFY(settled(c));
    QByteArray block;
    const auto fill = [&](int n) {
      for (int i = 0; i < n; ++i) block += "HA_TOGGLE,0\n";
    };
    fill(DeckInbox::kMaxHeld - 10);
    block += "MACRO:1:ON\n";
    fill(100);
    block += "MACRO:1:OFF\nMACRO:2:ON\nMACRO:2:OFF\n";
    QVERIFY(send_unattended(c, block));
    QVERIFY2(c.reader->_inbound_dropped() >= 90, qPrintable(QString::number(c.reader->_inbound_dropped())));
    QVERIFY(wait_until([&] { return c.reader->_inbound_held() == 0; }, 10000));
    QStringList buttons = c.rec->events().filter(QStringLiteral("macro_changed"));
    QCOMPARE(buttons, QStringList({"macro_changed(0,true)", "macro_changed(0,false)"}));
  }

  // What the deck says of its lists and states holds through a flood: an inventory the bound
  // cut is never handed over with its end (the window keeps it as incomplete), a toggle's
  // newest state and the custom widget last shown reach the window's thread, whatever the
  // flood dropped between them. The window's thread takes a turn between the two blocks, so
  // there is room again when the second comes.
  void lists_and_states_hold_through_a_flood_data() {
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<QStringList>("second");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("delivered");
    QTest::newRow("an inventory cut by the bound has no end")
        << QStringList{"WLIST_BEGIN", "WLIST,a,1", "fill", "WLIST,b,1"} << QStringList{"WLIST,c,1", "WLIST_END"}
        << "wlist_rx" << QStringList{"wlist_rx(WLIST_BEGIN)", "wlist_rx(WLIST,a,1)"};
    QTest::newRow("a toggle's newest state")
        << QStringList{"WEVENT,w1,t,on", "fill", "WEVENT,w1,t,off"} << QStringList{} << "widget_event"
        << QStringList{"widget_event(w1,t,off)"};
    QTest::newRow("the custom widget last shown")
        << QStringList{"WEVENT,w0,b,press", "CUSTOMWIDGET_OK,a", "CUSTOMWIDGET_OK,b", "CUSTOMWIDGET_OK,a"}
        << QStringList{} << "custom_widget_loaded" << QStringList{"custom_widget_loaded(a)"};
  }
  void lists_and_states_hold_through_a_flood() {
    QFETCH(QStringList, first);
    QFETCH(QStringList, second);
    QFETCH(QString, kind);
    QFETCH(QStringList, delivered);
    ConnectedReader c;
    QVERIFY(c.open());
    QVERIFY(settled(c));
    const auto send = [&](const QStringList& lines) {
      QByteArray block;
      for (const QString& l : lines) {
        if (l != QLatin1String("fill")) {
          block += l.toUtf8() + '\n';
          continue;
        }
        for (int i = 0; i < DeckInbox::kMaxHeld + 10; ++i) block += "HA_TOGGLE,0\n";
      }
      return send_unattended(c, block);
    };
    QVERIFY(send(first));
    QCoreApplication::processEvents();
    QVERIFY(send(second));
    QVERIFY(wait_until([&] { return c.reader->_inbound_held() == 0; }, 10000));
    QCOMPARE(c.rec->events().filter(QRegularExpression("^" + kind + "\\(")), delivered);
  }

  // Lines that name what to act on, sent while the window's thread is busy so that they wait:
  // each one's handling takes its own URI and context from the reader's mailbox, however
  // many such lines wait, whichever way they reach the window's thread (the first at once,
  // or all in a turn of the inbox when something else goes first), and whatever takes the
  // mailbox between them. The handler takes as the window's does: the URI always, the
  // context except for pins, and connects as it does.
  void each_line_is_handled_with_its_own_uri_data() {
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("handled");
    QTest::newRow("a track played, then a playlist pinned")
        << QStringList{"SPOT_PLAY_TRACK,spotify:track:A", "SPOT_PIN,spotify:playlist:B"}
        << QStringList{"PLAY_TRACK,0 spotify:track:A ", "PIN_PLAYLIST,0 spotify:playlist:B -"};
    QTest::newRow("two tracks in their own contexts, held together")
        << QStringList{"PAGE_LEFT", "SPOT_PLAY_IN_CTX,spotify:track:A,spotify:album:X",
                       "SPOT_PLAY_IN_CTX,spotify:track:B,spotify:album:Y", "SPOT_PLAY_IN_CTX,spotify:track:C"}
        << QStringList{"PLAY_IN_CTX,0 spotify:track:A spotify:album:X", "PLAY_IN_CTX,0 spotify:track:B spotify:album:Y",
                       "PLAY_IN_CTX,0 spotify:track:C "};
    QTest::newRow("a transport action between takes nothing of the next")
        << QStringList{"PAGE_LEFT", "SPOT_PLAY_PLAYLIST,spotify:playlist:A", "SPOT_NEXT", "SPOT_UNPIN,spotify:playlist:B",
                       "SPOT_TRANSFER,device-1"}
        << QStringList{"PLAY_PLAYLIST,0 spotify:playlist:A ", "NEXT,0  ", "UNPIN_PLAYLIST,0 spotify:playlist:B -",
                       "TRANSFER,0 device-1 "};
    QTest::newRow("two playlists' tracks from one offset are two requests, the same one again is not")
        << QStringList{"PAGE_LEFT", "SPOT_PLAYLIST_TRACKS,spotify:playlist:A,20", "SPOT_PLAYLIST_TRACKS,spotify:playlist:B,20",
                       "SPOT_PLAYLIST_TRACKS,spotify:playlist:A,20"}
        << QStringList{"BROWSE_PLAYLIST_TRACKS,20 spotify:playlist:A ", "BROWSE_PLAYLIST_TRACKS,20 spotify:playlist:B "};
  }
  void each_line_is_handled_with_its_own_uri() {
    QFETCH(QStringList, lines);
    QFETCH(QStringList, handled);
    ConnectedReader c;
    QVERIFY(c.open());
    QVERIFY(settled(c));
    QObject window;
    QStringList taken;
    CDCReader* r = c.reader.get();
    QObject::connect(r, &CDCReader::spot_control, &window, [&taken, r](const QString& action, int value) {
      const bool pin = action == QLatin1String("PIN_PLAYLIST") || action == QLatin1String("UNPIN_PLAYLIST");
      const QString uri = r->_browse_uri.take();
      const QString ctx = pin ? QStringLiteral("-") : r->_browse_ctx.take();
      taken << QStringLiteral("%1,%2 %3 %4").arg(action).arg(value).arg(uri, ctx);
    });
    QVERIFY(send_unattended(c, (lines.join('\n') + '\n').toUtf8()));
    QVERIFY(wait_until([&] { return taken.size() >= handled.size() && c.reader->_inbound_held() == 0; }, 10000));
    QCoreApplication::processEvents();
    QCOMPARE(taken, handled);
  }

  // A deck that stops reading holds up the link's writer alone: whoever writes returns at
  // once, the deck's own lines are still read and answered, the line caught in the write is
  // lost at the write time-out, and the lines queued behind it go out in their order once the
  // deck reads again.
  void device_that_stops_reading_holds_up_only_the_writer() {
    ConnectedReader c;
    QVERIFY(c.open([](CDCReader& r) { r._serial_options.write_timeout = 5.0; }));
    c.rec->clear();
    c.deck.set_reading(false);
    const QString big = QString(200000, 'x') + "\n";  // more than the pseudo-terminal holds
    QVERIFY(c.reader->write_command(big));
    QVERIFY(c.reader->write_command("AFTER,1\n"));
    QVERIFY(c.reader->write_command("AFTER,2\n"));
    // Queued, none written nor given up: calls that waited for the deck would have given the
    // first up at the write time-out.
    QCOMPARE(c.reader->_lines_pending(), 3);
    // Inside the write time-out, the read loop still reads, parses and answers.
    c.deck.send_line("PING");
    c.deck.send_line("SLIDER,3,10");
    QVERIFY(wait_until([&] { return c.rec->has("slider_changed(2,10)"); }, 2500));
    // Still inside the write time-out: the three lines wait, and the answer to the ping with them.
    QCOMPARE(c.reader->_lines_pending(), 4);
    // The write gives up (a loaded machine may take longer than its time-out to see it); the
    // deck reads again and gets what waited, in order.
    QVERIFY(wait_until([&] { return c.reader->_lines_pending() <= 2; }, 15000));
    c.deck.set_reading(true);
    QVERIFY(c.deck.wait_for_line("AFTER,2", 10000));
    QVERIFY(c.deck.wait_for_line("PONG", 5000));
    const QStringList got = c.deck.line_texts();
    int after1 = -1;
    for (int i = 0; i < got.size(); ++i)
      if (got[i].endsWith("AFTER,1")) after1 = i;  // it may follow the lost line's first bytes
    QVERIFY(after1 >= 0 && after1 < got.indexOf("AFTER,2"));
    QVERIFY(!c.rec->has_prefix("raw_tx(xxx"));
    QVERIFY(c.reader->isRunning());
  }

  // A deck that stops reading while the program goes on writing to it (the heartbeat, a
  // widget's updates, echoes of the sliders): the lines that wait for it are bounded, by
  // their count and by their bytes. Past the bound a line is refused, as a closed link
  // refuses it, instead of the queue growing for as long as the deck stays silent; once the
  // deck reads again the link takes lines again.
  void lines_waiting_for_a_deck_that_stops_reading_are_bounded_data() {
    QTest::addColumn<int>("line_bytes");  // with its "\n"
    QTest::newRow("short lines: their count") << 16;
    QTest::newRow("long lines: their bytes") << 4000;
  }
  void lines_waiting_for_a_deck_that_stops_reading_are_bounded() {
    QFETCH(int, line_bytes);
    ConnectedReader c;
    QVERIFY(c.open());
    c.deck.set_reading(false);
    QVERIFY(c.reader->write_command(QString(200000, 'x') + "\n"));  // more than the pseudo-terminal holds
    // The writer has that line in hand once its first bytes wait in the terminal: from then on
    // no place in the queue frees up until the deck reads again.
    QVERIFY(wait_until([&] { return c.deck.unread_bytes() > 0; }, 10000));
    const QString line = QStringLiteral("LABEL,1,") + QString(line_bytes - 9, QLatin1Char('y'));
    const int tries = 4 * LinkWriter::kMaxLines;
    int taken = 0;
    while (taken < tries && c.reader->write_command(line)) ++taken;
    QVERIFY2(taken < tries, "every line was taken");
    QVERIFY2(taken <= LinkWriter::kMaxLines && qint64(taken) * line_bytes <= LinkWriter::kMaxBytes,
             qPrintable(QStringLiteral("%1 lines of %2 bytes taken").arg(taken).arg(line_bytes)));
    QVERIFY(c.reader->_lines_pending() <= taken + 1);
    QVERIFY(!c.reader->write_command(line));  // still full
    c.deck.set_reading(true);
    QVERIFY(wait_until([&] { return c.reader->write_command(QStringLiteral("AGAIN")); }, 15000));
    QVERIFY(c.reader->isRunning());
  }

  // Stopping the link of a deck that stopped reading (a reconnect, a port change): the lines
  // behind the caught write are lost, their callers told, instead of holding the stop for the
  // whole time lines taken before it are given to go out; whoever stops it (the window's
  // thread) hardly waits.
  void stopping_a_link_the_deck_does_not_read_does_not_wait_for_it() {
    ConnectedReader c;
    QVERIFY(c.open());
    c.deck.set_reading(false);
    QVERIFY(c.reader->write_command(QString(200000, 'x') + "\n"));
    std::atomic<int> lost{0};
    QVERIFY(c.reader->write_command("LAST\n", [&](bool written) {
      if (!written) ++lost;
    }));
    // The first write is caught once its first bytes wait in the terminal.
    QVERIFY(wait_until([&] { return c.deck.unread_bytes() > 0; }, 10000));
    QElapsedTimer t;
    t.start();
    c.stop();
    const qint64 stop_ms = t.elapsed();
    QVERIFY(c.reader->isFinished());
    QCOMPARE(lost.load(), 1);
    // Within the stop's flush (stretched on a loaded machine), not the write's 20 s time-out.
    QVERIFY2(stop_ms < test::deadline_below_ms(CDCReader::kStopFlushMs, 20000),
             qPrintable(QStringLiteral("the stop took %1 ms").arg(stop_ms)));
  }

  void screen_capture_received_and_saved() {
    ConnectedReader c;
    QVERIFY(c.open());
    c.rec->clear();
    const int w = 240, h = 135;
    QByteArray px(w * h * 2, 0);
    for (int i = 0; i < w * h; ++i) {
      const quint16 v = quint16(i * 37);
      px[2 * i] = char(v & 0xff);
      px[2 * i + 1] = char(v >> 8);
    }
    QImage got;
    QObject::connect(c.reader.get(), &CDCReader::screenshot_image, c.reader.get(), [&](const QImage& im) { got = im; }, Qt::DirectConnection);
    c.deck.send_raw(QByteArray("SCREENSHOT,240,135,64800\n") + px.left(30000));
    // The rest comes only after the reader has taken the first part: it waits for it.
    QVERIFY(wait_until([&] { return c.deck.untaken_bytes() == 0; }, 5000));
    c.deck.send_raw(px.mid(30000) + "SLIDER,1,5\n");
    QVERIFY(wait_until([&] { return c.rec->has_prefix("status_msg(Screenshot saved: "); }, 8000));
    QVERIFY(wait_until([&] { return c.rec->has("slider_changed(0,5)"); }, 3000));
    QVERIFY(!c.rec->has_prefix("raw_rx(SCREENSHOT"));
    QCOMPARE(got.size(), QSize(w, h));
    QCOMPARE(got.pixel(1, 0), _rgb565_to_image(px, w, h).pixel(1, 0));
    const QImage ref = _rgb565_to_image(px, w, h);
    QCOMPARE(got, ref);
    QString path;
    for (const QString& e : c.rec->events())
      if (e.startsWith("status_msg(Screenshot saved: ")) path = e.mid(29, e.size() - 30);
    QVERIFY2(path.startsWith(SCREENSHOTS_DIR() + "/ostrel_") && path.endsWith(".png"), qPrintable(path));
    QImage saved(path);
    QCOMPARE(saved.size(), QSize(w, h));
    QVERIFY(!c.reader->_paused.is_set());
  }

  void screen_capture_bad_and_short() {
    ConnectedReader c;
    QVERIFY(c.open([](CDCReader& r) {
      r._capture.first_byte = 1.0;
      r._capture.next_byte = 0.3;
    }));
    c.rec->clear();
    c.deck.send_line("SCREENSHOT,4,2,17");
    QVERIFY(wait_until([&] { return c.rec->has("status_msg(Screenshot: bad header)"); }, 3000));
    c.deck.send_line("SCREENSHOT,0,2,0");
    c.deck.send_line("SCREENSHOT,x,2,16");  // dropped silently, as is the next
    c.deck.send_line("SCREENSHOT,4,2");
    QVERIFY(wait_until([&] { return c.rec->events().count("status_msg(Screenshot: bad header)") == 2; }, 3000));
    c.deck.send_line("SCREENSHOT,2000,1000,4000000");  // the largest accepted size; no bytes follow
    QVERIFY(wait_until([&] { return c.rec->has("status_msg(Screenshot: incomplete (0/4000000))"); }, 5000));
    c.deck.send_line("SCREENSHOT,2000,1000,4000002");
    QVERIFY(wait_until([&] { return c.rec->events().count("status_msg(Screenshot: bad header)") == 3; }, 3000));
    c.deck.send_raw("SCREENSHOT,4,2,16\n0123456789");
    QVERIFY(wait_until([&] { return c.rec->has("status_msg(Screenshot: incomplete (10/16))"); }, 8000));
    c.deck.send_line("SLIDER,1,9");
    QVERIFY(wait_until([&] { return c.rec->has("slider_changed(0,9)"); }, 3000));
    QStringList screenshots;
    for (const QString& e : c.rec->events())
      if (e.startsWith("status_msg(Screenshot")) screenshots << e;
    QCOMPARE(screenshots, QStringList({"status_msg(Screenshot: bad header)", "status_msg(Screenshot: bad header)",
                                       "status_msg(Screenshot: incomplete (0/4000000))",
                                       "status_msg(Screenshot: bad header)",
                                       "status_msg(Screenshot: incomplete (10/16))"}));
    QVERIFY(!c.reader->_paused.is_set());
  }

  // A capture whose bytes stop coming, or come one at a time forever, ends within its whole
  // deadline however short each silence is, and the link reads lines again.
  void a_capture_has_a_whole_deadline_data() {
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<bool>("drip");
    QTest::newRow("stalls after its first bytes") << QByteArray("\x01\x02") << false;
    QTest::newRow("one byte at a time") << QByteArray("\x01") << true;
  }
  void a_capture_has_a_whole_deadline() {
    QFETCH(QByteArray, first);
    QFETCH(bool, drip);
    ConnectedReader c;
    QVERIFY(c.open([](CDCReader& r) {
      r._capture.first_byte = 1.0;
      r._capture.next_byte = 60.0;
      r._capture.min_rate = 2000.0;  // 4000 bytes: about 3 s in all
    }));
    c.rec->clear();
    c.deck.send_raw("SCREENSHOT,50,40,4000\n" + first);
    const auto ended = [&] { return c.rec->has_prefix("status_msg(Screenshot: incomplete"); };
    bool done = false;
    for (int i = 0; i < 400 && !done; ++i) {
      if (drip) c.deck.send_raw("\x05");
      done = wait_until(ended, drip ? 50 : 20000);
    }
    QVERIFY(done);
    c.deck.send_line("SLIDER,1,7");
    QVERIFY(wait_until([&] { return c.rec->has("slider_changed(0,7)"); }, 3000));
    QVERIFY(!c.reader->_paused.is_set());
  }

  void capture_save_failure_is_reported() {
    test::TestEnv env;  // a fresh HOME whose screenshots folder is blocked by a file
    _reset_paths_for_tests();
    QDir().mkpath(QFileInfo(SCREENSHOTS_DIR()).absolutePath());
    QFile blocker(SCREENSHOTS_DIR());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ConnectedReader c;
    QVERIFY(c.open());
    c.rec->clear();
    c.deck.send_raw(QByteArray("SCREENSHOT,2,2,8\n") + QByteArray(8, '\x11'));
    QVERIFY(wait_until([&] { return c.rec->has("status_msg(Screenshot: save failed)"); }, 5000));
    QVERIFY(c.rec->has("screenshot_image(2,2)"));
    c.stop();
    _reset_paths_for_tests();
  }

  void without_serial_support_the_reader_only_reports() {
    HAS_SERIAL = false;
    CDCReader reader("/dev/whatever");
    test::ReaderRecorder rec(reader);
    reader.start();
    QVERIFY(reader.wait(ostrel::test::deadline_ms(3000)));
    HAS_SERIAL = true;
    QCOMPARE(rec.events().size(), 1);
    QVERIFY(rec.events()[0].startsWith("status_msg("));
    QVERIFY(rec.events()[0].contains("not installed"));
  }

  void capture_file_names_do_not_collide() {
    test::TestEnv env;
    const QString dir = env.home() + "/shots";
    QDir().mkpath(dir);
    const QDateTime fixed(QDate(2026, 3, 4), QTime(5, 6, 7));
    auto now = [&] { return fixed; };
    const QString first = _screenshot_file_path(dir, now);
    QCOMPARE(first, dir + "/ostrel_20260304_050607.png");
    QFile(first).open(QIODevice::WriteOnly);
    const QString second = _screenshot_file_path(dir, now);
    QCOMPARE(second, dir + "/ostrel_20260304_050607_1.png");
    QFile(second).open(QIODevice::WriteOnly);
    QCOMPARE(_screenshot_file_path(dir, now), dir + "/ostrel_20260304_050607_2.png");
  }

  // A capture that ends while a transfer owns the link must not hand the port back to the
  // read loop: the transfer's answer lines belong to the transfer.
  void capture_ending_inside_a_transfer_keeps_the_link_paused() {
    ConnectedReader c;
    QVERIFY(c.open([](CDCReader& r) { r._capture.next_byte = 3.0; }));
    c.rec->clear();
    c.deck.send_raw("SCREENSHOT,2,1,4\n\x01\x02");
    QVERIFY(wait_until([&] { return c.reader->_paused.is_set(); }, 3000));  // capture running
    ExclusiveTransfer xfer(*c.reader);
    QVERIFY(xfer.acquire(1.0));
    xfer.pause(0.0);
    c.deck.send_raw("\x03\x04");  // the capture completes and lets go
    QVERIFY(wait_until([&] { return c.rec->has_prefix("status_msg(Screenshot saved"); }, 5000));
    QVERIFY(c.reader->_paused.is_set());
    c.deck.send_line("SLIDER,1,50");
    const auto a = xfer.wait_answer(ExclusiveTransfer::exactly("SLIDER,1,50"), {}, 3.0, 0.01);
    QCOMPARE(int(a.outcome), int(ExclusiveTransfer::Outcome::Match));
    xfer.release();
    QVERIFY(!c.reader->_paused.is_set());
    c.deck.send_line("SLIDER,2,50");
    QVERIFY(wait_until([&] { return c.rec->has("slider_changed(1,50)"); }, 3000));
    QVERIFY(!c.rec->has("slider_changed(0,50)"));
  }

  // A command write held up by the governor when a transfer starts finishes before the
  // transfer's header: it never lands inside the header or the payload.
  void governed_write_never_lands_inside_a_transfer() {
    auto clock = std::make_shared<SleepWatchClock>();
    ConnectedReader c;
    c.clock = clock;
    QVERIFY(c.open());
    QByteArray payload(16384, 0);
    for (int i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 26);
    const QString line1 = "FILL," + QString(6000, 'f') + "\n";
    const QString line2 = "LATE," + QString(20000, 'l') + "\n";
    c.reader->write_command(line1);  // empties the bucket
    c.reader->write_command(line2);
    QVERIFY(wait_until([&] { return clock->slept_elsewhere(); }, 5000));  // the writer, in the governor
    const bool ok = c.reader->send_widget_image("k1", payload, 128, 64);
    QVERIFY(ok);
    const QList<test::FakeDeck::Payload> p = c.deck.payloads();
    QCOMPARE(p.size(), 1);
    QCOMPARE(p[0].header, QString("WIMG,k1,128,64,16384"));
    QCOMPARE(p[0].data, payload);
    const QStringList lines = c.deck.line_texts();
    const int late = lines.indexOf(line2.trimmed());
    const int header = lines.indexOf("WIMG,k1,128,64,16384");
    QVERIFY(header >= 0);
    // It was taken before the transfer began: it goes out, and first.
    QVERIFY2(late >= 0 && late < header, "the held-up command line did not arrive before the transfer header");
  }
};

OSTREL_QTEST_CORE_MAIN(TestCDCReader)
#include "test_cdc_reader.moc"
