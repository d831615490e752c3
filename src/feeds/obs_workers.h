#pragma once
// The two OBS pollers: about once a second each asks OBS, through the process's cached OBS
// client, for what its view shows and emits one record (none while OBS is unreachable). Two
// failed cycles in a row drop the cached client, so that the next one connects afresh from
// the settings.
#include "feeds/obs_status.h"

#include "feeds/stoppable_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace ostrel {

class OBSWebSocketClient;

class ObsPollWorker : public StoppableThread {
  Q_OBJECT
 public:
  ~ObsPollWorker() override;

 protected:
  explicit ObsPollWorker(double idle_wait_s, QObject* parent);
  void loop() override;
  // One cycle against OBS; raises when the connection fails. Emits the record.
  virtual void cycle(OBSWebSocketClient& client) = 0;
  virtual void emit_absent() = 0;

  using Clock = std::chrono::steady_clock;

 private:
  std::shared_ptr<OBSWebSocketClient> acquire();
  double _idle_wait_s;
  int _failures = 0;
};

class OBSWidgetWorker : public ObsPollWorker {
  Q_OBJECT
 public:
  explicit OBSWidgetWorker(QObject* parent = nullptr);
  ~OBSWidgetWorker() override;

 signals:
  void obs_data(const ostrel::ObsWidgetRecord& record);

 protected:
  void cycle(OBSWebSocketClient& client) override;
  void emit_absent() override { emit obs_data(std::nullopt); }

 private:
  ObsWidgetTally _tally;
};

class OBSModeWorker : public ObsPollWorker {
  Q_OBJECT
 public:
  explicit OBSModeWorker(QObject* parent = nullptr);
  ~OBSModeWorker() override;

  static int _secs(const QString& timecode) { return ostrel::_secs(timecode); }
  static QString _src_kind(const Json& item) { return ostrel::_src_kind(item); }

 signals:
  void obs_mode_data(const ostrel::ObsModeRecord& record);

 protected:
  void cycle(OBSWebSocketClient& client) override;
  void emit_absent() override { emit obs_mode_data(std::nullopt); }

 private:
  struct Metadata {
    QString format, abitrate = QStringLiteral("--");
    QStringList trans;
    QString cur_trans, rec_dir, drive;
  };
  struct SourceItem {
    QString name;
    int id = 0;
    bool visible = true;
    QString kind;
  };
  qint64 _prev_bytes = 0;
  std::optional<Clock::time_point> _prev_time;
  double _smoothed = 0.0;
  int _c2 = 0, _c5 = 0;
  std::optional<Metadata> _meta;
  QStringList _scenes;
  QVector<ObsAudioEntry> _audio;
  QVector<SourceItem> _sources;
  QString _sources_scene;
  bool _studio = false, _studio_read = false;
  QString _preview;
  qint64 _rec_base = 0;
  bool _was_recording = false, _seen_recording = false;
  qint64 _last_size = 0;
  int _last_rec_secs = 0;
};

}  // namespace ostrel
