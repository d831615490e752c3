// Now playing: the palette of a 640x640 cover, and a new track from the source's record to
// the last text line on the link (a real reader on the fake deck; no cover, so no transfer).
#include "bench_goals.h"
#include "bench_cover.h"
#include "core/settings.h"
#include "device/reader_fixture.h"
#include "feeds/album_palette.h"
#include "feeds/feed_dispatcher.h"
#include "feeds/now_playing_feed.h"
#include "support/test_env.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

using namespace ostrel;

namespace {

bench::Goals g_goals;

// Prints the spread and judges the median against the goal.
void report(const char* what, std::vector<double> ms, double goal_ms) {
  // The samples come in by value, so sorting leaves the caller's list alone. There must be at
  // least one: 200 samples give index 100 for the median and 190 for p95, while an empty list
  // would be read out of bounds.
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  std::printf("%s: median %.3f ms, p95 %.3f ms\n", what, median, ms[ms.size() * 95 / 100]);
  g_goals.at_most(std::string(what) + ", median", median, goal_ms, "ms");
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  test::TestEnv env;
  QGuiApplication app(argc, argv);

  const QImage big = cover(640);
  std::vector<double> palette;
  volatile int sink = 0;
  for (int i = 0; i < 200; ++i) {
    const double t = now_ms();
    // Even passes use BLEND and odd ones ACCENT, 100 each, so the median covers both modes.
    // Storing the size in a volatile keeps the result in use.
    sink = _extract_spotify_palette(big, i % 2 ? "ACCENT" : "BLEND").first.size();
    palette.push_back(now_ms() - t);
  }
  (void)sink;
  report("palette of a 640x640 cover", palette, 10.0);

  test::ConnectedReader c;
  if (!c.open()) {
    g_goals.not_measured("new track to its last text line (the fake deck did not come up)");
    return g_goals.finish();
  }
  // The deleter does nothing because `c` still owns the reader; this pointer only lends it to the
  // dispatcher.
  std::shared_ptr<CDCReader> reader(c.reader.get(), [](CDCReader*) {});
  std::unique_ptr<QSettings> settings = open_settings();
  FeedDispatcher view([&] { return reader; });
  NowPlayingFeed feed(&view, settings.get());
  view.add_widget_feed(NowPlayingFeed::kView, feed.widget_face());
  view.add_page_feed(NowPlayingFeed::kView, feed.page_face());
  view._on_screen_changed(QStringLiteral("SPOTIFY"));
  std::vector<double> track;
  for (int i = 0; i < 40; ++i) {
    NowPlayingRecord r;
    r.track_id = QStringLiteral("t%1").arg(i);
    r.title = QStringLiteral("Title %1").arg(i);
    r.artist = QStringLiteral("Artist %1").arg(i);
    r.album = QStringLiteral("Album %1").arg(i);
    r.position_ms = 1000;
    r.duration_ms = 200000;
    r.is_playing = true;
    // 1000 ms shows as 0:01 and 200000 ms as 200 s, or 3:20. The text is the same for every track,
    // so a new arrival is told by the count rising above `before`.
    const QString last = QStringLiteral("SPOTIFYTIME=0:01 / 3:20");
    const int before = c.deck.count(last);
    // Taken from the deck's own clock, in seconds, so that it compares with the line stamps `l.t`;
    // `now_ms` is not used here.
    const double t = test::FakeDeck::now() * 1000.0;
    feed._on_spotify_data(make_now_playing(r));
    double arrived = 0;
    c.deck.wait_for(
        [&] {
          for (const auto& l : c.deck.lines())
            if (l.text == last && l.t * 1000.0 >= t) arrived = l.t * 1000.0;
          return c.deck.count(last) > before;
        },
        2000);
    if (i > 0 && arrived > 0) track.push_back(arrived - t);  // the first leaves the empty cache
    QCoreApplication::processEvents();
  }
  // `report` needs at least one sample.
  if (track.empty()) {
    g_goals.not_measured("new track to its last text line (no track line arrived)");
    return g_goals.finish();
  }
  report("new track to its last text line", track, 50.0);
  feed.shutdown();
  return g_goals.finish();
}
