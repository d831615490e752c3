#pragma once
// The screen feeds of the deck, built once by the application's wiring: the dispatcher (the
// device-session participant that starts and stops them) and every built-in feed, joined to
// it under the widget or page name the deck reports. A new feed is built here and added to
// the dispatcher in the constructor; nothing else changes.
#include "device/device_participant.h"
#include "feeds/feed_dispatcher.h"
#include "feeds/feed_timings.h"
#include "feeds/now_playing_feed.h"

#include <QSettings>

#include <memory>

namespace ostrel {

class ClockFeed;
class ObsModeFeed;
class ObsWidgetFeed;
class StatsPageFeed;
class StatsWidgetFeed;
class WeatherFeed;
class NowPlayingFeed;
class LibraryBrowser;
class ScreenshotFeed;
class SmartHomeFeed;
class StocksFeed;
class PrinterFeed;

class DeviceFeeds {
 public:
  DeviceFeeds(QSettings* settings, FeedDispatcher::ReaderFn get_reader, FeedTimings timings = {},
              NowPlayingOptions now_playing = {});
  ~DeviceFeeds();

  // Registered with the device session at DeviceParticipant::kFeeds.
  FeedDispatcher* dispatcher() const { return _dispatcher.get(); }
  // Registered at DeviceParticipant::kFeeds as well: at quit the cover downloads and their
  // background jobs end.
  DeviceParticipant* image_jobs() const;

  ClockFeed* clock() const { return _clock.get(); }
  WeatherFeed* weather() const { return _weather.get(); }
  NowPlayingFeed* now_playing() const { return _now_playing.get(); }
  // The deck's music controls and library browser; registered at DeviceParticipant::kFeeds.
  LibraryBrowser* library_browser() const { return _library_browser.get(); }
  // Desktop screenshots the deck asks for; registered at DeviceParticipant::kFeeds.
  ScreenshotFeed* screenshots() const { return _screenshots.get(); }
  StatsWidgetFeed* stats() const { return _stats.get(); }
  StatsPageFeed* stats_page() const { return _stats_page.get(); }
  ObsWidgetFeed* obs_widget() const { return _obs_widget.get(); }
  ObsModeFeed* obs_mode() const { return _obs_mode.get(); }
  SmartHomeFeed* smart_home() const { return _smart_home.get(); }
  StocksFeed* stocks() const { return _stocks.get(); }
  PrinterFeed* printer() const { return _printer.get(); }

  // After the user changed a widget's settings: the feed of `widget` ("WEATHER", "STOCKS",
  // "SMARTHOME", "PRINTER", ...) starts afresh with them when the deck shows that widget;
  // otherwise nothing happens (it reads them when the widget next comes up). True when it
  // restarted.
  bool restart_widget_feed(const QString& widget) { return _dispatcher->restart_widget_feed(widget); }

 private:
  class ImageJobs;
  std::unique_ptr<FeedDispatcher> _dispatcher;
  std::unique_ptr<ClockFeed> _clock;
  std::unique_ptr<WeatherFeed> _weather;
  std::unique_ptr<NowPlayingFeed> _now_playing;
  std::unique_ptr<LibraryBrowser> _library_browser;
  std::unique_ptr<ScreenshotFeed> _screenshots;
  std::unique_ptr<StatsWidgetFeed> _stats;
  std::unique_ptr<StatsPageFeed> _stats_page;
  std::unique_ptr<ObsWidgetFeed> _obs_widget;
  std::unique_ptr<ObsModeFeed> _obs_mode;
  std::unique_ptr<SmartHomeFeed> _smart_home;
  std::unique_ptr<StocksFeed> _stocks;
  std::unique_ptr<PrinterFeed> _printer;
  std::unique_ptr<ImageJobs> _image_jobs;
};

}  // namespace ostrel
