#pragma once
// What plays now, as every now-playing source reports it (the Spotify poller, the media
// sessions of Windows and the MPRIS players of Linux). A source emits a record, or null for
// "nothing plays / source unavailable"; a record is never changed after it was emitted.
// Keys a source does not know stay unset (std::optional), and the sender compares them as
// absent.
#include "core/json.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

class QSettings;

namespace ostrel {

struct NowPlayingRecord {
  QString track_id;
  QString title;
  QString artist;
  QString album;    // the context label (Spotify) or the source's display name
  QString art_url;  // "" for media sessions
  std::optional<QByteArray> art_bytes;  // encoded cover (media sessions, when this poll has it)
  qint64 position_ms = 0;
  qint64 duration_ms = 0;
  bool is_playing = false;
  std::optional<bool> liked;  // unknown while unset
  QString next_song;
  std::optional<Json> next_track_info;  // the first queued track: name, title, id, artist, album, duration_s
  bool shuffle = false;
  QString repeat = QStringLiteral("off");
  QString device;
  std::optional<QString> source_app;
  // Hints for the sender, never shown.
  bool _is_resync = false;
  std::optional<double> _pos_mono;  // monotonic seconds at which position_ms held
  bool _force_time_resync = false;
  bool _no_cover_coming = false;  // the source named no cover for this track (MPRIS without an art URL)
};

using NowPlaying = std::shared_ptr<const NowPlayingRecord>;

inline NowPlaying make_now_playing(NowPlayingRecord r) { return std::make_shared<const NowPlayingRecord>(std::move(r)); }

// "smtc" when the stored `widget_music_source` is "smtc" in any letter case, else "spotify"
// (also without a settings store).
QString _music_source(QSettings* settings);

// The loop of a polling source: it runs until stopped and waits between polls, a wait that
// a refresh or the stop cuts short. Any thread.
class PollWaiter {
 public:
  bool running() const {
    std::lock_guard<std::mutex> l(_m);
    return _running;
  }
  void wake() {
    {
      std::lock_guard<std::mutex> l(_m);
      _wake = true;
    }
    _cv.notify_all();
  }
  void stop() {
    {
      std::lock_guard<std::mutex> l(_m);
      _running = false;
      _wake = true;
    }
    _cv.notify_all();
  }
  // Waits up to `seconds` or until woken; the wake is used up.
  void wait(double seconds) {
    std::unique_lock<std::mutex> l(_m);
    _cv.wait_for(l, std::chrono::duration<double>(seconds), [this] { return _wake || !_running; });
    _wake = false;
  }

 private:
  mutable std::mutex _m;
  std::condition_variable _cv;
  bool _running = true;
  bool _wake = false;
};

// A thread that reports what plays (Spotify, a media session, an MPRIS player).
class NowPlayingSource : public QThread {
  Q_OBJECT
 public:
  using QThread::QThread;
  // Makes the next poll treat the track as new (every field again); wakes the worker. Any
  // thread.
  virtual void request_refresh() = 0;
  // Ends the loop soon; the owner then waits for the thread. Any thread.
  virtual void stop() = 0;

 signals:
  void spotify_data(const ostrel::NowPlaying& record);
};

void register_now_playing_types();

}  // namespace ostrel

Q_DECLARE_METATYPE(ostrel::NowPlaying)
