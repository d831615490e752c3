// The MPRIS source against real playerctl and fake players on a private session bus: the
// records it builds, which player it follows, the transport it sends, and the covers it
// reads.
#include "feeds/mpris_fetch_worker.h"
#include "mpris_player_fixture.h"
#include "now_playing_rig.h"
#include "support/http_fake_server.h"
#include "support/fetch_clock.h"
#include "support/test_env.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QStandardPaths>
#include <QtTest>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace ostrel;

namespace {

struct MprisRig {
  test::TestEnv env;
  test::PrivateSessionBus bus;
  bool open() {
    if (!bus.start()) return false;
    bus.use_in_this_process();
    return true;
  }
};

// The records one poll emits (the worker is driven by hand, on this thread).
QList<NowPlaying> poll(MPRISFetchWorker& w) {
  QList<NowPlaying> out;
  auto c = QObject::connect(&w, &NowPlayingSource::spotify_data, [&out](const NowPlaying& r) { out << r; });
  w.poll_once();
  QObject::disconnect(c);
  return out;
}

// The track of a poll's first record; empty when the poll emitted none (a failure, not a crash).
QString first_track(const QList<NowPlaying>& recs) { return recs.isEmpty() ? QString() : recs.first()->track_id; }

QByteArray png_bytes(QColor color) { return test::np::png(color, 40, 40); }

}  // namespace

