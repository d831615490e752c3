#pragma once
// The weather widget's data: the forecast service's answer turned into the result the deck's
// WEATHER widget shows, and the line that carries it.
#include "core/json_fwd.h"
#include "feeds/deck_time.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QVector>

#include <map>

namespace ostrel {

struct WeatherSlot {
  QString time;  // "3 PM", or "--"
  QString temp;  // "72°", or "--"
  QString icon;
};

struct WeatherResult {
  QString temp;
  QString location;
  QString condition;
  QString icon;
  QString uv;
  QString wind;
  QString rain;
  QString wind_unit;  // "kmh" or "mph"
  QString updated;    // "h:MM AM"
  QVector<WeatherSlot> hourly;  // four slots: 3, 6, 9 and 12 hours ahead
  QString summary;
  QString high;
  QString low;
};

// WMO weather interpretation code -> condition text.
const std::map<int, QString>& _WMO_CONDITIONS();
QString _wmo_condition(int code);  // "Unknown" for a code not in the table
// The deck's weather icon of a code, by day or by night.
QString _map_openmeteo_to_icon(int code, bool is_day);

// Nearest whole number, halves to even (20.5 -> 20, 21.5 -> 22), as text.
QString _round_text(double v);
// The result from a forecast answer. The forecast's hours are in the place's own time zone,
// so the slots and the summary are matched against the place's clock: `now` moved by the
// answer's utc_offset_seconds (the computer's clock when the answer has none). `updated` is
// the computer's local time of `now`. Throws FetchError when the answer has no current
// temperature.
WeatherResult _weather_from_forecast(const Json& forecast, const QString& label, bool celsius, const QDateTime& now);

// A text field of a widget line: "|" (the field separator) and line breaks become blanks, and
// U+001F (the lyrics line's separator) goes.
QString _multi_field(const QString& text);
// "MULTIWEATHERDATA=<temp>|<location>|...|<high>|<low>" (no line end).
QString _multi_weather_line(const WeatherResult& r);

}  // namespace ostrel

Q_DECLARE_METATYPE(ostrel::WeatherResult)
