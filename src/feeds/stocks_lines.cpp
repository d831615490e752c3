/*
 * Turns closing prices into a quote, a quote into a row of text, and the rows into the single line
 * for the device.
 */
#include "feeds/stocks_lines.h"

#include "feeds/weather_data.h"

#include <QStringList>

#include <cmath>

namespace ostrel {

namespace {

// Semicolons separate rows and commas separate sparkline points in the line, so neither may stay
// in a name.
QString row_name(const StockRow& r) {
  QString name = _multi_field(r.name);
  name.replace(QLatin1Char(';'), QLatin1Char(' ')).replace(QLatin1Char(','), QLatin1Char(' '));
  return name.isEmpty() ? r.ticker : name;
}

}  // namespace

// The line has exactly three rows: missing ones are filled with dashes and rows past the third are
// ignored.
QString _multi_stocks_line(const StockRows& rows) {
  QStringList out;
  for (int i = 0; i < 3; ++i) {
    if (i >= rows.size()) {
      out << QStringLiteral("--|--|--|--|");
      continue;
    }
    const StockRow& r = rows[i];
    QStringList points;
    for (int p : r.spark) points << QString::number(p);
    out << QStringList{r.ticker, row_name(r), r.price, r.pct, points.join(QLatin1Char(','))}.join(QLatin1Char('|'));
  }
  return QStringLiteral("MULTISTOCKSDATA=") + out.join(QLatin1Char(';'));
}

std::optional<Quote> _quote_from_closes(const std::vector<double>& prices) {
  std::vector<double> closes;
  for (double v : prices)
    if (std::isfinite(v)) closes.push_back(v);
  if (closes.size() < 2) return std::nullopt;
  Quote q;
  q.price = closes.back();
  // The change runs from the first price of the series, so 200 to 210 gives 5.0; a first price of
  // zero gives 0 instead of a division by zero.
  q.change_pct = closes.front() == 0.0 ? 0.0 : (closes.back() - closes.front()) / closes.front() * 100.0;
  q.spark = _normalize_spark(closes, 30);
  return q;
}

StockRow _stock_row(const QString& symbol, const QString& name, const Quote& quote) {
  return {symbol, name, QString::number(quote.price, 'f', 2), QString::asprintf("%+.2f", quote.change_pct), quote.spark};
}

}  // namespace ostrel
