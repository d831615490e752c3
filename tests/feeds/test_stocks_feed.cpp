// The STOCKS widget inside one process: a real reader on the fake deck reports the widget,
// the feed fetches from loopback fakes of Yahoo's chart data and Finnhub's quote API, and the
// deck records what it is sent. The crash log is the program's own, in the test's private
// configuration folder.
#include "core/credential_store.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "device/reader_fixture.h"
#include "feeds/device_feeds.h"
#include "feeds/stocks_feed.h"
#include "feeds/stocks_quotes.h"
#include "feeds/weather_services.h"
#include "support/hanging_services.h"
#include "support/http_fake_server.h"
#include "support/log_capture.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"

#include <QFile>
#include <QtTest>

#include <cmath>
#include <memory>
#include <mutex>

using namespace ostrel;

Q_DECLARE_METATYPE(std::vector<double>)

namespace {

const QString kKey = QStringLiteral("fh-secret-7c1d");

std::vector<double> ramp(int n, double from, double step) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(from + i * step);
  return v;
}

Json chart(const std::vector<double>& closes) {
  Json c = Json::array();
  for (double v : closes) c.push_back(std::isnan(v) ? Json() : Json(v));
  return Json{{"meta", {{"currency", "USD"}}}, {"timestamp", Json::array()}, {"indicators", {{"quote", {{{"close", c}}}}}}};
}

// Yahoo's spark (batch closes) and chart (names) endpoints, and Finnhub's quote, which takes
// its key from the X-Finnhub-Token header or the token query key, as Finnhub does.
struct QuoteServices {
  std::mutex m;
  std::map<std::string, std::map<std::string, std::vector<double>>> closes;  // range -> symbol -> closes
  std::map<std::string, Json> names;
  std::map<std::string, Json> finnhub;
  std::vector<std::string> spark_queries, finnhub_targets, finnhub_keys, chart_paths;
  test::HttpFakeServer http{[this](httplib::Server& srv) {
    srv.Get("/v7/finance/spark", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> l(m);
      spark_queries.push_back(r.get_param_value("symbols") + " " + r.get_param_value("range") + " " +
                              r.get_param_value("interval"));
      Json results = Json::array();
      const auto& by_symbol = closes[r.get_param_value("range")];
      for (const auto& [sym, v] : by_symbol) results.push_back({{"symbol", sym}, {"response", Json::array({chart(v)})}});
      res.set_content(Json{{"spark", {{"result", results}, {"error", nullptr}}}}.dump(), "application/json");
    });
    srv.Get(R"(/v8/finance/chart/(.+))", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> l(m);
      chart_paths.push_back(r.path);
      const auto it = names.find(r.matches[1]);
      if (it == names.end()) {
        res.status = 404;
        res.set_content(R"({"chart": {"result": null, "error": {"code": "Not Found"}}})", "application/json");
        return;
      }
      res.set_content(Json{{"chart", {{"result", Json::array({Json{{"meta", it->second}}})}}}}.dump(), "application/json");
    });
    srv.Get("/api/v1/quote", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> l(m);
      finnhub_targets.push_back(r.target);
      std::string key = r.get_header_value("X-Finnhub-Token");
      if (key.empty()) key = r.get_param_value("token");
      finnhub_keys.push_back(key);
      if (key != kKey.toStdString()) {
        res.status = 401;
        res.set_content(R"({"error": "Invalid API key."})", "application/json");
        return;
      }
      const auto it = finnhub.find(r.get_param_value("symbol"));
      res.set_content((it == finnhub.end() ? Json{{"c", 0}, {"d", nullptr}, {"dp", nullptr}} : it->second).dump(),
                      "application/json");
    });
  }};
};

struct StocksRig {
  test::TestEnv env;
  QuoteServices services;
  test::ConnectedReader c;
  std::unique_ptr<QSettings> settings = open_settings();
  std::unique_ptr<DeviceFeeds> feeds;

  bool open(const QString& provider, const QString& main, const QString& sub1 = {}, const QString& sub2 = {},
            int first_ms = 100) {
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
    settings->setValue(STOCKS_YAHOO_BASE_KEY, services.http.base());
    settings->setValue(STOCKS_FINNHUB_BASE_KEY, services.http.base() + "/");
    settings->setValue("widget_stocks_provider", provider);
    settings->setValue("widget_stocks_main", main);
    settings->setValue("widget_stocks_sub1", sub1);
    settings->setValue("widget_stocks_sub2", sub2);
    if (!c.open()) return false;
    FeedTimings t;
    t.stocks_ms = 60000;
    t.stocks_first_ms = first_ms;
    feeds = std::make_unique<DeviceFeeds>(settings.get(), [this] { return c.reader; }, t);
    feeds->dispatcher()->reader_started(c.reader);
    return true;
  }
  QStringList sent() { return c.deck.line_texts().filter(QRegularExpression("^MULTISTOCKSDATA=")); }
  bool wait_sent(int n, int ms = 8000) {
    return test::wait_until([&] { return sent().size() >= n; }, ms);
  }
  ~StocksRig() {
    if (feeds) feeds->dispatcher()->quitting();
    feeds.reset();
    set_credential_store(nullptr);
  }
};

