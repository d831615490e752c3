#pragma once
// A forecast answer as the weather service gives it for timezone=auto: hours on the place's
// own clock, with the place's offset from UTC.
#include "core/json.h"

#include <QDateTime>
#include <QString>

#include <functional>

namespace ostrel::test {

struct ForecastHour {
  double temp = 0;
  int code = 0;
  Json rain = nullptr;  // precipitation probability, null when the service has none
};

// 48 hours from `first_day` 00:00 (place time); `hour(i)` gives the i-th hour's values.
// `skip(i)` leaves an hour out.
inline Json forecast_fixture(const QDate& first_day, int utc_offset_s, const Json& current,
                             const std::function<ForecastHour(int)>& hour,
                             const std::function<bool(int)>& skip = {}) {
  Json times = Json::array(), temps = Json::array(), codes = Json::array(), rains = Json::array();
  for (int i = 0; i < 48; ++i) {
    if (skip && skip(i)) continue;
    const QDateTime t(first_day.addDays(i / 24), QTime(i % 24, 0), Qt::UTC);
    const ForecastHour h = hour(i);
    times.push_back(t.toString("yyyy-MM-ddTHH:mm").toStdString());
    temps.push_back(h.temp);
    codes.push_back(h.code);
    rains.push_back(h.rain);
  }
  Json f = Json::object();
  f["latitude"] = 35.7;
  f["longitude"] = 139.7;
  f["utc_offset_seconds"] = utc_offset_s;
  f["timezone"] = "Asia/Tokyo";
  f["current"] = current;
  f["hourly"] = {{"time", times}, {"temperature_2m", temps}, {"weather_code", codes},
                 {"precipitation_probability", rains}};
  f["daily"] = {{"time", Json::array({first_day.toString("yyyy-MM-dd").toStdString()})},
                {"precipitation_probability_max", Json::array({30})},
                {"temperature_2m_max", Json::array({21.5})},
                {"temperature_2m_min", Json::array({8.5})}};
  return f;
}

inline Json current_fixture(double temp, int code, int is_day) {
  return Json{{"time", "2026-03-10T12:15"}, {"temperature_2m", temp}, {"weather_code", code},
              {"is_day", is_day},           {"wind_speed_10m", 12.5}, {"uv_index", 3.5}};
}

}  // namespace ostrel::test
