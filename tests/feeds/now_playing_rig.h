#pragma once
// The now-playing feed inside one process: a real reader on the fake deck, the dispatcher
// reporting the SPOTIFY page or tile, a source that stays quiet (records are handed to the
// feed as a source would), and clocks the test steps.
#include "core/settings.h"
#include "device/reader_fixture.h"
#include "feeds/feed_dispatcher.h"
#include "feeds/now_playing_feed.h"
#include "support/test_env.h"
#include "picture_helpers.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>

namespace ostrel::test::np {


// A source that reports nothing by itself; the test hands records to the feed.
class QuietSource : public NowPlayingSource {
 public:
  std::atomic<int> refreshes{0};
  void request_refresh() override { ++refreshes; }
  void stop() override { _stop = true; }

 protected:
  void run() override {
    while (!_stop) msleep(5);
  }

 private:
  std::atomic<bool> _stop{false};
};

inline QByteArray png(QColor color, int w = 300, int h = 300) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(color);
  return png_of(img);
}

inline NowPlayingRecord track(const QString& id, qint64 pos = 7000, bool playing = true) {
  NowPlayingRecord r;
  r.track_id = id;
  r.title = "Title " + id;
  r.artist = "Artist " + id;
  r.album = "Album " + id;
  r.device = "Player";
  r.position_ms = pos;
  r.duration_ms = 200000;
  r.is_playing = playing;
  return r;
}

inline NowPlaying with_art(NowPlayingRecord r, QColor color = Qt::red) {
  r.art_bytes = png(color);
  return make_now_playing(std::move(r));
}

struct Rig {
  test::TestEnv env;
  test::ConnectedReader c;
  std::unique_ptr<QSettings> settings = open_settings();
  std::shared_ptr<CDCReader> reader;
  std::unique_ptr<FeedDispatcher> view;
  std::unique_ptr<NowPlayingFeed> feed;
  double wall = 1000.0;
  double mono = 500.0;
  QList<QuietSource*> sources;
  int mark = 0;
  // Changes the feed's options before it is made (a test's own decoder, a shorter wait).
  std::function<void(NowPlayingOptions&)> tune;

  bool open(const QString& source, const QString& page = "SPOTIFY", bool expect_worker = true) {
    settings->setValue("widget_music_source", source);
    if (!c.open()) return false;
    reader = std::shared_ptr<CDCReader>(c.reader.get(), [](CDCReader*) {});
    view = std::make_unique<FeedDispatcher>([this] { return reader; });
    NowPlayingOptions o;
    o.widget_start_ms = 0;
    o.page_start_ms = 0;
    o.wall = [this] { return wall; };
    o.mono = [this] { return mono; };
    o.lyrics_retry_ms = 300;
    o.make_source = [this](const QString&) {
      auto* s = new QuietSource;
      sources << s;
      return s;
    };
    if (tune) tune(o);
    feed = std::make_unique<NowPlayingFeed>(view.get(), settings.get(), o);
    view->add_widget_feed(NowPlayingFeed::kView, feed->widget_face());
    view->add_page_feed(NowPlayingFeed::kView, feed->page_face());
    view->reader_started(reader);
    if (page == "MULTI") {
      view->_on_screen_changed("MULTI");
      view->_on_widget_changed("SPOTIFY");
    } else {
      view->_on_screen_changed(page);
    }
    // The page's entry and the source's start each tell the deck the source.
    const int modes = (page == "SPOTIFY" ? 1 : 0) + (expect_worker ? 1 : 0);
    const bool ok = test::wait_until([&] { return c.deck.count("MUSICMODE=" + source) >= modes; }, 5000) &&
                    (!expect_worker || feed->worker() != nullptr);
    next();
    return ok;
  }
  QStringList lines() const { return c.deck.line_texts().mid(mark); }
  void next() { mark = c.deck.line_texts().size(); }
  bool wait_lines(int n, int ms = 5000) {
    return test::wait_until([&] { return lines().size() >= n; }, ms);
  }
  QList<test::FakeDeck::Payload> art() const {
    QList<test::FakeDeck::Payload> out;
    for (const auto& p : c.deck.payloads())
      if (p.header.startsWith("ALBUMART,")) out << p;
    return out;
  }
  // Waits until the feed's writer and art threads went quiet for a moment: a moment as long as
  // a step of theirs may take on this machine now (a loaded one runs them late).
  void settle(int quiet_ms = 300) {
    quiet_ms = test::deadline_ms(quiet_ms);
    int n = -1;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < test::deadline_ms(10000)) {
      const int now = c.deck.line_texts().size();
      if (now == n) break;
      n = now;
      QTest::qWait(quiet_ms);
    }
  }
  ~Rig() {
    if (feed) feed->shutdown();
    feed.reset();
    view.reset();
  }
};

}  // namespace ostrel::test::np
