// The now-playing sender inside one process: a real reader on the fake deck, the dispatcher
// reporting the SPOTIFY page or tile, and records handed to the feed as a source would. The
// deck records every line and every ALBUMART transfer.
#include "core/settings.h"
#include "device/reader_fixture.h"
#include "feeds/album_palette.h"
#include "feeds/feed_dispatcher.h"
#include "feeds/line_batch_writer.h"
#include "feeds/now_playing_feed.h"
#include "support/http_fake_server.h"
#include "support/test_env.h"
#include "now_playing_rig.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <future>
#include <limits>
#include <memory>

using namespace ostrel;
using namespace ostrel::test::np;

namespace {

const QStringList kIdleSmtc = {"SPOTIFYCLEAR",           "SPOTIFYIDLE=1",    "SPOTIFYTITLE=Nothing Playing",
                               "SPOTIFYARTIST=Play media on your PC", "SPOTIFYALBUM=Windows", "SPOTIFYNEXTSONG=",
                               "SPOTIFYTIME=0:00 / 0:00", "SPOTIFYPROGRESS=0", "SPOTIFYPLAYING=0",
                               "SPOTIFYLIKED=0",         "SPOTIFYCOLOR=2A2D33,0", "SPOTIFYBACK=1A1B1F,0"};

// The red cover's colours: the one swatch is Vibrant; the background is it at lightness 0.3
// and saturation 0.7, the bar 0.1 darker.
const QString kRedColor = "SPOTIFYCOLOR=560F0F,0";
const QString kRedBack = "SPOTIFYBACK=821616,0";

QByteArray solid_rgb565(int w, int h, quint8 lo, quint8 hi) {
  QByteArray b;
  for (int i = 0; i < w * h; ++i) b.append(char(lo)).append(char(hi));
  return b;
}

// A cover decoder the test holds: each call counts, and while the gate is shut a call waits
// for it, as the decoder does on a picture that takes long. A refusing one gives no picture.
struct HeldDecoder {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  bool refuse = false;
  std::atomic<int> started{0}, finished{0};
  QImage decode(const QByteArray& bytes) {
    ++started;
    {
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [&] { return open; });
    }
    const QImage out = refuse ? QImage() : _fit_cover(QImage::fromData(bytes));
    ++finished;
    return out;
  }
  void release() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
};

// Runs its function when the scope ends (a held decoder or server let go before the feed
// waits for them).
struct AtScopeEnd {
  std::function<void()> f;
  ~AtScopeEnd() { f(); }
};

}  // namespace

class TestNowPlayingFeed : public QObject {
  Q_OBJECT
 private slots:
  void time_text() {
    QCOMPARE(_np_time_text(187000, 252000), QString("3:07 / 4:12"));
    QCOMPARE(_np_time_text(3'725'999, 0), QString("62:05 / 0:00"));
  }

  // Texts from the service never end a line early: each line the feed builds is one line
  // before the writer's own guard sees it. Positions no player reports compare without
  // overflowing.
  void built_lines_are_one_line() {
    NowPlayingRecord r = track("1");
    r.title = "Two\nLines\rHere";
    r.artist = "A\r\nB";
    r.next_song = "Next\n";
    r.device = "Desk\n";
    r.repeat = "off\r\n";
    const QStringList lines = _now_playing_lines(r, nullptr, true);
    for (const QString& l : lines) QVERIFY2(!l.contains('\n') && !l.contains('\r'), qPrintable(l));
    QVERIFY(lines.contains("SPOTIFYTITLE=Two Lines Here"));
    QVERIFY(lines.contains("SPOTIFYARTIST=A  B"));
    QVERIFY(lines.contains("SPOTIFYREPEAT=off  "));
    NowPlayingRecord far = r;
    far.position_ms = std::numeric_limits<qint64>::max();
    r.position_ms = std::numeric_limits<qint64>::min();
    QCOMPARE(_now_playing_lines(r, &far, true).filter("SPOTIFYTIME=").size(), 1);
    far.position_ms = r.position_ms + 4000;
    QCOMPARE(_now_playing_lines(r, &far, true).filter("SPOTIFYTIME=").size(), 0);
  }

