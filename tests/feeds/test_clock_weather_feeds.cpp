// The TIME and WEATHER feeds end to end inside one process: a real reader on the fake deck
// reports the widgets, the feeds fetch from loopback fakes of the outside services, and the
// deck records what it is sent. Periods are shortened and the clock fixed; TZ is
// America/New_York while the weather place is an hour east of UTC.
#include "core/settings.h"
#include "device/reader_fixture.h"
#include "feeds/clock_feed.h"
#include "feeds/device_feeds.h"
#include "feeds/weather_feed.h"
#include "feeds/weather_services.h"
#include "forecast_fixture.h"
#include "support/huge_picture.h"
#include "support/test_env.h"
#include "weather_services_fake.h"

#include <QtTest>

#include <memory>

using namespace ostrel;
using test::current_fixture;
using test::forecast_fixture;
using test::ForecastHour;

namespace {

// 05:05 UTC on Monday 5 January 2026: 00:05 in New York, 06:05 at the place.
const QDateTime kNow(QDate(2026, 1, 5), QTime(5, 5), Qt::UTC);

Json place_forecast(double temp) {
  return forecast_fixture(QDate(2026, 1, 5), 3600, current_fixture(temp, 2, 0),
                          [](int i) { return ForecastHour{10 + i + 0.5, 3, nullptr}; });
}

struct ClockRig {
  test::TestEnv env;
  test::WeatherServicesFake services;
  test::ConnectedReader c;
  std::unique_ptr<QSettings> settings = open_settings();
  std::shared_ptr<CDCReader> reader;
  bool with_reader = true;
  std::unique_ptr<DeviceFeeds> feeds;

  bool open(const QString& location = QString()) {
    settings->setValue(WEATHER_FORECAST_BASE_KEY, services.base());
    settings->setValue(WEATHER_GEOCODING_BASE_KEY, services.base() + "/");
    settings->setValue(IP_GEOLOCATION_BASE_KEY, services.base());
    if (!location.isNull()) settings->setValue("widget_weather_location", location);
    services.forecasts = {place_forecast(20.5)};
    if (!c.open()) return false;
    reader = std::shared_ptr<CDCReader>(c.reader.get(), [](CDCReader*) {});
    FeedTimings t;
    t.clock_ms = 400;
    t.weather_ms = 60000;
    t.weather_first_ms = 300;
    t.now = [] { return kNow; };
    feeds = std::make_unique<DeviceFeeds>(settings.get(), [this] { return with_reader ? reader : nullptr; }, t);
    feeds->dispatcher()->reader_started(reader);
    return true;
  }
  QStringList sent(const QString& prefix) { return c.deck.line_texts().filter(QRegularExpression("^" + prefix)); }
  bool wait_sent(const QString& prefix, int n, int ms = 5000) {
    return test::wait_until([&] { return sent(prefix).size() >= n; }, ms);
  }
  ~ClockRig() {
    if (feeds) feeds->dispatcher()->quitting();
    feeds.reset();
  }
};

const QString kWeatherLine =
    "MULTIWEATHERDATA=20|Springfield|Partly Cloudy|partly_cloudy_night|4|12|30|mph|12:05 AM|"
    "9 AM,cloudy,20°|12 PM,cloudy,22°|3 PM,cloudy,26°|6 PM,cloudy,28°|Cloudy throughout|22|8";

}  // namespace

