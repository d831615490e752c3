// The built program with the fake deck and loopback fakes of the weather services: the deck
// reports the TIME and WEATHER widgets and the quick-access page, and records what the
// program sends. The program and this test both run with TZ=America/New_York; the weather
// place is an hour east of UTC.
#include "feeds/forecast_fixture.h"
#include "feeds/weather_services.h"
#include "feeds/weather_services_fake.h"
#include "support/child_process.h"
#include "support/fake_deck.h"
#include "support/test_env.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QtTest>

using namespace ostrel;

namespace {

QList<test::FakeDeck::Line> sent(const test::FakeDeck& deck, const QString& prefix, double after = 0) {
  QList<test::FakeDeck::Line> out;
  for (const auto& l : deck.lines())
    if (l.text.startsWith(prefix) && l.t >= after) out << l;
  return out;
}

bool wait_sent(const test::FakeDeck& deck, const QString& prefix, int n, int ms, double after = 0) {
  return deck.wait_for([&] { return sent(deck, prefix, after).size() >= n; }, ms);
}

// "h:mm" as the clock line shows it in 12-hour mode.
QString clock_12(const QTime& t) { return QStringLiteral("%1:%2").arg(t.hour() % 12 == 0 ? 12 : t.hour() % 12).arg(t.minute(), 2, 10, QLatin1Char('0')); }

}  // namespace

class TestFeedsE2E : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { QCOMPARE(qgetenv("TZ"), QByteArray("America/New_York")); }

  void clock_and_weather_follow_the_deck() {
    test::TestEnv env;
    test::WeatherServicesFake services;
    // The place's day, on its own clock (UTC+1), from midnight: 48 hours cover every slot.
    const QDateTime place_now = QDateTime::currentDateTimeUtc().addSecs(3600);
    services.forecasts = {test::forecast_fixture(place_now.date(), 3600, test::current_fixture(20.5, 61, 1),
                                                 [](int i) { return test::ForecastHour{i + 0.5, 3, nullptr}; })};
    test::FakeDeck deck;
    QVERIFY(deck.start());
    test::AppProcess app;
    QVERIFY(app.start({{"setup_complete", "true"},
                       {"selected_port", deck.path()},
                       {"widget_weather_location", "Springfield"},
                       {WEATHER_FORECAST_BASE_KEY, services.base()},
                       {WEATHER_GEOCODING_BASE_KEY, services.base()},
                       {IP_GEOLOCATION_BASE_KEY, services.base()}},
                      {"TZ=America/New_York"}));
    QVERIFY2(deck.wait_for_line("READY", 60000), qPrintable(app.output()));

    // TIME: a line at once, one more when the sun times arrive, then one every 15 s.
    const double t_time = test::FakeDeck::now();
    const QTime local_before = QTime::currentTime();
    deck.send_line("STATE,WIDGET,TIME");
    QVERIFY2(wait_sent(deck, "MULTITIME=", 1, 5000, t_time), qPrintable(app.output()));
    const test::FakeDeck::Line first = sent(deck, "MULTITIME=", t_time).first();
    const QTime local_after = QTime::currentTime();
    const QRegularExpression form("^MULTITIME=(\\d{1,2}:\\d\\d)\\|(\\w+, \\w{3} \\d{1,2})\\|(AM|PM)\\|--\\|--$");
    const QRegularExpressionMatch m = form.match(first.text);
    QVERIFY2(m.hasMatch(), qPrintable(first.text));
    QVERIFY2(m.captured(1) == clock_12(local_before) || m.captured(1) == clock_12(local_after), qPrintable(first.text));
    QVERIFY(first.t - t_time < 1.0);
    QVERIFY(wait_sent(deck, "MULTITIME=", 1, 10000, t_time));
    QVERIFY(deck.wait_for([&] {
      for (const auto& l : sent(deck, "MULTITIME=", t_time))
        if (l.text.endsWith("|7:16 AM|4:52 PM")) return true;
      return false;
    }, 10000));
    QVERIFY(deck.wait_for([&] { return !sent(deck, "MULTITIME=", first.t + 10).isEmpty(); }, 20000));
    const double gap = sent(deck, "MULTITIME=", first.t + 10).first().t - first.t;
    QVERIFY2(gap > 14.0 && gap < 17.5, qPrintable(QString::number(gap)));

    // WEATHER: 1.2 s later, from the geocoded place and its forecast.
    const double t_weather = test::FakeDeck::now();
    deck.send_line("STATE,WIDGET,WEATHER");
    QVERIFY2(wait_sent(deck, "MULTIWEATHERDATA=", 1, 10000, t_weather), qPrintable(app.output()));
    const test::FakeDeck::Line w = sent(deck, "MULTIWEATHERDATA=", t_weather).first();
    QVERIFY2(w.t - t_weather >= 1.15, qPrintable(QString::number(w.t - t_weather)));
    const QStringList f = w.text.mid(QStringLiteral("MULTIWEATHERDATA=").size()).split('|');
    QCOMPARE(f.size(), 16);
    QCOMPARE(f.mid(0, 8), QStringList({"20", "Springfield", "Light Rain", "rain", "4", "12", "30", "mph"}));
    // The first slot is three hours on at the place, whatever the computer's clock says.
    const int h = (place_now.time().hour() + 3) % 24;
    const QString slot = QStringLiteral("%1 %2").arg(h % 12 == 0 ? 12 : h % 12).arg(h < 12 ? "AM" : "PM");
    QVERIFY2(f[9].startsWith(slot + ",cloudy,") || place_now.time().minute() == 59, qPrintable(w.text));
    QCOMPARE(f.mid(13), QStringList({"Showers expected", "22", "8"}));
    QCOMPARE(services.count("/v1/forecast"), 1);
    QCOMPARE(services.last("/v1/search").params.at("name"), std::string("Springfield"));

    // The quick-access page: the clock stops, and a weather widget that goes before its first
    // fetch fetches nothing.
    deck.send_line("STATE,WIDGET,TIME");
    QVERIFY(wait_sent(deck, "MULTITIME=", 1, 5000, w.t));
    deck.send_line("STATE,PAGE,QA");
    deck.send_line("STATE,WIDGET,WEATHER");
    deck.send_line("STATE,QA,1");
    const double t_qa = test::FakeDeck::now();
    QVERIFY(deck.wait_for([&] { return test::FakeDeck::now() - t_qa > 16.5; }, 20000));
    QCOMPARE(sent(deck, "MULTITIME=", t_qa + 0.5).size(), 0);
    QCOMPARE(sent(deck, "MULTIWEATHERDATA=", w.t + 0.01).size(), 0);
    QCOMPARE(services.count("/v1/forecast"), 1);
    QVERIFY(app.process().running());
    app.stop();
  }
};

OSTREL_QTEST_MAIN(TestFeedsE2E)
#include "test_feeds_e2e.moc"