  // The idle screen once; the first record leaves it with every field it carries; then only
  // what changed travels. A new media-session track without a cover waits up to 3 s.
  void lines_follow_the_records() {
    Rig r;
    QVERIFY(r.open("smtc"));
    r.feed->_on_spotify_data(nullptr);
    QVERIFY(r.wait_lines(kIdleSmtc.size()));
    r.settle();
    QCOMPARE(r.lines(), kIdleSmtc);
    r.feed->_on_spotify_data(nullptr);
    r.settle();
    QCOMPARE(r.lines().size(), kIdleSmtc.size());

    r.next();
    NowPlayingRecord a = track("1");
    a.title = QString(45, 'T');
    a.album = QString(45, 'A');
    // Cut by characters: the emoji at the 30th place goes whole, never half of it.
    const QString note = QString::fromUtf8("\xf0\x9f\x8e\xb5");
    a.artist = QString(29, 'R') + note + "tail";
    r.feed->_on_spotify_data(make_now_playing(a));
    r.wall += 2.9;
    r.feed->_on_spotify_data(make_now_playing(a));
    r.settle();
    QCOMPARE(r.lines(), QStringList());
    r.wall += 0.2;
    r.feed->_on_spotify_data(make_now_playing(a));
    r.settle();
    QCOMPARE(r.lines(), QStringList({"SPOTIFYIDLE=0", "SPOTIFYTITLE=" + QString(30, 'T'), "SPOTIFYARTIST=" + QString(29, 'R') + note,
                                     "SPOTIFYALBUM=" + QString(40, 'A'), "SPOTIFYTIME=0:07 / 3:20", "SPOTIFYPLAYING=1",
                                     "SPOTIFYSHUFFLE=0", "SPOTIFYREPEAT=off", "SPOTIFYDEVICE=Player"}));

    // A 4 s move sends nothing, a 6 s one the time; a pause the play state and the time.
    r.next();
    a.position_ms = 11000;
    r.feed->_on_spotify_data(make_now_playing(a));
    a.position_ms = 17000;
    r.feed->_on_spotify_data(make_now_playing(a));
    r.settle();
    QCOMPARE(r.lines(), QStringList({"SPOTIFYTIME=0:17 / 3:20"}));
    r.next();
    a.is_playing = false;
    a.duration_ms = 0;
    r.feed->_on_spotify_data(make_now_playing(a));
    r.settle();
    QCOMPARE(r.lines(), QStringList({"SPOTIFYTIME=0:17 / 0:00", "SPOTIFYPLAYING=0"}));
    QCOMPARE(r.feed->_spotify_duration_ms.load(), qint64(1));

    // A media-session track whose cover arrives within the wait: cover and text together,
    // the text after the transfer.
    r.next();
    r.feed->_on_spotify_data(make_now_playing(track("2")));
    r.wall += 1.0;
    r.feed->_on_spotify_data(with_art(track("2")));
    QVERIFY(test::wait_until([&] { return r.art().size() == 1; }, 10000));
    r.settle();
    QCOMPARE(r.lines().mid(1, 5), QStringList({kRedColor, kRedBack, "SPOTIFYNEWTRACK", "SPOTIFYTITLE=Title 2",
                                               "SPOTIFYARTIST=Artist 2"}));
    QVERIFY(r.lines().contains("SPOTIFYALBUM=Album 2"));
  }