class TestMprisSource : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    OSTREL_REQUIRE_TOOL("playerctl");
    OSTREL_REQUIRE_TOOL("dbus-daemon");
  }

  // The record's fields, the cover read once per track from a file:// address with encoded
  // blanks, and the fallbacks of a player that reports no title or album.
  void records_from_a_player() {
    MprisRig r;
    QVERIFY2(r.open(), qPrintable(r.bus.error()));
    test::FakeMprisPlayer p(r.bus, "vlc.instance42");
    QVERIFY(p.start());
    const QString dir = QDir::homePath() + "/My Covers";
    QVERIFY(QDir().mkpath(dir));
    QFile f(dir + "/cover one.png");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(png_bytes(Qt::red));
    f.close();
    const QString url = QUrl::fromLocalFile(dir + "/cover one.png").toString(QUrl::FullyEncoded);
    QVERIFY(url.contains("%20"));
    QVERIFY(p.set_track("Song", "Band", "", url, 245'000'000));
    QVERIFY(p.set_position(12'500'000));

    MPRISFetchWorker w;
    // A pass whose playerctl did not answer in time gives nothing; the loop tries again. The
    // cover is read beside the polls: a later one carries it.
    QList<NowPlaying> recs;
    QVERIFY(test::wait_until([&] { return !(recs = poll(w)).isEmpty() && recs.first()->art_bytes; }, 20000));
    QCOMPARE(recs.size(), 1);
    const NowPlayingRecord& a = *recs.first();
    QCOMPARE(a.track_id, QString("Song|Band"));
    QCOMPARE(a.title, QString("Song"));
    QCOMPARE(a.artist, QString("Band"));
    QCOMPARE(a.album, QString("vlc"));
    QCOMPARE(a.device, QString("vlc"));
    QCOMPARE(a.source_app, std::optional<QString>("vlc.instance42"));
    QCOMPARE(a.duration_ms, qint64(245000));
    QCOMPARE(a.position_ms, qint64(12500));
    QVERIFY(a.is_playing);
    QVERIFY(!a.liked.has_value());
    QVERIFY(a.art_bytes.has_value());
    QCOMPARE(*a.art_bytes, png_bytes(Qt::red));
    QVERIFY(a.art_url.isEmpty());
    QCOMPARE(w.owned_player(), QString("vlc.instance42"));

    // The same track: the cover comes from the cache even after the file is gone.
    QVERIFY(QFile::remove(dir + "/cover one.png"));
    QVERIFY(p.set_status("Paused"));
    recs = poll(w);
    QCOMPARE(recs.size(), 1);
    QVERIFY(recs.first()->art_bytes.has_value());
    QVERIFY(!recs.first()->is_playing);

    // No title, no artist, an album: the player's name is the track id.
    QVERIFY(p.set_track("", "", "Greatest Hits", "", 0));
    recs = poll(w);
    QCOMPARE(recs.size(), 1);
    QCOMPARE(recs.first()->track_id, QString("vlc.instance42"));
    QCOMPARE(recs.first()->title, QString("—"));
    QCOMPARE(recs.first()->album, QString("Greatest Hits"));
    QCOMPARE(recs.first()->duration_ms, qint64(0));
    QVERIFY(!recs.first()->art_bytes.has_value());

    // The player goes: one empty record, then nothing more.
    p.stop();
    QVERIFY(test::wait_until([&] { return !r.bus.has_owner(p.service()); }, 5000));
    recs = poll(w);
    QCOMPARE(recs.size(), 1);
    QVERIFY(!recs.first());
    QVERIFY(poll(w).isEmpty());
    QCOMPARE(w.owned_player(), QString());
  }

  // A player's text may hold anything, the separator between playerctl's fields included:
  // each field stays its own, so a title never names the cover (a web address here), the
  // artist or the length, and text that looks escaped comes back as it was written.
  // A player whose metadata does not come in time (a busy machine, a hung player) has told
  // nothing: no record names the track after the player, and the next pass that reads the
  // metadata gives the real one.
  void a_player_too_slow_to_answer_names_no_track() {
    MprisRig r;
    QVERIFY2(r.open(), qPrintable(r.bus.error()));
    test::FakeMprisPlayer p(r.bus, "vlc.instance7");
    QVERIFY(p.start());
    QVERIFY(p.set_track("Song", "Band", "", "", 245'000'000));
    const QString real = QStandardPaths::findExecutable("playerctl");
    QVERIFY(!real.isEmpty());
    const QString slow = QDir::homePath() + "/slow-playerctl";
    const QString gate = QDir::homePath() + "/metadata-slow";
    QFile script(slow);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\ncase \"$*\" in *metadata*) [ -e '%1' ] && exec sleep 30;; esac\nexec '%2' \"$@\"\n")
                     .arg(gate, real)
                     .toUtf8());
    script.close();
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(QFile(gate).open(QIODevice::WriteOnly));

    MPRISFetchWorker w(slow);
    QCOMPARE(poll(w).size(), 0);
    QVERIFY(QFile::remove(gate));
    // The program's own bound on playerctl holds on a busy machine too: a pass that got no
    // answer is tried again, as the worker's loop does.
    QList<NowPlaying> recs;
    QVERIFY(test::wait_until([&] { return !(recs = poll(w)).isEmpty(); }, 20000));
    QCOMPARE(first_track(recs), QString("Song|Band"));
  }

  void no_text_reaches_another_field() {
    MprisRig r;
    QVERIFY2(r.open(), qPrintable(r.bus.error()));
    std::atomic<int> hits{0};
    test::HttpFakeServer http([&](httplib::Server& s) {
      s.Get("/cover.png", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content(png_bytes(Qt::red).toStdString(), "image/png");
      });
    });
    test::FakeMprisPlayer p(r.bus, "tags");
    QVERIFY(p.start());
    const QString sep(QChar(0x1F));
    const QString title = "Song" + sep + "Band" + sep + "Album" + sep + http.url("/cover.png") + sep + "999000000";
    const QString artist = QString("Tom & <Jerry> \"q\" 'a' &amp; &#x1f; ") + QChar(0x01) + "end";
    const QString album = "Live" + sep + "\nTwo lines";
    QVERIFY(p.set_track(title, artist, album, "", 61'000'000));

    MPRISFetchWorker w;
    const QList<NowPlaying> recs = poll(w);
    QCOMPARE(recs.size(), 1);
    const NowPlayingRecord& a = *recs.first();
    QCOMPARE(a.title, title);
    QCOMPARE(a.artist, artist);
    QCOMPARE(a.album, album);
    QCOMPARE(a.duration_ms, qint64(61000));
    QVERIFY(!a.art_bytes.has_value());
    QVERIFY(a._no_cover_coming);
    QCOMPARE(hits.load(), 0);
  }

  // A playing player wins over a paused one; the followed player is kept through its pause;
  // the deck's transport reaches the followed player, not playerctl's own choice.
  void follows_the_player_that_last_played() {
    MprisRig r;
    QVERIFY2(r.open(), qPrintable(r.bus.error()));
    test::FakeMprisPlayer a(r.bus, "alpha"), b(r.bus, "beta");
    QVERIFY(a.start());
    QVERIFY(b.start());
    QVERIFY(a.set_track("A", "x", "", "", 100'000'000));
    QVERIFY(b.set_track("B", "y", "", "", 100'000'000));
    QVERIFY(a.set_status("Paused"));
    QVERIFY(b.set_status("Playing"));
    MPRISFetchWorker w;
    QCOMPARE(first_track(poll(w)), QString("B|y"));
    QCOMPARE(w.owned_player(), QString("beta"));
    QVERIFY(b.set_status("Paused"));
    QCOMPARE(first_track(poll(w)), QString("B|y"));
    QVERIFY(a.set_status("Playing"));
    QCOMPARE(first_track(poll(w)), QString("A|x"));
    QCOMPARE(w.owned_player(), QString("alpha"));

    QVERIFY(_mpris_control("play_pause", w.owned_player()));
    QVERIFY(_mpris_control("next", w.owned_player()));
    QVERIFY(_mpris_control("prev", w.owned_player()));
    QCOMPARE(a.calls(), QStringList({"PlayPause", "Next", "Previous"}));
    QCOMPARE(b.calls(), QStringList());
    // Anything else runs nothing.
    QVERIFY(!_mpris_control("stop", w.owned_player()));
    QVERIFY(!_mpris_control("play_pause", QString(), QDir::homePath() + "/no-such-playerctl"));
    QCOMPARE(a.calls().size(), 3);
  }

  // Covers: only regular files, at most 4 MiB; downloads with status 200 and within the cap;
  // every answer, failures too, cached per address.
  // A cover whose server keeps the answer back (or fails) never holds the poll: the track's
  // record goes out while the download waits, the cover comes with a later poll, and one that
  // failed is not asked for again at every poll.
  void a_slow_cover_never_holds_the_track_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("arrives");
    QTest::addColumn<QString>("player");
    QTest::newRow("held back until after the poll") << "/held.png" << true << "slowcover1";
    QTest::newRow("held back, then missing") << "/held-missing.png" << false << "slowcover2";
  }
  void a_slow_cover_never_holds_the_track() {
    QFETCH(QString, path);
    QFETCH(bool, arrives);
    MprisRig r;
    QVERIFY2(r.open(), qPrintable(r.bus.error()));
    QFETCH(QString, player);  // one per row: a bus connection is kept by its name
    test::FakeMprisPlayer p(r.bus, player);
    QVERIFY(p.start());
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> asked{0};
    test::HttpFakeServer http([&](httplib::Server& s) {
      s.Get(R"(/held.*)", [&](const httplib::Request& req, httplib::Response& res) {
        ++asked;
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(30), [&] { return released; });
        if (req.path == "/held-missing.png") {
          res.status = 404;
          return;
        }
        res.set_content(png_bytes(Qt::green).toStdString(), "image/png");
      });
    });
    QVERIFY(p.set_track("Slow", "Band", "", http.url(path), 100'000'000));
    MPRISFetchWorker w;
    QList<NowPlaying> recs;
    QVERIFY(test::wait_until([&] { return !(recs = poll(w)).isEmpty(); }, 20000));
    const bool held_when_told = asked.load() <= 1 && !released;
    {
      std::lock_guard<std::mutex> l(m);
      released = true;
    }
    cv.notify_all();
    QVERIFY(held_when_told);
    QCOMPARE(recs.first()->track_id, QString("Slow|Band"));
    QVERIFY(!recs.first()->art_bytes);
    QVERIFY(test::wait_until([&] { return asked.load() == 1 && !w._cover_reading(); }, 20000));
    recs = poll(w);
    QCOMPARE(recs.size(), 1);
    QCOMPARE(recs.first()->art_bytes.has_value(), arrives);
    if (arrives) QCOMPARE(*recs.first()->art_bytes, png_bytes(Qt::green));
    for (int i = 0; i < 3; ++i) poll(w);
    QVERIFY(!w._cover_reading());
    QCOMPARE(asked.load(), 1);
  }

  // A cover that could not be read is left alone by how it failed: a file not there yet (a
  // player writes its cover a moment after the track starts) is read again once the first wait
  // is over; one refused for what it is (larger than the cap) only after the longest.
  void a_cover_is_read_again_by_how_it_failed_data() {
    QTest::addColumn<bool>("refused");
    QTest::newRow("not there yet") << false;
    QTest::newRow("too large") << true;
  }
  void a_cover_is_read_again_by_how_it_failed() {
    QFETCH(bool, refused);
    test::TestEnv env;
    test::FetchClock clock;
    const QString path = QDir::homePath() + "/cover.png";
    const QString url = QUrl::fromLocalFile(path).toString();
    if (refused) {
      QFile big(path);
      QVERIFY(big.open(QIODevice::WriteOnly));
      big.write(QByteArray(kMaxCoverBytes + 1, 'x'));
    }
    MPRISFetchWorker w;
    QVERIFY(!w._art(url));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(png_bytes(Qt::blue));
    f.close();
    QVERIFY(!w._art(url));  // at once: left alone
    clock.advance(kFetchFirstRetryMs);
    QCOMPARE(w._art(url).has_value(), !refused);
    clock.advance(kFetchLongestWaitMs);
    QCOMPARE(w._art(url), std::optional<QByteArray>(png_bytes(Qt::blue)));
  }

  void covers_are_read_with_limits() {
    test::TestEnv env;
    const QString home = QDir::homePath();
    QFile big(home + "/big.png");
    QVERIFY(big.open(QIODevice::WriteOnly));
    big.write(QByteArray(kMaxCoverBytes + 1, 'x'));
    big.close();
    QVERIFY(::mkfifo(QFile::encodeName(home + "/pipe.png").constData(), 0600) == 0);
    QFile small(home + "/small.png");
    QVERIFY(small.open(QIODevice::WriteOnly));
    small.write(png_bytes(Qt::blue));
    small.close();
    std::atomic<int> hits{0};
    test::HttpFakeServer http([&](httplib::Server& s) {
      s.Get("/ok.png", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        const QByteArray b = png_bytes(Qt::green);
        res.set_content(b.toStdString(), "image/png");
      });
      s.Get("/huge.png", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(kMaxCoverBytes + 10, 'y'), "image/png");
      });
      s.Get("/missing.png", [&](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    });
    MPRISFetchWorker w;
    QVERIFY(!w._art(QUrl::fromLocalFile(home + "/big.png").toString()).has_value());
    QVERIFY(!w._art(QUrl::fromLocalFile(home + "/pipe.png").toString()).has_value());
    QVERIFY(!w._art(QUrl::fromLocalFile(home).toString()).has_value());
    QCOMPARE(w._art(QUrl::fromLocalFile(home + "/small.png").toString()), std::optional<QByteArray>(png_bytes(Qt::blue)));
    QVERIFY(!w._art(http.url("/huge.png")).has_value());
    QVERIFY(!w._art(http.url("/missing.png")).has_value());
    QVERIFY(!w._art("ftp://example.invalid/a.png").has_value());
    QVERIFY(!w._art("").has_value());
    QCOMPARE(w._art(http.url("/ok.png")), std::optional<QByteArray>(png_bytes(Qt::green)));
    QCOMPARE(w._art(http.url("/ok.png")), std::optional<QByteArray>(png_bytes(Qt::green)));
    QCOMPARE(hits.load(), 1);
  }
};

OSTREL_QTEST_MAIN(TestMprisSource)
#include "test_mpris_source.moc"
