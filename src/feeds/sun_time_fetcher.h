#pragma once
// Today's sunrise and sunset at the user's place, fetched once per start on a thread of its
// own; reported only on success.
#include "feeds/fetch_thread.h"
#include "feeds/weather_services.h"

#include <QString>

#include <utility>

namespace ostrel {

// "HH:MM" (24-hour) to "h:MM AM" / "h:MM PM"; "--" when the first two ":"-separated parts
// are not whole numbers.
QString _format_sun_time(const QString& text);
// The first sunrise and sunset of the forecast's daily lists, formatted; "--" for a missing one.
std::pair<QString, QString> _sun_times_from_forecast(const Json& forecast);

class SunTimeFetcher : public FetchThread {
  Q_OBJECT
 public:
  SunTimeFetcher(const QString& location, const WeatherServices& services, QObject* parent = nullptr);

 signals:
  void sun_times_fetched(const QString& sunrise, const QString& sunset);

 protected:
  void run() override;

 private:
  const QString _location;
  const WeatherServices _services;
};

}  // namespace ostrel
