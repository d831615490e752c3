/*
 * Creates the deck's feeds, registers them with one dispatcher and takes them down again in a
 * fixed order. The dispatcher gets plain pointers, while this object owns the feeds, so each
 * registered feed must be removed from it before being destroyed. Registration also decides
 * whether a feed stops when the reader goes away or only with its view.
 */
#include "feeds/device_feeds.h"

#include "feeds/clock_feed.h"
#include "feeds/cover_cache.h"
#include "feeds/library_browser.h"
#include "feeds/screenshot_feed.h"
#include "feeds/now_playing_feed.h"
#include "feeds/obs_feeds.h"
#include "feeds/printer_feed.h"
#include "feeds/smart_home_feed.h"
#include "feeds/stocks_feed.h"
#include "feeds/stats_feed.h"
#include "feeds/weather_feed.h"

namespace ostrel {

// Lets the cover cache's background work take part in the quit like the other participants: its
// quit() ends and joins those jobs.
class DeviceFeeds::ImageJobs : public DeviceParticipant {
 public:
  void quit() override { _stop_cover_jobs(); }
};

// Nearly every feed receives the raw dispatcher pointer and the library browser also the
// now-playing feed's. Members are initialised in the order the class declares them, so the
// dispatcher must be declared before the feeds, and the now-playing feed before the browser.
DeviceFeeds::DeviceFeeds(QSettings* settings, FeedDispatcher::ReaderFn get_reader, FeedTimings timings,
                         NowPlayingOptions now_playing)
    : _dispatcher(std::make_unique<FeedDispatcher>(std::move(get_reader))),
      _clock(std::make_unique<ClockFeed>(_dispatcher.get(), settings, timings)),
      _weather(std::make_unique<WeatherFeed>(_dispatcher.get(), settings, timings)),
      _now_playing(std::make_unique<NowPlayingFeed>(_dispatcher.get(), settings, std::move(now_playing))),
      _library_browser(std::make_unique<LibraryBrowser>(_dispatcher.get(), _now_playing.get(), settings)),
      _screenshots(std::make_unique<ScreenshotFeed>(
          [d = _dispatcher.get()] { return d->_get_active_reader(); }, settings)),
      _stats(std::make_unique<StatsWidgetFeed>(_dispatcher.get(), settings, timings)),
      _stats_page(std::make_unique<StatsPageFeed>(_dispatcher.get(), settings, timings)),
      _obs_widget(std::make_unique<ObsWidgetFeed>(_dispatcher.get())),
      _obs_mode(std::make_unique<ObsModeFeed>(_dispatcher.get())),
      _smart_home(std::make_unique<SmartHomeFeed>(_dispatcher.get(), settings, timings)),
      _stocks(std::make_unique<StocksFeed>(_dispatcher.get(), settings, timings)),
      _printer(std::make_unique<PrinterFeed>(_dispatcher.get(), settings, timings)),
      _image_jobs(std::make_unique<ImageJobs>()) {
  FeedOptions with_reader;
  with_reader.stops_with_reader = true;
  _dispatcher->add_widget_feed(ClockFeed::kWidget, _clock.get(), with_reader);
  _dispatcher->add_widget_feed(WeatherFeed::kWidget, _weather.get(), with_reader);
  // One now-playing object serves both the widget and the page, through two faces registered under
  // the same name.
  _dispatcher->add_widget_feed(NowPlayingFeed::kView, _now_playing->widget_face(), with_reader);
  _dispatcher->add_page_feed(NowPlayingFeed::kView, _now_playing->page_face(), with_reader);
  _dispatcher->add_widget_feed(StatsWidgetFeed::kWidget, _stats.get(), with_reader);
  _dispatcher->add_page_feed(StatsPageFeed::kPage, _stats_page.get(), with_reader);
  // OBS runs on without the deck: its feeds write nothing then and stop only with the view.
  _dispatcher->add_widget_feed(ObsWidgetFeed::kWidget, _obs_widget.get());
  _dispatcher->add_page_feed(ObsModeFeed::kPage, _obs_mode.get());
  _dispatcher->add_widget_feed(StocksFeed::kWidget, _stocks.get(), with_reader);
  // Smart home and printer poll on without the deck as OBS does; their controls work also
  // while their widget is not shown.
  _dispatcher->add_widget_feed(SmartHomeFeed::kWidget, _smart_home.get());
  _dispatcher->add_widget_feed(PrinterFeed::kWidget, _printer.get());
}

// The caller gets a plain pointer; ownership stays here, so it is valid only as long as this
// object.
DeviceParticipant* DeviceFeeds::image_jobs() const { return _image_jobs.get(); }

DeviceFeeds::~DeviceFeeds() {
  // Feeds go before the dispatcher that tells them what shows.
  for (DeviceFeed* f : {static_cast<DeviceFeed*>(_printer.get()), static_cast<DeviceFeed*>(_smart_home.get()),
                        static_cast<DeviceFeed*>(_stocks.get())})
    _dispatcher->remove_feed(f);
  // Destroyed only after the loop above has taken all three out of the dispatcher.
  _printer.reset();
  _smart_home.reset();
  _stocks.reset();
  _dispatcher->remove_feed(_clock.get());
  _dispatcher->remove_feed(_weather.get());
  // Both faces are reached through the now-playing feed, so they are removed while it still
  // exists.
  _dispatcher->remove_feed(_now_playing->widget_face());
  _dispatcher->remove_feed(_now_playing->page_face());
  _screenshots.reset();
  // Goes before the now-playing feed, whose raw pointer it was given.
  _library_browser.reset();
  _now_playing.reset();
  _dispatcher->remove_feed(_obs_widget.get());
  _dispatcher->remove_feed(_obs_mode.get());
  _obs_mode.reset();
  _obs_widget.reset();
  _dispatcher->remove_feed(_stats.get());
  _dispatcher->remove_feed(_stats_page.get());
  _stats_page.reset();
  _stats.reset();
  _weather.reset();
  _clock.reset();
}

}  // namespace ostrel
