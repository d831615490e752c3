#pragma once
// The quote services' answers read without a request: Yahoo's closing prices and company
// names, the Finnhub quote, and the sparkline scaling. The clients that ask are in
// stocks_quotes.h.
#include "core/json_fwd.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <map>
#include <optional>
#include <vector>

namespace ostrel {

// Closing prices by requested symbol, oldest first; NaN where the provider has a gap.
using ClosingPrices = std::map<QString, std::vector<double>>;

struct Quote {
  double price = 0.0;
  double change_pct = 0.0;
  QVector<int> spark;
};

// The closing prices of the symbols asked for out of a "/v7/finance/spark" answer.
ClosingPrices _yahoo_spark_prices(const Json& answer, const QStringList& symbols);

// The quote of a Finnhub "/api/v1/quote" answer, or none (no price).
std::optional<Quote> _finnhub_quote_from(const Json& answer);

// The name of a symbol's chart details: shortName, else longName, else the symbol; trimmed and
// cut to 22 characters.
QString _company_name_from(const Json& meta, const QString& symbol);

// Up to `target_points` whole numbers 0-100 scaled between the lowest and highest value.
QVector<int> _normalize_spark(const std::vector<double>& values, int target_points = 30);

}  // namespace ostrel
