// The built program with the fake deck, its Spotify credentials in a private gnome-keyring,
// and the loopback Spotify Web API fake holding a library: the deck browses playlists, opens
// the carousel (its line, pins and ten covers of exactly 80 x 80 RGB565 in order), asks for
// devices while a cover transfer owns the link and gets the answer after it, likes and seeks.
#include "core/secrets.h"
#include "core/credential_store.h"
#include "feeds/rgb565_image.h"
#include "support/child_process.h"
#include "support/fake_deck.h"
#include "support/secret_service_fixture.h"
#include "support/spotify_web_fake.h"
#include "support/keyring_calls.h"
#include "support/test_env.h"

#include <QBuffer>
#include <QImage>
#include <QtTest>

using namespace ostrel;

namespace {

QByteArray png(QColor c) {
  QImage img(100, 100, QImage::Format_RGB32);
  img.fill(c);
  QByteArray out;
  QBuffer b(&out);
  b.open(QIODevice::WriteOnly);
  img.save(&b, "PNG");
  return out;
}

QColor color(int i) { return QColor::fromHsv((i * 29) % 360, 220, 90 + i * 7); }

QList<test::FakeDeck::Payload> payloads(const test::FakeDeck& deck, const QString& prefix) {
  QList<test::FakeDeck::Payload> out;
  for (const auto& p : deck.payloads())
    if (p.header.startsWith(prefix)) out << p;
  return out;
}

}  // namespace

class TestSpotifyBrowseE2E : public QObject {
  Q_OBJECT
  test::SecretServiceFixture keyring;

 private slots:
  void initTestCase() {
    OSTREL_REQUIRE_TOOL("dbus-daemon");
    OSTREL_REQUIRE_TOOL("gnome-keyring-daemon");
    QVERIFY2(keyring.start(), qPrintable(keyring.error()));
    QVERIFY(test::store_secret("spotify_access_token", "tok"));
    QVERIFY(test::store_secret("spotify_refresh_token", "ref"));
    QVERIFY(test::store_secret("spotify_client_id", "cid"));
  }
  void cleanupTestCase() {
    set_credential_store(nullptr);
    keyring.stop();
  }

