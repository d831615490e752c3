#pragma once
// Keeps the deck's set of custom widgets in step with the installed plugins: asks the deck
// for its inventory, uploads new and changed bundles one file at a time, gathers outdated
// ones into one update prompt on the Plugins page, shows freshly installed widgets and hides
// widgets whose plugin is gone. Settings: wbundle_<id> (digest of the bundle this program
// installed or found current) and wskip_<id> (a version the user declined).
//
// A device-session participant: at every reader it connects the inventory lines; an R5K
// identification schedules the inventory request and the sync. GUI thread, except the short
// "widget-vis-pace" thread that spaces the show/hide lines.
#include "core/plugin_registry.h"
#include "device/device_participant.h"
#include "plugins/widget_bundle.h"

#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class QThread;

namespace ostrel {

class CDCReader;
class FileStreamWorker;

// What the sync asks of the Plugins page, once the settings view that holds it was built.
class WidgetSyncPage {
 public:
  virtual ~WidgetSyncPage() = default;
  virtual void _s5_plug_notify(const QString& text) = 0;
  // An inline "Update All" / "Not now" bar; it calls one of the two.
  virtual void _s5_widget_update_prompt(int count, std::function<void()> on_update, std::function<void()> on_skip) = 0;
};

struct WidgetSyncTimings {
  int list_ms = 7500;         // after identification: the inventory request
  int sync_ms = 12000;        // after identification: the sync
  int after_list_ms = 500;    // after WLIST_END: the sync
  int orphans_ms = 1400;      // after WLIST_END: the orphan reconciliation
  int next_file_ms = 400;
  int next_job_ms = 300;
  int vis_gap_ms = 150;
  QList<int> show_again_ms = {900, 2000, 3500};
};

class WidgetBundleSync : public QObject, public DeviceParticipant {
  Q_OBJECT
 public:
  using ReaderFn = std::function<std::shared_ptr<CDCReader>()>;
  using PageFn = std::function<WidgetSyncPage*()>;  // null while the page was never built

  WidgetBundleSync(QSettings* settings, ReaderFn reader, WidgetSyncTimings timings = {}, QObject* parent = nullptr);
  ~WidgetBundleSync() override;

  void set_page(PageFn page) { _page = std::move(page); }

  void _request_widget_list();
  void _on_wlist_line(const QString& line);
  void _sync_plugin_widgets(const PluginPtr& force_plugin = nullptr, bool force = false);
  bool _send_plugin_widgets_now(const PluginPtr& plugin);
  void _reconcile_orphan_widgets();
  void _show_widget_persistent(const QString& widget_id);

  // DeviceParticipant.
  void reader_started(const std::shared_ptr<CDCReader>& reader) override;
  void deck_identified(const QString& type) override;
  void quitting() override;

  // State, as the inventory and the sequence left it.
  std::vector<std::pair<QString, QString>> _device_widget_versions;  // in the deck's order
  bool _device_wlist_ok = false;
  bool _wsync_ran = false;
  bool _wsync_busy = false;
  bool _wsync_manual = false;
  struct Job {
    QString widget_id;
    QString digest;
    std::deque<std::pair<QString, QByteArray>> files;
  };
  std::deque<Job> _wsync_jobs;
  QPointer<FileStreamWorker> _wsync_worker;

 private:
  std::shared_ptr<CDCReader> reader() const { return _reader ? _reader() : nullptr; }
  void _wsync_next();
  void start_or_append(std::vector<Job> jobs);
  void _prompt_widget_updates(std::vector<std::pair<Job, QString>> outdated);
  void notify(const QString& text);
  void after(int ms, std::function<void()> fn);
  void write_vis_lines(QStringList lines);
  void stop_vis_thread();

  QSettings* _settings;
  ReaderFn _reader;
  WidgetSyncTimings _t;
  PageFn _page;
  bool _quitting = false;
  std::unique_ptr<QThread> _vis_thread;
  std::mutex _vis_m;
  std::condition_variable _vis_cv;
  bool _vis_stop = false;
};

}  // namespace ostrel
