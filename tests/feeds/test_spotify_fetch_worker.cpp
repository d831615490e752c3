// The Spotify poller against the loopback fake of the Web API, driven poll by poll on this
// thread with a clock the test steps.
#include "feeds/spotify_fetch_worker.h"
#include "support/spotify_web_fake.h"
#include "support/test_env.h"

#include <QSettings>
#include <QtTest>

#include <atomic>
#include <limits>

using namespace ostrel;
using test::FakeSpotify;

namespace {

std::string playing_json(const std::string& id, long long progress, bool playing, long long duration = 200000,
                         const std::string& context = "null", const std::string& type = "track",
                         const std::string& extra_item = "") {
  std::string item = "{\"id\":\"" + id + "\",\"name\":\"Song " + id +
                     "\",\"artists\":[{\"name\":\"A\"},{\"name\":\"B\"}],"
                     "\"album\":{\"name\":\"The Album\",\"images\":[{\"url\":\"http://img/640\",\"width\":640},"
                     "{\"url\":\"http://img/64\",\"width\":64},{\"url\":\"http://img/300\",\"width\":300}]}" +
                     (duration >= 0 ? ",\"duration_ms\":" + std::to_string(duration) : std::string()) + extra_item + "}";
  return "{\"currently_playing_type\":\"" + type + "\",\"is_playing\":" + (playing ? "true" : "false") +
         ",\"progress_ms\":" + std::to_string(progress) + ",\"context\":" + context + ",\"item\":" + item + "}";
}

struct SpotifyRig {
  test::TestEnv env;
  FakeSpotify fake;
  std::atomic<double> clock{1000.0};
  std::atomic<double> rtt{0.0};  // added to the clock while a currently-playing answer is made
  std::shared_ptr<SpotifyClient> client = std::make_shared<SpotifyClient>("tok", "ref", "cid");
  std::unique_ptr<SpotifyFetchWorker> worker;
  std::mutex m;
  std::string now_playing = playing_json("t1", 10000, true);

  SpotifyRig() {
    fake.on("GET /v1/me/player/currently-playing", [this](const httplib::Request&, httplib::Response& res) {
      clock = clock + rtt.load();
      std::lock_guard<std::mutex> l(m);
      res.status = now_playing.empty() ? 204 : 200;
      if (!now_playing.empty()) res.set_content(now_playing, "application/json");
    });
    fake.json("GET /v1/me/library/contains", 200, "[true]");
    fake.json("GET /v1/me/player/queue", 200,
              R"({"queue":[{"name":"Next One","id":"t2","artists":[{"name":"C"}],"album":{"name":"Alb"},"duration_ms":181500}]})");
    fake.json("GET /v1/me/player", 200, R"({"shuffle_state":true,"repeat_state":"context","device":{"name":"Desk"}})");
    worker = std::make_unique<SpotifyFetchWorker>([this] { return clock.load(); }, [this] { return client; });
  }
  void set(const std::string& json) {
    std::lock_guard<std::mutex> l(m);
    now_playing = json;
  }
  // The records of one poll, and its wait.
  QList<NowPlaying> poll(double* wait = nullptr) {
    QList<NowPlaying> out;
    auto c = QObject::connect(worker.get(), &NowPlayingSource::spotify_data, [&out](const NowPlaying& r) { out << r; });
    const double w = worker->poll_once();
    if (wait) *wait = w;
    QObject::disconnect(c);
    return out;
  }
  // Polls until the four quick polls after a new track are used up.
  void past_fast_polls() {
    for (int i = 0; i < 4; ++i) poll();
  }
};

}  // namespace

