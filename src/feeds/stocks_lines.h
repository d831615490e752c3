#pragma once
// The STOCKS widget's rows and line: pure functions of the quotes; the fetch and the sender
// are in stocks_feed.h.
#include "feeds/stocks_prices.h"

#include <QString>
#include <QVector>

#include <optional>
#include <vector>

namespace ostrel {

struct StockRow {
  QString ticker;
  QString name;
  QString price;  // two decimals, or "--"
  QString pct;    // signed, two decimals, or "--"
  QVector<int> spark;
};
using StockRows = QVector<StockRow>;

// A symbol's quote from its closing prices (gaps left out): the last price, the change since
// the first and the sparkline; none with fewer than two prices.
std::optional<Quote> _quote_from_closes(const std::vector<double>& prices);
// A row of the widget: the price and the change with two decimals.
StockRow _stock_row(const QString& symbol, const QString& name, const Quote& quote);
// "MULTISTOCKSDATA=" and three rows, "--|--|--|--|" for a row without a symbol.
QString _multi_stocks_line(const StockRows& rows);

}  // namespace ostrel
