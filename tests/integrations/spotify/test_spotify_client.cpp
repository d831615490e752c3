// The Spotify client against a loopback fake of the Web API and the accounts service.
#include "core/json.h"
#include "integrations/spotify/spotify_client.h"
#include "core/file_notices.h"
#include "core/secrets.h"
#include "support/memory_credential_store.h"
#include "support/http_fake_server.h"
#include "support/spotify_web_fake.h"
#include "support/test_env.h"

#include <QElapsedTimer>
#include <QSettings>

#include <httplib.h>

#include <QtTest>
#include <atomic>
#include <mutex>
#include <thread>

using namespace ostrel;
using test::FakeSpotify;

// Each case scripts answers in a FakeSpotify by method and path, drives a SpotifyClient against
// it, then checks both what the client returned and which calls the fake recorded. Scripting a
// route again replaces its answer, so one case can lead the client through several server states,
// and clear() lets the counting of calls start anew. Token renewal, the liked set loaded in the
// background and the cached client behind _get_spotify_client are the parts with state of their
// own. Cases that use the accessor also install a fresh credential store and clear the cache
// first, since both are shared by the whole process.
class TestSpotifyClient : public QObject {
  Q_OBJECT
 private slots:
  void refused_token_is_refreshed_once_and_stored() {
    FakeSpotify fake;
    fake.on("GET /v1/me/player/devices", [](const httplib::Request& r, httplib::Response& res) {
      // Both answers carry the same body and only the status differs. "stale" gets 401, the client
      // renews, and the repeat with "fresh" gets 200.
      res.status = r.get_header_value("Authorization") == "Bearer fresh" ? 200 : 401;
      res.set_content(R"({"devices":[{"id":"d1","name":"Desk","type":"Computer","is_active":true}]})",
                      "application/json");
    });
    fake.json("POST /api/token", 200, R"({"access_token":"fresh"})");  // no new refresh token
    SpotifyClient c("stale", "r1", "cid", "sec");
    QString stored_a, stored_r;
    // The callback receives the pair to store after a renewal; here that is "fresh" with the old
    // "r1".
    c.set_settings_cb([&](const QString& a, const QString& r) { stored_a = a; stored_r = r; });
    const Json devices = c.get_devices();
    QCOMPARE(devices.size(), size_t(1));
    QCOMPARE(stored_a, QStringLiteral("fresh"));
    QCOMPARE(stored_r, QStringLiteral("r1"));  // kept: the answer carried none
    const auto token_calls = fake.calls("POST", "/api/token");
    QCOMPARE(token_calls.size(), size_t(1));
    QVERIFY(token_calls[0].body.find("grant_type=refresh_token") != std::string::npos);
    // The client was built with a secret, so the renewal sends it. The next case builds one
    // without, and there the field must be absent.
    QVERIFY(token_calls[0].body.find("client_secret=sec") != std::string::npos);

    // A 401 on the repeat is handed to the caller without another refresh.
    fake.clear();
    fake.json("GET /v1/me/player/devices", 401, "{}");
    auto r = c._call("GET", "/me/player/devices");
    QVERIFY(r);
    QCOMPARE(r->status, 401);
    // The first try, one renewal and one repeat make two GETs and a single token call; a client
    // that renewed on every 401 would never stop here.
    QCOMPARE(fake.calls("POST", "/api/token").size(), size_t(1));
    QCOMPARE(fake.calls("GET", "/v1/me/player/devices").size(), size_t(2));
  }

  void failed_refresh_keeps_tokens() {
    FakeSpotify fake;
    fake.json("GET /v1/me/player/devices", 401, "{}");
    fake.json("POST /api/token", 400, R"({"error":"invalid_grant"})");
    SpotifyClient c("a0", "r0", "cid");
    bool stored = false;
    c.set_settings_cb([&](const QString&, const QString&) { stored = true; });
    QVERIFY(c.get_devices().empty());
    // A refused renewal brings no new pair, so neither the stored tokens nor the client's own may
    // be replaced.
    QVERIFY(!stored);
    QCOMPARE(c.access_token(), QStringLiteral("a0"));
    QVERIFY(fake.calls("POST", "/api/token")[0].body.find("client_secret") == std::string::npos);
  }

