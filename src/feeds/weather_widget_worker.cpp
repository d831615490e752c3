/*
 * Runs one weather fetch from start to end on its own thread: resolve the place, request its
 * forecast, convert the answer and emit the result. Each step needs the one before it, and an
 * exception in any of them skips the signal.
 */
#include "feeds/weather_widget_worker.h"

#include "core/json.h"
#include "core/log.h"

namespace ostrel {

// The inputs are copied into members, so run() does not depend on the caller's objects. An empty
// clock function is replaced by the system clock.
WeatherWidgetWorker::WeatherWidgetWorker(const QString& location, bool use_celsius, const WeatherServices& services,
                                         Now now, QObject* parent)
    : FetchThread(parent),
      _location(location),
      _celsius(use_celsius),
      _services(services),
      _now(now ? std::move(now) : Now(&QDateTime::currentDateTime)) {
  qRegisterMetaType<ostrel::WeatherResult>("ostrel::WeatherResult");
}

void WeatherWidgetWorker::run() {
  run_contained(
      [this] {
        try {
          const Place place = _resolve_place(_location, _services, keep_going());
          const QString unit = _celsius ? QStringLiteral("celsius") : QStringLiteral("fahrenheit");
          const QString wind = _celsius ? QStringLiteral("kmh") : QStringLiteral("mph");
          // Two days are needed because the last slot lies 12 hours ahead: from 23:00 it falls at
          // 11:00 tomorrow. The "auto" time zone puts the hours on the place's clock, as
          // _weather_from_forecast expects, and the wind unit must agree with the one it writes
          // into the result.
          const Json forecast = _feed_get_json(
              _services.forecast, QStringLiteral("/v1/forecast"),
              {{QStringLiteral("latitude"), QString::number(place.latitude, 'g', 10)},
               {QStringLiteral("longitude"), QString::number(place.longitude, 'g', 10)},
               {QStringLiteral("current"), QStringLiteral("temperature_2m,weather_code,is_day,wind_speed_10m,uv_index")},
               {QStringLiteral("hourly"), QStringLiteral("temperature_2m,weather_code,precipitation_probability")},
               {QStringLiteral("daily"),
                QStringLiteral("precipitation_probability_max,temperature_2m_max,temperature_2m_min")},
               {QStringLiteral("temperature_unit"), unit},
               {QStringLiteral("wind_speed_unit"), wind},
               {QStringLiteral("timezone"), QStringLiteral("auto")},
               {QStringLiteral("forecast_days"), QStringLiteral("2")}},
              8.0, keep_going(), {}, &_forecast_keep());
          const WeatherResult result = _weather_from_forecast(forecast, place.label, _celsius, _now());
          emit weather_data_fetched(result);
        } catch (const std::exception& e) {
          qWarning("Weather fetch failed: %s", e.what());
        }
      },
      QStringLiteral("WeatherWidgetWorker"));
}

}  // namespace ostrel
