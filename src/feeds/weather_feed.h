#pragma once
// The WEATHER widget: a fetch 1.2 s after the widget comes up and every 15 minutes while it
// stays; every result that arrives while it is shown is sent, changed or not. A stopped
// feed stops listening to its fetches, which finish in the background.
#include "feeds/feed_dispatcher.h"
#include "feeds/feed_timings.h"
#include "feeds/fetch_thread.h"
#include "feeds/weather_data.h"

#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QTimer>

#include <memory>

namespace ostrel {

class WeatherWidgetWorker;

class WeatherFeed : public QObject, public DeviceFeed {
  Q_OBJECT
 public:
  static inline const QString kWidget = QStringLiteral("WEATHER");

  WeatherFeed(FeedDispatcher* view, QSettings* settings, FeedTimings timings = {}, QObject* parent = nullptr);
  ~WeatherFeed() override;

  // DeviceFeed.
  void start(const ViewChange&) override { _start_weather_sender(); }
  void stop() override { _stop_weather_sender(); }
  void shutdown() override;

  // Also the settings view's, after the place or the unit changed.
  void _start_weather_sender();
  void _stop_weather_sender();
  void _fetch_weather();

  bool running() const { return _weather_timer != nullptr; }
  int fetches() const { return _fetches.count(); }

 public slots:
  void _on_weather_data(const ostrel::WeatherResult& result);

 private:
  FeedDispatcher* _view;
  QSettings* _settings;
  FeedTimings _timings;
  std::unique_ptr<QTimer> _weather_timer;
  QPointer<WeatherWidgetWorker> _weather_worker;
  quint64 _generation = 0;  // fetches started before the last stop report to nobody
  FetchThreads _fetches;
};

}  // namespace ostrel
