// The clock and weather widgets' data, from service answers to device lines. The process
// runs with TZ=America/New_York while the forecast place is in Tokyo, so a slot matched
// against the computer's clock instead of the place's shows up as a wrong hour.
#include "feeds/clock_feed.h"
#include "feeds/sun_time_fetcher.h"
#include "feeds/weather_data.h"
#include "feeds/weather_services.h"
#include "forecast_fixture.h"
#include "support/test_env.h"

#include <QtTest>

using namespace ostrel;
using test::current_fixture;
using test::forecast_fixture;
using test::ForecastHour;

namespace {

// 03:20 UTC on 10 March 2026: 12:20 in Tokyo, 23:20 the evening before in New York (EDT).
const QDateTime kWeatherNow(QDate(2026, 3, 10), QTime(3, 20), Qt::UTC);
// The calendar day in Tokyo at kWeatherNow. Hour index i in the forecasts below counts from this
// day's midnight, so 15 is 3 PM and 24 is midnight of the next day.
const QDate kTokyoDay(2026, 3, 10);

// Hour i of the fixture at 10 + i + 0.5 degrees, code 3, no rain.
ForecastHour plain(int i) { return {10 + i + 0.5, 3, nullptr}; }

}  // namespace

// The table cases feed single values to the small formatting helpers. The others build a forecast,
// change or remove fields, and pass it through _weather_from_forecast with the fixed kWeatherNow,
// so the expected hours do not depend on when the test runs.
class TestWeatherData : public QObject {
  Q_OBJECT
 private slots:
  // The expected 11:20 PM and the slots for an answer without an offset hold only with New York as
  // the computer's zone. A failure here makes Qt Test skip the cases, so a wrong zone shows up
  // once and not as scattered wrong hours.
  void initTestCase() { QCOMPARE(qgetenv("TZ"), QByteArray("America/New_York")); }