  void browse_carousel_devices_like_seek() {
    test::FakeSpotify fake;
    QString base = SpotifyClient::API();
    base.chop(3);
    std::string items;
    for (int i = 0; i < 12; ++i) {
      const QByteArray cover = png(color(i));
      fake.on(QString("GET /img/%1.png").arg(i).toStdString(), [cover](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        res.set_content(cover.toStdString(), "image/png");
      });
      items += std::string(i ? "," : "") + "{\"name\":\"Mix " + std::to_string(i) + "\",\"uri\":\"spotify:playlist:p" +
               std::to_string(i) + "\",\"owner\":{\"display_name\":\"Me\"},\"images\":[{\"url\":\"" +
               (base + QString("/img/%1.png").arg(i)).toStdString() + "\"}],\"tracks\":{\"total\":3}}";
    }
    fake.json("GET /v1/me/playlists", 200, "{\"items\":[" + items + "]}");
    // The service answers once a cover is on the link: the reply lands inside that transfer
    // (a deck line sent during a transfer would be read by the transfer itself).
    test::FakeDeck deck;
    fake.on("GET /v1/me/player/devices", [&deck](const httplib::Request&, httplib::Response& res) {
      deck.wait_for([&] { return payloads(deck, "SPOTCOVER,11,").size() == 1; }, 6000);
      res.status = 200;
      res.set_content(R"({"devices":[{"id":"d1","name":"Desk","type":"Computer","is_active":true},{"id":"","name":"X"}]})",
                      "application/json");
    });
    fake.json("GET /v1/me/player/currently-playing", 200,
              "{\"currently_playing_type\":\"track\",\"context\":null,\"is_playing\":true,\"progress_ms\":1000,\"item\":{\"id\":\"trk\",\"name\":\"Song\",\"duration_ms\":240000,"
              "\"artists\":[{\"name\":\"B\"}],\"album\":{\"name\":\"Al\",\"images\":[{\"url\":\"" +
                  (base + "/img/0.png").toStdString() + "\",\"width\":300}]}}}");

    QVERIFY(deck.start());
    test::AppProcess app;
    QVERIFY(app.start({{"setup_complete", "true"},
                       {"selected_port", deck.path()},
                       {"widget_music_source", "spotify"},
                       {"spotify_carousel_pinned", "[\"spotify:playlist:p7\"]"},
                       {"spotify_api_base", SpotifyClient::API()},
                       {"spotify_token_url", SpotifyClient::TOKEN_URL()}},
                      {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address()}));
    QVERIFY2(deck.wait_for_line("READY", 60000), qPrintable(app.output()));
    // The music page builds the client from the stored credentials; the source starts.
    deck.send_line("STATE,PAGE,SPOTIFY");
    QVERIFY2(deck.wait_for_line("MUSICMODE=spotify", 10000), qPrintable(app.output()));

    deck.send_line("SPOT_BROWSE,PLAYLISTS");
    QVERIFY2(deck.wait_for([&] { return deck.line_texts().filter(QRegularExpression("^SPOTLIST=playlists\\|12\\|Mix 0\\|spotify:playlist:p0\\|")).size() == 1; }, 10000),
             qPrintable(app.output()));

    deck.send_line("SPOT_BROWSE,CAROUSEL");
    QVERIFY2(deck.wait_for([&] { return payloads(deck, "SPOTCOVER,").size() == 10; }, 20000), qPrintable(app.output()));
    const QStringList lines = deck.line_texts();
    const int car = lines.indexOf(QRegularExpression("^SPOTCAROUSEL=.*"));
    QVERIFY(car >= 0);
    QVERIFY(lines[car].startsWith("SPOTCAROUSEL=12|Mix 7|Me|spotify:playlist:p7|Mix 0|Me|spotify:playlist:p0|"));
    QCOMPARE(lines[car + 1], QString("SPOTPINS=1"));
    const QList<int> order{7, 0, 1, 2, 3, 4, 5, 6, 8, 9};
    const auto covers = payloads(deck, "SPOTCOVER,");
    for (int i = 0; i < 10; ++i) {
      QCOMPARE(covers[i].header, QString("SPOTCOVER,%1,80,80,12800").arg(i));
      QCOMPARE(covers[i].data.size(), 12800);
      const QColor c = color(order[i]);
      const int v = static_cast<unsigned char>(covers[i].data[0]) | (static_cast<unsigned char>(covers[i].data[1]) << 8);
      QCOMPARE(v, int(_rgb565_value(c.red(), c.green(), c.blue())));
    }

    // Devices asked for together with a cover the deck holds for 2 s before its OK: the
    // answer is held while the cover owns the link and goes out right after it.
    // (After the playing track's album art went: lines the deck sends while another transfer
    // owns the link are read, and dropped, by that transfer. The track's last line, written
    // after the art's last byte, shows the link free again: no line is written while a
    // transfer owns it.)
    QVERIFY(deck.wait_for([&] {
      const auto art = payloads(deck, "ALBUMART,");
      if (art.size() != 1 || deck.count("SPOTIFYDEVICE=") != 1) return false;
      for (const auto& l : deck.lines())
        if (l.text.startsWith("SPOTIFYDEVICE=")) return l.t > art.first().t_end;
      return false;
    }, 15000));
    test::FakeDeck::Script slow;
    slow.ok_delay_ms = 2000;
    deck.set_transfer_script("SPOTCOVER", slow);
    deck.send_raw("SPOT_DEVICES\nSPOT_MORECOVERS,11\n");
    QVERIFY2(deck.wait_for([&] { return payloads(deck, "SPOTCOVER,11,").size() == 1; }, 10000), qPrintable(app.output()));
    QVERIFY2(deck.wait_for_line("SPOTDEVICES=1|Desk|d1|Computer|1", 10000), qPrintable(app.output()));
    double t_line = 0;
    for (const auto& l : deck.lines())
      if (l.text.startsWith("SPOTDEVICES=")) t_line = l.t;
    QVERIFY(t_line >= payloads(deck, "SPOTCOVER,11,").first().t_end);

    deck.send_line("SPOT_LIKE,1");
    QVERIFY(test::wait_until([&] { return fake.calls("PUT", "/v1/me/library").size() == 1; }, 10000));
    QCOMPARE(QString::fromStdString(fake.calls("PUT", "/v1/me/library")[0].query), QString("uris=spotify:track:trk"));
    deck.send_line("SPOT_SEEK,50");
    QVERIFY(test::wait_until([&] { return fake.calls("PUT", "/v1/me/player/seek").size() == 1; }, 10000));
    QCOMPARE(QString::fromStdString(fake.calls("PUT", "/v1/me/player/seek")[0].query), QString("position_ms=120000"));
    QVERIFY(app.process().running());
    app.stop();
  }
};

OSTREL_QTEST_CORE_MAIN(TestSpotifyBrowseE2E)
#include "test_spotify_browse_e2e.moc"
