#pragma once
// The STATS widget (gauges every second, the busiest processes while the deck shows that
// sub-view, each line only when it changed) and the Stats page (thirteen detail lines every
// 3 s, changed or not). Neither starts where the machine's counters cannot be read.
#include "feeds/feed_dispatcher.h"
#include "feeds/feed_timings.h"
#include "feeds/stats_sampler.h"

#include <QObject>
#include <QSettings>

#include <memory>
#include <optional>
#include <vector>

namespace ostrel {

class StatsWidgetFeed : public QObject, public DeviceFeed {
  Q_OBJECT
 public:
  static inline const QString kWidget = QStringLiteral("STATS");

  StatsWidgetFeed(FeedDispatcher* view, QSettings* settings, FeedTimings timings = {}, QObject* parent = nullptr);
  ~StatsWidgetFeed() override;

  void start(const ViewChange&) override { _start_stats_worker(); }
  void stop() override { _stop_stats_worker(); }
  void shutdown() override;
  void reader_started(const std::shared_ptr<CDCReader>& reader) override;

  void _start_stats_worker();
  void _stop_stats_worker();
  StatsWorker* worker() const { return _stats_worker.get(); }
  bool _stats_proc_view = false;

 public slots:
  void _on_stats_sub_changed(int mode);
  void _on_stats_tick(const ostrel::StatsSample& sample);

 private:
  FeedDispatcher* _view;
  QSettings* _settings;
  FeedTimings _timings;
  std::unique_ptr<StatsWorker> _stats_worker;
  std::optional<QString> _last_stats_payload;
  std::optional<QString> _last_proc_payload;
  StoppedThreads _stopped;
};

class StatsPageFeed : public QObject, public DeviceFeed {
  Q_OBJECT
 public:
  static inline const QString kPage = QStringLiteral("STATS");

  StatsPageFeed(FeedDispatcher* view, QSettings* settings, FeedTimings timings = {}, QObject* parent = nullptr);
  ~StatsPageFeed() override;

  void start(const ViewChange&) override { _start_stats_page_sender(); }
  void stop() override { _stop_stats_page_sender(); }
  void shutdown() override;

  void _start_stats_page_sender();
  void _stop_stats_page_sender();
  StatsWorker* worker() const { return _stats_page_worker.get(); }

 public slots:
  void _on_stats_page_tick(const ostrel::StatsSample& sample);

 private:
  FeedDispatcher* _view;
  QSettings* _settings;
  FeedTimings _timings;
  std::unique_ptr<StatsWorker> _stats_page_worker;
  StoppedThreads _stopped;
};

// The sampler options of a feed: its period, the spacing of the costly readings, the ping
// target of the settings.
StatsOptions _stats_options(QSettings* settings, const FeedTimings& timings, double interval_s);

}  // namespace ostrel
