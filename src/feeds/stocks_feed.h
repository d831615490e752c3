#pragma once
// The STOCKS widget: up to three quotes (a main symbol and two small ones) from the provider
// the user chose, fetched 1.2 s after the widget comes up and every minute while it stays,
// and sent as one line whether it changed or not. Every "[STOCKS]" message is a warning, so
// the crash log tells what the feed did; none carries the Finnhub key.
#include "feeds/feed_dispatcher.h"
#include "feeds/feed_timings.h"
#include "feeds/fetch_thread.h"
#include "feeds/stocks_lines.h"
#include "feeds/stocks_quotes.h"

#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QTimer>
#include <QVector>

#include <memory>
#include <optional>
#include <vector>

namespace ostrel {

class StocksFetchWorker : public FetchThread {
  Q_OBJECT
 public:
  // `yahoo` serves the Yahoo batch and the company names (for both providers).
  StocksFetchWorker(QStringList symbols, QString api_key, QString provider, std::shared_ptr<YahooQuoteClient> yahoo,
                    QString finnhub_base, QObject* parent = nullptr);

 signals:
  void stocks_fetched(const ostrel::StockRows& rows);

 protected:
  void run() override;

 private:
  ClosingPrices yahoo_batch();
  const QStringList _symbols;
  const QString _api_key;
  const QString _provider;
  const std::shared_ptr<YahooQuoteClient> _yahoo;
  const QString _finnhub_base;
};

class StocksFeed : public QObject, public DeviceFeed {
  Q_OBJECT
 public:
  static inline const QString kWidget = QStringLiteral("STOCKS");
  // Builds the Yahoo client for a fetch; tests put one of their own in its place.
  using YahooFactory = std::function<std::shared_ptr<YahooQuoteClient>(const StocksServices&)>;

  StocksFeed(FeedDispatcher* view, QSettings* settings, FeedTimings timings = {}, QObject* parent = nullptr);
  ~StocksFeed() override;

  void start(const ViewChange&) override { _start_stocks_sender(); }
  void stop() override { _stop_stocks_sender(); }
  void shutdown() override;

  // Also the settings view's, after the provider, the key or a symbol changed.
  void _start_stocks_sender();
  void _stop_stocks_sender();
  void _fetch_stocks();
  void set_yahoo_factory(YahooFactory factory) { _yahoo_factory = std::move(factory); }

  bool running() const { return _stocks_timer != nullptr; }
  int fetches() const { return _fetches.count(); }

 public slots:
  void _on_stocks_data(const ostrel::StockRows& rows);

 private:
  FeedDispatcher* _view;
  QSettings* _settings;
  FeedTimings _timings;
  YahooFactory _yahoo_factory;
  std::unique_ptr<QTimer> _stocks_timer;
  QPointer<StocksFetchWorker> _stocks_worker;
  quint64 _generation = 0;  // fetches started before the last stop report to nobody
  void _fetch_stocks_with(const QString& provider, const QString& key);
  FetchThreads _fetches;
};

}  // namespace ostrel

Q_DECLARE_METATYPE(ostrel::StockRows)