  // Each toggle first reads the player and then writes a value that depends on what it read, so
  // the scripted GET decides which PUT is expected.
  void player_toggles_follow_the_read_state() {
    FakeSpotify fake;
    SpotifyClient c("a", "r", "cid");
    // Nothing active (204): shuffle gives none and writes nothing; play_pause sends play.
    QVERIFY(!c.toggle_shuffle().has_value());
    QVERIFY(fake.calls("PUT", "/v1/me/player/shuffle").empty());
    c.play_pause();
    QCOMPARE(fake.calls("PUT", "/v1/me/player/play").size(), size_t(1));

    fake.json("GET /v1/me/player", 200, R"({"is_playing":true,"shuffle_state":false,"repeat_state":"context"})");
    // is_playing is true now, so the same call that sent play before sends pause.
    c.play_pause();
    QCOMPARE(fake.calls("PUT", "/v1/me/player/pause").size(), size_t(1));
    // The result is the new state, not the one read: shuffle was false, so true is both sent and
    // returned.
    QCOMPARE(c.toggle_shuffle(), std::optional<bool>(true));
    QCOMPARE(fake.calls("PUT", "/v1/me/player/shuffle")[0].query, std::string("state=true"));
    // From "context" the cycle moves on to "track".
    QCOMPARE(c.cycle_repeat(), std::optional<QString>("track"));
    fake.json("GET /v1/me/player", 200, R"({"repeat_state":"sideways"})");
    // A mode the client does not know starts the cycle again at "off".
    QCOMPARE(c.cycle_repeat(), std::optional<QString>("off"));
    // A refused write gives the old state back.
    fake.json("PUT /v1/me/player/repeat", 403, "{}");
    QCOMPARE(c.cycle_repeat(), std::optional<QString>("sideways"));
  }

  // 150 becomes 100 and -3 becomes 0, while 42.9 becomes 42, cut off and not rounded to 43. A
  // value out of range is still sent, which is why three calls are expected.
  void volume_and_seek_are_clamped_and_truncated() {
    FakeSpotify fake;
    SpotifyClient c("a", "r", "cid");
    c.set_volume(150);
    c.set_volume(-3);
    c.set_volume(42.9);
    // The first argument is a percentage and the second the length in milliseconds: 50 percent of
    // 200000 is 100000.
    c.seek(50, 200000);
    const auto v = fake.calls("PUT", "/v1/me/player/volume");
    QCOMPARE(v.size(), size_t(3));
    QCOMPARE(v[0].query, std::string("volume_percent=100"));
    QCOMPARE(v[1].query, std::string("volume_percent=0"));
    QCOMPARE(v[2].query, std::string("volume_percent=42"));
    QCOMPARE(fake.calls("PUT", "/v1/me/player/seek")[0].query, std::string("position_ms=100000"));
  }

  // The pick is the narrowest image that is still large enough, or the last by width when none is.
  // By these rows 25 is too small and 64 is enough.
  void smallest_art() {
    QFETCH(QString, images);
    QFETCH(QString, expected);
    QCOMPARE(SpotifyClient::_smallest_art(Json::parse(images.toStdString())), expected);
  }
  void smallest_art_data() {
    QTest::addColumn<QString>("images");
    QTest::addColumn<QString>("expected");
    QTest::newRow("three sizes") << R"([{"url":"l","width":640},{"url":"m","width":300},{"url":"s","width":64}])"
                                 << "s";
    QTest::newRow("all too small") << R"([{"url":"a","width":20},{"url":"b","width":25}])" << "b";
    // An image without a width is placed after the one of width 20, so it is the one taken when
    // that one is too small.
    QTest::newRow("no width sorts last") << R"([{"url":"nw"},{"url":"t","width":20}])" << "nw";
    // An empty list gives an empty string, so a caller needs no check before asking.
    QTest::newRow("empty") << "[]" << "";
  }

