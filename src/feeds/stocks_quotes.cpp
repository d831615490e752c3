/*
 * Turns answers from two web services into closing prices, a single quote or a short company name.
 * Yahoo requests go through one private helper, which passes on the base address and the
 * keep-going callback, and each caller hands it a JsonKeep tree naming the parts of the answer it
 * reads. Failures in Yahoo's calls leave as exceptions, while the Finnhub quote and the name
 * lookup swallow them and answer with nothing or a fallback. Names live in a process-wide map
 * shared between threads under one mutex.
 */
#include "feeds/stocks_quotes.h"
#include "core/json.h"

#include "core/capabilities.h"
#include "feeds/weather_services.h"

#include <QUrl>

#include <mutex>

namespace ostrel {

namespace {

std::mutex g_names_lock;
// Hands out a reference, so a caller must hold g_names_lock for as long as it uses the map or an
// iterator into it.
std::map<QString, QString>& names_cache() {
  static std::map<QString, QString> names;
  return names;
}

}  // namespace

StocksServices StocksServices::from_settings(const QSettings& settings) {
  StocksServices s;
  s.yahoo = _service_base(settings, STOCKS_YAHOO_BASE_KEY, DEFAULT_STOCKS_YAHOO_BASE);
  s.finnhub = _service_base(settings, STOCKS_FINNHUB_BASE_KEY, DEFAULT_STOCKS_FINNHUB_BASE);
  return s;
}

// ---- Yahoo ----

YahooChartClient::YahooChartClient(QString base) : _base(std::move(base)) {}

bool YahooChartClient::available() const { return HAS_HTTP; }

// Uses the callback as it stands at the time of the call, so set_keep_going() has to come before
// the request it should govern.
Json YahooChartClient::get(const QString& path, const QList<QPair<QString, QString>>& query, const JsonKeep& keep) {
  return _feed_get_json(_base, path, query, 10.0, _keep_going, {}, &keep);
}

namespace {

// What is read of Yahoo's answers: the closing prices of the symbols asked for (a few days of
// quarter hours at most) and a company's names.
const JsonKeep& spark_keep() {
  // The tree is built once, on first use. It spells out spark.result[].response[].indicators with
  // both the adjusted and the plain closing series; a field that the price parser should newly
  // read has to be added here too.
  static const JsonKeep k = [] {
    const JsonKeep v = JsonKeep::scalar();
    const JsonKeep series = JsonKeep::array(2000, v);
    const JsonKeep chart = JsonKeep::object(
        {{"indicators", JsonKeep::object({{"adjclose", JsonKeep::array(1, JsonKeep::object({{"adjclose", series}}))},
                                          {"quote", JsonKeep::array(1, JsonKeep::object({{"close", series}}))}})}});
    return JsonKeep::object({{"spark", JsonKeep::object({{"result", JsonKeep::array(16, JsonKeep::object(
                                                                               {{"symbol", v},
                                                                                {"response", JsonKeep::array(1, chart)}}))}})}});
  }();
  return k;
}

// info() walks this same path, chart.result[0].meta, so the two must change together.
const JsonKeep& names_keep() {
  static const JsonKeep k = [] {
    const JsonKeep v = JsonKeep::scalar();
    return JsonKeep::object({{"chart", JsonKeep::object({{"result", JsonKeep::array(1, JsonKeep::object(
                                                                           {{"meta", JsonKeep::object({{"shortName", v},
                                                                                                       {"longName", v}})}}))}})}});
  }();
  return k;
}

const JsonKeep& finnhub_keep() {
  static const JsonKeep k = JsonKeep::object({{"c", JsonKeep::scalar()}, {"dp", JsonKeep::scalar()}});
  return k;
}

}  // namespace

ClosingPrices YahooChartClient::download(const QStringList& symbols, const QString& range, const QString& interval) {
  ClosingPrices out;
  // Without symbols there is nothing to ask, so no request is made.
  if (symbols.isEmpty()) return out;
  const Json j = get(QStringLiteral("/v7/finance/spark"), {{QStringLiteral("symbols"), symbols.join(QLatin1Char(','))},
                                                            {QStringLiteral("range"), range},
                                                            {QStringLiteral("interval"), interval}},
                     spark_keep());
  return _yahoo_spark_prices(j, symbols);
}

Json YahooChartClient::info(const QString& symbol) {
  // Here the symbol is part of the path, so it is percent-encoded: "A/B" becomes "A%2FB" and stays
  // one path segment.
  const Json j = get(QStringLiteral("/v8/finance/chart/") + QString::fromLatin1(QUrl::toPercentEncoding(symbol)),
                     {{QStringLiteral("range"), QStringLiteral("1d")}, {QStringLiteral("interval"), QStringLiteral("1d")}},
                     names_keep());
  const Json* chart = json_member(j, "chart");
  const Json* result = chart ? json_member(*chart, "result") : nullptr;
  // An answer can be valid JSON and still hold no chart; checking for an empty array here keeps
  // the [0] below in range.
  if (!result || !result->is_array() || result->empty()) throw FetchError("no chart for the symbol");
  const Json* meta = json_member((*result)[0], "meta");
  if (!meta || !meta->is_object()) throw FetchError("chart without meta data");
  // meta points into j, which ends with this call, so the object is returned by value.
  return *meta;
}

// ---- Finnhub ----

std::optional<Quote> _finnhub_quote(const QString& symbol, const QString& api_key, const QString& base,
                                    const std::function<bool()>& keep_going) {
  if (api_key.isEmpty()) return std::nullopt;
  try {
    // The key goes as a header, never in the address: addresses end up in logs and errors.
    const Json j = _feed_get_json(base, QStringLiteral("/api/v1/quote"), {{QStringLiteral("symbol"), symbol}}, 10.0,
                                  keep_going, {{"X-Finnhub-Token", api_key.toUtf8()}}, &finnhub_keep());
    return _finnhub_quote_from(j);
  } catch (...) {
    // Network failures, bad JSON and a cancelled request all end here as "no quote", so callers
    // need no handler of their own.
    return std::nullopt;
  }
}

// ---- names ----

QString _company_name(const QString& symbol, YahooQuoteClient* yahoo) {
  {
    std::lock_guard<std::mutex> lock(g_names_lock);
    const auto it = names_cache().find(symbol);
    // The name is copied into the return value before the lock is released.
    if (it != names_cache().end()) return it->second;
  }
  // Asked outside the lock: a slow lookup must not hold up other symbols.
  Json meta;
  try {
    // With no client, or one that cannot make requests, meta stays empty and the name is derived
    // from the symbol alone.
    if (yahoo && yahoo->available()) meta = yahoo->info(symbol);
  } catch (...) {
    meta = Json();
  }
  const QString name = _company_name_from(meta, symbol);
  std::lock_guard<std::mutex> lock(g_names_lock);
  // emplace() keeps an entry that is already there: if two threads looked up the same symbol at
  // once, the first to insert wins and both return that name. A failed lookup is stored the same
  // way and is not tried again in this process.
  return names_cache().emplace(symbol, name).first->second;
}

}  // namespace ostrel