class TestClockWeatherFeeds : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { QCOMPARE(qgetenv("TZ"), QByteArray("America/New_York")); }

  // At once, again when the sun times arrive, then every period; a repeated report sends a
  // fresh line at once and fetches the sun times again; another widget stops the clock.
  void the_time_widget() {
    ClockRig r;
    QVERIFY(r.open());
    r.c.deck.send_line("STATE,WIDGET,TIME");
    QVERIFY(r.wait_sent("MULTITIME=", 1));
    QCOMPARE(r.sent("MULTITIME=").first(), QString("MULTITIME=12:05|Monday, Jan 5|AM|--|--"));
    QVERIFY(r.wait_sent("MULTITIME=12:05\\|Monday, Jan 5\\|AM\\|7:16 AM\\|4:52 PM", 1));
    QVERIFY(r.wait_sent("MULTITIME=", 3));

    // The place came from the IP service's lat/lon, the sun times from a one-day forecast.
    const auto sun = r.services.last("/v1/forecast", true);
    QCOMPARE(sun.params.at("latitude"), std::string("39.8"));
    QCOMPARE(sun.params.at("longitude"), std::string("-89.6"));
    QCOMPARE(sun.params.at("timezone"), std::string("auto"));
    QCOMPARE(sun.params.at("forecast_days"), std::string("1"));
    for (const auto& q : r.services.all()) QCOMPARE(q.user_agent, std::string("OstrelDuoControl/1.0"));
    QCOMPARE(r.services.count("/json/"), 1);

    const int before = r.sent("MULTITIME=").size();
    r.c.deck.send_line("STATE,WIDGET,TIME");
    QVERIFY(r.wait_sent("MULTITIME=", before + 1));
    QCOMPARE(r.sent("MULTITIME=").last(), QString("MULTITIME=12:05|Monday, Jan 5|AM|7:16 AM|4:52 PM"));
    QVERIFY(test::wait_until([&] { return r.services.count("/v1/forecast", true) == 2; }, 5000));

    // Settings are read at each line.
    r.settings->setValue("widget_clock_24h", "true");
    r.settings->setValue("widget_clock_date", "false");
    r.feeds->clock()->_send_clock_time();
    QVERIFY(r.c.deck.wait_for_line("MULTITIME=00:05|||7:16 AM|4:52 PM", 3000));

    r.c.deck.send_line("STATE,WIDGET,WEATHER");
    QVERIFY(test::wait_until([&] { return !r.feeds->clock()->running(); }, 3000));
    // A line the clock wrote just before it stopped may still be on its way: the answer to a
    // ping, written after it on the same link, comes after it.
    QVERIFY(r.c.flushed());
    const int stopped_at = r.sent("MULTITIME=").size();
    QTest::qWait(1000);  // over two periods
    QCOMPARE(r.sent("MULTITIME=").size(), stopped_at);
    QCOMPARE(r.feeds->clock()->_last_sunrise, QString("7:16 AM"));  // kept for the next start
  }

  void sun_times_stay_dashes_until_a_fetch_succeeds() {
    ClockRig r;
    QVERIFY(r.open("Atlantis"));
    QTest::ignoreMessage(QtWarningMsg, "SunTimeFetcher failed: Location 'Atlantis' not found");
    r.c.deck.send_line("STATE,WIDGET,TIME");
    QVERIFY(test::wait_until([&] { return r.services.count("/v1/search") == 1; }, 5000));
    QVERIFY(r.wait_sent("MULTITIME=", 3));
    for (const QString& l : r.sent("MULTITIME=")) QVERIFY2(l.endsWith("|--|--"), qPrintable(l));
    QCOMPARE(r.services.count("/v1/forecast", true), 0);
  }

  void nothing_is_sent_without_a_reader() {
    ClockRig r;
    QVERIFY(r.open("Springfield"));
    r.with_reader = false;
    r.c.deck.send_line("STATE,WIDGET,TIME");
    QVERIFY(test::wait_until([&] { return r.services.count("/v1/forecast", true) == 1; }, 5000));
    r.c.deck.send_line("STATE,WIDGET,WEATHER");
    QTest::qWait(800);
    QCOMPARE(r.sent("MULTI").size(), 0);
    QCOMPARE(r.services.count("/v1/forecast", false), 0);  // no reader: no weather fetch either
  }

  void the_weather_widget() {
    ClockRig r;
    QVERIFY(r.open("Springfield"));
    r.c.deck.send_line("STATE,WIDGET,WEATHER");
    QVERIFY(r.wait_sent("MULTIWEATHERDATA=", 1));
    QCOMPARE(r.sent("MULTIWEATHERDATA=").first(), kWeatherLine);

    const auto geo = r.services.last("/v1/search");
    QCOMPARE(geo.params, (std::map<std::string, std::string>{
                             {"name", "Springfield"}, {"count", "1"}, {"language", "en"}, {"format", "json"}}));
    const auto f = r.services.last("/v1/forecast");
    QCOMPARE(f.params.at("latitude"), std::string("39.8"));
    QCOMPARE(f.params.at("current"), std::string("temperature_2m,weather_code,is_day,wind_speed_10m,uv_index"));
    QCOMPARE(f.params.at("hourly"), std::string("temperature_2m,weather_code,precipitation_probability"));
    QCOMPARE(f.params.at("daily"), std::string("precipitation_probability_max,temperature_2m_max,temperature_2m_min"));
    QCOMPARE(f.params.at("temperature_unit"), std::string("fahrenheit"));
    QCOMPARE(f.params.at("wind_speed_unit"), std::string("mph"));
    QCOMPARE(f.params.at("timezone"), std::string("auto"));
    QCOMPARE(f.params.at("forecast_days"), std::string("2"));

    // The settings view restarts the feed after the unit switch.
    r.settings->setValue("widget_weather_celsius", "true");
    r.feeds->weather()->_start_weather_sender();
    QVERIFY(r.wait_sent("MULTIWEATHERDATA=", 2));
    QVERIFY(r.sent("MULTIWEATHERDATA=").last().contains("|kmh|"));
    QCOMPARE(r.services.last("/v1/forecast").params.at("temperature_unit"), std::string("celsius"));
    QCOMPARE(r.services.last("/v1/forecast").params.at("wind_speed_unit"), std::string("kmh"));
  }

  // A forecast answer of 16 MB (under the size cap of an answer) widened by 5.5 million empty
  // objects, wherever they are put:
  // the deck gets the same line as from the plain answer, and reading it costs the process
  // what is read of it, not the hundreds of megabytes the whole answer expands to, during the
  // fetch or after it.
  void a_widened_answer_costs_what_is_read() {
    const std::string plain = place_forecast(20.5).dump();
    std::string wide_items;
    wide_items.reserve(3 * 5500000);
    for (int i = 0; i < 5500000; ++i) wide_items += i ? ",{}" : "{}";
    const std::string wide = "[" + wide_items + "]";
    const auto after = [&](const std::string& text, const std::string& mark) {
      const size_t at = text.find(mark);
      return at == std::string::npos ? at : at + mark.size();
    };
    struct Row {
      const char* name;
      std::string text;
    } rows[] = {
        {"a member nobody reads", "{\"junk\":" + wide + "," + plain.substr(1)},
        {"inside the current conditions",
         plain.substr(0, after(plain, "\"current\":{")) + "\"extra\":" + wide + "," +
             plain.substr(after(plain, "\"current\":{"))},
        {"after the hourly temperatures", [&] {
           const size_t list = after(plain, "\"temperature_2m\":[");
           const size_t hourly = after(plain.substr(0, list), "\"hourly\":{");
           const size_t at = plain.find(']', after(plain.substr(hourly), "\"temperature_2m\":[") + hourly);
           return plain.substr(0, at) + "," + wide_items + plain.substr(at);
         }()},
    };
    wide_items.clear();
    wide_items.shrink_to_fit();
    for (Row& r : rows) {
      QVERIFY2(r.text.size() > 16000000 && r.text.size() < (16u << 20), r.name);
      ClockRig rig;
      QVERIFY(rig.open("Springfield"));
      rig.services.forecast_text = std::make_shared<const std::string>(std::move(r.text));
      const double rest = test::resident_mib();
      QVERIFY(test::reset_peak_resident());
      rig.c.deck.send_line("STATE,WIDGET,WEATHER");
      QVERIFY2(rig.wait_sent("MULTIWEATHERDATA=", 1, 20000), r.name);
      QCOMPARE(rig.sent("MULTIWEATHERDATA=").first(), kWeatherLine);
      // The fake itself holds the 16 MB answer and its copy in the socket's buffers.
      const double peak = test::peak_resident_kib() / 1024.0 - rest;
      QVERIFY2(peak < 120, qPrintable(QStringLiteral("%1: %2 MiB over rest at the peak").arg(r.name).arg(peak)));
      rig.services.forecast_text.reset();
      const double held = test::resident_mib() - rest;
      qInfo("%s: %.1f MiB over rest at the peak, %.1f MiB held after", r.name, peak, held);
      // The allocator may keep freed blocks for the next answer: up to its trim threshold, twice
      // the size at which it maps a block of its own (32 MiB at most).
      QVERIFY2(held < 64, qPrintable(QStringLiteral("%1: %2 MiB held after").arg(r.name).arg(held)));
    }
  }

  // A place with spaces and signs is sent percent-encoded and trimmed.
  void the_place_name_is_encoded() {
    ClockRig r;
    r.services.places["São Paulo & Co"] = {{"results", {{{"name", "São Paulo"}, {"latitude", -23.5}, {"longitude", -46.6}}}}};
    QVERIFY(r.open("  São Paulo & Co "));
    r.c.deck.send_line("STATE,WIDGET,WEATHER");
    QVERIFY(r.wait_sent("MULTIWEATHERDATA=", 1));
    QVERIFY(r.sent("MULTIWEATHERDATA=").first().startsWith("MULTIWEATHERDATA=20|São Paulo|"));
    QCOMPARE(r.services.last("/v1/forecast").params.at("latitude"), std::string("-23.5"));
  }

  void an_unknown_place_sends_nothing() {
    ClockRig r;
    QVERIFY(r.open("Atlantis"));
    QTest::ignoreMessage(QtWarningMsg, "Weather fetch failed: Location 'Atlantis' not found");
    r.c.deck.send_line("STATE,WIDGET,WEATHER");
    QVERIFY(test::wait_until([&] { return r.services.count("/v1/search") == 1; }, 5000));
    QTest::qWait(300);
    QCOMPARE(r.sent("MULTIWEATHERDATA=").size(), 0);
    QCOMPARE(r.services.count("/v1/forecast"), 0);
  }

  // The first fetch is 300 ms away here; the quick-access page comes first, so it finds the
  // widget gone and fetches nothing.
  void a_widget_gone_before_the_first_fetch() {
    ClockRig r;
    QVERIFY(r.open("Springfield"));
    r.c.deck.send_line("STATE,WIDGET,WEATHER");
    r.c.deck.send_line("STATE,QA,1");
    QVERIFY(test::wait_until([&] { return !r.feeds->weather()->running(); }, 3000));
    QTest::qWait(800);
    QCOMPARE(r.services.count("/v1/search"), 0);
    QCOMPARE(r.sent("MULTIWEATHERDATA=").size(), 0);
  }

  // A restart (the settings view after a change of place) while a fetch is under way: the
  // older fetch finishes, but only the new one's result reaches the deck.
  void a_restart_forgets_the_fetch_under_way() {
    ClockRig r;
    QVERIFY(r.open("Springfield"));
    r.services.forecasts = {place_forecast(50), place_forecast(70)};
    r.services.forecast_delay_ms = 600;
    r.c.deck.send_line("STATE,WIDGET,WEATHER");
    QVERIFY(test::wait_until([&] { return r.services.count("/v1/forecast") == 1; }, 5000));
    r.feeds->weather()->_start_weather_sender();
    QVERIFY(r.wait_sent("MULTIWEATHERDATA=", 1, 8000));
    QVERIFY(test::wait_until([&] { return r.feeds->weather()->fetches() == 0; }, 8000));
    QCOMPARE(r.services.count("/v1/forecast"), 2);
    QCOMPARE(r.sent("MULTIWEATHERDATA="), QStringList{QString(kWeatherLine).replace("=20|", "=70|")});
  }

  // The deck's link torn down: both feeds stop; at quit a fetch stuck on a silent service
  // gives up and is joined.
  void teardown_and_quit() {
    ClockRig r;
    QVERIFY(r.open("Springfield"));
    r.services.stall_forecast = true;
    r.c.deck.send_line("STATE,WIDGET,TIME");
    QVERIFY(r.wait_sent("MULTITIME=", 2));
    r.feeds->dispatcher()->readers_stopping();
    QVERIFY(!r.feeds->clock()->running());
    r.c.deck.send_line("STATE,WIDGET,WEATHER");
    QVERIFY(test::wait_until([&] { return r.services.stalled.started(); }, 5000));
    r.feeds->dispatcher()->readers_stopping();
    QVERIFY(!r.feeds->weather()->running());
    QCOMPARE(r.feeds->weather()->fetches(), 1);  // left to finish
    QCOMPARE(r.feeds->dispatcher()->active_widget(), QString("WEATHER"));  // the record stays
    QElapsedTimer t;
    t.start();
    r.feeds->dispatcher()->quitting();
    // The fetch allows 5 s.
    QVERIFY2(t.elapsed() < test::deadline_below_ms(4000, 5000), "the stalled fetch did not give up");
    QCOMPARE(r.feeds->weather()->fetches(), 0);
  }
};

OSTREL_QTEST_MAIN(TestClockWeatherFeeds)
#include "test_clock_weather_feeds.moc"
