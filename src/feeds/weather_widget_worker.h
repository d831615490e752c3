#pragma once
// One weather fetch for the WEATHER widget on a thread of its own: the place, then the
// forecast, turned into a WeatherResult; reported only on success, every failure logged.
#include "feeds/fetch_thread.h"
#include "feeds/weather_data.h"
#include "feeds/weather_services.h"

#include <QDateTime>

#include <functional>

namespace ostrel {

class WeatherWidgetWorker : public FetchThread {
  Q_OBJECT
 public:
  using Now = std::function<QDateTime()>;
  WeatherWidgetWorker(const QString& location, bool use_celsius, const WeatherServices& services, Now now = {},
                      QObject* parent = nullptr);

 signals:
  void weather_data_fetched(const ostrel::WeatherResult& result);

 protected:
  void run() override;

 private:
  const QString _location;
  const bool _celsius;
  const WeatherServices _services;
  Now _now;
};

}  // namespace ostrel