  // A player that names no cover for its track (MPRIS without an art URL) has none coming:
  // the text goes at once; a cover named but not read yet still holds the text back.
  void a_track_without_a_cover_goes_at_once() {
    Rig r;
    QVERIFY(r.open("smtc"));
    r.next();
    NowPlayingRecord bare = track("1");
    bare._no_cover_coming = true;
    r.feed->_on_spotify_data(make_now_playing(bare));
    QVERIFY(test::wait_until([&] { return r.lines().contains("SPOTIFYTITLE=Title 1"); }, 5000));
    r.settle();
    QVERIFY(r.lines().contains("SPOTIFYARTIST=Artist 1"));
    QVERIFY(r.art().isEmpty());

    r.next();
    r.feed->_on_spotify_data(make_now_playing(track("2")));
    r.settle();
    QCOMPARE(r.lines(), QStringList());
  }

  // Media sessions attach the cover to every poll: it crosses the link once per track, at
  // the page's 175 x 175, and again only after a failed transfer.
  void the_cover_goes_once_per_track() {
    Rig r;
    QVERIFY(r.open("smtc"));
    r.next();
    r.feed->_on_spotify_data(with_art(track("1")));
    QVERIFY(test::wait_until([&] { return r.art().size() == 1; }, 10000));
    r.settle();
    QCOMPARE(r.art().first().header, QString("ALBUMART,175,175,61250"));
    QCOMPARE(r.art().first().data, solid_rgb565(175, 175, 0x00, 0xF8));
    const QStringList first = r.lines();
    QCOMPARE(first.mid(0, 3), QStringList({"ALBUMART,175,175,61250", kRedColor, kRedBack}));
    QVERIFY(first.contains("SPOTIFYTITLE=Title 1"));
    QCOMPARE(first.last(), QString("SPOTIFYTIME=0:07 / 3:20"));

    for (int i = 0; i < 3; ++i) {
      r.feed->_on_spotify_data(with_art(track("1", 8000 + i * 1000)));
      r.settle(150);
    }
    QCOMPARE(r.art().size(), 1);

    // A refused transfer: the text still goes; the next record of the track sends the cover
    // again.
    test::FakeDeck::Script refuse;
    refuse.answer = test::FakeDeck::Answer::ErrOnHeader;
    refuse.times = 2;  // both attempts of the transfer
    r.c.deck.set_transfer_script("ALBUMART", refuse);
    r.next();
    r.feed->_on_spotify_data(with_art(track("2"), Qt::blue));
    QVERIFY(test::wait_until([&] { return r.lines().contains("SPOTIFYTITLE=Title 2"); }, 15000));
    r.settle();
    QVERIFY(r.feed->_spotify_art_failed.load());
    const int before = r.art().size();
    r.feed->_on_spotify_data(with_art(track("2", 9000), Qt::blue));
    QVERIFY(test::wait_until([&] { return r.art().size() == before + 1; }, 10000));
    r.settle();
    QVERIFY(!r.feed->_spotify_art_failed.load());
  }

