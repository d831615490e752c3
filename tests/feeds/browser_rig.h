#pragma once
// The deck's music controls inside one process: a real reader on the fake deck, the view
// dispatcher, the now-playing feed with a quiet source, the library browser, and the loopback
// Spotify Web API fake holding a library (playlists with covers it serves itself, tracks,
// devices) and recording every call.
#include "core/credential_store.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "device/reader_fixture.h"
#include "feeds/cover_cache.h"
#include "feeds/feed_dispatcher.h"
#include "feeds/library_browser.h"
#include "feeds/now_playing_feed.h"
#include "feeds/playlist_carousel.h"
#include "now_playing_rig.h"
#include "picture_helpers.h"
#include "support/memory_credential_store.h"
#include "support/spotify_web_fake.h"
#include "support/test_env.h"

#include <QtTest>

namespace ostrel::test::browse {

using np::QuietSource;

// A distinct solid colour per playlist index.
inline QColor cover_color(int i) { return QColor::fromHsv((i * 37) % 360, 200, 60 + (i * 13) % 180); }

inline std::string playlists_json(int n, const QString& img_base, const QSet<int>& without_cover = {}) {
  std::string items;
  for (int i = 0; i < n; ++i) {
    if (i) items += ",";
    const std::string id = "pl" + std::to_string(i);
    const std::string images = without_cover.contains(i)
                                   ? "[]"
                                   : "[{\"url\":\"" + (img_base + QString("/img/%1.png").arg(i)).toStdString() + "\"}]";
    items += "{\"name\":\"List " + std::to_string(i) + "\",\"uri\":\"spotify:playlist:" + id +
             "\",\"owner\":{\"display_name\":\"Owner " + std::to_string(i) + "\"},\"images\":" + images +
             ",\"tracks\":{\"total\":" + std::to_string(10 + i) + "}}";
  }
  return "{\"items\":[" + items + "]}";
}

inline std::string tracks_json(int n, const QString& img_base) {
  std::string items;
  for (int i = 0; i < n; ++i) {
    if (i) items += ",";
    items += "{\"track\":{\"name\":\"Song " + std::to_string(i) + "\",\"uri\":\"spotify:track:t" + std::to_string(i) +
             "\",\"artists\":[{\"name\":\"Band\"}],\"album\":{\"images\":[{\"url\":\"" +
             (img_base + QString("/thumb/%1.png").arg(i)).toStdString() + "\",\"width\":64}]}}}";
  }
  return "{\"items\":[" + items + "]}";
}

struct Rig {
  test::TestEnv env;
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  test::FakeSpotify fake;
  test::ConnectedReader c;
  std::unique_ptr<QSettings> settings = open_settings();
  std::shared_ptr<CDCReader> reader;
  std::unique_ptr<FeedDispatcher> view;
  std::unique_ptr<NowPlayingFeed> np;
  std::unique_ptr<LibraryBrowser> browser;
  QString img_base;
  int mark = 0;
  // Lines the reader handed to the window's thread, and the last barrier line sent.
  QObject rx_context;
  QStringList rx;
  int barriers = 0;

  explicit Rig(bool linked = true) {
    set_credential_store(store);
    _clear_spotify_client_cache();
    CarouselState::_reset_for_tests();
    _spot_thumb_cache().clear();
    _reset_cover_cache_for_tests();
    img_base = SpotifyClient::API();
    img_base.chop(3);  // "/v1"
    if (linked) {
      _set_secret("spotify_access_token", "tok");
      _set_secret("spotify_refresh_token", "ref");
      _set_secret("spotify_client_id", "cid");
    }
    for (int i = 0; i < 60; ++i) {
      const QByteArray png = png_of(solid(cover_color(i), 120, 120));
      fake.on(QString("GET /img/%1.png").arg(i).toStdString(), [png](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        res.set_content(png.toStdString(), "image/png");
      });
      const QByteArray thumb = png_of(solid(cover_color(i + 100), 64, 64));
      fake.on(QString("GET /thumb/%1.png").arg(i).toStdString(), [thumb](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        res.set_content(thumb.toStdString(), "image/png");
      });
    }
  }

  static QImage solid(QColor color, int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(color);
    return img;
  }

  bool open(const QString& source = "spotify", BrowseTimings t = fast()) {
    settings->setValue("widget_music_source", source);
    settings->sync();
    if (!c.open()) return false;
    if (source == "spotify" && !_get_spotify_client(settings.get())) return false;
    reader = std::shared_ptr<CDCReader>(c.reader.get(), [](CDCReader*) {});
    view = std::make_unique<FeedDispatcher>([this] { return reader; });
    NowPlayingOptions o;
    o.widget_start_ms = 0;
    o.page_start_ms = 0;
    o.make_source = [](const QString&) { return new QuietSource; };
    np = std::make_unique<NowPlayingFeed>(view.get(), settings.get(), o);
    view->add_widget_feed(NowPlayingFeed::kView, np->widget_face());
    view->add_page_feed(NowPlayingFeed::kView, np->page_face());
    browser = std::make_unique<LibraryBrowser>(view.get(), np.get(), settings.get(), t);
    view->reader_started(reader);
    browser->reader_started(reader);
    QObject::connect(reader.get(), &CDCReader::raw_rx, &rx_context, [this](const QString& l) { rx << l; },
                     Qt::QueuedConnection);
    next();
    return true;
  }
  static BrowseTimings fast() {
    BrowseTimings t;
    t.precache_delay = 0;
    t.action.transfer_settle_s = 0.05;
    return t;
  }
  QStringList lines() const { return c.deck.line_texts().mid(mark); }
  // Waits with the event loop running (queued signals reach the browser meanwhile).
  bool wait_line(const QString& text, int ms = 5000, int from = 0) {
    return test::wait_until([&] { return c.deck.line_texts().mid(from).contains(text); }, ms);
  }
  bool wait(const std::function<bool()>& cond, int ms = 5000) { return test::wait_until(cond, ms); }
  void next() { mark = c.deck.line_texts().size(); }
  QList<test::FakeDeck::Payload> payloads(const QString& prefix) const {
    QList<test::FakeDeck::Payload> out;
    for (const auto& p : c.deck.payloads())
      if (p.header.startsWith(prefix)) out << p;
    return out;
  }
  // The deck sends a line; the test waits until the browser has nothing left running. A line
  // the program ignores follows it: once the window's thread has heard of that one, it has
  // had every signal the reader sent for the line before it (one thread, in order).
  void send(const QString& line) {
    c.deck.send_line(line);
    const QString barrier = QStringLiteral("RIG_BARRIER,%1").arg(++barriers);
    c.deck.send_line(barrier);
    test::wait_until([&] { return rx.contains(barrier); }, 10000);
    idle();
  }
  void idle() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      browser->wait_idle();
      QTest::qWait(30);
    }
  }
  ~Rig() {
    if (browser) browser->quitting();
    browser.reset();
    if (np) np->shutdown();
    np.reset();
    view.reset();
    c.stop();
    _clear_spotify_client_cache();
    set_credential_store(nullptr);
  }
};

}  // namespace ostrel::test::browse
