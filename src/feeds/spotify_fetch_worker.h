#pragma once
// The Spotify Web API poller: keeps the deck's track, play state and position right while
// asking as little as it can. About one currently-playing request every 3 s while a track
// plays on; four 1-second polls after a track change or a refresh, one timed just after the
// track's expected end; the player state every fifth poll, the queue and the liked state on
// new tracks. A new track yields two records: a quick one at once and the complete one.
//
// The client is the cached one (_get_spotify_client without settings): the poller never
// builds one, so it reports nothing playing while the cache is empty.
#include "feeds/now_playing_record.h"
#include "feeds/spotify_playback.h"

#include <QHash>

#include <functional>
#include <mutex>
#include <optional>

namespace ostrel {

class SpotifyClient;

using MonoClock = std::function<double()>;
double _steady_seconds();  // integrations/common/service_clock.cpp

class SpotifyFetchWorker : public NowPlayingSource {
  Q_OBJECT
 public:
  using ClientFn = std::function<std::shared_ptr<SpotifyClient>()>;
  // Tests step the clock and hand in a client; by default the steady clock and the cache.
  explicit SpotifyFetchWorker(MonoClock mono = {}, ClientFn client = {}, QObject* parent = nullptr);
  ~SpotifyFetchWorker() override;

  void request_refresh() override;
  void stop() override;

  // One poll, emitting what it found; returns the wait in seconds before the next one. The
  // thread's loop calls it; tests call it directly.
  double poll_once();

  // The device's own like, shuffle and repeat actions store their outcome here (GUI thread),
  // so the next poll does not report the old state as a change.
  void set_cached_liked(std::optional<bool> liked);
  void set_cached_shuffle(bool on);
  void set_cached_repeat(const QString& mode);
  int ticks() const;

 protected:
  void run() override;

 private:
  NowPlayingRecord full_record(const QString& id, qint64 pos, qint64 dur, bool playing, bool resync,
                               double pos_mono) const;
  QString context_label(SpotifyClient& client, const Json& data, const Json& item, const QString& artists);
  QString _resolve_playlist(SpotifyClient& client, const QString& uri);
  double wait_for_next(bool playing, qint64 remaining);
  void emit_none();

  MonoClock _mono;
  ClientFn _client;

  PollWaiter _loop;
  mutable std::mutex _m;  // the fields below, shared with the GUI thread
  int _tick = 0;
  std::optional<QString> _last_track_id;
  std::optional<bool> _last_is_playing;
  qint64 _last_position_ms = 0;
  std::optional<bool> _cached_liked = false;
  QString _cached_next_song;
  std::optional<Json> _cached_next_track_info;
  QString _cached_title, _cached_artist, _cached_album, _cached_art_url;
  std::optional<bool> _cached_shuffle;
  std::optional<QString> _cached_repeat;
  std::optional<QString> _cached_device;
  int _fast_left = 4;
  double _last_resync_t = 0;

  QHash<QString, QString> _playlist_cache;  // worker thread only
};

}  // namespace ostrel
