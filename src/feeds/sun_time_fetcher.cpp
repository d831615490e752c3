/*
 * Finds the place's coordinates, asks the forecast service for one day of sunrise and sunset, and
 * emits both as 12-hour texts. The steps run in order on the fetcher's own thread, and an
 * exception in one of them skips the signal and is logged. A forecast that arrives without a
 * usable time still emits, with "--" in that position.
 */
#include "feeds/sun_time_fetcher.h"

#include "core/json.h"
#include "core/log.h"

#include <QStringList>

namespace ostrel {

QString _format_sun_time(const QString& text) {
  const QStringList parts = text.split(QLatin1Char(':'));
  if (parts.size() < 2) return QStringLiteral("--");
  bool ok_h = false, ok_m = false;
  const int h = parts[0].trimmed().toInt(&ok_h);
  const int m = parts[1].trimmed().toInt(&ok_m);
  if (!ok_h || !ok_m) return QStringLiteral("--");
  // Hours 0 and 12 both show as 12: "00:05" gives "12:05 AM", "12:30" gives "12:30 PM" and "13:07"
  // gives "1:07 PM". Any seconds after the minutes are ignored.
  const int h12 = h % 12 == 0 ? 12 : h % 12;
  return QStringLiteral("%1:%2 %3").arg(h12).arg(m, 2, 10, QLatin1Char('0')).arg(h < 12 ? "AM" : "PM");
}

std::pair<QString, QString> _sun_times_from_forecast(const Json& forecast) {
  const Json* daily = json_member(forecast, "daily");
  // Works on a null daily too, so a forecast without that object gives "--" twice.
  auto first = [daily](const char* key) {
    const Json* list = daily ? json_member(*daily, key) : nullptr;
    if (!list || !list->is_array() || list->empty() || !(*list)[0].is_string()) return QStringLiteral("--");
    const QString iso = json_string_value((*list)[0]);
    // Only the part after the "T" is a time of day: "...T05:42" is cut to "05:42" and shown as
    // "5:42 AM". A text without a "T" is taken whole.
    const int t = iso.indexOf(QLatin1Char('T'));
    return _format_sun_time(t >= 0 ? iso.mid(t + 1) : iso);
  };
  return {first("sunrise"), first("sunset")};
}

SunTimeFetcher::SunTimeFetcher(const QString& location, const WeatherServices& services, QObject* parent)
    : FetchThread(parent), _location(location), _services(services) {}

void SunTimeFetcher::run() {
  run_contained(
      [this] {
        try {
          const Place place = _resolve_place(_location, _services, keep_going());
          const Json forecast = _feed_get_json(_services.forecast, QStringLiteral("/v1/forecast"),
                                               {{QStringLiteral("latitude"), QString::number(place.latitude, 'g', 10)},
                                                {QStringLiteral("longitude"), QString::number(place.longitude, 'g', 10)},
                                                {QStringLiteral("daily"), QStringLiteral("sunrise,sunset")},
                                                {QStringLiteral("timezone"), QStringLiteral("auto")},
                                                {QStringLiteral("forecast_days"), QStringLiteral("1")}},
                                               8.0, keep_going(), {}, &_forecast_keep());
          const auto [sunrise, sunset] = _sun_times_from_forecast(forecast);
          emit sun_times_fetched(sunrise, sunset);
        } catch (const std::exception& e) {
          qWarning("SunTimeFetcher failed: %s", e.what());
        }
      },
      QStringLiteral("SunTimeFetcher"));
}

}  // namespace ostrel
