/*
 * Turns a parsed forecast answer into the texts of the weather widget and joins them into one
 * line. _weather_from_forecast reads the current readings, the first day's figures and the hourly
 * series, then picks four slots and a summary sentence from them. Hours are compared as zoneless
 * times on the place's clock, so the answer's offset has to be applied before a slot can be
 * matched. Readings other than the current temperature have a fallback, and _multi_weather_line
 * keeps the number of fields constant whatever the result holds.
 */
#include "feeds/weather_data.h"

#include "core/json.h"
#include "core/whole_number.h"
#include "device/device_text.h"
#include "feeds/weather_services.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace ostrel {

// Built on the first call and shared afterwards. The wording matters beyond display:
// _weather_from_forecast searches the lower-cased text for words such as "clear", "cloud" and
// "snow", so rewording an entry can change the summary.
const std::map<int, QString>& _WMO_CONDITIONS() {
  static const std::map<int, QString> table = {
      {0, QStringLiteral("Clear Sky")},         {1, QStringLiteral("Mainly Clear")},
      {2, QStringLiteral("Partly Cloudy")},     {3, QStringLiteral("Overcast")},
      {45, QStringLiteral("Foggy")},            {48, QStringLiteral("Rime Fog")},
      {51, QStringLiteral("Light Drizzle")},    {53, QStringLiteral("Drizzle")},
      {55, QStringLiteral("Heavy Drizzle")},    {56, QStringLiteral("Freezing Drizzle")},
      {57, QStringLiteral("Freezing Drizzle")}, {61, QStringLiteral("Light Rain")},
      {63, QStringLiteral("Rain")},             {65, QStringLiteral("Heavy Rain")},
      {66, QStringLiteral("Freezing Rain")},    {67, QStringLiteral("Freezing Rain")},
      {71, QStringLiteral("Light Snow")},       {73, QStringLiteral("Snow")},
      {75, QStringLiteral("Heavy Snow")},       {77, QStringLiteral("Snow Grains")},
      {80, QStringLiteral("Rain Showers")},     {81, QStringLiteral("Rain Showers")},
      {82, QStringLiteral("Heavy Showers")},    {85, QStringLiteral("Snow Showers")},
      {86, QStringLiteral("Heavy Snow")},       {95, QStringLiteral("Thunderstorm")},
      {96, QStringLiteral("Thunderstorm")},     {99, QStringLiteral("Severe Storm")},
  };
  return table;
}

QString _wmo_condition(int code) {
  const auto& t = _WMO_CONDITIONS();
  auto it = t.find(code);
  return it == t.end() ? QStringLiteral("Unknown") : it->second;
}

// Only codes 1 and 2 and the default depend on is_day. Code 0 has no case of its own and takes the
// default, as does a code outside the table, which therefore reads "Unknown" beside a clear-sky
// icon.
QString _map_openmeteo_to_icon(int code, bool is_day) {
  switch (code) {
    case 1:
    case 2:
      return is_day ? QStringLiteral("partly_cloudy_day") : QStringLiteral("partly_cloudy_night");
    case 3:
      return QStringLiteral("cloudy");
    case 45:
    case 48:
      return QStringLiteral("fog");
    case 51:
    case 53:
    case 55:
    case 56:
    case 57:
      return QStringLiteral("drizzle");
    case 61:
    case 63:
    case 66:  // light freezing rain draws as plain rain; its heavy kin (67) as heavy rain
      return QStringLiteral("rain");
    case 65:
    case 67:
    case 80:
    case 81:
    case 82:
      return QStringLiteral("rain_heavy");
    case 71:
    case 73:
    case 75:
    case 77:
    case 85:
    case 86:
      return QStringLiteral("snow");
    case 95:
    case 96:
    case 99:
      return QStringLiteral("thunderstorm");
    default:
      return is_day ? QStringLiteral("clear_day") : QStringLiteral("clear_night");
  }
}

QString _round_text(double v) {
  // NaN and infinity have no integer value, so they are turned into "0" before the conversion.
  if (!std::isfinite(v)) return QStringLiteral("0");
  return QString::number(_round_to_int64(v));
}

