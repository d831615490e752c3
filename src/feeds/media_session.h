#pragma once
// The operating system's media sessions on Windows (the system media transport controls):
// the worker follows the application that last played, through its pauses, and leaves
// Spotify's own session to the Spotify source where another application plays. The platform
// is reached through MediaSessionBackend; no build has one yet (the Windows runtime binding is
// not written), so the worker reports nothing playing once.
#include "feeds/now_playing_record.h"

#include <QDateTime>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ostrel {

// Largest thumbnail read from a session.
inline constexpr qint64 kMaxThumbnailBytes = 4194304;

// One media session. Every read may throw; the worker treats a throw as unreadable.
class MediaSession {
 public:
  static constexpr int _PLAYING = 4;
  struct Timeline {
    std::optional<qint64> position_ms;
    std::optional<qint64> end_ms;
    std::optional<QDateTime> last_updated;  // UTC when it carried no zone
  };
  struct Properties {
    QString title;
    QString artist;
  };
  virtual ~MediaSession() = default;
  virtual QString app_id() = 0;
  virtual int playback_status() = 0;
  virtual Timeline timeline() = 0;
  virtual Properties properties() = 0;
  // The thumbnail's bytes; none without one, or when its stream holds fewer than 1 or more
  // than kMaxThumbnailBytes bytes.
  virtual std::optional<QByteArray> thumbnail() = 0;
  virtual bool try_play() = 0;
  virtual bool try_pause() = 0;
  virtual bool try_next() = 0;
  virtual bool try_previous() = 0;
};

class MediaSessionManager {
 public:
  virtual ~MediaSessionManager() = default;
  virtual std::vector<std::shared_ptr<MediaSession>> sessions() = 0;  // may throw
  virtual std::shared_ptr<MediaSession> current_session() = 0;         // may throw; null for none
};

class MediaSessionBackend {
 public:
  virtual ~MediaSessionBackend() = default;
  // One request for the manager; throws when it fails.
  virtual std::shared_ptr<MediaSessionManager> request_manager() = 0;
};

// The platform's backend, or null with `error` set when the runtime bindings are missing.
std::shared_ptr<MediaSessionBackend> _platform_media_sessions(QString* error);

// The display name of an application id ("Spotify", "YouTube Music", ...; "Now Playing").
QString _smtc_source_friendly(const QString& app_id);

// play_pause, next or prev on the system's current session; false on any failure.
bool _smtc_control(const QString& action, std::shared_ptr<MediaSessionBackend> backend = nullptr);

class SMTCFetchWorker : public NowPlayingSource {
  Q_OBJECT
 public:
  using BackendFn = std::function<std::shared_ptr<MediaSessionBackend>(QString* error)>;
  using WallClock = std::function<double()>;  // seconds
  using UtcNow = std::function<QDateTime()>;

  explicit SMTCFetchWorker(BackendFn backend = {}, WallClock wall = {}, UtcNow utc_now = {},
                           QObject* parent = nullptr);
  ~SMTCFetchWorker() override;

  void request_refresh() override;
  void stop() override;

  // One poll's record from the sessions (none: nothing to show).
  std::optional<NowPlayingRecord> _poll_once(MediaSessionManager& manager);
  std::shared_ptr<MediaSession> _pick_session(MediaSessionManager& manager);
  // Steps after a poll: change tests, the track-change clock, forced emissions; emits and
  // returns the wait in seconds.
  double handle(std::optional<NowPlayingRecord> record);
  // A whole poll against `backend` (as the thread's loop runs it); returns the wait.
  double poll(MediaSessionBackend& backend);

  QString locked_source() const;
  int force_emit_polls() const;

 protected:
  void run() override;

 private:
  BackendFn _backend;
  WallClock _wall;
  UtcNow _utc_now;
  PollWaiter _loop;
  mutable std::mutex _m;
  std::optional<QString> _last_track_id;
  std::optional<bool> _last_is_playing;
  qint64 _last_position_ms = 0;
  int _force_emit_polls = 0;
  std::optional<QString> _locked_source;  // worker thread and readers under _m
  std::optional<QString> _art_fetched_for;
  double _track_change_t = 0.0;
  double _post_art_resync_t = 0.0;
};

}  // namespace ostrel
