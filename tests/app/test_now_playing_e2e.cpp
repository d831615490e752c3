// The built program with the fake deck on its music page and fake MPRIS players on a private
// session bus, read through the real playerctl: the deck gets the source, the track's lines,
// one cover per track (not per poll) with its colours, and its play/pause reaches the player
// it shows.
#include "feeds/mpris_player_fixture.h"
#include "support/child_process.h"
#include "support/fake_deck.h"
#include "support/test_env.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QtTest>

using namespace ostrel;

namespace {

QString write_cover(const QString& name, QColor color) {
  QImage img(300, 300, QImage::Format_RGB32);
  img.fill(color);
  const QString path = QDir::homePath() + "/covers/" + name;
  QDir().mkpath(QDir::homePath() + "/covers");
  img.save(path, "PNG");
  return QUrl::fromLocalFile(path).toString();
}

int art_count(const test::FakeDeck& deck) {
  int n = 0;
  for (const auto& p : deck.payloads())
    if (p.header.startsWith("ALBUMART,")) ++n;
  return n;
}

// The program on the fake deck with the computer's media sessions as its source, the deck
// then showing its music page.
bool start_on_the_music_page(test::AppProcess& app, test::FakeDeck& deck, test::PrivateSessionBus& bus,
                             const QStringList& env = {}) {
  if (!app.start({{"setup_complete", "true"}, {"selected_port", deck.path()}, {"widget_music_source", "smtc"}},
                 QStringList{"DBUS_SESSION_BUS_ADDRESS=" + bus.address()} + env))
    return false;
  if (!deck.wait_for_line("READY", 60000)) {
    qWarning().noquote() << app.output();
    return false;
  }
  deck.send_line("STATE,PAGE,SPOTIFY");
  return true;
}

}  // namespace