namespace {

// A wall-clock time without a zone, held as UTC so that adding hours never meets a
// daylight-saving jump.
QDateTime naive(const QDate& d, const QTime& t) { return QDateTime(d, t, Qt::UTC); }

// Tries the form without seconds first, then the one with them. Only the date and the clock
// reading of the parsed value are kept and marked as UTC, which makes the result comparable with
// the other naive times.
std::optional<QDateTime> parse_hour(const Json& v) {
  const QString s = json_string_value(v);
  for (const char* fmt : {"yyyy-MM-ddTHH:mm", "yyyy-MM-ddTHH:mm:ss"}) {
    QDateTime dt = QDateTime::fromString(s, QString::fromLatin1(fmt));
    if (dt.isValid()) return naive(dt.date(), dt.time());
  }
  return std::nullopt;
}

// Gives a shared null value for a missing member, so lookups can be nested without checking each
// step. The result is a reference and must not be used after obj is gone.
const Json& member_or_null(const Json& obj, const char* key) {
  static const Json null_json;
  const Json* m = json_member(obj, key);
  return m ? *m : null_json;
}

// A value that is not an array and an index past the end both give null, so an hourly series
// shorter than the list of times yields missing readings instead of an out-of-range access.
const Json& element(const Json& arr, size_t i) {
  static const Json null_json;
  return (arr.is_array() && i < arr.size()) ? arr[i] : null_json;
}

std::optional<double> number(const Json& v) { return json_to_number(v, JsonNumber::Number); }

}  // namespace

WeatherResult _weather_from_forecast(const Json& forecast, const QString& label, bool celsius, const QDateTime& now) {
  const Json& current = member_or_null(forecast, "current");
  const Json& daily = member_or_null(forecast, "daily");
  const Json& hourly = member_or_null(forecast, "hourly");

  const std::optional<double> temp = json_number(current, "temperature_2m", JsonNumber::Number);
  // The one reading without a fallback. A missing code counts as 0, wind, UV and rain count as 0,
  // and high and low become empty texts.
  if (!temp) throw FetchError(QStringLiteral("forecast reply without a current temperature"));
  const int code = json_int(current, "weather_code", 0, JsonNumber::Number);
  const std::optional<double> is_day_v = json_number(current, "is_day", JsonNumber::Number);
  // A missing flag counts as day; a number other than 1 counts as night.
  const bool is_day = !is_day_v || *is_day_v == 1;
  const double wind = json_number(current, "wind_speed_10m", JsonNumber::Number).value_or(0);
  const double uv = json_number(current, "uv_index", JsonNumber::Number).value_or(0);
  const double rain_max = number(element(member_or_null(daily, "precipitation_probability_max"), 0)).value_or(0);
  const std::optional<double> high = number(element(member_or_null(daily, "temperature_2m_max"), 0));
  const std::optional<double> low = number(element(member_or_null(daily, "temperature_2m_min"), 0));

  WeatherResult r;
  r.temp = _round_text(*temp);
  r.location = label;
  r.condition = _wmo_condition(code);
  r.icon = _map_openmeteo_to_icon(code, is_day);
  r.uv = _round_text(uv);
  r.wind = _round_text(wind);
  r.rain = QString::number(_trunc_to_int64(rain_max));
  r.wind_unit = celsius ? QStringLiteral("kmh") : QStringLiteral("mph");
  r.updated = _clock_12(now.toLocalTime().time());
  r.high = high ? _round_text(*high) : QString();
  r.low = low ? _round_text(*low) : QString();

  // The start of the current hour on the place's clock.
  QDateTime place_now;
  // No place on earth is a day or more away from UTC: such an offset is no offset.
  const std::optional<double> offset = json_number(forecast, "utc_offset_seconds", JsonNumber::Number);
  // With an offset of 19800 seconds, 10:40 UTC becomes 16:10 at the place and H below becomes
  // 16:00. NaN fails this comparison too and so takes the computer's clock.
  if (offset && std::fabs(*offset) < 86400) {
    const QDateTime shifted = now.toUTC().addSecs(static_cast<qint64>(*offset));
    place_now = naive(shifted.date(), shifted.time());
  } else {
    const QDateTime local = now.toLocalTime();
    place_now = naive(local.date(), local.time());
  }
  // The minutes are dropped because slots are found by exact equality with the whole hours of the
  // series.
  const QDateTime H = naive(place_now.date(), QTime(place_now.time().hour(), 0));

  struct Hour {
    QDateTime time;
    std::optional<double> temp;
    int code;
    std::optional<double> rain;
  };
  std::vector<Hour> hours;
  const Json& times = member_or_null(hourly, "time");
  if (times.is_array()) {
    const Json& temps = member_or_null(hourly, "temperature_2m");
    const Json& codes = member_or_null(hourly, "weather_code");
    const Json& probs = member_or_null(hourly, "precipitation_probability");
    for (size_t i = 0; i < times.size(); ++i) {
      const std::optional<QDateTime> t = parse_hour(times[i]);
      // An entry with an unreadable time is skipped, but i still advances, so the other series
      // stay aligned with the times.
      if (!t) continue;
      hours.push_back({*t, number(element(temps, i)), _trunc_to_int(number(element(codes, i)).value_or(0)),
                       number(element(probs, i))});
    }
  }

  for (int k = 1; k <= 4; ++k) {
    // The date takes part in the match: with H at 22:00 the first target is 01:00 of the next day,
    // not of the same one.
    const QDateTime target = H.addSecs(3 * 3600 * k);
    auto it = std::find_if(hours.begin(), hours.end(), [&](const Hour& h) { return h.time == target; });
    WeatherSlot slot;
    if (it != hours.end()) {
      const int hour = target.time().hour();
      slot.time = _hour_12(hour);
      slot.temp = it->temp ? _round_text(*it->temp) + QChar(0x00B0) : QStringLiteral("--");
      // Day or night is judged by the hour alone, with both ends included: 18:00 still gets a day
      // icon, 19:00 a night one.
      slot.icon = _map_openmeteo_to_icon(it->code, hour >= 6 && hour <= 18);
    } else {
      // An hour the answer lacks still gets a slot, so later slots do not move forward.
      slot.time = QStringLiteral("--");
      slot.temp = QStringLiteral("--");
      slot.icon = QStringLiteral("clear_day");
    }
    r.hourly.append(slot);
  }

  std::vector<Hour> ahead;
  const QDateTime end = H.addSecs(12 * 3600);
  // Both ends are excluded: with H at 14:00 this looks at 15:00 to 01:00 and leaves out 02:00, the
  // hour of the fourth slot. Hours without a rain figure are dropped here, which is what allows
  // the search below to dereference h.rain unchecked.
  for (const Hour& h : hours)
    if (h.time > H && h.time < end && h.rain) ahead.push_back(h);
  // The search takes the first match, so sorting makes that the earliest wet hour whatever the
  // order of the answer.
  std::stable_sort(ahead.begin(), ahead.end(), [](const Hour& a, const Hour& b) { return a.time < b.time; });
  auto wet = std::find_if(ahead.begin(), ahead.end(), [](const Hour& h) { return *h.rain >= 40; });
  const QString cond = r.condition.toLower();
  // The first matching case wins: a coming hour of 40 or more, then a daily maximum of 50 or more,
  // then the present condition. If the coming hours reach only 35 but the day's maximum is 60, the
  // text is "Rain likely today". A condition with none of the words, such as "Overcast", leaves
  // the summary empty.
  if (wet != ahead.end()) {
    r.summary = QStringLiteral("Rain expected around ") + _hour_12(wet->time.time().hour());
  } else if (rain_max >= 50) {
    r.summary = QStringLiteral("Rain likely today");
  } else if (cond.contains(QLatin1String("clear")) || cond.contains(QLatin1String("sun"))) {
    r.summary = QStringLiteral("Clear skies all day");
  } else if (cond.contains(QLatin1String("cloud"))) {
    r.summary = QStringLiteral("Cloudy throughout");
  } else if (cond.contains(QLatin1String("rain")) || cond.contains(QLatin1String("drizzle"))) {
    r.summary = QStringLiteral("Showers expected");
  } else if (cond.contains(QLatin1String("snow"))) {
    r.summary = QStringLiteral("Snow expected today");
  }
  return r;
}