  // Clear and partly cloudy codes have a day and a night icon, while overcast and snow showers
  // keep one name even with the night flag. Intensity matters too: freezing rain 66 is plain rain
  // but 67 is rain_heavy.
  void icons_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("day");
    QTest::addColumn<QString>("icon");
    QTest::newRow("clear by night") << 0 << false << "clear_night";
    QTest::newRow("partly cloudy at night") << 2 << false << "partly_cloudy_night";
    QTest::newRow("mainly clear by day") << 1 << true << "partly_cloudy_day";
    QTest::newRow("overcast at night") << 3 << false << "cloudy";
    QTest::newRow("rime fog") << 48 << true << "fog";
    QTest::newRow("freezing drizzle") << 57 << true << "drizzle";
    QTest::newRow("rain") << 63 << true << "rain";
    QTest::newRow("light freezing rain") << 66 << true << "rain";
    QTest::newRow("heavy freezing rain") << 67 << true << "rain_heavy";
    QTest::newRow("showers by day") << 80 << true << "rain_heavy";
    QTest::newRow("snow showers") << 86 << false << "snow";
    QTest::newRow("severe storm") << 99 << true << "thunderstorm";
    // Codes outside the table, such as 4 and 100, still give a drawable icon: the clear one for
    // the day flag. The condition text for the same code is Unknown instead.
    QTest::newRow("unknown by day") << 4 << true << "clear_day";
    QTest::newRow("unknown by night") << 100 << false << "clear_night";
  }
  void icons() {
    QFETCH(int, code);
    QFETCH(bool, day);
    QFETCH(QString, icon);
    QCOMPARE(_map_openmeteo_to_icon(code, day), icon);
  }

  void conditions_and_rounding() {
    QCOMPARE(_wmo_condition(0), QString("Clear Sky"));
    QCOMPARE(_wmo_condition(66), QString("Freezing Rain"));
    QCOMPARE(_wmo_condition(99), QString("Severe Storm"));
    QCOMPARE(_wmo_condition(4), QString("Unknown"));
    // Pins the size of the table, so an entry added or lost by accident is noticed even if its
    // code is not looked up here.
    QCOMPARE(int(_WMO_CONDITIONS().size()), 28);
    // Halves go to the even neighbour, so 20.5 gives 20 but 21.5 gives 22. The two small negatives
    // guard the sign: both must print as 0, not as -0.
    const QList<QPair<double, QString>> halves = {{20.5, "20"}, {21.5, "22"}, {2.5, "2"},  {3.5, "4"},
                                                  {-0.4, "0"},  {-0.5, "0"},  {-1.5, "-2"}, {72.49, "72"}};
    for (const auto& h : halves) QCOMPARE(_round_text(h.first), h.second);
  }

  // Only the hour and minute count, and both must be present as numbers. Anything else gives the
  // two dashes, so the clock line still has text for the field.
  void sun_times_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("morning") << "06:42" << "6:42 AM";
    QTest::newRow("midnight") << "00:05" << "12:05 AM";
    QTest::newRow("noon") << "12:00" << "12:00 PM";
    QTest::newRow("evening") << "18:07" << "6:07 PM";
    QTest::newRow("seconds ignored") << "19:30:59" << "7:30 PM";
    QTest::newRow("short minutes padded") << "7:5" << "7:05 AM";
    QTest::newRow("not a number") << "xx:10" << "--";
    QTest::newRow("no minutes") << "07" << "--";
    QTest::newRow("empty") << "" << "--";
  }
  void sun_times() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(_format_sun_time(text), shown);
  }

  void sun_times_from_the_forecast() {
    Json f = {{"daily", {{"sunrise", {"2026-03-10T05:52"}}, {"sunset", {"2026-03-10T17:41"}}}}};
    QCOMPARE(_sun_times_from_forecast(f).first, QString("5:52 AM"));
    QCOMPARE(_sun_times_from_forecast(f).second, QString("5:41 PM"));
    // The forecast holds sunrise and sunset as arrays and the first entry is used. An empty array
    // must give dashes and not be indexed, and a forecast with no daily part at all ends the same
    // way.
    f["daily"]["sunset"] = Json::array();
    QCOMPARE(_sun_times_from_forecast(f).second, QString("--"));
    QCOMPARE(_sun_times_from_forecast(Json::object()).first, QString("--"));
  }

  // The line has five fields in every row. Turning the date off or choosing 24-hour time leaves
  // its field empty instead of removing it, so the sun times stay in fourth and fifth place. The
  // sun times arrive as ready text and keep their 12-hour form even when h24 is set.
  void clock_lines_data() {
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<bool>("h24");
    QTest::addColumn<bool>("date");
    QTest::addColumn<QString>("line");
    const QDate monday(2026, 1, 5);
    // Hour 0 shows as 12 with AM, and the day of the month has no leading zero.
    QTest::newRow("12-hour after midnight") << QDateTime(monday, QTime(0, 5)) << false << true
                                            << "MULTITIME=12:05|Monday, Jan 5|AM|6:42 AM|5:01 PM";
    QTest::newRow("24-hour morning") << QDateTime(monday, QTime(9, 5)) << true << true
                                     << "MULTITIME=09:05|Monday, Jan 5||6:42 AM|5:01 PM";
    QTest::newRow("12-hour morning, no date") << QDateTime(monday, QTime(9, 5)) << false << false
                                              << "MULTITIME=9:05||AM|6:42 AM|5:01 PM";
    QTest::newRow("12-hour noon") << QDateTime(QDate(2026, 12, 31), QTime(12, 0)) << false << true
                                  << "MULTITIME=12:00|Thursday, Dec 31|PM|6:42 AM|5:01 PM";
    QTest::newRow("24-hour evening") << QDateTime(QDate(2026, 5, 23), QTime(23, 59, 59)) << true << true
                                     << "MULTITIME=23:59|Saturday, May 23||6:42 AM|5:01 PM";
  }
  void clock_lines() {
    QFETCH(QDateTime, now);
    QFETCH(bool, h24);
    QFETCH(bool, date);
    QFETCH(QString, line);
    QCOMPARE(_multi_time_line(now, h24, date, "6:42 AM", "5:01 PM"), line);
  }

  // Tokyo at 12:20: the slots are 3 PM, 6 PM, 9 PM and 12 AM there, whatever the computer's
  // clock says (23:20 in New York).
  void slots_follow_the_place_clock() {
    const Json f = forecast_fixture(kTokyoDay, 9 * 3600, current_fixture(20.5, 2, 1), plain,
                                    [](int i) { return i == 21; });  // 21:00 is missing
    // 03:20 UTC plus the 9 * 3600 second offset is 12:20, and slots come every three hours after
    // the current hour: 15, 18, 21 and 24. Under plain, hour 15 holds 10 + 15 + 0.5 = 25.5
    // degrees, which rounds to 26.
    const WeatherResult r = _weather_from_forecast(f, "Tokyo", true, kWeatherNow);
    QCOMPARE(r.hourly.size(), 4);
    QCOMPARE(r.hourly[0].time, QString("3 PM"));
    QCOMPARE(r.hourly[0].temp, QString("26°"));  // 25.5, halves to even
    QCOMPARE(r.hourly[0].icon, QString("cloudy"));
    QCOMPARE(r.hourly[1].time, QString("6 PM"));
    QCOMPARE(r.hourly[1].temp, QString("28°"));  // 28.5
    // A missing hour keeps its slot with placeholders, so the list stays four long and midnight
    // remains in the last place.
    QCOMPARE(r.hourly[2].time, QString("--"));
    QCOMPARE(r.hourly[2].temp, QString("--"));
    QCOMPARE(r.hourly[2].icon, QString("clear_day"));
    QCOMPARE(r.hourly[3].time, QString("12 AM"));
    QCOMPARE(r.hourly[3].temp, QString("34°"));  // 34.5, the next day's midnight
    // Day and night by the slot's own hour: code 2 at 18:00 is day, at midnight night.
    const Json f2 = forecast_fixture(kTokyoDay, 9 * 3600, current_fixture(20.5, 2, 1),
                                     [](int i) { return ForecastHour{double(i), 2, nullptr}; });
    // The current flag says day here, yet the slots at 21:00 and midnight must come out as night,
    // which shows that it is not carried over to them.
    const WeatherResult r2 = _weather_from_forecast(f2, "Tokyo", true, kWeatherNow);
    QCOMPARE(r2.hourly[1].icon, QString("partly_cloudy_day"));
    QCOMPARE(r2.hourly[2].icon, QString("partly_cloudy_night"));
    QCOMPARE(r2.hourly[3].icon, QString("partly_cloudy_night"));

    // An answer without an offset falls back to the computer's clock: 23:00 in New York.
    Json no_offset = f2;
    no_offset.erase("utc_offset_seconds");
    const WeatherResult r3 = _weather_from_forecast(no_offset, "Tokyo", true, kWeatherNow);
    // From hour 23 the first slot is 23 + 3 = 26, that is 2 AM, and the fourth is 23 + 12 = 35,
    // that is 11 AM. Both exist in the fixture, so they are found and labelled, not dashed.
    QCOMPARE(r3.hourly[0].time, QString("2 AM"));
    QCOMPARE(r3.hourly[3].time, QString("11 AM"));
  }

  void current_values_and_the_line() {
    const Json f = forecast_fixture(kTokyoDay, 9 * 3600, current_fixture(20.5, 2, 0), plain,
                                    [](int i) { return i == 21; });
    WeatherResult r = _weather_from_forecast(f, "Tokyo", false, kWeatherNow);
    QCOMPARE(r.temp, QString("20"));
    QCOMPARE(r.condition, QString("Partly Cloudy"));
    // Night comes from the forecast's own flag, 0 here, although it is 12:20 in Tokyo. The icon of
    // the current weather must not be worked out from the hour.
    QCOMPARE(r.icon, QString("partly_cloudy_night"));
    QCOMPARE(r.uv, QString("4"));
    QCOMPARE(r.wind, QString("12"));
    QCOMPARE(r.rain, QString("30"));
    QCOMPARE(r.wind_unit, QString("mph"));
    QCOMPARE(r.updated, QString("11:20 PM"));  // the computer's own clock
    QCOMPARE(r.summary, QString("Cloudy throughout"));
    QCOMPARE(r.high, QString("22"));
    QCOMPARE(r.low, QString("8"));
    // Bars separate the fields and commas the parts of a slot. The order is fixed by position, so
    // a new field put anywhere but at the end would shift the ones after it.
    QCOMPARE(_multi_weather_line(r),
             QString("MULTIWEATHERDATA=20|Tokyo|Partly Cloudy|partly_cloudy_night|4|12|30|mph|11:20 PM|"
                     "3 PM,cloudy,26°|6 PM,cloudy,28°|--,clear_day,--|12 AM,cloudy,34°|Cloudy throughout|22|8"));
    // Text from outside never splits a field or the line.
    r.location = "Here | there\nand\rback";
    // The bar, the line feed and the carriage return each become one space, hence three spaces
    // between Here and there.
    QVERIFY(_multi_weather_line(r).contains("|Here   there and back|"));
    // Nine current fields, four slots, the summary, high and low make 16 fields and so 15 bars,
    // the same count as before the place name held a bar of its own.
    QCOMPARE(_multi_weather_line(r).count('|'), 15);
  }

  void missing_values_take_their_defaults() {
    Json f = forecast_fixture(kTokyoDay, 9 * 3600, Json{{"temperature_2m", 71.0}}, plain);
    // Without the daily part the high and low are empty strings, unlike UV, wind and rain, which
    // fall back to 0.
    f.erase("daily");
    const WeatherResult r = _weather_from_forecast(f, "Tokyo", true, kWeatherNow);
    QCOMPARE(r.condition, QString("Clear Sky"));  // code 0
    QCOMPARE(r.icon, QString("clear_day"));      // day when the flag is missing
    QCOMPARE(r.uv, QString("0"));
    QCOMPARE(r.wind, QString("0"));
    QCOMPARE(r.rain, QString("0"));
    QCOMPARE(r.wind_unit, QString("kmh"));
    QCOMPARE(r.high, QString());
    QCOMPARE(r.low, QString());
    // A field that is present but null must count as missing, not fail on conversion to a number.
    Json nulls = f;
    nulls["current"]["uv_index"] = nullptr;
    QCOMPARE(_weather_from_forecast(nulls, "Tokyo", true, kWeatherNow).uv, QString("0"));

    // The current temperature is the one current value with no default: without it the whole
    // answer is refused with FetchError. So is an answer whose root is an array and not an object.
    Json no_temp = f;
    no_temp["current"].erase("temperature_2m");
    QVERIFY_EXCEPTION_THROWN(_weather_from_forecast(no_temp, "Tokyo", true, kWeatherNow), FetchError);
    QVERIFY_EXCEPTION_THROWN(_weather_from_forecast(Json::array(), "Tokyo", true, kWeatherNow), FetchError);
  }

  // Figures no forecast holds come out held at the ends of the range, never as whatever the
  // processor makes of an integer conversion that does not fit; an offset of a day or more
  // from UTC is no place's and counts as none.
  void absurd_figures_stay_in_range() {
    // A signed 64-bit integer ends near 9.22e18, so 9.3e18 is only just too large while 1e300 is
    // far beyond. Both must stop at the same upper limit, and -1e300 at the lower one.
    Json f = forecast_fixture(kTokyoDay, 9 * 3600,
                              Json{{"temperature_2m", 1e300}, {"weather_code", 1e300}, {"wind_speed_10m", -1e300},
                                   {"uv_index", 9.3e18}},
                              plain);
    f["daily"]["temperature_2m_max"] = Json::array({1e19});
    const WeatherResult r = _weather_from_forecast(f, "Tokyo", true, kWeatherNow);
    QCOMPARE(r.temp, QString("9223372036854775807"));
    QCOMPARE(r.wind, QString("-9223372036854775808"));
    QCOMPARE(r.uv, QString("9223372036854775807"));
    QCOMPARE(r.high, QString("9223372036854775807"));
    // The weather code goes through a number conversion as well, and must end up as a code the
    // table does not know.
    QCOMPARE(r.condition, QString("Unknown"));
    Json far = forecast_fixture(kTokyoDay, 9 * 3600, current_fixture(20.5, 2, 0), plain);
    Json none = far;
    none.erase("utc_offset_seconds");
    far["utc_offset_seconds"] = 1e300;
    // Comparing whole lines covers the slot hours, the part an offset moves: both must show the
    // slots reckoned from the computer's clock.
    QCOMPARE(_multi_weather_line(_weather_from_forecast(far, "Tokyo", true, kWeatherNow)),
             _multi_weather_line(_weather_from_forecast(none, "Tokyo", true, kWeatherNow)));
  }

  // The rules apply in order: a wet hour ahead names its time, then a daily maximum of 50 or more
  // gives rain likely, and only then does the weather code decide. The rows at 49 and 50 mark that
  // limit.
  void summaries_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("daily_max");
    QTest::addColumn<QList<int>>("wet_hours");  // place hours (day 0) with 45 % rain
    QTest::addColumn<QString>("summary");
    // Now is 12:20 at the place: the window is after 12:00 and before 24:00.
    QTest::newRow("rain ahead beats the condition") << 0 << 90 << QList<int>{15} << "Rain expected around 3 PM";
    QTest::newRow("first wet hour in time order") << 0 << 0 << QList<int>{22, 13} << "Rain expected around 1 PM";
    // At 12:20 the 12:00 entry has already begun, so its 45 % is ignored and code 0 decides.
    QTest::newRow("the current hour is not ahead") << 0 << 10 << QList<int>{12} << "Clear skies all day";
    QTest::newRow("twelve hours on is outside") << 0 << 10 << QList<int>{24} << "Clear skies all day";
    QTest::newRow("rain likely today") << 3 << 50 << QList<int>{} << "Rain likely today";
    QTest::newRow("mainly clear") << 1 << 49 << QList<int>{} << "Clear skies all day";
    QTest::newRow("partly cloudy") << 2 << 0 << QList<int>{} << "Cloudy throughout";
    QTest::newRow("drizzle") << 53 << 0 << QList<int>{} << "Showers expected";
    QTest::newRow("freezing rain") << 67 << 0 << QList<int>{} << "Showers expected";
    QTest::newRow("snow") << 71 << 0 << QList<int>{} << "Snow expected today";
    // Overcast, fog and thunderstorm have no sentence of their own, so the summary stays empty.
    QTest::newRow("overcast") << 3 << 0 << QList<int>{} << "";
    QTest::newRow("foggy") << 45 << 0 << QList<int>{} << "";
    QTest::newRow("thunderstorm") << 95 << 0 << QList<int>{} << "";
  }
  void summaries() {
    QFETCH(int, code);
    QFETCH(int, daily_max);
    QFETCH(QList<int>, wet_hours);
    QFETCH(QString, summary);
    Json f = forecast_fixture(kTokyoDay, 9 * 3600, current_fixture(15, code, 1), [&](int i) {
      // 39 % everywhere else: just below the rule, so only the wet hours count.
      return ForecastHour{15, code, wet_hours.contains(i) ? Json(45) : Json(39)};
    });
    f["daily"]["precipitation_probability_max"] = Json::array({daily_max});
    // Entries out of order must not change which wet hour comes first.
    std::reverse(f["hourly"]["time"].begin(), f["hourly"]["time"].end());
    // Both arrays are turned round together because an hour and its probability are matched by
    // index. With wet hours 22 and 13 the list now meets 22 first, so taking the first match would
    // wrongly say 10 PM. Temperatures and codes can stay as they are, being the same for every
    // hour.
    std::reverse(f["hourly"]["precipitation_probability"].begin(), f["hourly"]["precipitation_probability"].end());
    QCOMPARE(_weather_from_forecast(f, "Tokyo", true, kWeatherNow).summary, summary);
  }
};

OSTREL_QTEST_MAIN(TestWeatherData)
#include "test_weather_data.moc"
