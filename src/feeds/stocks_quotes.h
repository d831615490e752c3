#pragma once
// Quotes for the STOCKS widget: a small Yahoo Finance client over its chart data (the closing
// prices of several symbols in one request, a symbol's names), the Finnhub quote, the
// process-wide cache of short company names and the sparkline scaling. Both service
// addresses are settings.
#include "core/json_fwd.h"
#include "feeds/stocks_prices.h"

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace ostrel {

class JsonKeep;

inline constexpr const char* STOCKS_YAHOO_BASE_KEY = "stocks_yahoo_base";
inline constexpr const char* DEFAULT_STOCKS_YAHOO_BASE = "https://query1.finance.yahoo.com";
inline constexpr const char* STOCKS_FINNHUB_BASE_KEY = "stocks_finnhub_base";
inline constexpr const char* DEFAULT_STOCKS_FINNHUB_BASE = "https://finnhub.io";

struct StocksServices {
  QString yahoo = QString::fromLatin1(DEFAULT_STOCKS_YAHOO_BASE);
  QString finnhub = QString::fromLatin1(DEFAULT_STOCKS_FINNHUB_BASE);
  static StocksServices from_settings(const QSettings& settings);
};

// What the feed needs of a Yahoo Finance quote client. Failures are FetchError (weather_services.h),
// whose text names no credential.
class YahooQuoteClient {
 public:
  virtual ~YahooQuoteClient() = default;
  // False when no request can be made at all (no HTTP support in this build).
  virtual bool available() const = 0;
  // The closing prices of every symbol over `range` ("1d", "5d") at `interval` ("5m", "15m"),
  // adjusted where the provider adjusts, in one request. Symbols without data are left out,
  // so an empty map is an empty result. Throws FetchError.
  virtual ClosingPrices download(const QStringList& symbols, const QString& range, const QString& interval) = 0;
  // A symbol's details (shortName, longName). Throws FetchError.
  virtual Json info(const QString& symbol) = 0;
  // Requests from now on end (with a FetchError) once `keep_going` says no: the fetch that
  // uses the client was given up (quit).
  virtual void set_keep_going(std::function<bool()> keep_going) { (void)keep_going; }
};

// Yahoo's chart data over HTTP: the spark form for the batch, the chart form for the details.
class YahooChartClient : public YahooQuoteClient {
 public:
  explicit YahooChartClient(QString base);
  bool available() const override;
  ClosingPrices download(const QStringList& symbols, const QString& range, const QString& interval) override;
  Json info(const QString& symbol) override;
  void set_keep_going(std::function<bool()> keep_going) override { _keep_going = std::move(keep_going); }

 private:
  Json get(const QString& path, const QList<QPair<QString, QString>>& query, const JsonKeep& keep);
  QString _base;
  std::function<bool()> _keep_going;
};

// One Finnhub quote, or none (no key, no price, any failure, or given up when `keep_going`
// says no).
std::optional<Quote> _finnhub_quote(const QString& symbol, const QString& api_key, const QString& base,
                                    const std::function<bool()>& keep_going = {});

// The symbol's short name (at most 22 characters), looked up once per process; a failed
// lookup is remembered as the symbol itself. Any thread.
QString _company_name(const QString& symbol, YahooQuoteClient* yahoo);

}  // namespace ostrel
