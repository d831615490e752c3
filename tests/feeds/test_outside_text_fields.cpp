// Text from outside (lyrics, titles, names a service or a player gives) in the deck's feed
// lines: U+001F, the lyrics line's separator and the one control character the line writer
// lets through, never reaches a line in such text, so it can add no field to the lyrics line
// nor bring the character into any other.
#include "core/json.h"
#include "feeds/lyrics_fetch_worker.h"
#include "feeds/now_playing_feed.h"
#include "feeds/spotify_action_worker.h"
#include "feeds/stats_sample.h"
#include "feeds/weather_data.h"
#include "integrations/spotify/spotify_client.h"
#include "support/test_env.h"

#include <QtTest>

using namespace ostrel;

namespace {

const QChar kUs(0x1F);

QString with_us(const QString& a, const QString& b) { return a + kUs + b; }

}  // namespace

class TestOutsideTextFields : public QObject {
  Q_OBJECT
 private slots:
  // The lyrics line keeps exactly its own separator, after the index; a lyric holding more
  // gives its text without them.
  void the_lyrics_line_has_one_separator() {
    const QString line = _spotify_lyrics_line(4, with_us(with_us("one", "two"), "three"));
    QCOMPARE(line, QString("SPOTIFYLYRICS=4") + kUs + "onetwothree");
    QCOMPARE(_spotify_lyrics_line(0, QString(kUs)), QString("SPOTIFYLYRICS=0") + kUs);
  }

  // Every other line built from outside text carries none of it.
  void other_lines_carry_none() {
    NowPlayingRecord r;
    r.track_id = "t1";
    r.title = with_us("Song", "Band");
    r.artist = with_us("Band", "");
    r.album = with_us("Album", "x");
    r.next_song = with_us("Next", "y");
    r.device = with_us("Desk", "z");
    r.repeat = "off";
    r.duration_ms = 1000;

    WeatherResult w;
    w.location = with_us("Oslo", "Bergen");
    w.condition = with_us("Rain", "");

    Json devices = Json::array();
    devices.push_back({{"id", "d1"}, {"name", to_std(with_us("Kitchen", "Hall"))}, {"type", "Speaker"}});

    struct Row {
      const char* name;
      QStringList lines;
    } rows[] = {
        {"now playing", _now_playing_lines(r, nullptr, true)},
        {"widget field", {_multi_field(with_us("a|b", "c"))}},
        {"weather", {_multi_weather_line(w)}},
        {"playlists", {_browse_playlists_line({PlaylistRef{with_us("Mix", "Tape"), "spotify:playlist:1"}})}},
        {"devices", {_browse_devices_line(devices)}},
        {"processes", {_multi_proc_line({ProcShare{with_us("evil", "app"), 12.5}})}},
    };
    for (const Row& row : rows) {
      QVERIFY2(!row.lines.isEmpty(), row.name);
      for (const QString& line : row.lines) QVERIFY2(!line.contains(kUs), qPrintable(QString(row.name) + ": " + line));
    }
    QVERIFY(rows[0].lines.contains("SPOTIFYTITLE=SongBand"));
    QCOMPARE(rows[1].lines.first(), QString("a bc"));
  }
};

OSTREL_QTEST_CORE_MAIN(TestOutsideTextFields)
#include "test_outside_text_fields.moc"
