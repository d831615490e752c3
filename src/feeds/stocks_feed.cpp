/*
 * Fetches stock quotes on a timer and sends them to the device as one line. A tick reads the
 * provider and symbols from the settings and, for Finnhub, waits for the stored key; then a worker
 * downloads on its own thread and emits one row per symbol. The rows come back through a queued
 * connection and are sent if the widget is still active and a reader is there. A generation
 * counter, raised by every stop, ties key answers and results to the run that asked for them, so
 * late ones are dropped.
 */
#include "feeds/stocks_feed.h"

#include "core/log.h"
#include "core/secret_keeper.h"
#include "device/cdc_reader.h"

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

// As the symbols were asked for: ['AAPL', 'MSFT'].
QString symbol_list(const QStringList& symbols) {
  QStringList quoted;
  for (const QString& s : symbols) quoted << QLatin1Char('\'') + s + QLatin1Char('\'');
  return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

}  // namespace

// ---- the fetch ----

StocksFetchWorker::StocksFetchWorker(QStringList symbols, QString api_key, QString provider,
                                     std::shared_ptr<YahooQuoteClient> yahoo, QString finnhub_base, QObject* parent)
    : FetchThread(parent),
      _symbols(std::move(symbols)),
      _api_key(std::move(api_key)),
      _provider(std::move(provider)),
      _yahoo(std::move(yahoo)),
      _finnhub_base(std::move(finnhub_base)) {
  // The rows cross from the worker's thread to the feed's in a queued connection, which needs the
  // type registered.
  qRegisterMetaType<ostrel::StockRows>("ostrel::StockRows");
  // Quit asks the fetch to give up: the Yahoo requests under way end then.
  if (_yahoo) _yahoo->set_keep_going(keep_going());
}

// An empty result stands for every kind of failure here: no client, an exception or no data. The
// caller then gives each symbol a placeholder row instead of ending without an answer.
ClosingPrices StocksFetchWorker::yahoo_batch() {
  if (!_yahoo || !_yahoo->available()) {
    qWarning("[STOCKS] Yahoo Finance client not available — no quotes");
    return {};
  }
  ClosingPrices batch;
  try {
    batch = _yahoo->download(_symbols, QStringLiteral("1d"), QStringLiteral("5m"));
    if (batch.empty() && !isInterruptionRequested()) {
      // Before the first trade of the day (and on closed days) the day has no prices yet.
      qWarning("[STOCKS] 1-day download was empty — retrying with 5 days");
      batch = _yahoo->download(_symbols, QStringLiteral("5d"), QStringLiteral("15m"));
    }
  } catch (...) {
    // An exception from either download ends here, so run() still goes on to emit its rows.
    qWarning("[STOCKS] yahoo download failed: %s", qUtf8Printable(describe_exception(std::current_exception())));
    return {};
  }
  if (batch.empty()) qWarning("[STOCKS] yahoo returned no data for %s", qUtf8Printable(symbol_list(_symbols)));
  return batch;
}

// Emits once, with one row per symbol in the order asked for, or not at all when interrupted.
// Interruption is checked after the batch and again after each symbol's quote, as either may have
// taken long.
void StocksFetchWorker::run() {
  run_contained(
      [this] {
        qWarning("[STOCKS] fetch start provider=%s symbols=%s", qUtf8Printable(_provider),
                 qUtf8Printable(symbol_list(_symbols)));
        const bool yahoo = _provider == QLatin1String("yahoo");
        const bool finnhub = _provider == QLatin1String("finnhub");
        // Yahoo is asked once for all symbols, Finnhub once per symbol in the loop below. With any
        // other provider both flags are false and every symbol ends as a "--" row.
        const ClosingPrices batch = yahoo ? yahoo_batch() : ClosingPrices();
        if (isInterruptionRequested()) return;
        StockRows rows;
        for (const QString& sym : _symbols) {
          std::optional<Quote> quote;
          if (yahoo) {
            const auto it = batch.find(sym);
            if (it != batch.end()) {
              // A series with fewer than two finite prices gives no quote, so such a symbol logs
              // its point count here and the "no data" message below.
              quote = _quote_from_closes(it->second);
              if (!quote) {
                const auto points = std::count_if(it->second.begin(), it->second.end(), [](double v) { return std::isfinite(v); });
                qWarning("[STOCKS] %s: only %d points, skipping", qUtf8Printable(sym), static_cast<int>(points));
              }
            }
          } else if (finnhub) {
            quote = _finnhub_quote(sym, _api_key, _finnhub_base, keep_going());
          }
          if (isInterruptionRequested()) return;
          if (!quote) {
            qWarning("[STOCKS] %s: no data from %s", qUtf8Printable(sym), qUtf8Printable(_provider));
            // The placeholder holds the symbol's place; without it the rows after it would move
            // up.
            rows.append({sym, sym, QStringLiteral("--"), QStringLiteral("--"), {}});
            continue;
          }
          const StockRow r = _stock_row(sym, _company_name(sym, _yahoo.get()), *quote);
          qWarning("[STOCKS] %s: $%.2f %+.2f%% spark=%dpts", qUtf8Printable(sym), quote->price, quote->change_pct,
                   static_cast<int>(quote->spark.size()));
          rows.append(r);
        }
        emit stocks_fetched(rows);
      },
      QStringLiteral("StocksFetchWorker"));
}

// ---- the feed ----

