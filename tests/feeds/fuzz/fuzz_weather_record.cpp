// libFuzzer target: the forecast service's answer (and the place name the geocoding service
// gave) through the weather record and its deck line. Beyond "no crash": the line is one line
// with the widget's fixed count of fields, whatever the figures and names.
//
// Input: the place name up to the first NUL byte, then the forecast JSON.
#include "feeds/weather_data.h"
#include "feeds/weather_services.h"

#include "support/fuzz_checks.h"

#include <QByteArray>
#include <QDateTime>

#include <cstddef>
#include <cstdint>

using namespace ostrel;
using ostrel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray in(reinterpret_cast<const char*>(data), static_cast<int>(size));
  const int nul = in.indexOf('\0');
  const QString label = QString::fromUtf8(nul < 0 ? QByteArray() : in.left(nul));
  bool ok = false;
  const Json forecast = json_parse(in.mid(nul + 1).toStdString(), &ok);
  if (!ok) return 0;
  static const QDateTime now = QDateTime(QDate(2026, 3, 29), QTime(1, 30), Qt::UTC);
  for (const bool celsius : {true, false}) {
    WeatherResult r;
    try {
      r = _weather_from_forecast(forecast, label, celsius, now);
    } catch (const FetchError&) {
      return 0;
    }
    const QString line = _multi_weather_line(r);
    fuzz::require_one_line(line, "the weather record");
    require(line.count(QLatin1Char('|')) == 15, "a weather line with fields added or lost");
  }
  return 0;
}