  // Six queue entries hold three different tracks, each twice, and the rows keep them in the order
  // of their first appearance.
  void queue_list_drops_repeats_and_playlists_pick_last_image() {
    FakeSpotify fake;
    // The bare "x" among the artists is not an object; it has to be skipped without spoiling the
    // joined "A, B".
    const std::string t = R"({"name":"%N","uri":"spotify:track:%N","artists":[{"name":"A"},"x",{"name":"B"}],
                              "album":{"images":[{"url":"u%N","width":64}]}})";
    auto track = [&](const std::string& n) {
      std::string s = t;
      // Every search starts at the front again, and the loop ends because the number put in never
      // contains %N itself.
      for (size_t p; (p = s.find("%N")) != std::string::npos;) s.replace(p, 2, n);
      return s;
    };
    fake.json("GET /v1/me/player/queue", 200,
              "{\"queue\":[" + track("1") + "," + track("2") + "," + track("3") + "," + track("1") + "," +
                  track("2") + "," + track("3") + "]}");
    SpotifyClient c("a", "r", "cid");
    // The limit of 15 is above the six entries, so the drop to three rows comes from the repeats
    // alone.
    const auto rows = c.get_queue_list(15);
    QCOMPARE(rows.size(), size_t(3));
    QCOMPARE(rows[0].artists, QStringLiteral("A, B"));
    QCOMPARE(rows[2].art_url, QStringLiteral("u3"));
    // get_queue gives just the next track, as the JSON the service sent, where get_queue_list
    // gives finished rows.
    const auto next = c.get_queue();
    QVERIFY(next);
    QCOMPARE((*next)["name"], Json("1"));

    fake.json("GET /v1/me/playlists", 200,
              R"({"items":[{"name":"Three","uri":"p:3","images":[{"url":"i1"},{"url":"i2"},{"url":"i3"}],
                            "owner":{"display_name":"Me"},"tracks":{"total":7}},
                           {"name":"One","uri":"p:1","images":[{"url":"only"}]},
                           {"name":"None","uri":"p:0","images":[]},
                           {"name":"","uri":"p:x"}]})");
    const auto lists = c.get_playlists_with_art();
    // Four playlists go in and three come out, as the one with an empty name is dropped. An empty
    // image list or a missing owner costs no row and gives an empty string.
    QCOMPARE(lists.size(), size_t(3));
    QCOMPARE(lists[0]["image_url"], Json("i3"));
    QCOMPARE(lists[0]["tracks"], Json(7));
    QCOMPARE(lists[1]["image_url"], Json("only"));
    QCOMPARE(lists[2]["image_url"], Json(""));
    QCOMPARE(lists[2]["owner"], Json(""));
    QCOMPARE(c.get_playlists().size(), size_t(3));
  }

  void liked_set_takes_over_when_library_check_is_refused() {
    FakeSpotify fake;
    fake.json("GET /v1/me/library/contains", 403, "{}");
    // The handler runs on the server's threads, hence the atomics. It holds each page back until
    // `release`, so the case can ask again while the load is certainly still running.
    std::atomic<int> pages{0};
    std::atomic<bool> release{false};
    fake.on("GET /v1/me/tracks", [&](const httplib::Request& r, httplib::Response& res) {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++pages;
      // The total is 3 and the first page brings two tracks, so a second page has to be asked for
      // with another offset.
      const bool first = r.get_param_value("offset") == "0";
      res.set_content(first ? R"({"total":3,"items":[{"track":{"id":"t1"}},{"track":{"id":"t2"}}]})"
                            : R"({"total":3,"items":[{"track":{"id":"t3"}}]})",
                      "application/json");
    });
    SpotifyClient c("a", "r", "cid");
    QVERIFY(!c.is_liked("t1").has_value());  // refused: none, and one load starts
    QVERIFY(c.contains_blocked());
    QVERIFY(!c.is_liked("t1").has_value());  // load still running: no second load
    release = true;
    // The load runs in the background; without this wait the checks below could see half a set.
    c.wait_for_liked_set_load();
    QCOMPARE(pages.load(), 2);
    // After the refusal the client remembers that this route is blocked, so the second question
    // did not try it again.
    QCOMPARE(fake.calls("GET", "/v1/me/library/contains").size(), size_t(1));
    fake.clear();
    QCOMPARE(c.is_liked("t3"), std::optional<bool>(true));
    // With the set loaded, an unknown id means not liked. Before that it could only mean that
    // nothing is known, which is why the earlier answers were empty.
    QCOMPARE(c.is_liked("zz"), std::optional<bool>(false));
    QVERIFY(fake.calls("GET", "/v1/me/library/contains").empty());

    // Toggling a liked track removes it from the library and from the set.
    fake.json("GET /v1/me/player/currently-playing", 200, R"({"item":{"id":"t3"}})");
    fake.json("DELETE /v1/me/library", 200, "{}");
    // t3 is in the set, so the toggle deletes it and returns the new state, false. The next check
    // shows that the set itself was changed as well, since it answers without a new load.
    QCOMPARE(c.toggle_like(), std::optional<bool>(false));
    QCOMPARE(c.is_liked("t3"), std::optional<bool>(false));
    QCOMPARE(fake.calls("DELETE", "/v1/me/library")[0].query, std::string("uris=spotify:track:t3"));
  }

  // A library that claims ever more liked tracks (each page full, the total far away) ends
  // its load after a bounded number of requests, with what it brought.
  void liked_set_load_is_bounded() {
    FakeSpotify fake;
    fake.json("GET /v1/me/library/contains", 403, "{}");
    fake.on("GET /v1/me/tracks", [&](const httplib::Request& r, httplib::Response& res) {
      const long long offset = std::stoll(r.get_param_value("offset"));
      Json items = Json::array();
      // Sixty items are more than the client takes from one page: offset 0 offers t0 to t59, and
      // the next page starts at t50 again.
      for (long long i = 0; i < 60; ++i) items.push_back({{"track", {{"id", "t" + std::to_string(offset + i)}}}});
      // The total can never be reached, so only the limit on pages is left to end the load.
      res.set_content(Json{{"total", 1000000000}, {"items", items}}.dump(), "application/json");
    });
    SpotifyClient c("a", "r", "cid");
    QVERIFY(!c.is_liked("t1").has_value());  // starts the load
    // A load that stops at the limit still counts as loaded, so the tracks it brought can be used.
    QVERIFY(test::wait_until([&] { return c.liked_set_loaded(); }, 30000));
    QCOMPARE(int(fake.calls("GET", "/v1/me/tracks").size()), SpotifyClient::MAX_LIKED_PAGES);
    QCOMPARE(c.is_liked("t0"), std::optional<bool>(true));
    QCOMPARE(c.is_liked("t50"), std::optional<bool>(true));  // the 51st of a page was not taken: the next page's first
  }

  // Quit: a liked-set load waiting on a page is aborted and joined at once, and the closed
  // client makes no more requests.
  void close_ends_a_liked_set_load_at_once() {
    // Declared before the fake, so the flag is still there while the server shuts down and its
    // handler may be reading it.
    std::atomic<bool> release{false};
    FakeSpotify fake;
    // Destroyed before the fake on every way out of the case. It lets the waiting handler return;
    // otherwise the server could not finish stopping.
    struct Release {
      std::atomic<bool>& r;
      ~Release() { r = true; }
    } release_at_exit{release};
    fake.json("GET /v1/me/library/contains", 403, "{}");
    std::atomic<bool> asked{false};
    fake.on("GET /v1/me/tracks", [&](const httplib::Request&, httplib::Response& res) {
      asked = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      res.set_content(R"({"total":1,"items":[{"track":{"id":"t1"}}]})", "application/json");
    });
    SpotifyClient c("a", "r", "cid");
    QVERIFY(!c.is_liked("t1").has_value());  // starts the load
    // Closing before the page request has arrived would not show that a request under way is
    // aborted.
    QVERIFY(test::wait_until([&] { return asked.load(); }, 5000));
    QElapsedTimer clock;
    clock.start();
    c.close();
    QVERIFY2(clock.elapsed() < test::deadline_below_ms(5000, 8000), qPrintable(QString::number(clock.elapsed())));  // a page allows 8 s
    // An aborted load must not pass for a finished one, or every id missing from it would read as
    // not liked.
    QVERIFY(!c.liked_set_loaded());
    fake.clear();
    QVERIFY(!c.is_liked("t1").has_value());
    QVERIFY(!c.currently_playing().has_value());
    QVERIFY(fake.calls("GET", "/v1/me/library/contains").empty());
    QVERIFY(fake.calls("GET", "/v1/me/tracks").empty());
  }

  void playlist_tracks_fall_back_to_the_playlist_object() {
    FakeSpotify fake;
    fake.json("GET /v1/playlists/abc/items", 404, "{}");
    fake.json("GET /v1/playlists/abc", 200,
              R"({"tracks":{"total":42,"items":[{"track":{"name":"T","uri":"spotify:track:1","artists":[]}},
                                               {"item":{"name":"U","uri":"spotify:track:2"}},
                                               {"name":"V","uri":"spotify:track:3"},
                                               {"track":null},"junk"]}})");
    SpotifyClient c("a", "r", "cid");
    const auto [rows, total] = c.get_playlist_tracks("spotify:playlist:abc", 20, 40);
    QCOMPARE(total, 42);
    QCOMPARE(rows.size(), size_t(3));
    QCOMPARE(rows[1].name, QStringLiteral("U"));
    // The fallback asks for the plain playlist object, without the paging values given to the
    // call.
    QVERIFY(fake.calls("GET", "/v1/playlists/abc")[0].query.empty());
    // Now both routes fail, and the result is no rows with a total of 0 rather than an exception.
    fake.json("GET /v1/playlists/abc", 500, "oops");
    const auto failed = c.get_playlist_tracks("spotify:playlist:abc");
    QVERIFY(failed.first.empty());
    QCOMPARE(failed.second, 0);
  }

  void token_stays_with_the_api_origin_and_ids_stay_in_their_segment() {
    FakeSpotify fake;
    // The start value tells a request that never arrived from one that arrived without the header.
    std::string other_auth = "unset";
    test::HttpFakeServer other([&](httplib::Server& srv) {
      srv.Get("/page", [&](const httplib::Request& r, httplib::Response& res) {
        other_auth = r.get_header_value("Authorization");
        res.set_content("{}", "application/json");
      });
    });
    {
      SpotifyClient probe("secret-token", "r", "cid");
      // _call takes a full URL as well as a path. This server has another port and so another
      // origin, where the bearer token must not go.
      auto r = probe._call("GET", other.url(QStringLiteral("/page")));
      QVERIFY(r);
    }  // the client's kept-alive connection closes before the server stops
    other.stop();
    // Read only after the server has stopped, since its handler writes this string without a lock.
    QCOMPARE(other_auth, std::string(""));

    SpotifyClient c("secret-token", "r", "cid");

    // Put into the path as it stands, the dots would climb out of the playlist path and the
    // question mark would begin a query.
    c.get_playlist_tracks("spotify:playlist:../../me/tracks?x=1");
    // The server sees the whole id, decoded, inside the playlist path.
    QCOMPARE(fake.calls("GET", "/v1/playlists/../../me/tracks?x=1/items").size(), size_t(1));
    QVERIFY(fake.calls("GET", "/v1/me/tracks").empty());
  }

  void accessor_builds_on_stored_tokens_and_follows_a_new_refresh_token() {
    FakeSpotify fake;
    // The in-memory store takes the keyring's place, so the case starts with no stored Spotify
    // values.
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
    _clear_spotify_client_cache();
    QSettings settings;
    QVERIFY(!_get_spotify_client(&settings));
    _set_secret("spotify_client_id", "cid");
    _set_secret("spotify_access_token", "a1");
    QVERIFY(!_get_spotify_client(&settings));  // no refresh token yet: nothing, cache untouched
    _set_secret("spotify_refresh_token", "r1");
    auto first = _get_spotify_client(&settings);
    QVERIFY(first);
    // As long as the stored tokens match the cached client, the same object is handed out. Without
    // settings the cache answers alone.
    QCOMPARE(_get_spotify_client(&settings), first);
    QCOMPARE(_get_spotify_client(nullptr), first);

    // A refresh that brings a new refresh token is stored, and the next call builds anew.
    fake.json("GET /v1/me/player/devices", 401, "{}");
    fake.json("POST /api/token", 200, R"({"access_token":"a2","refresh_token":"r2"})");
    // The route answers 401 to the repeat too, so the list is of no use here; what counts is that
    // the renewal stored its pair.
    first->get_devices();
    QCOMPARE(_get_secret("spotify_access_token"), QStringLiteral("a2"));
    QCOMPARE(_get_secret("spotify_refresh_token"), QStringLiteral("r2"));
    auto second = _get_spotify_client(&settings);
    QVERIFY(second && second != first);
    QCOMPARE(second->access_token(), QStringLiteral("a2"));

    _del_secret("spotify_access_token");
    QVERIFY(!_get_spotify_client(&settings));
    // With the access token gone, a call with settings gives nothing, yet the cached client stays
    // until the cache is cleared.
    QCOMPARE(_get_spotify_client(nullptr), second);
    _clear_spotify_client_cache();
    QVERIFY(!_get_spotify_client(nullptr));
  }

  // A renewed pair the keyring does not take is not lost: the run goes on with it (the old
  // refresh token may be spent), the window is told what was not saved and why, and the next
  // renewal the keyring takes ends the notice.
  void renewed_tokens_the_keyring_refuses_stay_for_the_run_and_are_told_data() {
    QTest::addColumn<bool>("no_keyring");
    QTest::newRow("keyring refuses the entry") << false;
    QTest::newRow("keyring gone from the desktop") << true;
  }
  void renewed_tokens_the_keyring_refuses_stay_for_the_run_and_are_told() {
    QFETCH(bool, no_keyring);
    FakeSpotify fake;
    auto store = std::make_shared<test::MemoryCredentialStore>();
    set_credential_store(store);
    _clear_spotify_client_cache();
    // Notices are kept for the whole process, so one left by an earlier row would change the count
    // below.
    _reset_file_notices_for_tests();
    QSettings settings;
    _set_secret("spotify_client_id", "cid");
    _set_secret("spotify_access_token", "a1");
    _set_secret("spotify_refresh_token", "r1");
    auto client = _get_spotify_client(&settings);
    QVERIFY(client);

    // One row makes the whole store unreachable, the other lets it answer but refuse what is
    // written.
    if (no_keyring) store->unreachable = true;
    else store->refuse_all = true;
    fake.json("GET /v1/me/player/devices", 401, "{}");
    fake.json("POST /api/token", 200, R"({"access_token":"a2","refresh_token":"r2"})");
    client->get_devices();
    // The store did not take the new pair, so these reads have to come from the copy held in
    // memory.
    QCOMPARE(_get_secret("spotify_access_token"), QStringLiteral("a2"));
    QCOMPARE(_get_secret("spotify_refresh_token"), QStringLiteral("r2"));
    if (!no_keyring) {
      auto same = _get_spotify_client(&settings);
      QVERIFY2(same, "the service was lost with the refused tokens");
      QCOMPARE(same->access_token(), QStringLiteral("a2"));
    }
    const QList<SecretNotice> told = _secrets_held();
    // The access token and the refresh token are held as two entries, both described as the same
    // sign-in.
    QCOMPARE(told.size(), 2);
    for (const SecretNotice& n : told) {
      QCOMPARE(n.what, QStringLiteral("the Spotify sign-in"));
      QVERIFY2(!n.why.isEmpty(), qPrintable(n.key));
    }

    store->unreachable = false;
    store->refuse_all = false;
    fake.json("POST /api/token", 200, R"({"access_token":"a3","refresh_token":"r3"})");
    // Another 401 brings a second renewal, and now the store takes the pair, which ends both
    // notices.
    client->get_devices();
    QVERIFY(_secrets_held().isEmpty());
    // Asks the store itself, because _get_secret could still be answering from the held copy.
    QVERIFY(store->contains(QString::fromLatin1(_KEYRING_SERVICE), QStringLiteral("spotify_refresh_token")));
    QCOMPARE(_get_secret("spotify_refresh_token"), QStringLiteral("r3"));
    // The cached client was made for a fake that ends with this row, so it must not be handed to a
    // later one.
    _clear_spotify_client_cache();
  }

  void non_json_answer_gives_empty_results() {
    FakeSpotify fake;
    fake.on("GET /v1/me/player/currently-playing", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>", "text/html");
    });
    fake.on("GET /v1/me/tracks", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("not json", "text/plain");
    });
    SpotifyClient c("a", "r", "cid");
    QVERIFY(!c.currently_playing().has_value());
    QVERIFY(c.get_liked_songs().first.empty());
    // Without a readable current track there is nothing to toggle, so the result is none.
    QVERIFY(!c.toggle_like().has_value());
  }
};

OSTREL_QTEST_CORE_MAIN(TestSpotifyClient)
#include "test_spotify_client.moc"