StocksFeed::StocksFeed(FeedDispatcher* view, QSettings* settings, FeedTimings timings, QObject* parent)
    : QObject(parent), _view(view), _settings(settings), _timings(std::move(timings)) {
  qRegisterMetaType<ostrel::StockRows>("ostrel::StockRows");
  _yahoo_factory = [](const StocksServices& s) { return std::make_shared<YahooChartClient>(s.yahoo); };
}

StocksFeed::~StocksFeed() { shutdown(); }

// The sender stops first, so that no tick starts another fetch and results already queued are out
// of date before the workers are ended.
void StocksFeed::shutdown() {
  _stop_stocks_sender();
  _fetches.abort_and_join();
}

// Begins with a stop, so a restart replaces the timer and outdates the fetches of the previous
// run. Without a main symbol no timer is made, even when a small one is set.
void StocksFeed::_start_stocks_sender() {
  _stop_stocks_sender();
  if (_settings->value(QStringLiteral("widget_stocks_main")).toString().trimmed().isEmpty()) return;
  _stocks_timer = std::make_unique<QTimer>();
  connect(_stocks_timer.get(), &QTimer::timeout, this, &StocksFeed::_fetch_stocks);
  _stocks_timer->start(_timings.stocks_ms);
  // Not cancelled by a stop: it finds the widget gone and only says so.
  QTimer::singleShot(_timings.stocks_first_ms, this, &StocksFeed::_fetch_stocks);
}

void StocksFeed::_stop_stocks_sender() {
  _stocks_timer.reset();
  // The fetch under way finishes in the background and reports to nobody, also when its
  // result is already queued: quotes for the old symbols must not follow a restart.
  ++_generation;
  // Forgetting the worker lets a restart fetch at once, though the old one may still be running;
  // _fetches still has it.
  _stocks_worker = nullptr;
}

void StocksFeed::_fetch_stocks() {
  const QString active = _view->active_widget();
  if (active != kWidget) {
    qWarning("[STOCKS] skip fetch — active widget is %s", qUtf8Printable(active));
    return;
  }
  // One fetch at a time: a tick that finds the worker busy is dropped, not queued, and the next
  // tick tries again.
  if (_stocks_worker && _stocks_worker->isRunning()) return;
  const QString provider = _settings->value(QStringLiteral("widget_stocks_provider"), QStringLiteral("yahoo")).toString();
  if (provider != QLatin1String("finnhub")) {
    _fetch_stocks_with(provider, QString());  // only Finnhub needs a key
    return;
  }
  // The key comes from the keyring, which the window does not wait for: the fetch follows its
  // answer, unless the feed was stopped meanwhile.
  const quint64 generation = _generation;
  const QString name = QStringLiteral("widget_stocks_api_key");
  _get_secrets_later(this, {name}, [this, generation, provider, name](const SecretValues& values) {
    // The checks of _fetch_stocks are repeated because time has passed since the key was asked
    // for: the widget may have changed, or an earlier key answer may have started a worker.
    if (generation != _generation || _view->active_widget() != kWidget) return;
    if (_stocks_worker && _stocks_worker->isRunning()) return;
    _fetch_stocks_with(provider, values.value(name).trimmed());
  });
}

// The symbols and service settings are read anew for each fetch, so a changed symbol counts from
// the next fetch on.
void StocksFeed::_fetch_stocks_with(const QString& provider, const QString& key) {
  if (provider == QLatin1String("finnhub") && key.isEmpty()) {
    qWarning("[STOCKS] finnhub selected but no API key — aborting");
    return;
  }
  QStringList symbols;
  for (const char* k : {"widget_stocks_main", "widget_stocks_sub1", "widget_stocks_sub2"}) {
    const QString s = _settings->value(QLatin1String(k)).toString().trimmed().toUpper();
    // Empty symbols are left out and later ones move up: with AAPL, nothing and MSFT, the second
    // row shows MSFT.
    if (!s.isEmpty()) symbols << s;
  }
  if (symbols.isEmpty()) {
    qWarning("[STOCKS] no symbols configured — aborting");
    return;
  }
  const StocksServices services = StocksServices::from_settings(*_settings);
  auto* worker = new StocksFetchWorker(symbols, key, provider, _yahoo_factory(services), services.finnhub);
  const quint64 generation = _generation;
  // Connected before the worker is handed to _fetches, so no result can come before there is a
  // receiver. The generation is compared on delivery: rows of a worker started at 4 are dropped
  // once a stop has made it 5.
  connect(
      worker, &StocksFetchWorker::stocks_fetched, this,
      [this, generation](const StockRows& rows) {
        if (generation == _generation) _on_stocks_data(rows);
      },
      Qt::QueuedConnection);
  _stocks_worker = worker;
  _fetches.adopt(worker);
}

// The widget and the reader are looked at again because either may have gone during the download.
// Dropped rows are not kept; a later fetch brings new ones.
void StocksFeed::_on_stocks_data(const StockRows& rows) {
  if (_view->active_widget() != kWidget) {
    qWarning("[STOCKS] data arrived but widget no longer active — drop");
    return;
  }
  if (!_view->_get_active_reader()) {
    qWarning("[STOCKS] no active reader (device disconnected?) — drop");
    return;
  }
  const QString line = _multi_stocks_line(rows);
  qWarning("[STOCKS] sending %d bytes to device", static_cast<int>(line.toUtf8().size()));
  _view->send_widget_line(kWidget, line);
}

}  // namespace ostrel
