#include "feeds/device_feeds.h"

#include "feeds/clock_feed.h"
#include "feeds/cover_cache.h"
#include "feeds/weather_feed.h"

namespace ostrel {

class DeviceFeeds::ImageJobs : public DeviceParticipant {
 public:
  void quit() override { _stop_cover_jobs(); }
};

DeviceFeeds::DeviceFeeds(QSettings* settings, FeedDispatcher::ReaderFn get_reader, FeedTimings timings)
    : _dispatcher(std::make_unique<FeedDispatcher>(std::move(get_reader))),
      _clock(std::make_unique<ClockFeed>(_dispatcher.get(), settings, timings)),
      _weather(std::make_unique<WeatherFeed>(_dispatcher.get(), settings, timings)),
      _image_jobs(std::make_unique<ImageJobs>()) {
  FeedOptions with_reader;
  with_reader.stops_with_reader = true;
  _dispatcher->add_widget_feed(ClockFeed::kWidget, _clock.get(), with_reader);
  _dispatcher->add_widget_feed(WeatherFeed::kWidget, _weather.get(), with_reader);
}

DeviceParticipant* DeviceFeeds::image_jobs() const { return _image_jobs.get(); }

DeviceFeeds::~DeviceFeeds() {
  // Feeds go before the dispatcher that tells them what shows.
  _dispatcher->remove_feed(_clock.get());
  _dispatcher->remove_feed(_weather.get());
  _weather.reset();
  _clock.reset();
}

}  // namespace ostrel
