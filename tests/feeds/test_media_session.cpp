// The media-session source's own rules against a fake session manager: which session it
// follows, the timeline, the forced emissions after a track change, the display names and
// the transport.
#include "feeds/media_session.h"

#include "support/deadline.h"
#include <QtTest>

using namespace ostrel;

namespace {

struct FakeSession : MediaSession {
  QString id;
  int status = 0;
  Timeline tl;
  Properties props;
  std::optional<QByteArray> thumb;
  int thumb_reads = 0;
  QStringList calls;
  FakeSession(QString i, int s, QString title = "T", QString artist = "A") : id(std::move(i)), status(s) {
    props.title = std::move(title);
    props.artist = std::move(artist);
    tl.position_ms = 1000;
    tl.end_ms = 200000;
  }
  QString app_id() override { return id; }
  int playback_status() override { return status; }
  Timeline timeline() override { return tl; }
  Properties properties() override { return props; }
  std::optional<QByteArray> thumbnail() override {
    ++thumb_reads;
    return thumb;
  }
  bool try_play() override { return calls << "play", true; }
  bool try_pause() override { return calls << "pause", true; }
  bool try_next() override { return calls << "next", true; }
  bool try_previous() override { return calls << "prev", true; }
};

struct FakeManager : MediaSessionManager {
  std::vector<std::shared_ptr<FakeSession>> list;
  std::shared_ptr<FakeSession> current;
  std::vector<std::shared_ptr<MediaSession>> sessions() override { return {list.begin(), list.end()}; }
  std::shared_ptr<MediaSession> current_session() override { return current; }
};

struct FakeBackend : MediaSessionBackend {
  std::shared_ptr<FakeManager> mgr = std::make_shared<FakeManager>();
  std::shared_ptr<MediaSessionManager> request_manager() override { return mgr; }
};

constexpr int kPlaying = MediaSession::_PLAYING;
constexpr int kPaused = 5;

struct SessionRig {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  double wall = 10000.0;
  QDateTime utc = QDateTime(QDate(2026, 1, 5), QTime(12, 0), Qt::UTC);
  SMTCFetchWorker worker{[this](QString*) { return backend; }, [this] { return wall; }, [this] { return utc; }};
  FakeManager& mgr() { return *backend->mgr; }
  std::shared_ptr<FakeSession> add(const QString& id, int status, const QString& title = "T") {
    auto s = std::make_shared<FakeSession>(id, status, title);
    mgr().list.push_back(s);
    return s;
  }
  QString followed() {
    auto s = worker._pick_session(mgr());
    return s ? s->app_id() : QString();
  }
  // One poll's emitted records.
  QList<NowPlaying> poll() {
    QList<NowPlaying> out;
    auto c = QObject::connect(&worker, &NowPlayingSource::spotify_data, [&out](const NowPlaying& r) { out << r; });
    worker.poll(*backend);
    QObject::disconnect(c);
    return out;
  }
};

}  // namespace

class TestMediaSession : public QObject {
  Q_OBJECT
 private slots:
  // Spotify and a browser both play: the browser is followed, also through its pause; when
  // its session closes a playing Spotify is followed; a locked Spotify gives way to another
  // application that starts playing; with nothing playing and no lock, the system's choice.
  void session_choice() {
    SessionRig r;
    auto spotify = r.add("Spotify.exe", kPlaying);
    auto chrome = r.add("Chrome", kPlaying);
    QCOMPARE(r.followed(), QString("Chrome"));
    chrome->status = kPaused;
    QCOMPARE(r.followed(), QString("Chrome"));
    r.mgr().list.erase(r.mgr().list.begin() + 1);
    QCOMPARE(r.followed(), QString("Spotify.exe"));
    QCOMPARE(r.worker.locked_source(), QString("Spotify.exe"));
    auto vlc = r.add("VideoLAN.VLC", kPlaying);
    QCOMPARE(r.followed(), QString("VideoLAN.VLC"));
    vlc->status = kPaused;
    spotify->status = kPaused;
    QCOMPARE(r.followed(), QString("VideoLAN.VLC"));
    r.mgr().list.clear();
    r.mgr().current = std::make_shared<FakeSession>("Current.App", kPaused);
    QCOMPARE(r.followed(), QString("Current.App"));
    QCOMPARE(r.worker.locked_source(), QString());
  }

  // The position moves on by the timeline's age while playing, only within 30 s, capped at
  // the duration; a playing session shorter than 1 s reports nothing.
  void timeline() {
    SessionRig r;
    auto s = r.add("App", kPlaying);
    s->tl.position_ms = 5000;
    s->tl.last_updated = r.utc.addSecs(-10);
    QCOMPARE(r.worker._poll_once(r.mgr())->position_ms, qint64(15000));
    s->tl.last_updated = r.utc.addSecs(-40);
    QCOMPARE(r.worker._poll_once(r.mgr())->position_ms, qint64(5000));
    s->tl.last_updated = r.utc.addSecs(-10);
    s->tl.end_ms = 9000;
    QCOMPARE(r.worker._poll_once(r.mgr())->position_ms, qint64(9000));
    s->status = kPaused;
    QCOMPARE(r.worker._poll_once(r.mgr())->position_ms, qint64(5000));
    s->status = kPlaying;
    s->tl.end_ms = 500;
    QVERIFY(!r.worker._poll_once(r.mgr()));
  }

