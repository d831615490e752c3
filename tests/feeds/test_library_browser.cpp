// The deck's music controls and library browser against the fake deck and the loopback
// Spotify Web API: the reply lines, the carousel order and its covers, thumbnails, replies
// held while any transfer owns the link, likes, seeks, pins and the source switch.
#include "browser_rig.h"

#include "feeds/rgb565_image.h"
#include "feeds/spotify_action_worker.h"
#include "integrations/spotify/spotify_client.h"


#include "support/deadline.h"
#include <QElapsedTimer>
#include <future>
#include <thread>

using namespace ostrel;
using test::browse::cover_color;
using test::browse::playlists_json;
using BrowseRig = test::browse::Rig;
using test::browse::tracks_json;

namespace {

std::vector<LibraryPlaylist> lists(const QString& uris) {
  std::vector<LibraryPlaylist> out;
  for (const QString& u : uris.split(',', Qt::SkipEmptyParts)) out.push_back({"n" + u, u, "", "", 0});
  return out;
}

QString uris(const std::vector<LibraryPlaylist>& v) {
  QStringList out;
  for (const auto& p : v) out << p.uri;
  return out.join(',');
}

int rgb565(QColor c) { return _rgb565_value(c.red(), c.green(), c.blue()); }

}  // namespace

class TestLibraryBrowser : public QObject {
  Q_OBJECT
 private slots:
  void carousel_order_data() {
    QTest::addColumn<QString>("pinned");
    QTest::addColumn<QString>("order");
    QTest::addColumn<QString>("hidden");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("pins");
    QTest::newRow("nothing stored") << "" << "" << "" << "A,B,C,D,E" << 0;
    QTest::newRow("pins, then manual, then the rest") << "B,A" << "C,A,D" << "" << "B,A,C,D,E" << 2;
    QTest::newRow("hidden pin left out") << "A,B" << "" << "A" << "B,C,D,E" << 1;
    QTest::newRow("unknown pins ignored") << "X,C" << "" << "" << "C,A,B,D,E" << 1;
    QTest::newRow("manual order only") << "" << "E,D" << "B" << "E,D,A,C" << 0;
  }
  void carousel_order() {
    QFETCH(QString, pinned);
    QFETCH(QString, order);
    QFETCH(QString, hidden);
    QFETCH(QString, expected);
    QFETCH(int, pins);
    test::TestEnv env;
    auto s = open_settings();
    _carousel_pinned_set(*s, pinned.split(',', Qt::SkipEmptyParts));
    _carousel_order_set(*s, order.split(',', Qt::SkipEmptyParts));
    _carousel_hidden_set(*s, hidden.split(',', Qt::SkipEmptyParts));
    const auto ordered = _apply_carousel_order(*s, lists("A,B,C,D,E"));
    QCOMPARE(uris(ordered), expected);
    QCOMPARE(_carousel_lead_pin_count(ordered, _carousel_pinned_get(*s)), pins);
  }

  void arrangement_store() {
    test::TestEnv env;
    auto s = open_settings();
    // Anything but a JSON array of texts reads as empty; the service's order follows.
    for (const QString& bad : {QString("not json"), QString("{\"a\":1}"), QString("\"x\"")}) {
      s->setValue(kCarouselPinnedKey, bad);
      QCOMPARE(_carousel_pinned_get(*s), QStringList());
    }
    _carousel_pin(*s, "A");
    _carousel_pin(*s, "B");
    _carousel_pin(*s, "A");  // already pinned: to the front again
    QCOMPARE(_carousel_pinned_get(*s), QStringList({"A", "B"}));
    _carousel_unpin(*s, "C");
    _carousel_unpin(*s, "");
    QCOMPARE(_carousel_pinned_get(*s), QStringList({"A", "B"}));
    _carousel_unpin(*s, "A");
    QCOMPARE(s->value(kCarouselPinnedKey).toString(), QString("[\"B\"]"));
    _carousel_hidden_set(*s, {"z", "a", "m"});
    QCOMPARE(s->value(kCarouselHiddenKey).toString(), QString("[\"a\",\"m\",\"z\"]"));
    _carousel_order_set(*s, {});
    QCOMPARE(s->value(kCarouselOrderKey).toString(), QString("[]"));

    // As many pins as are read back: a new one is refused (the oldest would be cut at the next
    // read); one pinned already still moves to the front.
    QStringList full;
    for (int i = 0; i < kCarouselMaxUris; ++i) full << QStringLiteral("P%1").arg(i);
    _carousel_pinned_set(*s, full);
    QVERIFY(!_carousel_pin(*s, "New"));
    QCOMPARE(_carousel_pinned_get(*s), full);
    QVERIFY(_carousel_pin(*s, QStringLiteral("P%1").arg(kCarouselMaxUris - 1)));
    QCOMPARE(_carousel_pinned_get(*s).size(), kCarouselMaxUris);
    QCOMPARE(_carousel_pinned_get(*s).first(), QStringLiteral("P%1").arg(kCarouselMaxUris - 1));
  }

