/*
 * Reads the quote services' JSON answers into prices, quotes and names, and scales prices for the
 * sparkline. Missing or oddly shaped parts give an empty result, no quote or a fallback instead of
 * an error. Gaps in a price series stay in it as NaN, and _normalize_spark leaves them out.
 */
#include "feeds/stocks_prices.h"

#include "core/json.h"
#include "core/whole_number.h"
#include "device/device_text.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrel {

namespace {

// The closing prices of one chart object: adjusted ones where the chart has them.
std::vector<double> chart_closes(const Json& chart) {
  std::vector<double> out;
  const Json* ind = json_member(chart, "indicators");
  const Json* series = nullptr;
  if (ind) {
    const Json* adj = json_member(*ind, "adjclose");
    // An empty adjusted series counts as missing, so the plain closes are used then.
    if (adj && adj->is_array() && !adj->empty()) {
      const Json* a = json_member((*adj)[0], "adjclose");
      if (a && a->is_array() && !a->empty()) series = a;
    }
    if (!series) {
      const Json* quote = json_member(*ind, "quote");
      if (quote && quote->is_array() && !quote->empty()) {
        const Json* c = json_member((*quote)[0], "close");
        if (c && c->is_array()) series = c;
      }
    }
  }
  if (!series) return out;
  for (const Json& v : *series) {
    const std::optional<double> d = json_to_number(v, JsonNumber::Number);
    // A value that is not a number keeps its place as NaN, so the series has as many entries as
    // the answer.
    out.push_back(d ? *d : std::numeric_limits<double>::quiet_NaN());
  }
  return out;
}

}  // namespace

// ---- Yahoo ----

ClosingPrices _yahoo_spark_prices(const Json& j, const QStringList& symbols) {
  ClosingPrices out;
  const Json* spark = json_member(j, "spark");
  const Json* results = spark ? json_member(*spark, "result") : nullptr;
  if (!results || !results->is_array()) return out;
  for (const Json& r : *results) {
    const QString sym = json_text(r, "symbol");
    QString key;
    if (symbols.size() == 1) {
      key = symbols.first();  // a lone symbol is whatever single series came back
    } else {
      // The key is the symbol as it was asked for, not as the answer spells it, so the caller can
      // look it up by its own text. A result that matches no symbol leaves the key empty and is
      // skipped below.
      for (const QString& s : symbols)
        if (s.compare(sym, Qt::CaseInsensitive) == 0) key = s;
    }
    const Json* response = json_member(r, "response");
    if (key.isEmpty() || !response || !response->is_array() || response->empty()) continue;
    std::vector<double> closes = chart_closes((*response)[0]);
    if (!closes.empty()) out[key] = std::move(closes);
  }
  return out;
}

// ---- Finnhub ----

std::optional<Quote> _finnhub_quote_from(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  const std::optional<double> c = json_number(j, "c", JsonNumber::Number);
  // A price of zero counts as no quote, while a missing change is taken as 0.
  if (!c || *c == 0.0) return std::nullopt;
  Quote q;
  q.price = *c;
  q.change_pct = json_number(j, "dp", JsonNumber::Number).value_or(0.0);
  return q;
}

// ---- names ----

QString _company_name_from(const Json& meta, const QString& symbol) {
  QString name = json_text(meta, "shortName");
  if (name.isEmpty()) name = json_text(meta, "longName");
  if (name.isEmpty()) name = symbol;
  name = name.trimmed();
  if (_code_point_count(name) > 22) {
    // 21 characters and the full stop make at most 22; trailing spaces go first, so the stop
    // follows a letter and not a gap.
    name = _first_code_points(name, 21);
    while (name.endsWith(QLatin1Char(' '))) name.chop(1);
    name += QLatin1Char('.');
  }
  return name;
}

// ---- sparkline ----

QVector<int> _normalize_spark(const std::vector<double>& values, int target_points) {
  std::vector<double> v;
  for (double x : values)
    if (std::isfinite(x)) v.push_back(x);
  QVector<int> out;
  if (v.empty()) return out;
  const int n = static_cast<int>(v.size());
  if (target_points > 1 && n > target_points) {
    std::vector<double> kept;
    for (int i = 0; i < target_points; ++i) {
      // Spreads the picks evenly and keeps both ends: with 78 values and 30 points, i = 1 gives 77
      // / 29 = 2.66, so index 3, and i = 29 gives index 77, the last.
      const double at = static_cast<double>(i) * (n - 1) / (target_points - 1);
      kept.push_back(v[static_cast<size_t>(std::clamp(static_cast<int>(std::nearbyint(at)), 0, n - 1))]);
    }
    v = std::move(kept);
  }
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  const double min = *lo;
  const double max = *hi;
  // Halves first, so that prices far apart cannot overflow the span.
  const double span = max / 2 - min / 2;
  // The lowest value becomes 0 and the highest 100: for 100, 105 and 110 the span is 5 and the
  // middle one gives (52.5 - 50) / 5 * 100 = 50. Equal values would divide by zero, so a flat
  // series is drawn at 50.
  for (double x : v)
    out.append(max == min ? 50 : std::clamp(_round_to_int((x / 2 - min / 2) / span * 100.0), 0, 100));
  return out;
}

}  // namespace ostrel