  // The record's fields; the thumbnail read once per track, only within 1 byte to 4 MiB.
  void records_and_thumbnails() {
    SessionRig r;
    auto s = r.add("AppleInc.AppleMusicWin_abc!App", kPlaying, "  Song  ");
    s->thumb = QByteArray(kMaxThumbnailBytes + 1, 'x');
    auto rec = r.worker._poll_once(r.mgr());
    QCOMPARE(rec->track_id, QString("AppleInc.AppleMusicWin_abc!App|Song|A"));
    QCOMPARE(rec->title, QString("Song"));
    QCOMPARE(rec->album, QString("Apple Music"));
    QCOMPARE(rec->device, QString("Apple Music"));
    QVERIFY(!rec->art_bytes);
    s->thumb = QByteArray("png");
    QCOMPARE(r.worker._poll_once(r.mgr())->art_bytes, std::optional<QByteArray>("png"));
    QVERIFY(!r.worker._poll_once(r.mgr())->art_bytes);
    QCOMPARE(s->thumb_reads, 2);
    s->props.title = "";
    QCOMPARE(r.worker._poll_once(r.mgr())->title, QString("—"));
  }

  // After a track change the position counts up from 0 by the wall clock for 12 s, and 12
  // polls emit (each marked for a time resync); then only changes emit. A cover on a new
  // track adds three more forced polls 5 s later.
  void forced_emissions_after_a_change() {
    SessionRig r;
    auto s = r.add("App", kPlaying, "One");
    s->tl.position_ms = 30000;
    QCOMPARE(r.poll().size(), 1);  // first read
    for (int i = 0; i < 11; ++i) {
      r.wall += 0.8;
      QCOMPARE(r.poll().size(), 1);
    }
    r.wall += 0.8;
    QVERIFY(r.poll().isEmpty());

    s->props.title = "Two";
    s->tl.position_ms = 90000;  // a stale position from the session
    QList<NowPlaying> recs = r.poll();
    QCOMPARE(recs.size(), 1);
    QCOMPARE(recs[0]->position_ms, qint64(0));
    QVERIFY(recs[0]->_force_time_resync);
    r.wall += 4.0;
    recs = r.poll();
    QCOMPARE(recs[0]->position_ms, qint64(4000));
    r.wall += 8.5;
    recs = r.poll();
    QCOMPARE(recs[0]->position_ms, qint64(90000));  // 12.5 s: the session's own again

    s->props.title = "Three";
    s->thumb = QByteArray("cover");
    QCOMPARE(r.poll().size(), 1);
    for (int i = 0; i < 11; ++i) {
      r.wall += 0.3;
      r.poll();
    }
    QCOMPARE(r.worker.force_emit_polls(), 0);
    r.wall += 2.0;  // past the 5 s mark
    recs = r.poll();
    QCOMPARE(recs.size(), 1);
    QVERIFY(recs[0]->_force_time_resync);
    QCOMPARE(r.worker.force_emit_polls(), 2);

    // A refresh makes the next poll a first read of a new track.
    r.worker.request_refresh();
    QCOMPARE(r.poll().size(), 1);
    QCOMPARE(r.worker.force_emit_polls(), 11);
  }

  void friendly_names_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");
    QTest::newRow("apple") << "AppleInc.AppleMusicWin_abc!App" << "Apple Music";
    QTest::newRow("unknown") << "Acme.Player_xyz!App" << "Player";
    QTest::newRow("empty") << "" << "Now Playing";
    QTest::newRow("edge") << "MSEdge" << "Edge";
    QTest::newRow("plain exe") << "foo.exe" << "exe";
    QTest::newRow("spotify any case") << "SPOTIFY.EXE" << "Spotify";
    QTest::newRow("bang only") << "!App" << "Now Playing";
  }
  void friendly_names() {
    QFETCH(QString, id);
    QFETCH(QString, name);
    QCOMPARE(_smtc_source_friendly(id), name);
  }

  // The transport acts on the system's current session.
  void transport() {
    auto backend = std::make_shared<FakeBackend>();
    auto cur = std::make_shared<FakeSession>("App", kPlaying);
    backend->mgr->current = cur;
    QVERIFY(_smtc_control("play_pause", backend));
    cur->status = kPaused;
    QVERIFY(_smtc_control("play_pause", backend));
    QVERIFY(_smtc_control("next", backend));
    QVERIFY(_smtc_control("prev", backend));
    QVERIFY(!_smtc_control("shuffle", backend));
    QCOMPARE(cur->calls, QStringList({"pause", "play", "next", "prev"}));
    backend->mgr->current.reset();
    QVERIFY(!_smtc_control("next", backend));
  }

  // Without the platform's bindings the worker reports nothing playing once and ends.
  void no_bindings() {
    SMTCFetchWorker w;
    QList<NowPlaying> got;
    QObject here;
    QObject::connect(&w, &NowPlayingSource::spotify_data, &here, [&got](const NowPlaying& r) { got << r; });
    w.start();
    QVERIFY(w.wait(ostrel::test::deadline_ms(5000)));
    QCoreApplication::processEvents();
    QCOMPARE(got.size(), 1);
    QVERIFY(!got[0]);
  }
};

QTEST_MAIN(TestMediaSession)
#include "test_media_session.moc"