class UnavailableYahoo : public YahooQuoteClient {
 public:
  bool available() const override { return false; }
  ClosingPrices download(const QStringList&, const QString&, const QString&) override {
    throw FetchError("must not be asked");
  }
  Json info(const QString&) override { throw FetchError("must not be asked"); }
};

QString g_crash_log;  // the file the program logs into, opened before any case's own folder

QString read_crash_log() {
  QFile f(g_crash_log);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace

class TestStocksFeed : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    _setup_logging();
    g_crash_log = crash_log_path();
  }

  void sparkline_data() {
    QTest::addColumn<std::vector<double>>("values");
    QTest::addColumn<QVector<int>>("points");
    QTest::newRow("ten closes stay ten") << ramp(10, 100, 1) << QVector<int>{0, 11, 22, 33, 44, 56, 67, 78, 89, 100};
    QTest::newRow("ten equal closes") << std::vector<double>(10, 5.0) << QVector<int>(10, 50);
    QTest::newRow("gaps dropped") << std::vector<double>{NAN, 1, NAN, 3} << QVector<int>{0, 100};
    QTest::newRow("nothing") << std::vector<double>{NAN} << QVector<int>{};
    QTest::newRow("halves round to even") << ramp(9, 0, 1) << QVector<int>{0, 12, 25, 38, 50, 62, 75, 88, 100};
    // Prices so far apart that their difference overflows still scale from 0 to 100.
    QTest::newRow("span beyond the largest double") << std::vector<double>{-1e308, 0, 1e308} << QVector<int>{0, 50, 100};
  }
  void sparkline() {
    QFETCH(std::vector<double>, values);
    QFETCH(QVector<int>, points);
    QCOMPARE(_normalize_spark(values, 30), points);
  }

  void seventy_eight_closes_give_thirty_points() {
    std::vector<double> v = ramp(78, 50, 0.5);
    v[1] = 10;    // the lowest, dropped by the thinning
    v[77] = 200;  // the last is always kept
    const QVector<int> p = _normalize_spark(v, 30);
    QCOMPARE(p.size(), 30);
    QCOMPARE(p.last(), 100);
    QCOMPARE(*std::min_element(p.begin(), p.end()), 0);
    QCOMPARE(p.first(), 0);
  }

  // Yahoo: one batch, names looked up once per process, a lone second small symbol in the
  // second row, an unknown symbol as dashes; every result is sent, changed or not.
  // A long name is cut by characters: an emoji at the 21st place stays whole.
  void long_names_are_cut_by_characters() {
    const QString note = QString::fromUtf8("\xf0\x9f\x8e\xb5");
    QCOMPARE(_company_name("ABCDEFGHIJKLMNOPQRST" + note + "ZZ", nullptr), "ABCDEFGHIJKLMNOPQRST" + note + ".");
    QCOMPARE(_company_name("ABCDEFGHIJKLMNOPQRSTU" + note, nullptr), "ABCDEFGHIJKLMNOPQRSTU" + note);  // 22: whole
  }

  void yahoo_quotes_on_the_deck() {
    StocksRig r;
    {
      std::lock_guard<std::mutex> l(r.services.m);
      std::vector<double> aapl = ramp(78, 100, 0.25);
      aapl[5] = NAN;
      r.services.closes["1d"]["AAPL"] = aapl;
      r.services.names["AAPL"] = {{"shortName", "Apple Inc."}, {"longName", "Apple Inc."}};
      r.services.closes["1d"]["TSLA"] = {200, 190};
      r.services.names["TSLA"] = {{"shortName", nullptr}, {"longName", "Tesla, Incorporated of Austin Texas"}};
    }
    QVERIFY(r.open("yahoo", " aapl ", "", "tsla"));
    test::LogCapture log;
    r.c.deck.send_line("STATE,WIDGET,STOCKS");
    QVERIFY(r.wait_sent(1));
    const QStringList rows = r.sent().first().mid(QStringLiteral("MULTISTOCKSDATA=").size()).split(';');
    QCOMPARE(rows.size(), 3);
    const QStringList aapl = rows[0].split('|');
    QCOMPARE(aapl.mid(0, 4), QStringList({"AAPL", "Apple Inc.", "119.25", "+19.25"}));
    QCOMPARE(aapl[4].split(',').size(), 30);
    QCOMPARE(rows[1], QString("TSLA|Tesla  Incorporated o.|190.00|-5.00|100,0"));
    QCOMPARE(rows[2], QString("--|--|--|--|"));
    QCOMPARE(r.services.spark_queries, std::vector<std::string>({"AAPL,TSLA 1d 5m"}));
    QVERIFY(log.contains("[STOCKS] fetch start provider=yahoo symbols=['AAPL', 'TSLA']"));
    QVERIFY(log.contains("[STOCKS] AAPL: $119.25 +19.25% spark=30pts"));
    QCOMPARE(log.level_of("[STOCKS] sending"), std::optional<QtMsgType>(QtWarningMsg));

    // The next fetch sends the same line again; the names are not asked for again.
    r.feeds->stocks()->_fetch_stocks();
    QVERIFY(r.wait_sent(2));
    QCOMPARE(r.sent()[1], r.sent()[0]);
    QCOMPARE(r.services.chart_paths.size(), size_t(2));
  }

  // An empty day retries over five days; one symbol with a single close is skipped; a day
  // empty on both tries gives dashes and is still sent.
  void yahoo_five_day_retry() {
    StocksRig r;
    {
      std::lock_guard<std::mutex> l(r.services.m);
      r.services.closes["5d"]["MSFT"] = {400, 404};
      r.services.closes["5d"]["IBM"] = {150};
      r.services.names["MSFT"] = {{"shortName", "Microsoft"}};
    }
    QVERIFY(r.open("yahoo", "MSFT", "IBM", "NOPE"));
    test::LogCapture log;
    r.c.deck.send_line("STATE,WIDGET,STOCKS");
    QVERIFY(r.wait_sent(1));
    QCOMPARE(r.sent().first(), QString("MULTISTOCKSDATA=MSFT|Microsoft|404.00|+1.00|0,100;IBM|IBM|--|--|;NOPE|NOPE|--|--|"));
    QCOMPARE(r.services.spark_queries, std::vector<std::string>({"MSFT,IBM,NOPE 1d 5m", "MSFT,IBM,NOPE 5d 15m"}));
    QVERIFY(log.contains("[STOCKS] 1-day download was empty — retrying with 5 days"));
    QVERIFY(log.contains("[STOCKS] IBM: only 1 points, skipping"));
    QVERIFY(log.contains("[STOCKS] NOPE: no data from yahoo"));

    {
      std::lock_guard<std::mutex> l(r.services.m);
      r.services.closes.clear();
    }
    log.clear();
    r.feeds->stocks()->_fetch_stocks();
    QVERIFY(r.wait_sent(2));
    QCOMPARE(r.sent()[1], QString("MULTISTOCKSDATA=MSFT|MSFT|--|--|;IBM|IBM|--|--|;NOPE|NOPE|--|--|"));
    QVERIFY(log.contains("[STOCKS] yahoo returned no data for ['MSFT', 'IBM', 'NOPE']"));
  }

  // A Yahoo that accepts and never answers: quit (the feed's shutdown) ends the batch under
  // way instead of sitting out its 10 s and the 5-day retry's 10 s more.
  void quit_ends_a_batch_that_hangs() {
    test::SilentListener yahoo;
    StocksRig r;
    QVERIFY(r.open("yahoo", "AAPL", "MSFT"));
    r.settings->setValue(STOCKS_YAHOO_BASE_KEY, yahoo.base());
    r.c.deck.send_line("STATE,PAGE,MULTI");
    r.c.deck.send_line("STATE,WIDGET,STOCKS");
    QVERIFY(test::wait_until([&] { return !yahoo.requests().isEmpty(); }, 5000));
    QVERIFY(yahoo.requests().first().startsWith("GET /v7/finance/spark?"));
    QCOMPARE(r.feeds->stocks()->fetches(), 1);
    QElapsedTimer t;
    t.start();
    r.feeds->stocks()->shutdown();
    QVERIFY2(t.elapsed() < test::deadline_below_ms(1500, 10000), qPrintable(QString::number(t.elapsed())));
    QCOMPARE(r.feeds->stocks()->fetches(), 0);
    QCOMPARE(yahoo.requests().size(), 1);  // no retry, no name lookups after it
    QVERIFY(r.sent().isEmpty());
  }

  void yahoo_client_not_available() {
    StocksRig r;
    QVERIFY(r.open("yahoo", "AAPL"));
    r.feeds->stocks()->set_yahoo_factory([](const StocksServices&) { return std::make_shared<UnavailableYahoo>(); });
    test::LogCapture log;
    r.c.deck.send_line("STATE,WIDGET,STOCKS");
    QVERIFY(r.wait_sent(1));
    QCOMPARE(r.sent().first(), QString("MULTISTOCKSDATA=AAPL|AAPL|--|--|;--|--|--|--|;--|--|--|--|"));
    QVERIFY(log.contains("[STOCKS] Yahoo Finance client not available — no quotes"));
    QVERIFY(r.services.spark_queries.empty());
  }

  // Finnhub: the key from the credential store goes as a header, never in an address, and
  // neither the log nor the crash log ever holds it; a refused or unknown quote gives dashes.
  void finnhub_quotes_and_the_key() {
    StocksRig r;
    {
      std::lock_guard<std::mutex> l(r.services.m);
      r.services.finnhub["NVDA"] = {{"c", 187.44}, {"d", 2.27}, {"dp", 1.2284}};
      r.services.finnhub["AMD"] = {{"c", 150.5}, {"dp", nullptr}};
      r.services.names["NVDA"] = {{"shortName", "NVIDIA Corporation"}};
    }
    QVERIFY(r.open("finnhub", "NVDA", "AMD", "ZZZZ"));
    test::LogCapture log;

    // No key: each fetch stops before any request, with its message; nothing is sent.
    r.c.deck.send_line("STATE,WIDGET,STOCKS");
    QVERIFY(test::wait_until([&] { return log.contains("[STOCKS] finnhub selected but no API key — aborting"); }, 5000));
    QTest::qWait(300);
    QVERIFY(r.sent().isEmpty());
    QVERIFY(r.services.finnhub_targets.empty());

    QVERIFY(_set_secret(QStringLiteral("widget_stocks_api_key"), "  " + kKey + " "));
    r.feeds->restart_widget_feed("STOCKS");
    QVERIFY(r.wait_sent(1));
    QCOMPARE(r.sent().first(),
             QString("MULTISTOCKSDATA=NVDA|NVIDIA Corporation|187.44|+1.23|;AMD|AMD|150.50|+0.00|;ZZZZ|ZZZZ|--|--|"));
    QCOMPARE(r.services.finnhub_targets.size(), size_t(3));
    for (const auto& t : r.services.finnhub_targets) QVERIFY2(!QString::fromStdString(t).contains(kKey), t.c_str());
    QCOMPARE(r.services.finnhub_targets.front(), std::string("/api/v1/quote?symbol=NVDA"));
    for (const auto& k : r.services.finnhub_keys) QCOMPARE(QString::fromStdString(k), kKey);

    // A key Finnhub refuses: dashes, and the key still nowhere in the logs.
    QVERIFY(_set_secret(QStringLiteral("widget_stocks_api_key"), "wrong-" + kKey));
    r.feeds->stocks()->_fetch_stocks();
    QVERIFY(r.wait_sent(2));
    QCOMPARE(r.sent()[1], QString("MULTISTOCKSDATA=NVDA|NVDA|--|--|;AMD|AMD|--|--|;ZZZZ|ZZZZ|--|--|"));
    QVERIFY(log.contains("[STOCKS] NVDA: no data from finnhub"));
    const QString crash = read_crash_log();
    QVERIFY2(crash.contains("[WARNING] [STOCKS] fetch start provider=finnhub"), qPrintable(crash));
    QVERIFY(!crash.contains(kKey));
    for (const QString& m : log.messages()) QVERIFY2(!m.contains(kKey), qPrintable(m));
  }

  // Results that arrive after the widget went are dropped with their message; the first
  // fetch of a start that was stopped only says it skipped.
  void results_for_a_gone_widget_are_dropped() {
    StocksRig r;
    {
      std::lock_guard<std::mutex> l(r.services.m);
      r.services.closes["1d"]["AAPL"] = {1, 2};
    }
    // The first fetch comes late enough for the widget to change before it: the deck's two
    // states back to back would reach the window as the last alone.
    QVERIFY(r.open("yahoo", "AAPL", {}, {}, 3000));
    test::LogCapture log;
    r.c.deck.send_line("STATE,WIDGET,STOCKS");
    QVERIFY(test::wait_until([&] { return r.feeds->dispatcher()->active_widget() == "STOCKS"; }, 5000));
    r.c.deck.send_line("STATE,WIDGET,PRINTER");  // none configured
    QVERIFY(test::wait_until([&] { return r.feeds->dispatcher()->active_widget() == "PRINTER"; }, 5000));
    QVERIFY(test::wait_until([&] { return log.contains("[STOCKS] skip fetch — active widget is PRINTER"); }, 5000));
    r.feeds->stocks()->_on_stocks_data({});
    QVERIFY(log.contains("[STOCKS] data arrived but widget no longer active — drop"));
    QTest::qWait(300);
    QVERIFY(r.sent().isEmpty());
    QVERIFY(r.services.spark_queries.empty());
  }
};

OSTREL_QTEST_MAIN(TestStocksFeed)
#include "test_stocks_feed.moc"