class TestNowPlayingE2E : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    OSTREL_REQUIRE_TOOL("playerctl");
    OSTREL_REQUIRE_TOOL("dbus-daemon");
  }

  void mpris_player_on_the_music_page() {
    test::TestEnv env;
    test::PrivateSessionBus bus;
    QVERIFY2(bus.start(), qPrintable(bus.error()));
    test::FakeMprisPlayer shown(bus, "shown"), other(bus, "other");
    QVERIFY(shown.start());
    QVERIFY(other.start());
    QVERIFY(other.set_track("Elsewhere", "Nobody", "", "", 100'000'000));
    QVERIFY(other.set_status("Paused"));
    QVERIFY(shown.set_track("Song One", "The Band", "First Album", write_cover("one.png", Qt::red), 200'000'000));
    QVERIFY(shown.set_position(30'000'000));
    QVERIFY(shown.set_status("Playing"));

    test::FakeDeck deck;
    QVERIFY(deck.start());
    test::AppProcess app;
    QVERIFY(start_on_the_music_page(app, deck, bus));
    QVERIFY2(deck.wait_for_line("MUSICMODE=smtc", 5000), qPrintable(app.output()));
    QVERIFY2(deck.wait_for_line("SPOTIFYTITLE=Song One", 15000), qPrintable(app.output()));
    QVERIFY(deck.wait_for_line("SPOTIFYDEVICE=First Album", 5000));  // the batch's last line
    // The cover and its colours follow, with the text or after it (a busy machine's text does
    // not wait for its cover beyond the deck's bound).
    QVERIFY(deck.wait_for([&] { return art_count(deck) == 1; }, 10000));
    QVERIFY(deck.wait_for_line("SPOTIFYBACK=821616,0", 10000));
    QCOMPARE(deck.count("SPOTIFYBACK=821616,0"), 1);
    QVERIFY(deck.count("SPOTIFYCOLOR=560F0F,0") == 1);
    QVERIFY(deck.count("SPOTIFYARTIST=The Band") == 1);
    QVERIFY(deck.count("SPOTIFYALBUM=First Album") == 1);
    QVERIFY(deck.count("SPOTIFYPLAYING=1") == 1);
    QCOMPARE(deck.count("MUSICMODE=smtc"), 2);  // the page's entry and the source's start
    QList<test::FakeDeck::Payload> art;
    for (const auto& p : deck.payloads())
      if (p.header.startsWith("ALBUMART,")) art << p;
    QCOMPARE(art.size(), 1);
    QCOMPARE(art.first().header, QString("ALBUMART,175,175,61250"));
    QCOMPARE(art.first().data.size(), 61250);

    // Polls go on every 1.2 s, each carrying the cover: it is not sent again.
    QTest::qWait(4500);
    QCOMPARE(art_count(deck), 1);

    // A new track brings its own cover once.
    QVERIFY(shown.set_track("Song Two", "The Band", "First Album", write_cover("two.png", Qt::blue), 180'000'000));
    QVERIFY2(deck.wait_for_line("SPOTIFYTITLE=Song Two", 15000), qPrintable(app.output()));
    QVERIFY(deck.wait_for([&] { return art_count(deck) == 2; }, 10000));
    QTest::qWait(3000);
    QCOMPARE(art_count(deck), 2);

    // The deck's play/pause goes to the player it shows.
    deck.send_line("SPOT_PLAYPAUSE");
    QVERIFY(test::wait_until([&] { return shown.calls().contains("PlayPause"); }, 10000));
    QVERIFY(deck.wait_for_line("SPOTIFYPLAYING=0", 10000));
    QCOMPARE(other.calls(), QStringList());
    QVERIFY(app.process().running());
    app.stop();
  }

  // A player that names no cover: its title reaches the deck soon after the page opens,
  // without the wait that lets a cover catch up with its text.
  void a_player_without_a_cover_shows_its_title_at_once() {
    test::TestEnv env;
    test::PrivateSessionBus bus;
    QVERIFY2(bus.start(), qPrintable(bus.error()));
    test::FakeMprisPlayer player(bus, "plain");
    QVERIFY(player.start());
    QVERIFY(player.set_track("No Cover Here", "Someone", "Some Album", "", 200'000'000));
    QVERIFY(player.set_status("Playing"));

    test::FakeDeck deck;
    QVERIFY(deck.start());
    test::AppProcess app;
    // A track waits an hour here for its cover: a title that waited for one never shows.
    QVERIFY(start_on_the_music_page(app, deck, bus, {"OSTREL_TEST_COVER_WAIT_S=3600"}));
    QVERIFY2(deck.wait_for_line("SPOTIFYTITLE=No Cover Here", 15000), qPrintable(app.output()));
    QVERIFY(deck.wait_for_line("SPOTIFYARTIST=Someone", 5000));
    QCOMPARE(art_count(deck), 0);
    app.stop();
  }

  // Any web page playing in a browser names its own title: line breaks in a player's title,
  // artist and album followed by deck commands reach the deck inside their own lines, and
  // none of those commands as a line of its own.
  void hostile_titles_stay_inside_their_lines() {
    test::TestEnv env;
    test::PrivateSessionBus bus;
    QVERIFY2(bus.start(), qPrintable(bus.error()));
    test::FakeMprisPlayer page(bus, "browser");
    QVERIFY(page.start());
    QVERIFY(page.set_track("Evil\nFACTORY_RESET", "Band\r\nWIDGET_HIDE,evil,1", "Album\rENTER_STORAGE", "", 200'000'000));
    QVERIFY(page.set_status("Playing"));

    test::FakeDeck deck;
    deck.set_icons({"keep.png"});
    QVERIFY(deck.start());
    test::AppProcess app;
    QVERIFY(start_on_the_music_page(app, deck, bus));
    QVERIFY2(deck.wait_for_line("SPOTIFYTITLE=Evil FACTORY_RESET", 15000), qPrintable(deck.line_texts().mid(40).join(" / ")));
    QVERIFY(deck.wait_for_line("SPOTIFYDEVICE=Album ENTER_STORAGE", 5000));  // the batch's last line
    QCOMPARE(deck.count("SPOTIFYARTIST=Band  WIDGET_HIDE,evil,1"), 1);
    QCOMPARE(deck.count("SPOTIFYALBUM=Album ENTER_STORAGE"), 1);
    for (const QString& line : deck.line_texts())
      QVERIFY2(!line.startsWith("FACTORY_RESET") && !line.startsWith("WIDGET_HIDE") && !line.startsWith("ENTER_STORAGE") &&
                   !line.contains(QLatin1Char('\r')),
               qPrintable(line));
    QCOMPARE(deck.icons(), QStringList({"keep.png"}));
    QVERIFY(deck.hidden_widgets().isEmpty());
    QVERIFY(!deck.unplugged());
    QVERIFY(app.process().running());
    app.stop();
  }
};

OSTREL_QTEST_MAIN(TestNowPlayingE2E)
#include "test_now_playing_e2e.moc"