QString _multi_field(const QString& text) {
  QString out = _without_unit_separator(text);
  for (QChar& c : out) {
    if (c == QLatin1Char('|') || c == QLatin1Char('\n') || c == QLatin1Char('\r')) c = QLatin1Char(' ');
  }
  return out;
}

QString _multi_weather_line(const WeatherResult& r) {
  QStringList f = {r.temp, r.location, r.condition, r.icon, r.uv, r.wind, r.rain, r.wind_unit, r.updated};
  // Missing slots are padded, so summary, high and low stay at fields 14, 15 and 16 even for a
  // result without hours.
  for (int i = 0; i < 4; ++i) {
    const WeatherSlot s = i < r.hourly.size() ? r.hourly[i] : WeatherSlot{QStringLiteral("--"), QStringLiteral("--"),
                                                                         QStringLiteral("clear_day")};
    // The order here is time, icon, temperature, unlike the order in WeatherSlot. _multi_field
    // leaves commas alone, so these separators survive it.
    f << s.time + QLatin1Char(',') + s.icon + QLatin1Char(',') + s.temp;
  }
  f << r.summary << r.high << r.low;
  // Each field is cleaned before the join; cleaning the joined line would wipe out its own
  // separators.
  for (QString& x : f) x = _multi_field(x);
  return QStringLiteral("MULTIWEATHERDATA=") + f.join(QLatin1Char('|'));
}

}  // namespace ostrel