  // A cover that takes long (or is refused) holds nothing up: the track's text reaches the
  // deck within the wait's bound while the cover is still on its way, the player's later
  // polls of the track (a media session hands the cover with each) fetch and decode nothing
  // again, and the cover goes once it is there. A refused cover is not decoded again at the
  // next poll.
  void a_slow_or_refused_cover_holds_nothing_up_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<bool>("reentered");  // the deck leaves the page and comes back meanwhile
    QTest::addColumn<int>("covers");
    QTest::newRow("media session, slow decode") << "smtc" << false << false << 1;
    QTest::newRow("media session, refused cover") << "smtc" << true << false << 0;
    QTest::newRow("media session, slow decode, page entered again") << "smtc" << false << true << 1;
    QTest::newRow("Spotify, slow download") << "spotify" << false << false << 1;
  }
  void a_slow_or_refused_cover_holds_nothing_up() {
    QFETCH(QString, source);
    QFETCH(bool, refused);
    QFETCH(bool, reentered);
    QFETCH(int, covers);
    HeldDecoder decoder;
    decoder.refuse = refused;
    if (refused) decoder.release();
    std::mutex gate_m;
    std::condition_variable gate_cv;
    bool gate_open = false;
    std::atomic<int> requests{0};
    auto open_gate = [&] {
      std::lock_guard<std::mutex> l(gate_m);
      gate_open = true;
      gate_cv.notify_all();
    };
    test::HttpFakeServer http([&](httplib::Server& s) {
      s.Get("/slow.png", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        std::unique_lock<std::mutex> l(gate_m);
        gate_cv.wait(l, [&] { return gate_open; });
        res.set_content(png(Qt::red).toStdString(), "image/png");
      });
    });
    http.before_stop(open_gate);
    Rig r;
    r.tune = [&](NowPlayingOptions& o) {
      o.cover_text_wait_ms = 300;
      o.decode_cover = [&decoder](const QByteArray& bytes, const QString&) { return decoder.decode(bytes); };
    };
    AtScopeEnd let_go{[&] {
      decoder.release();
      open_gate();
    }};
    QVERIFY(r.open(source, "SPOTIFY", source == "smtc"));
    r.next();
    auto record = [&](qint64 pos) {
      NowPlayingRecord t = track("1", pos);
      if (source == "smtc") t.art_bytes = png(Qt::red);
      else t.art_url = http.url("/slow.png");
      return make_now_playing(t);
    };
    QElapsedTimer waited;
    waited.start();
    r.feed->_on_spotify_data(record(7000));
    QVERIFY2(test::wait_until([&] { return r.lines().contains("SPOTIFYTITLE=Title 1"); }, 10000),
             qPrintable(r.lines().join(" / ")));
    // Not only once the cover's download gave up (8 s).
    QVERIFY2(waited.elapsed() < test::deadline_below_ms(3000, 8000), qPrintable(QString::number(waited.elapsed())));
    if (reentered) {
      // The feed stops and starts again while the cover is still on its way: the new start
      // waits for that one rather than decoding it again, and the text goes again at once.
      r.view->_on_screen_changed("CLOCK");
      r.view->_on_screen_changed("SPOTIFY");
      QVERIFY(test::wait_until([&] { return r.sources.size() == 2 && r.feed->worker() == r.sources.last(); }, 5000));
      r.next();
      r.feed->_on_spotify_data(record(7000));
      QVERIFY2(test::wait_until([&] { return r.lines().contains("SPOTIFYTITLE=Title 1"); }, 10000),
               qPrintable(r.lines().join(" / ")));
    }
    // The player's next polls, each far enough on to send the time.
    for (int i = 1; i <= 5; ++i) {
      const qint64 pos = 7000 + i * 6000;
      r.feed->_on_spotify_data(record(pos));
      const QString time = "SPOTIFYTIME=" + _np_time_text(pos, 200000);
      QVERIFY2(test::wait_until([&] { return r.lines().contains(time); }, 10000), qPrintable(r.lines().join(" / ")));
    }
    decoder.release();
    open_gate();
    QVERIFY(test::wait_until([&] { return r.art().size() >= covers && decoder.started == decoder.finished; }, 10000));
    r.settle();
    QCOMPARE(decoder.started.load(), 1);
    QCOMPARE(r.art().size(), covers);
    if (source == "spotify") QCOMPARE(requests.load(), 1);
    QCOMPARE(r.lines().count("SPOTIFYTITLE=Title 1"), 1);
    if (covers) QVERIFY2(r.lines().contains(kRedColor), qPrintable(r.lines().join(" / ")));
  }

  // A cover that could not be had is not asked for again at every record, but only one refused
  // for what it is stays away: after a failed way (an HTTP status, a connection dropped), a
  // later track of the album asks again once the wait is over, and gets its cover.
  void a_cover_that_failed_on_its_way_comes_back_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<bool>("again");
    QTest::newRow("HTTP 503 once") << "503" << true;
    QTest::newRow("connection dropped once") << "drop" << true;
    QTest::newRow("not a picture: refused") << "nope" << false;
  }
  void a_cover_that_failed_on_its_way_comes_back() {
    QFETCH(QString, first);
    QFETCH(bool, again);
    std::atomic<int> requests{0};
    test::HttpFakeServer http([&](httplib::Server& s) {
      s.Get("/album.png", [&](const httplib::Request&, httplib::Response& res) {
        if (++requests > 1 && first != "nope") {
          res.set_content(png(Qt::red).toStdString(), "image/png");
        } else if (first == "503") {
          res.status = 503;
        } else if (first == "drop") {
          // Headers, then the connection ends before the body.
          res.set_content_provider(4096, "image/png", [](size_t, size_t, httplib::DataSink&) { return false; });
        } else {
          res.set_content("nope", "image/png");
        }
      });
    });
    Rig r;
    QVERIFY(r.open("spotify", "SPOTIFY", false));
    auto play = [&](const QString& id) {
      NowPlayingRecord t = track(id);
      t.album = "One Album";
      t.art_url = http.url("/album.png");
      r.next();
      r.feed->_on_spotify_data(make_now_playing(t));
      return test::wait_until([&] { return r.lines().contains("SPOTIFYTITLE=Title " + id); }, 10000);
    };
    QVERIFY(play("1"));
    QCOMPARE(requests.load(), 1);
    QCOMPARE(r.art().size(), 0);
    // The next track of the album at once: not asked again at every record.
    QVERIFY(play("2"));
    r.settle();
    QCOMPARE(requests.load(), 1);
    // Once the first wait is over, the next track asks again: a failed way gets its cover.
    r.mono += kFetchFirstRetryMs / 1000.0 + 1;
    QVERIFY(play("3"));
    if (again) {
      QVERIFY(test::wait_until([&] { return r.art().size() == 1; }, 10000));
      QCOMPARE(requests.load(), 2);
    } else {
      r.settle();
      QCOMPARE(requests.load(), 1);
      QCOMPARE(r.art().size(), 0);
      // A refused one only after the longest wait.
      r.mono += kFetchLongestWaitMs / 1000.0;
      QVERIFY(play("4"));
      QVERIFY(test::wait_until([&] { return requests.load() == 2; }, 10000));
    }
  }

  // The page entered again while a source runs and a cover is kept: the cover goes again and
  // the next record still leaves the deck's idle screen, as the first entry does.
  void entering_the_page_again_leaves_the_idle_screen() {
    Rig r;
    QVERIFY(r.open("smtc"));
    r.feed->_on_spotify_data(with_art(track("1")));
    QVERIFY(test::wait_until([&] { return r.art().size() == 1; }, 10000));
    r.settle();
    r.next();
    r.view->_on_screen_changed("SETTINGS");
    r.view->_on_screen_changed("SPOTIFY");
    QVERIFY(test::wait_until([&] { return r.art().size() == 2; }, 10000));  // the kept cover again
    QVERIFY(r.sources.last()->refreshes.load() >= 1);
    r.settle();
    r.feed->_on_spotify_data(with_art(track("1", 9000)));
    QVERIFY(test::wait_until([&] { return r.lines().contains("SPOTIFYTITLE=Title 1"); }, 10000));
    r.settle(700);
    const QStringList l = r.lines();
    QVERIFY2(l.contains("SPOTIFYIDLE=0"), qPrintable(l.join(" / ")));
    QVERIFY2(!l.contains("SPOTIFYNEWTRACK"), qPrintable(l.join(" / ")));
    QVERIFY(l.indexOf("SPOTIFYIDLE=0") < l.indexOf("SPOTIFYTITLE=Title 1"));
  }

  // Records that arrive during a transfer wait for it; only the newest is handled, and a
  // held record with the cover is not replaced by a later one of its track without it.
  void records_wait_for_a_running_transfer() {
    Rig r;
    QVERIFY(r.open("smtc"));
    test::FakeDeck::Script slow;
    slow.ok_delay_ms = 1200;
    r.c.deck.set_transfer_script("ALBUMART", slow);
    r.next();
    r.feed->_on_spotify_data(with_art(track("1")));
    QVERIFY(test::wait_until([&] { return r.feed->_spotify_art_sending.load(); }, 10000));
    r.feed->_on_spotify_data(with_art(track("2"), Qt::blue));
    r.feed->_on_spotify_data(make_now_playing(track("2", 8000)));
    QVERIFY(r.feed->_spotify_pending_emit.has_value());
    QVERIFY(test::wait_until([&] { return r.art().size() == 2; }, 15000));
    QVERIFY(test::wait_until([&] { return r.lines().contains("SPOTIFYTITLE=Title 2"); }, 10000));
    r.settle(700);
    QCOMPARE(r.art().at(1).data, solid_rgb565(175, 175, 0x1F, 0x00));
    QVERIFY2(r.lines().count("SPOTIFYTITLE=Title 2") == 1, qPrintable(r.lines().join(" / ")));
    QCOMPARE(r.lines().count("SPOTIFYNEWTRACK"), 2);
  }

  // A track's lines written while another transfer owns the link (a playlist cover or an
  // earlier cover going out) wait for it and keep their order; before, they were dropped and, being sent only on
  // change, never came again.
  void lines_wait_for_a_transfer_that_owns_the_link() {
    test::ConnectedReader c;
    QVERIFY(c.open());
    test::FakeDeck::Script slow;
    slow.ok_delay_ms = 1200;
    c.deck.set_transfer_script("ALBUMART", slow);
    auto cover = std::async(std::launch::async, [&] {
      return c.reader->send_album_art(QByteArray(175 * 175 * 2, 'x'), 175, 175);
    });
    QVERIFY(test::wait_until([&] { return c.reader->link_busy(); }, 5000));
    LineBatchWriter writer;
    auto done = writer.send(c.reader, {QStringLiteral("SPOTIFYTITLE=Held"), QStringLiteral("SPOTIFYDEVICE=Desk")});
    QVERIFY(test::wait_until([&] { return c.deck.line_texts().contains("SPOTIFYDEVICE=Desk"); }, 10000));
    // The cover's call returns a moment after it handed the link back, on its own thread.
    QVERIFY(cover.wait_for(std::chrono::milliseconds(test::deadline_ms(5000))) == std::future_status::ready);
    const QStringList l = c.deck.line_texts();
    QCOMPARE(l.indexOf("SPOTIFYTITLE=Held") + 1, l.indexOf("SPOTIFYDEVICE=Desk"));
    QVERIFY(done.wait_for(std::chrono::milliseconds(test::deadline_ms(2000))) == std::future_status::ready);

    // stop() does not wait out a link that stays owned: it comes back while the transfer, held
    // 8 s by the deck, still owns the link.
    slow.ok_delay_ms = 8000;
    c.deck.set_transfer_script("ALBUMART", slow);
    auto again = std::async(std::launch::async, [&] {
      return c.reader->send_album_art(QByteArray(175 * 175 * 2, 'x'), 175, 175);
    });
    QVERIFY(test::wait_until([&] { return c.reader->link_busy(); }, 5000));
    writer.send(c.reader, {QStringLiteral("SPOTIFYTITLE=Never")});
    QTest::qWait(100);
    writer.stop();
    QVERIFY(again.wait_for(std::chrono::seconds(0)) != std::future_status::ready);
    QVERIFY(c.reader->link_busy());
    again.wait();
  }

  // On the MULTI tile the cover is 200 x 130 and no album line goes out.
  void the_tile_gets_its_own_size() {
    Rig r;
    QVERIFY(r.open("smtc", "MULTI"));
    r.next();
    r.feed->_on_spotify_data(with_art(track("1")));
    QVERIFY(test::wait_until([&] { return r.art().size() == 1; }, 10000));
    r.settle();
    QCOMPARE(r.art().first().header, QString("ALBUMART,200,130,52000"));
    QVERIFY(r.lines().contains("SPOTIFYTITLE=Title 1"));
    for (const QString& l : r.lines()) QVERIFY2(!l.startsWith("SPOTIFYALBUM="), qPrintable(l));
  }

  // Two batches one after the other never interleave on the link.
  void batches_keep_together() {
    Rig r;
    QVERIFY(r.open("smtc"));
    r.next();
    QStringList a, b;
    for (int i = 0; i < 12; ++i) {
      a << QString("SPOTIFYTITLE=a%1").arg(i);
      b << QString("SPOTIFYTITLE=b%1").arg(i);
    }
    r.feed->_send_spotify_cmds(a);
    r.feed->_send_spotify_cmds(b);
    QVERIFY(r.wait_lines(24));
    QCOMPARE(r.lines(), a + b);
  }

  // Spotify's covers are downloaded; a colour-mode change sends the cover again with the new
  // colours, and the same mode again changes nothing.
  void spotify_covers_and_colour_modes() {
    test::HttpFakeServer http([](httplib::Server& s) {
      s.Get("/cover.png", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(png(Qt::red).toStdString(), "image/png");
      });
      s.Get("/broken.png", [](const httplib::Request&, httplib::Response& res) { res.set_content("nope", "image/png"); });
    });
    Rig r;
    QVERIFY(r.open("spotify", "SPOTIFY", false));  // no Spotify client: no source starts
    QVERIFY(!r.feed->worker());
    r.next();
    r.feed->_on_spotify_data(nullptr);
    QVERIFY(r.wait_lines(12));
    r.settle();
    QCOMPARE(r.lines().mid(2, 3), QStringList({"SPOTIFYTITLE=Spotify Not Linked", "SPOTIFYARTIST=Sign in from PC settings",
                                               "SPOTIFYALBUM=Spotify"}));
    r.next();
    NowPlayingRecord a = track("sp1");
    a.art_url = http.url("/cover.png");
    a.liked = true;
    a.next_song = "Following";
    r.feed->_on_spotify_data(make_now_playing(a));
    QVERIFY(test::wait_until([&] { return r.art().size() == 1; }, 10000));
    r.settle();
    QCOMPARE(r.lines().mid(1, 3), QStringList({kRedColor, kRedBack, "SPOTIFYIDLE=0"}));
    QVERIFY(r.lines().contains("SPOTIFYLIKED=1"));
    QVERIFY(r.lines().contains("SPOTIFYNEXTSONG=Next Song: Following"));
    QCOMPARE(r.feed->cached_colors("sp1"), std::optional(std::make_pair(QString("#560F0F"), QString("821616"))));

    r.next();
    r.c.deck.send_line("SPOTIFY_COLOR_MODE,accent");
    QVERIFY(test::wait_until([&] { return r.art().size() == 2; }, 10000));
    r.settle();
    // ACCENT: the red bar stays, the background is its hue at lightness 0.18.
    QCOMPARE(r.lines().mid(1, 2), QStringList({"SPOTIFYCOLOR=FF0000,0", "SPOTIFYBACK=4E0D0D,0"}));
    QCOMPARE(r.settings->value("spotify_color_mode").toString(), QString("ACCENT"));
    r.c.deck.send_line("SPOTIFY_COLOR_MODE,ACCENT");
    r.settle(400);
    QCOMPARE(r.art().size(), 2);

    // An undecodable download sends the held text alone.
    r.next();
    NowPlayingRecord b = track("sp2");
    b.art_url = http.url("/broken.png");
    r.feed->_on_spotify_data(make_now_playing(b));
    QVERIFY(test::wait_until([&] { return r.lines().contains("SPOTIFYTITLE=Title sp2"); }, 10000));
    QCOMPARE(r.art().size(), 2);
  }
};

OSTREL_QTEST_MAIN(TestNowPlayingFeed)
#include "test_now_playing_feed.moc"
