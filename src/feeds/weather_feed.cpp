#include "feeds/weather_feed.h"

#include "core/settings.h"
#include "feeds/weather_services.h"
#include "feeds/weather_widget_worker.h"

namespace ostrel {

WeatherFeed::WeatherFeed(FeedDispatcher* view, QSettings* settings, FeedTimings timings, QObject* parent)
    : QObject(parent), _view(view), _settings(settings), _timings(std::move(timings)) {
  qRegisterMetaType<ostrel::WeatherResult>("ostrel::WeatherResult");
}

WeatherFeed::~WeatherFeed() { shutdown(); }

void WeatherFeed::_start_weather_sender() {
  _stop_weather_sender();
  _weather_timer = std::make_unique<QTimer>();
  connect(_weather_timer.get(), &QTimer::timeout, this, &WeatherFeed::_fetch_weather);
  _weather_timer->start(_timings.weather_ms);
  // Not cancelled by a stop: it finds the widget gone and does nothing.
  QTimer::singleShot(_timings.weather_first_ms, this, &WeatherFeed::_fetch_weather);
}

void WeatherFeed::_stop_weather_sender() {
  _weather_timer.reset();
  // Every fetch under way finishes in the background and reports to nobody, also one whose
  // result is already queued: a result for the place before a settings change must not
  // arrive after the restart for the new one.
  ++_generation;
  _weather_worker = nullptr;
}

void WeatherFeed::shutdown() {
  _stop_weather_sender();
  _fetches.abort_and_join();
}

void WeatherFeed::_fetch_weather() {
  if (!_view->widget_shown(kWidget)) return;
  const QString location =
      _settings->value(QStringLiteral("widget_weather_location"), QString::fromLatin1(AUTO_DETECT_LOCATION)).toString();
  const bool celsius = settings_flag(*_settings, QStringLiteral("widget_weather_celsius"), false);
  auto* worker = new WeatherWidgetWorker(location, celsius, WeatherServices::from_settings(*_settings), _timings.now);
  const quint64 generation = _generation;
  connect(
      worker, &WeatherWidgetWorker::weather_data_fetched, this,
      [this, generation](const WeatherResult& result) {
        if (generation == _generation) _on_weather_data(result);
      },
      Qt::QueuedConnection);
  _weather_worker = worker;
  _fetches.adopt(worker);
}

void WeatherFeed::_on_weather_data(const WeatherResult& result) {
  if (!_view->widget_shown(kWidget)) return;
  _view->send_widget_line(kWidget, _multi_weather_line(result));
}

}  // namespace ostrel
