// libFuzzer target: the quote services' answers (Yahoo's spark and chart data, a Finnhub
// quote) through the quotes, the names, the rows and the STOCKS widget's deck line. Beyond
// "no crash": the line is one line with three rows of five fields each, and every sparkline
// point lies between 0 and 100, whatever the prices and names.
#include "core/json.h"
#include "feeds/stocks_lines.h"
#include "feeds/stocks_prices.h"

#include "support/fuzz_checks.h"

#include <cstddef>
#include <cstdint>

using namespace ostrel;
using ostrel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool ok = false;
  const Json answer = json_parse(std::string(reinterpret_cast<const char*>(data), size), &ok);
  if (!ok) return 0;
  const QStringList symbols = {QStringLiteral("AAPL"), QStringLiteral("MSFT"), QStringLiteral("^GSPC")};
  const ClosingPrices prices = _yahoo_spark_prices(answer, symbols);
  // The same answer read as the chart details and as a Finnhub quote, for the names and the
  // third row.
  Json meta;
  const Json* chart = json_member(answer, "chart");
  const Json* result = chart ? json_member(*chart, "result") : nullptr;
  if (result && result->is_array() && !result->empty())
    if (const Json* m = json_member((*result)[0], "meta")) meta = *m;
  StockRows rows;
  for (const QString& sym : symbols) {
    std::optional<Quote> q;
    if (const auto it = prices.find(sym); it != prices.end()) q = _quote_from_closes(it->second);
    if (!q && sym == symbols.last()) q = _finnhub_quote_from(answer);
    if (!q) continue;
    for (int p : q->spark) require(p >= 0 && p <= 100, "a sparkline point outside 0-100");
    rows << _stock_row(sym, _company_name_from(meta, sym), *q);
  }
  const QString line = _multi_stocks_line(rows);
  fuzz::require_one_line(line, "the stocks record");
  require(line.count(QLatin1Char(';')) == 2 && line.count(QLatin1Char('|')) == 12, "a stocks line with fields added or lost");
  return 0;
}