class TestSpotifyFetchWorker : public QObject {
  Q_OBJECT
 private slots:
  void music_source_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("source");
    QTest::newRow("smtc upper") << QVariant("SMTC") << "smtc";
    QTest::newRow("smtc") << QVariant("smtc") << "smtc";
    QTest::newRow("Spotify") << QVariant("Spotify") << "spotify";
    QTest::newRow("empty") << QVariant("") << "spotify";
    QTest::newRow("other") << QVariant("winamp") << "spotify";
    QTest::newRow("unset") << QVariant() << "spotify";
  }
  void music_source() {
    QFETCH(QVariant, stored);
    QFETCH(QString, source);
    test::TestEnv env;
    QSettings s(QDir::homePath() + "/s.ini", QSettings::IniFormat);
    if (stored.isValid()) s.setValue("widget_music_source", stored);
    QCOMPARE(_music_source(&s), source);
    QCOMPARE(_music_source(nullptr), QString("spotify"));
  }

  // A new track: a quick record at once, then the complete one with the queue and the
  // player state; the position carries half the round trip; nothing more while nothing
  // changes; a refresh brings both again.
  void a_new_track_gives_two_records() {
    SpotifyRig r;
    r.fake.json("GET /v1/playlists/PL1", 200, R"({"name":"Road Trip"})");
    r.set(playing_json("t1", 10000, true, 200000, R"({"type":"playlist","uri":"spotify:playlist:PL1"})"));
    r.rtt = 0.4;
    double wait = 0;
    QList<NowPlaying> recs = r.poll(&wait);
    QCOMPARE(recs.size(), 2);
    const NowPlayingRecord& quick = *recs[0];
    QCOMPARE(quick.track_id, QString("t1"));
    QCOMPARE(quick.title, QString("Song t1"));
    QCOMPARE(quick.artist, QString("A, B"));
    QCOMPARE(quick.album, QString("Road Trip"));
    QCOMPARE(quick.art_url, QString("http://img/300"));
    QCOMPARE(quick.position_ms, qint64(10200));
    QCOMPARE(quick.duration_ms, qint64(200000));
    QCOMPARE(quick.liked, std::optional<bool>(true));
    QCOMPARE(quick.next_song, QString());
    QVERIFY(!quick.next_track_info);
    QCOMPARE(quick.shuffle, false);
    QCOMPARE(quick.repeat, QString("off"));
    QCOMPARE(quick.device, QString());
    QCOMPARE(quick._pos_mono, std::optional<double>(1000.4));
    const NowPlayingRecord& full = *recs[1];
    QCOMPARE(full.next_song, QString("Next One"));
    QCOMPARE(json_string(*full.next_track_info, "id"), QString("t2"));
    QCOMPARE(json_int(*full.next_track_info, "duration_s", 0), 181);
    QCOMPARE(full.shuffle, true);
    QCOMPARE(full.repeat, QString("context"));
    QCOMPARE(full.device, QString("Desk"));
    QVERIFY(!full._is_resync);
    QCOMPARE(wait, 1.0);

    r.rtt = 0.4;
    r.set(playing_json("t1", 12000, false, 200000, R"({"type":"playlist","uri":"spotify:playlist:PL1"})"));
    recs = r.poll();
    QCOMPARE(recs.size(), 1);  // the pause
    QCOMPARE(recs[0]->position_ms, qint64(12000));  // paused: no compensation
    QVERIFY(r.poll().isEmpty());

    r.worker->request_refresh();
    QCOMPARE(r.poll().size(), 2);
    QCOMPARE(int(r.fake.calls("GET", "/v1/playlists/PL1").size()), 1);
  }

  // A track that plays on is sent again once 20 s passed since the last record (a pure
  // resync); a paused one never. A jump of more than 5 s is a seek.
  // Positions no player reports: one before the start counts from the start (plus half the
  // round trip, as any position), one at the end of the range stays there (no wrap past it
  // when the round trip is added), and the seek test between them does not overflow.
  void positions_out_of_range() {
    SpotifyRig r;
    r.rtt = 0.2;
    r.set(R"({"currently_playing_type":"track","is_playing":true,"progress_ms":-9e18,
              "item":{"id":"t9","name":"N","duration_ms":1e300}})");
    QList<NowPlaying> recs = r.poll();
    QVERIFY(!recs.isEmpty());
    QCOMPARE(recs.last()->position_ms, qint64(100));
    QCOMPARE(recs.last()->duration_ms, std::numeric_limits<qint64>::max());
    r.set(R"({"currently_playing_type":"track","is_playing":true,"progress_ms":1e300,"item":{"id":"t9","name":"N"}})");
    recs = r.poll();
    QCOMPARE(recs.size(), 1);
    QCOMPARE(recs[0]->position_ms, std::numeric_limits<qint64>::max());
    QCOMPARE(recs[0]->duration_ms, qint64(1));
  }

  void resyncs_and_seeks() {
    SpotifyRig r;
    QCOMPARE(r.poll().size(), 2);
    r.past_fast_polls();
    r.clock = r.clock + 19.9;
    QVERIFY(r.poll().isEmpty());
    r.clock = r.clock + 0.2;
    QList<NowPlaying> recs = r.poll();
    QCOMPARE(recs.size(), 1);
    QVERIFY(recs[0]->_is_resync);
    QVERIFY(r.poll().isEmpty());

    r.set(playing_json("t1", 15000, true));  // 5,000 ms on: not a seek
    QVERIFY(r.poll().isEmpty());
    r.set(playing_json("t1", 20001, true));  // 5,001 ms
    recs = r.poll();
    QCOMPARE(recs.size(), 1);
    QVERIFY(!recs[0]->_is_resync);

    r.set(playing_json("t1", 20001, false));
    QCOMPARE(r.poll().size(), 1);
    r.clock = r.clock + 60;
    QVERIFY(r.poll().isEmpty());
  }

  void waits_data() {
    QTest::addColumn<qint64>("remaining");
    QTest::addColumn<bool>("playing");
    QTest::addColumn<double>("wait");
    QTest::newRow("4 s left") << qint64(4000) << true << 4.1;
    QTest::newRow("100 ms left") << qint64(100) << true << 0.3;
    QTest::newRow("10 s left") << qint64(10000) << true << 2.0;
    QTest::newRow("60 s left") << qint64(60000) << true << 3.0;
    QTest::newRow("paused, 1 s left") << qint64(1000) << false << 3.0;
  }
  void waits() {
    QFETCH(qint64, remaining);
    QFETCH(bool, playing);
    QFETCH(double, wait);
    SpotifyRig r;
    r.set(playing_json("t1", 200000 - remaining, playing));
    double w = 0;
    r.poll(&w);
    QCOMPARE(w, 1.0);
    r.past_fast_polls();
    r.poll(&w);
    QCOMPARE(w, wait);
  }

  void context_labels_data() {
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("extra");
    QTest::addColumn<QString>("album");
    QTest::newRow("collection") << R"({"type":"playlist","uri":"spotify:user:x:collection"})" << "" << "Liked Songs";
    QTest::newRow("unreadable playlist") << R"({"type":"playlist","uri":"spotify:playlist:GONE"})" << "" << "Playlist";
    QTest::newRow("album") << R"({"type":"album","uri":"spotify:album:1"})" << "" << "The Album";
    QTest::newRow("album without name") << R"({"type":"album","uri":"spotify:album:1"})"
                                        << R"(,"album":{"images":[]})" << "Album";
    QTest::newRow("artist") << R"({"type":"artist","uri":"spotify:artist:1"})" << "" << "A, B";
    QTest::newRow("artist radio") << R"({"type":"artist","uri":"spotify:artist:1"})" << R"(,"artists":[])"
                                  << "Artist Radio";
    QTest::newRow("no context") << "null" << "" << "The Album";
  }
  void context_labels() {
    QFETCH(QString, context);
    QFETCH(QString, extra);
    QFETCH(QString, album);
    SpotifyRig r;
    r.fake.json("GET /v1/playlists/GONE", 404, "{}");
    // A later key of the same name wins when the JSON is read.
    r.set(playing_json("t1", 1000, true, 200000, context.toStdString(), "track", extra.toStdString()));
    QList<NowPlaying> recs = r.poll();
    QCOMPARE(recs.size(), 2);
    QCOMPARE(recs[0]->album, album);
    r.worker->request_refresh();
    QCOMPARE(r.poll()[0]->album, album);
    QVERIFY(r.fake.calls("GET", "/v1/playlists/GONE").size() <= 1);
  }

  // Nothing playing, an episode, no client: the empty record and a 5 s wait; a track without
  // a duration gets 1 ms.
  void nothing_playing_and_odd_answers() {
    SpotifyRig r;
    r.set("");
    double w = 0;
    QList<NowPlaying> recs = r.poll(&w);
    QCOMPARE(recs.size(), 1);
    QVERIFY(!recs[0]);
    QCOMPARE(w, 5.0);
    r.set(playing_json("e1", 0, true, 200000, "null", "episode"));
    recs = r.poll(&w);
    QVERIFY(recs.size() == 1 && !recs[0]);
    r.set(playing_json("t9", 0, true, -1));
    recs = r.poll();
    QCOMPARE(recs.size(), 2);
    QCOMPARE(recs[0]->duration_ms, qint64(1));
    const int ticks = r.worker->ticks();
    r.client.reset();
    recs = r.poll(&w);
    QVERIFY(recs.size() == 1 && !recs[0]);
    QCOMPARE(w, 5.0);
    QCOMPARE(r.worker->ticks(), ticks);  // not a poll
  }

  // The player state is read on new tracks and every fifth poll; its first successful read
  // always emits, even with every value at its default.
  void the_first_player_state_read_emits() {
    SpotifyRig r;
    r.fake.json("GET /v1/me/player", 500, "{}");
    QCOMPARE(r.poll().size(), 2);  // tick 0
    r.fake.json("GET /v1/me/player", 200, "{}");
    for (int i = 1; i < 5; ++i) QVERIFY2(r.poll().isEmpty(), qPrintable(QString::number(i)));
    const QList<NowPlaying> recs = r.poll();  // tick 5
    QCOMPARE(recs.size(), 1);
    QCOMPARE(recs[0]->shuffle, false);
    QCOMPARE(recs[0]->repeat, QString("off"));
    QCOMPARE(recs[0]->device, QString());
    QCOMPARE(int(r.fake.calls("GET", "/v1/me/player").size()), 2);
  }

  // The thread: a refresh wakes a long wait at once; stop ends it.
  void the_thread_wakes_on_refresh() {
    SpotifyRig r;
    QList<NowPlaying> got;
    QObject here;  // records arrive queued, on this thread
    QObject::connect(r.worker.get(), &NowPlayingSource::spotify_data, &here, [&got](const NowPlaying& rec) { got << rec; });
    r.set("");  // 5 s waits
    r.worker->start();
    QVERIFY(test::wait_until([&] { QCoreApplication::processEvents(); return got.size() >= 1; }, 5000));
    r.set(playing_json("t1", 1000, true));
    r.worker->request_refresh();
    QVERIFY(test::wait_until([&] { QCoreApplication::processEvents(); return got.size() >= 3; }, 3000));
    r.worker->stop();
    QVERIFY(r.worker->wait(3000));
  }
};

OSTREL_QTEST_MAIN(TestSpotifyFetchWorker)
#include "test_spotify_fetch_worker.moc"
