#pragma once
// OBS on the deck: the OBS widget (one status line, written when it changed), the OBSMODE
// page (connection, scenes, studio mode, audio, transitions, state, health, sources and the
// recording folder, each line when it changed, plus live meters) and the page's controls,
// carried out against OBS on threads of their own with the lists the deck was last sent, so
// that its indexes mean what it shows.
#include "core/owned_threads.h"
#include "feeds/feed_dispatcher.h"
#include "feeds/obs_meter_worker.h"
#include "feeds/obs_status.h"
#include "feeds/obs_workers.h"

#include <QObject>

#include <memory>
#include <vector>

namespace ostrel {

class ObsWidgetFeed : public QObject, public DeviceFeed {
  Q_OBJECT
 public:
  static inline const QString kWidget = QStringLiteral("OBS");

  explicit ObsWidgetFeed(FeedDispatcher* view, QObject* parent = nullptr);
  ~ObsWidgetFeed() override;

  void start(const ViewChange&) override { _start_obs_widget(); }
  void stop() override { _stop_obs_widget(); }
  void shutdown() override;

  void _start_obs_widget();
  void _stop_obs_widget();
  OBSWidgetWorker* worker() const;

 public slots:
  void _on_obs_widget_data(const ostrel::ObsWidgetRecord& record);

 private:
  FeedDispatcher* _view;
  std::unique_ptr<ObsPollWorker> _obs_widget_worker;
  QString _obs_widget_cache;
  StoppedThreads _stopped;
};

class ObsModeFeed : public QObject, public DeviceFeed {
  Q_OBJECT
 public:
  static inline const QString kPage = QStringLiteral("OBSMODE");

  explicit ObsModeFeed(FeedDispatcher* view, QObject* parent = nullptr);
  ~ObsModeFeed() override;

  void start(const ViewChange&) override { _start_obs_mode_sender(); }
  void stop() override { _stop_obs_mode_sender(); }
  // Quit: the page's poller, the meter connection and every control still running end.
  void shutdown() override;
  void reader_started(const std::shared_ptr<CDCReader>& reader) override;

  void _start_obs_mode_sender();
  void _stop_obs_mode_sender();
  OBSModeWorker* worker() const;
  OBSMeterWorker* meter_worker() const { return _obs_meter_worker.get(); }
  const ObsModeLines& lines() const { return _lines; }
  // Controls started and not yet joined.
  int controls_running() const { return _controls.running(); }

 public slots:
  void _on_obs_mode_data(const ostrel::ObsModeRecord& record);
  void _on_obs_meters(const ostrel::ObsMeterLevels& levels);
  void _on_obs_control(const QString& action, int p1, int p2);

 private:
  FeedDispatcher* _view;
  std::unique_ptr<ObsPollWorker> _obs_mode_worker;
  std::unique_ptr<OBSMeterWorker> _obs_meter_worker;
  ObsModeLines _lines;
  StoppedThreads _stopped;
  OwnedThreads _controls;
};

// One deck control against OBS with the lists of its moment; the OBSERR text to show, or "".
struct ObsControlLists {
  QStringList scenes;
  QVector<ObsAudioEntry> audio;
  QStringList trans;
  QVector<ObsSourceEntry> sources;
  QString cur_scene;
};
// Builds or refreshes the OBS client from the settings on the calling thread.
QString _run_obs_control(const QString& action, int p1, int p2, const ObsControlLists& lists);

}  // namespace ostrel
