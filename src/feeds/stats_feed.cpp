/*
 * Sends the computer's load to the deck, through one feed for the STATS widget and one for the
 * Stats page. Each start makes a fresh StatsWorker; its samples arrive over a queued connection,
 * so they are handled on the feed's own thread, turned into text lines and passed to the
 * dispatcher. Stopping hands the worker to _stopped, and shutdown joins what was handed over,
 * which is why both destructors call it.
 */
#include "feeds/stats_feed.h"

#include "device/cdc_reader.h"
#include "feeds/system_stats.h"

namespace ostrel {

StatsOptions _stats_options(QSettings* settings, const FeedTimings& timings, double interval_s) {
  StatsOptions o;
  o.interval_s = interval_s;
  o.first_wait_s = timings.stats_first_wait_s;
  o.gpu_every_s = timings.stats_gpu_every_s;
  o.net_every_s = timings.stats_net_every_s;
  o.sweep_every_s = timings.stats_sweep_every_s;
  o.ping_host = settings->value(QString::fromLatin1(STATS_PING_HOST_KEY), QString::fromLatin1(DEFAULT_PING_HOST)).toString();
  return o;
}

StatsWidgetFeed::StatsWidgetFeed(FeedDispatcher* view, QSettings* settings, FeedTimings timings, QObject* parent)
    : QObject(parent), _view(view), _settings(settings), _timings(std::move(timings)) {
  qRegisterMetaType<ostrel::StatsSample>("ostrel::StatsSample");
}

StatsWidgetFeed::~StatsWidgetFeed() { shutdown(); }

void StatsWidgetFeed::shutdown() {
  _stop_stats_worker();
  _stopped.join_all();
}

void StatsWidgetFeed::reader_started(const std::shared_ptr<CDCReader>& reader) {
  // Queued, so that the slot touches the worker pointer and the flag on this feed's thread,
  // whichever thread emits the signal.
  connect(reader.get(), &CDCReader::stats_sub_changed, this, &StatsWidgetFeed::_on_stats_sub_changed,
          Qt::QueuedConnection);
}

void StatsWidgetFeed::_start_stats_worker() {
  _stop_stats_worker();
  if (!system_stats::available()) return;
  // Forgets what was last sent: the first sample after a start goes out even when its line equals
  // the one before the stop.
  _last_stats_payload.reset();
  _last_proc_payload.reset();
  _stats_worker = std::make_unique<StatsWorker>(_stats_options(_settings, _timings, _timings.stats_widget_s));
  // The sub-view choice lives in the feed and outlasts workers. It is handed over before start()
  // so that the first sample already follows it.
  _stats_worker->set_collect_procs(_stats_proc_view);
  connect(_stats_worker.get(), &StatsWorker::stats_updated, this, &StatsWidgetFeed::_on_stats_tick,
          Qt::QueuedConnection);
  _stats_worker->start();
}

void StatsWidgetFeed::_stop_stats_worker() { _stopped.retire(std::move(_stats_worker), this); }

void StatsWidgetFeed::_on_stats_sub_changed(int mode) {
  // Only mode 1 asks for the process list; another value switches the sweep off. Without a worker
  // the flag is kept for the next start.
  _stats_proc_view = mode == 1;
  if (_stats_worker) _stats_worker->set_collect_procs(_stats_proc_view);
}

void StatsWidgetFeed::_on_stats_tick(const StatsSample& sample) {
  // A sample a stopped sampler had already queued goes nowhere.
  if (sender() && sender() != _stats_worker.get()) return;
  if (!_view->widget_shown(kWidget)) return;
  const QString stats = _multi_stats_line(sample);
  // A line is remembered only once send_widget_line reports success, so a refused line is tried
  // again with the next sample even if nothing changed.
  if (stats != _last_stats_payload && _view->send_widget_line(kWidget, stats)) _last_stats_payload = stats;
  // No list keeps the deck's last one on screen.
  if (sample.procs.isEmpty()) return;
  const QString procs = _multi_proc_line(sample.procs);
  if (procs != _last_proc_payload && _view->send_widget_line(kWidget, procs)) _last_proc_payload = procs;
}

StatsPageFeed::StatsPageFeed(FeedDispatcher* view, QSettings* settings, FeedTimings timings, QObject* parent)
    : QObject(parent), _view(view), _settings(settings), _timings(std::move(timings)) {
  qRegisterMetaType<ostrel::StatsSample>("ostrel::StatsSample");
}

StatsPageFeed::~StatsPageFeed() { shutdown(); }

void StatsPageFeed::shutdown() {
  _stop_stats_page_sender();
  _stopped.join_all();
}

void StatsPageFeed::_start_stats_page_sender() {
  _stop_stats_page_sender();
  if (!system_stats::available()) return;
  _stats_page_worker = std::make_unique<StatsWorker>(_stats_options(_settings, _timings, _timings.stats_page_s));
  connect(_stats_page_worker.get(), &StatsWorker::stats_updated, this, &StatsPageFeed::_on_stats_page_tick,
          Qt::QueuedConnection);
  _stats_page_worker->start();
}

void StatsPageFeed::_stop_stats_page_sender() { _stopped.retire(std::move(_stats_page_worker), this); }

void StatsPageFeed::_on_stats_page_tick(const StatsSample& sample) {
  // Drops samples still queued from a replaced worker. A direct call has no sender and passes.
  if (sender() && sender() != _stats_page_worker.get()) return;
  if (!_view->page_shown(kPage)) return;
  for (const QString& line : _stats_page_lines(sample)) _view->send_page_line(kPage, line);
}

}  // namespace ostrel