  void reply_lines() {
    QCOMPARE(_browse_tracks_line("queue", {}), QString("SPOTLIST=queue|0|\n"));
    QCOMPARE(_browse_paged_line("liked", {}, 0, 0), QString("SPOTLIST=liked|0|0|0|\n"));
    QCOMPARE(_browse_tracks_line("recent", {{"A|B", "X, Y", "spotify:track:1", ""}}),
             QString("SPOTLIST=recent|1|A B - X, Y|spotify:track:1\n"));
    QCOMPARE(_browse_paged_line("pltracks", {{"T", "Z", "u", ""}}, 57, 20), QString("SPOTLIST=pltracks|1|57|20|T - Z|u\n"));
    QCOMPARE(_browse_playlists_line({{"Mix|One", "spotify:playlist:1"}}),
             QString("SPOTLIST=playlists|1|Mix One|spotify:playlist:1\n"));
    const Json devices = Json::parse(R"([
      {"id":" d1 ","name":" Desk\nSpeaker ","type":"Computer","is_active":true},
      {"id":"","name":"Ghost","type":"TV"},
      {"id":"d3"}])");
    QCOMPARE(_browse_devices_line(devices), QString("SPOTDEVICES=2|Desk Speaker|d1|Computer|1|Unknown|d3|Speaker|0\n"));
    QCOMPARE(_browse_devices_line(Json::array()), QString("SPOTDEVICES=0|\n"));
  }

  // The carousel: its line and pin count first, then the first ten covers in order, each an
  // 80 x 80 RGB565 picture of its playlist; the rest come from memory when asked for.
  void carousel_streams_ten_covers_in_order() {
    BrowseRig rig;
    rig.fake.json("GET /v1/me/playlists", 200, playlists_json(12, rig.img_base, {3}));
    QVERIFY(rig.open());
    _carousel_pinned_set(*rig.settings, {"spotify:playlist:pl5"});
    rig.send("SPOT_BROWSE,CAROUSEL");
    QVERIFY(rig.wait([&] { return rig.payloads("SPOTCOVER,").size() >= 9; }, 15000));
    QVERIFY(rig.wait_line("SPOTPINS=1", 5000));
    const QStringList l = rig.lines();
    const int car = l.indexOf(QRegularExpression("^SPOTCAROUSEL=.*"));
    QVERIFY(car >= 0);
    QVERIFY(l[car].startsWith("SPOTCAROUSEL=12|List 5|Owner 5|spotify:playlist:pl5|List 0|Owner 0|spotify:playlist:pl0|"));
    QCOMPARE(l[car + 1], QString("SPOTPINS=1"));

    // Carousel order 5,0,1,2,3,4,6,... and playlist 3 (index 4) has no cover: nine covers.
    const QList<int> order{5, 0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11};
    const auto covers = rig.payloads("SPOTCOVER,");
    QCOMPARE(covers.size(), 9);
    QStringList headers;
    for (const auto& p : covers) headers << p.header;
    QCOMPARE(headers, QStringList({"SPOTCOVER,0,80,80,12800", "SPOTCOVER,1,80,80,12800", "SPOTCOVER,2,80,80,12800",
                                   "SPOTCOVER,3,80,80,12800", "SPOTCOVER,5,80,80,12800", "SPOTCOVER,6,80,80,12800",
                                   "SPOTCOVER,7,80,80,12800", "SPOTCOVER,8,80,80,12800", "SPOTCOVER,9,80,80,12800"}));
    for (const auto& p : covers) {
      const int idx = p.header.section(',', 1, 1).toInt();
      QCOMPARE(p.data.size(), 12800);
      QCOMPARE(test::px(p.data, 80, 40, 40), rgb565(cover_color(order[idx])));
      QCOMPARE(test::px(p.data, 80, 0, 79), rgb565(cover_color(order[idx])));
    }

    // Index 11 was fetched ahead: sent from memory, without a new download.
    rig.fake.clear();
    rig.send("SPOT_MORECOVERS,11");
    QVERIFY(rig.wait([&] { return rig.payloads("SPOTCOVER,11,").size() == 1; }, 5000));
    QCOMPARE(test::px(rig.payloads("SPOTCOVER,11,").first().data, 80, 1, 1), rgb565(cover_color(11)));
    QVERIFY(rig.fake.calls("GET", "/img/11.png").empty());
    // Beyond the list, and the playlist without a cover: nothing.
    rig.send("SPOT_MORECOVERS,40");
    rig.send("SPOT_MORECOVERS,4");
    QVERIFY(rig.c.flushed());
    QCOMPARE(rig.payloads("SPOTCOVER,").size(), 10);
  }

  // A cover the deck refuses gets no payload; the next one goes normally.
  void refused_cover_then_the_next() {
    BrowseRig rig;
    rig.fake.json("GET /v1/me/playlists", 200, playlists_json(3, rig.img_base));
    QVERIFY(rig.open());
    test::FakeDeck::Script err;
    err.answer = test::FakeDeck::Answer::ErrOnHeader;
    err.times = 1;
    rig.c.deck.set_transfer_script("SPOTCOVER", err);
    rig.send("SPOT_BROWSE,CAROUSEL");
    QVERIFY(rig.wait([&] { return rig.payloads("SPOTCOVER,").size() >= 2; }, 10000));
    rig.idle();
    QStringList got;
    for (const auto& p : rig.payloads("SPOTCOVER,")) got << p.header.section(',', 1, 1);
    QCOMPARE(got, QStringList({"1", "2"}));
    QCOMPARE(rig.c.deck.count("SPOTCOVER,0,80,80,12800"), 1);  // the refused header
  }

  // Pinning from the deck stores the pin and rebuilds the carousel with it in front.
  void pin_from_the_deck_rebuilds() {
    BrowseRig rig;
    rig.fake.json("GET /v1/me/playlists", 200, playlists_json(4, rig.img_base));
    QVERIFY(rig.open());
    rig.send("SPOT_PIN,spotify:playlist:pl2");
    QVERIFY(rig.wait_line("SPOTPINS=1", 10000));
    QCOMPARE(_carousel_pinned_get(*rig.settings), QStringList({"spotify:playlist:pl2"}));
    QVERIFY(rig.lines().filter(QRegularExpression("^SPOTCAROUSEL=4\\|List 2\\|")).size() == 1);
    rig.next();
    rig.send("SPOT_UNPIN,spotify:playlist:pl3");  // not pinned: nothing changes but a rebuild
    QVERIFY(rig.wait_line("SPOTPINS=1", 10000, rig.mark));
    QCOMPARE(_carousel_pinned_get(*rig.settings), QStringList({"spotify:playlist:pl2"}));
  }

  // A play and a pin that wait together for the window's thread (it is busy while the deck
  // sends them): the play plays its own track, the pin pins its own playlist.
  void a_play_and_a_pin_that_wait_together_keep_their_own_uris() {
    BrowseRig rig;
    rig.fake.json("GET /v1/me/playlists", 200, playlists_json(4, rig.img_base));
    QVERIFY(rig.open());
    // The deck's answer to the ping comes from the read loop itself: every line before it has
    // been read and is waiting.
    const int pongs = rig.c.deck.count(QStringLiteral("PONG"));
    rig.c.deck.send_raw("PAGE_LEFT\nSPOT_PLAY_TRACK,spotify:track:A\nSPOT_PIN,spotify:playlist:pl2\nPING\n");
    QElapsedTimer t;
    t.start();
    while (rig.c.deck.count(QStringLiteral("PONG")) == pongs && t.elapsed() < test::deadline_ms(10000))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    QVERIFY(rig.c.deck.count(QStringLiteral("PONG")) > pongs);
    QVERIFY(rig.wait_line("SPOTPINS=1", 10000));
    QCOMPARE(_carousel_pinned_get(*rig.settings), QStringList({"spotify:playlist:pl2"}));
    QVERIFY(rig.wait([&] { return !rig.fake.calls("PUT", "/v1/me/player/play").empty(); }, 10000));
    const auto plays = rig.fake.calls("PUT", "/v1/me/player/play");
    QCOMPARE(plays.size(), size_t(1));
    QCOMPARE(QString::fromStdString(Json::parse(plays[0].body)["uris"][0].get<std::string>()), QString("spotify:track:A"));
  }

  // A reply made while an album-art transfer owns the link is held and goes out right after
  // it, not lost.
  void reply_held_through_an_album_art_transfer() {
    BrowseRig rig;
    std::atomic<bool> art_in{false};
    // The service answers once the album art is on its way: the reply lands inside it.
    rig.fake.on("GET /v1/me/player/devices", [&](const httplib::Request&, httplib::Response& res) {
      test::wait_until([&] { return art_in.load(); }, 5000);
      res.status = 200;
      res.set_content(R"({"devices":[{"id":"d1","name":"Desk","type":"Computer","is_active":true}]})", "application/json");
    });
    QVERIFY(rig.open());
    test::FakeDeck::Script slow;
    slow.ok_delay_ms = 1500;
    rig.c.deck.set_transfer_script("ALBUMART", slow);
    rig.c.deck.send_line("SPOT_DEVICES");
    QVERIFY(rig.wait([&] { return rig.fake.calls("GET", "/v1/me/player/devices").size() == 1; }));
    auto art = std::async(std::launch::async, [&] {
      return rig.reader->send_album_art(QByteArray(175 * 175 * 2, 'x'), 175, 175);
    });
    QVERIFY(rig.wait([&] { return rig.payloads("ALBUMART,").size() == 1; }));
    art_in = true;
    QVERIFY(rig.wait([&] { return rig.browser->pending_browse_cmds().size() == 1; }));
    QVERIFY(rig.reader->_transfer_lock.locked());
    QVERIFY(rig.wait([&] { return art.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000));
    QVERIFY(art.get());
    QVERIFY(rig.wait_line("SPOTDEVICES=1|Desk|d1|Computer|1"));
    QVERIFY(rig.browser->pending_browse_cmds().isEmpty());
  }

  // Replies held while a cover transfer owns the link keep their order, and a new browse
  // request drops the ones still held.
  void held_replies_keep_order_and_a_new_request_drops_them() {
    BrowseRig rig;
    QVERIFY(rig.open());
    QVERIFY(rig.reader->_transfer_lock.acquire(1.0));
    rig.browser->_send_browse_cmd(rig.reader, "SPOTIFYSHUFFLE=1\n");
    rig.browser->_send_browse_cmd(rig.reader, "SPOTIFYREPEAT=track\n");
    QCOMPARE(rig.browser->pending_browse_cmds().size(), 2);
    rig.reader->_transfer_lock.release();
    rig.reader->_notify_link_released();
    QVERIFY(rig.wait_line("SPOTIFYREPEAT=track"));
    const QStringList l = rig.lines();
    QCOMPARE(l.indexOf("SPOTIFYSHUFFLE=1") + 1, l.indexOf("SPOTIFYREPEAT=track"));

    QVERIFY(rig.reader->_transfer_lock.acquire(1.0));
    rig.browser->_send_browse_cmd(rig.reader, "SPOTIFYSHUFFLE=0\n");
    rig.c.deck.send_line("SPOT_BROWSE,QUEUE");
    QVERIFY(rig.wait([&] { return rig.browser->pending_browse_cmds().isEmpty(); }));
    rig.reader->_transfer_lock.release();
    rig.reader->_notify_link_released();
    rig.idle();
    QCOMPARE(rig.c.deck.count("SPOTIFYSHUFFLE=0"), 0);
  }

  void thumbnails_for_a_track_list() {
    BrowseRig rig;
    rig.fake.json("GET /v1/me/player/recently-played", 200, tracks_json(12, rig.img_base));
    QVERIFY(rig.open());
    // Before any list: no transfer at all.
    rig.send("SPOT_THUMBREQ,0");
    QVERIFY(rig.payloads("SPOTTHUMBS").isEmpty());

    rig.send("SPOT_BROWSE,RECENT");
    QVERIFY(rig.wait([&] { return rig.lines().filter(QRegularExpression("^SPOTLIST=recent\\|12\\|")).size() == 1; }, 5000));
    QVERIFY(rig.lines().filter("SPOTLIST=recent|12|Song 0 - Band|spotify:track:t0|").size() == 1);
    rig.send("SPOT_THUMBREQ,10");
    QVERIFY(rig.wait([&] { return rig.payloads("SPOTTHUMBS").size() == 1; }, 5000));
    const auto p = rig.payloads("SPOTTHUMBS").first();
    QCOMPARE(p.header, QString("SPOTTHUMBS,2,10,0,1"));
    QCOMPARE(p.data.size(), 2 * 2048);
    QCOMPARE(test::px(p.data, 32, 5, 5), rgb565(cover_color(110)));
    QCOMPARE(test::px(p.data.mid(2048), 32, 5, 5), rgb565(cover_color(111)));
    // A block with no art URLs sends no header.
    rig.send("SPOT_THUMBREQ,40");
    QCOMPARE(rig.payloads("SPOTTHUMBS").size(), 1);
    QCOMPARE(rig.c.deck.line_texts().filter("SPOTTHUMBS,").size(), 1);
  }

  void lists_and_playback_reach_the_service() {
    BrowseRig rig;
    rig.fake.json("GET /v1/me/playlists", 200, playlists_json(2, rig.img_base));
    rig.fake.json("GET /v1/me/player/queue", 200, R"({"queue":[]})");
    rig.fake.json("GET /v1/me/tracks", 200, R"({"items":[],"total":0})");
    rig.fake.json("GET /v1/me/player/currently-playing", 200,
                  R"({"is_playing":true,"item":{"id":"abc","name":"S","duration_ms":200000}})");
    rig.fake.json("GET /v1/me/player", 200, R"({"device":{"name":"Living Room Speaker Number Two Extra"}})");
    QVERIFY(rig.open());
    rig.np->_spotify_duration_ms = 200000;

    rig.send("SPOT_BROWSE,PLAYLISTS");
    QVERIFY(rig.wait_line("SPOTLIST=playlists|2|List 0|spotify:playlist:pl0|List 1|spotify:playlist:pl1", 5000));
    rig.send("SPOT_BROWSE,QUEUE");
    QVERIFY(rig.wait_line("SPOTLIST=queue|0|", 5000));
    rig.send("SPOT_BROWSE,LIKED");
    QVERIFY(rig.wait_line("SPOTLIST=liked|0|0|0|", 5000));

    rig.send("SPOT_LIKE,1");
    const auto puts = rig.fake.calls("PUT", "/v1/me/library");
    QCOMPARE(puts.size(), size_t(1));
    QCOMPARE(QString::fromStdString(puts[0].query), QString("uris=spotify:track:abc"));
    rig.send("SPOT_LIKE,0");
    QCOMPARE(rig.fake.calls("DELETE", "/v1/me/library").size(), size_t(1));

    rig.send("SPOT_SEEK,25");
    const auto seeks = rig.fake.calls("PUT", "/v1/me/player/seek");
    QCOMPARE(seeks.size(), size_t(1));
    QCOMPARE(QString::fromStdString(seeks[0].query), QString("position_ms=50000"));

    // A deck-supplied URI stays a body value; it never becomes part of a path.
    rig.send("SPOT_PLAY_IN_CTX,spotify:track:x/../../me,spotify:playlist:pl1");
    const auto plays = rig.fake.calls("PUT", "/v1/me/player/play");
    QCOMPARE(plays.size(), size_t(1));
    const Json body = Json::parse(plays[0].body);
    QCOMPARE(QString::fromStdString(body["offset"]["uri"].get<std::string>()), QString("spotify:track:x/../../me"));
    QCOMPARE(QString::fromStdString(body["context_uri"].get<std::string>()), QString("spotify:playlist:pl1"));
    rig.send("SPOT_PLAYLIST_TRACKS,spotify:playlist:a/b?c,20");
    QVERIFY(!rig.fake.calls("GET", "/v1/playlists/a%2Fb%3Fc/items").empty() ||
            !rig.fake.calls("GET", "/v1/playlists/a/b?c/items").empty());
    QVERIFY(rig.fake.calls("GET", "/v1/playlists/a/b/items").empty());

    rig.send("SPOT_TRANSFER,dev 9");
    const auto transfers = rig.fake.calls("PUT", "/v1/me/player");
    QCOMPARE(transfers.size(), size_t(1));
    QCOMPARE(QString::fromStdString(Json::parse(transfers[0].body)["device_ids"][0].get<std::string>()), QString("dev 9"));
    QVERIFY(rig.wait_line("SPOTIFYDEVICE=Living Room Speaker Number Two", 5000));
  }

  void media_session_mode_and_source_requests() {
    BrowseRig rig(false);  // no Spotify credentials stored
    QVERIFY(rig.open("smtc"));
    rig.send("SPOT_BROWSE,LIKED");
    rig.send("SPOT_LIKE,1");
    QVERIFY(rig.fake.calls("GET", "/v1/me/tracks").empty());
    QVERIFY(rig.fake.calls("PUT", "/v1/me/library").empty());
    QCOMPARE(rig.lines(), QStringList());

    rig.send("MUSICMODE_REQUEST=SMTC");  // already the source: nothing
    QCOMPARE(rig.lines(), QStringList());
    rig.send("MUSICMODE_REQUEST=spotify");  // no credentials: stays
    QVERIFY(rig.wait_line("MUSICMODE=smtc", 5000, rig.mark));
    QCOMPARE(_music_source(rig.settings.get()), QString("smtc"));
  }

  void source_switch_stores_and_tells_the_deck() {
    BrowseRig rig;
    QVERIFY(rig.open("smtc"));
    rig.send("MUSICMODE_REQUEST=spotify");
    QVERIFY(rig.wait_line("MUSICMODE=spotify", 5000, rig.mark));
    QCOMPARE(rig.settings->value("widget_music_source").toString(), QString("spotify"));
    QVERIFY(rig.np->_music_mode_switch_ts.load() > 0);
  }

  // The lyrics switch brings the music page up, starts the lyric clock and says so; off stops it.
  void lyrics_switch() {
    BrowseRig rig;
    QVERIFY(rig.open());
    rig.send("SPOT_LYRICS,1");
    QCOMPARE(rig.view->active_screen(), QString("SPOTIFY"));
    QVERIFY(rig.wait_line("SPOTIFYLYRICS=♪"));
    QVERIFY(rig.np->_spotify_lyrics_enabled);
    QVERIFY(rig.np->_spotify_lyrics_timer && rig.np->_spotify_lyrics_timer->isActive());
    QVERIFY(rig.np->worker());
    rig.next();
    rig.send("SPOT_LYRICS,1");  // already on: nothing more
    QVERIFY(rig.c.flushed());
    QCOMPARE(rig.lines(), QStringList({"PONG"}));
    rig.send("SPOT_LYRICS,0");
    QVERIFY(!rig.np->_spotify_lyrics_enabled);
    QVERIFY(!rig.np->_spotify_lyrics_timer->isActive());
  }

  // The once-per-run pre-cache fills the cover map in carousel order, so a cover asked for
  // by index comes from memory.
  void precache_fills_the_cover_map() {
    BrowseRig rig;
    rig.fake.json("GET /v1/me/playlists", 200, playlists_json(5, rig.img_base));
    QVERIFY(rig.open());
    _carousel_pinned_set(*rig.settings, {"spotify:playlist:pl4"});
    rig.settings->sync();
    QSignalSpy done(rig.browser.get(), &LibraryBrowser::precache_done);
    rig.c.deck.send_line("STATE,PAGE,SPOTIFY");  // the source starts: the pre-cache with it
    QVERIFY(done.wait(ostrel::test::deadline_ms(10000)));
    QCOMPARE(done.first().first().toInt(), 5);
    QVERIFY(rig.np->_covers_precached);
    const auto covers = CarouselState::covers();
    QVERIFY(covers);
    QCOMPARE(test::px(*covers->get(0), 80, 3, 3), rgb565(cover_color(4)));
    // A second start does not run it again.
    rig.c.deck.send_line("STATE,PAGE,HOME");
    rig.c.deck.send_line("STATE,PAGE,SPOTIFY");
    QVERIFY(!done.wait(ostrel::test::deadline_ms(1500)));
  }
};

OSTREL_QTEST_MAIN(TestLibraryBrowser)
#include "test_library_browser.moc"
