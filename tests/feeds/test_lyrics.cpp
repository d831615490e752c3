// Synced lyrics: the LRC parser and the lookup helpers, the lookup against a loopback fake of
// LRCLIB, and the feed's lyric clock and pushes on the fake deck.
#include "feeds/lyrics_fetch_worker.h"
#include "now_playing_rig.h"
#include "support/deadline.h"
#include "support/hanging_services.h"
#include "support/http_fake_server.h"

#include <QUrlQuery>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test::np;

namespace {

// LRCLIB: "/api/get" answers from `gets` by "title|artist", "/api/search" with `search`;
// every request is recorded as "get title|artist|duration" or "search title|artist".
struct FakeLrclib {
  std::mutex m;
  std::map<std::string, std::string> gets;
  std::string search = "[]";
  std::vector<std::string> asked;
  std::string agent;
  test::HttpFakeServer http{[this](httplib::Server& s) {
    s.Get("/api/get", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> l(m);
      const std::string key = req.get_param_value("track_name") + "|" + req.get_param_value("artist_name");
      asked.push_back("get " + key + "|" + req.get_param_value("duration"));
      agent = req.get_header_value("User-Agent");
      auto it = gets.find(key);
      if (it == gets.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/json");
    });
    s.Get("/api/search", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> l(m);
      asked.push_back("search " + req.get_param_value("track_name") + "|" + req.get_param_value("artist_name"));
      res.set_content(search, "application/json");
    });
  }};
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> l(m);
    return asked;
  }
  void answer(const std::string& key, const std::string& lrc) {
    std::lock_guard<std::mutex> l(m);
    gets[key] = Json{{"syncedLyrics", lrc}}.dump();
  }
};

LyricLines run_lookup(LyricsFetchWorker& w) {
  LyricLines got;
  bool done = false;
  QObject here;
  QObject::connect(&w, &LyricsFetchWorker::lyrics_ready, &here, [&](const QString&, const LyricLines& l) {
    got = l;
    done = true;
  });
  w.start();
  w.wait(ostrel::test::deadline_ms(20000));
  QCoreApplication::processEvents();
  return done ? got : LyricLines{{-1, "no answer"}};
}

const std::string kLrc = "[ar:Someone]\n[00:01.00]First\n[00:02.50]Second\n[00:04.00]" + std::string(500, 'x') + "\n";

}  // namespace

class TestLyrics : public QObject {
  Q_OBJECT
 private slots:
  void parse_lrc() {
    using L = LyricLines;
    QCOMPARE(_parse_lrc("[00:12.34][01:45.67] Hello"), L({{12340, "Hello"}, {105670, "Hello"}}));
    QCOMPARE(_parse_lrc("[00:05] | hi #1"), L({{5000, "/ hi 1"}}));
    QCOMPARE(_parse_lrc("[00:03.5]"), L({{3500, "♪"}}));
    QCOMPARE(_parse_lrc("[ar:Someone]\n[ti:Song]\nplain text\n\n"), L());
    QCOMPARE(_parse_lrc("[00:02.123]b\n[00:01.45]a\n[00:02.123]c"), L({{1450, "a"}, {2123, "b"}, {2123, "c"}}));
    // Every kind of line end splits lines: bare "\r" (old Mac files) as "\n" and "\r\n".
    QCOMPARE(_parse_lrc("[00:01]a\r[00:02]b\r\r[00:03]c"), L({{1000, "a"}, {2000, "b"}, {3000, "c"}}));
    QCOMPARE(_parse_lrc("[00:01]a\r\n[00:02]b\r[00:03]c\n[00:04]d"), L({{1000, "a"}, {2000, "b"}, {3000, "c"}, {4000, "d"}}));
    // A tag whose time no millisecond count holds gives no line (it neither wraps round to a
    // time before the song's start nor counts as minute 0); the largest that fits still does.
    QCOMPARE(_parse_lrc("[999999999999999999:00]huge\n[00:01]a"), L({{1000, "a"}}));
    QCOMPARE(_parse_lrc("[00:99999999999999999999]digits\n[00:02]b"), L({{2000, "b"}}));
    QCOMPARE(_parse_lrc("[153722867280912:55.807]last"), L({{9223372036854775807LL, "last"}}));
    QCOMPARE(_parse_lrc("[153722867280912:55.808]past"), L());
  }

  void clean_title_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("clean");
    QTest::newRow("feat and remaster") << "Song (feat. X) - Remastered 2011" << "Song";
    QTest::newRow("live word") << "Live Forever" << "Live Forever";
    QTest::newRow("live suffix") << "Song - Live at Wembley" << "Song";
    QTest::newRow("year first") << "Song - 2011 Remaster" << "Song - 2011 Remaster";
    QTest::newRow("square") << "Song [Radio Edit]" << "Song";
    QTest::newRow("empty") << "" << "";
  }
  void clean_title() {
    QFETCH(QString, title);
    QFETCH(QString, clean);
    QCOMPARE(_clean_title(title), clean);
  }

  void first_artist_data() {
    QTest::addColumn<QString>("artist");
    QTest::addColumn<QString>("first");
    QTest::newRow("feat") << "A feat. B" << "A";
    QTest::newRow("ampersand") << "Ab & Co" << "Ab";
    QTest::newRow("leading comma") << ", A" << ", A";
    QTest::newRow("list order") << "A & B, C" << "A & B";
    QTest::newRow("with") << "Dan With Friends" << "Dan";
    QTest::newRow("plain") << " Solo " << "Solo";
  }
  void first_artist() {
    QFETCH(QString, artist);
    QFETCH(QString, first);
    QCOMPARE(_first_artist(artist), first);
  }

  // The exact lookups in order, then the search: its closest synced result by duration
  // counts within 45 s; 46 s off is a miss.
  void lookup_order() {
    test::TestEnv env;
    FakeLrclib lrclib;
    lrclib.search = R"([{"syncedLyrics":"","duration":200},{"syncedLyrics":"[00:01]far","duration":246},)"
                    R"({"syncedLyrics":"[00:01]farther","duration":150}])";
    LyricsFetchWorker w(lrclib.http.base(), "t1", "Song (feat. X) - Remastered 2011", "A feat. B", "Alb", 200);
    QCOMPARE(run_lookup(w), LyricLines());
    QCOMPARE(lrclib.log(), std::vector<std::string>({"get Song (feat. X) - Remastered 2011|A feat. B|200",
                                                     "get Song (feat. X) - Remastered 2011|A|200",
                                                     "get Song|A|200", "search Song|A"}));
    QCOMPARE(QString::fromStdString(lrclib.agent), QString("OstrelControl (https://ostrel.io)"));

    lrclib.search = R"([{"syncedLyrics":"[00:01]far","duration":244},{"syncedLyrics":"[00:01]near","duration":190}])";
    LyricsFetchWorker near(lrclib.http.base(), "t1", "Song", "A", "", 200);
    QCOMPARE(run_lookup(near), LyricLines({{1000, "near"}}));
    LyricsFetchWorker unknown(lrclib.http.base(), "t1", "Song", "A", "", 0);
    QCOMPARE(run_lookup(unknown), LyricLines({{1000, "far"}}));

    lrclib.answer("Song|A", "[00:02]exact");
    LyricsFetchWorker exact(lrclib.http.base(), "t1", "Song", "A");
    QCOMPARE(run_lookup(exact), LyricLines({{2000, "exact"}}));
    QCOMPARE(lrclib.log().back(), std::string("get Song|A|"));
  }

  // A miss is retried once 3 s later; the lines then follow the lyric clock with its 225 ms
  // look-ahead, each pushed once, cut to 380 characters.
  void a_miss_then_lines_in_time() {
    FakeLrclib lrclib;
    Rig r;
    r.settings->setValue(LRCLIB_BASE_KEY, lrclib.http.base());
    QVERIFY(r.open("spotify", "SPOTIFY", false));
    r.feed->_spotify_lyrics_enabled = true;
    r.feed->_spotify_lyrics_mode = 1;
    NowPlayingRecord a = track("t1", 0);
    a.title = "Song";
    a.artist = "Band";
    a._pos_mono = r.mono;
    r.feed->_on_spotify_data(make_now_playing(a));
    QVERIFY(test::wait_until([&] { return lrclib.log().size() >= 2; }, 10000));  // get and search: a miss
    lrclib.answer("Song|Band", kLrc);
    QVERIFY(test::wait_until([&] { return !r.feed->_spotify_lyrics_lines.empty(); }, 10000));
    QCOMPARE(r.feed->_spotify_lyrics_attempts.value("t1"), 0);
    QCOMPARE(int(r.feed->_spotify_lyrics_lines.size()), 3);
    r.settle();
    // The new track's batch, each of the two loads, and the first tick before the first line.
    QCOMPARE(r.lines().count("SPOTIFYLYRICS=♪"), 4);

    r.next();
    r.mono += 0.7;  // 700 + 225 < 1,000: still before the first line
    r.feed->_lyrics_tick();
    r.mono += 0.1;  // 100 ms before the first line: index 0 already
    r.feed->_lyrics_tick();
    r.feed->_lyrics_tick();
    r.mono += 3.2;
    r.feed->_lyrics_tick();
    QVERIFY(r.wait_lines(2));
    r.settle();
    QCOMPARE(r.lines(), QStringList({QString("SPOTIFYLYRICS=0") + QChar(0x1F) + "First",
                                     QString("SPOTIFYLYRICS=2") + QChar(0x1F) + QString(380, 'x')}));
  }

  // An LRCLIB that accepts and never answers: the feed's shutdown (quit) ends the lookups
  // under way, the one for the track and the pre-fetch of the next, instead of sitting out
  // their time-outs one after the other.
  void quit_ends_lookups_that_hang() {
    test::SilentListener lrclib;
    Rig r;
    r.settings->setValue(LRCLIB_BASE_KEY, lrclib.base());
    QVERIFY(r.open("spotify", "SPOTIFY", false));
    r.feed->_spotify_lyrics_enabled = true;
    NowPlayingRecord a = track("t1", 0);
    a.title = "Song (Live)";
    a.artist = "A feat. B";
    r.feed->_on_spotify_data(make_now_playing(a));
    r.feed->_start_lyrics_prefetch("t2", "Next", "Other", "", 200);
    // The feeds' HTTP session takes one request at a time: the pre-fetch waits its turn.
    QVERIFY(test::wait_until([&] { return lrclib.requests().size() >= 1; }, 10000));
    QVERIFY(lrclib.requests().first().startsWith("GET /api/get?"));
    QElapsedTimer t;
    t.start();
    r.feed->shutdown();
    // The lookup allows 6 s: a shutdown that waited for it takes as long.
    QVERIFY2(t.elapsed() < test::deadline_below_ms(1500, 6000), qPrintable(QString::number(t.elapsed())));
    // No later step of either lookup went out.
    QTest::qWait(200);
    QVERIFY(lrclib.requests().size() <= 2);
    QVERIFY(lrclib.requests().filter("/api/search").isEmpty());
  }

  // Two misses: "No lyrics for this track" on the page; nothing on the tile.
  void two_misses() {
    for (const QString& view : {QString("SPOTIFY"), QString("MULTI")}) {
      FakeLrclib lrclib;
      Rig r;
      r.settings->setValue(LRCLIB_BASE_KEY, lrclib.http.base());
      QVERIFY(r.open("spotify", view, false));
      r.feed->_spotify_lyrics_enabled = true;
      NowPlayingRecord a = track("t1", 0);
      r.feed->_on_spotify_data(make_now_playing(a));
      QVERIFY(test::wait_until([&] { return r.feed->_spotify_lyrics_attempts.value("t1") == 2; }, 15000));
      r.settle();
      QCOMPARE(r.lines().count("SPOTIFYLYRICS=No lyrics for this track"), view == "SPOTIFY" ? 1 : 0);
      QCOMPARE(int(lrclib.log().size()), 4);  // get and search, twice
    }
  }

  // A pure resync that keeps the shown line re-anchors the clock; one that would move it
  // back keeps the old clock.
  void resync_guard() {
    Rig r;
    QVERIFY(r.open("spotify", "SPOTIFY", false));
    r.feed->_spotify_lyrics_enabled = true;
    r.feed->_on_lyrics_fetched("t1", {{10000, "a"}, {20000, "b"}});
    NowPlayingRecord a = track("t1", 19000);
    a._pos_mono = r.mono;
    r.feed->_on_spotify_data(make_now_playing(a));
    QCOMPARE(r.feed->_spotify_lyrics_pos_base_ms, qint64(19000));
    r.mono += 0.1;
    a.position_ms = 19500;
    a._pos_mono = r.mono;
    a._is_resync = true;
    r.feed->_on_spotify_data(make_now_playing(a));  // old clock 19,325, new 19,725: line 0 either way
    QCOMPARE(r.feed->_spotify_lyrics_pos_base_ms, qint64(19500));
    r.mono += 0.4;
    a.position_ms = 19600;
    a._pos_mono = r.mono;
    r.feed->_on_spotify_data(make_now_playing(a));  // old clock 20,125 (line 1), new 19,825 (line 0)
    QCOMPARE(r.feed->_spotify_lyrics_pos_base_ms, qint64(19500));
  }

  // The cache keeps 30 tracks, the oldest going first.
  void cache_of_thirty() {
    Rig r;
    QVERIFY(r.open("spotify", "SPOTIFY", false));
    for (int i = 0; i < 31; ++i) r.feed->_on_lyrics_fetched(QString("id%1").arg(i), {{1000, "x"}});
    QCOMPARE(r.feed->_spotify_lyrics_cache.size(), 30);
    QVERIFY(!r.feed->_spotify_lyrics_cache.contains("id0"));
    QVERIFY(r.feed->_spotify_lyrics_cache.contains("id30"));
  }
};

OSTREL_QTEST_MAIN(TestLyrics)
#include "test_lyrics.moc"
