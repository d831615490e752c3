/*
 * Polls Spotify's playback on a thread of its own and emits a now-playing record when something
 * differs from the last poll, or as a resync after 20 s of play. run repeats poll_once and waits
 * the seconds it returns, unless request_refresh wakes it. The last-seen and cached values are
 * shared with callers on other threads and guarded by _m, which is not held during a request to
 * Spotify or a signal. A null record tells listeners that there is no track to show.
 */
#include "feeds/spotify_fetch_worker.h"

#include "core/log.h"
#include "integrations/spotify/spotify_client.h"

#include <QDebug>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace ostrel {

namespace {

using spotify_item::album_name;

}  // namespace

// Without a client function the cached client is looked up at every poll, so one that is created
// later is picked up without a restart.
SpotifyFetchWorker::SpotifyFetchWorker(MonoClock mono, ClientFn client, QObject* parent)
    : NowPlayingSource(parent),
      _mono(mono ? std::move(mono) : MonoClock(&_steady_seconds)),
      _client(client ? std::move(client) : ClientFn([] { return _get_spotify_client(nullptr); })) {
  register_now_playing_types();
  _last_resync_t = _mono();
}

// The thread uses this object's members, so it must have ended before they are destroyed.
SpotifyFetchWorker::~SpotifyFetchWorker() {
  stop();
  wait();
}

void SpotifyFetchWorker::request_refresh() {
  {
    std::lock_guard<std::mutex> l(_m);
    // With no last track the next poll takes the song for a new one, so it sends a full record and
    // asks again for likes and queue.
    _last_track_id.reset();
    _last_is_playing.reset();
    _last_position_ms = 0;
    _fast_left = 4;
    _last_resync_t = _mono();
  }
  // Cuts the current wait short, so the refresh need not wait for the next regular poll.
  _loop.wake();
}

void SpotifyFetchWorker::stop() { _loop.stop(); }

// Emits nothing itself; the value goes out with the next record. An empty value makes the next
// poll ask Spotify again.
void SpotifyFetchWorker::set_cached_liked(std::optional<bool> liked) {
  std::lock_guard<std::mutex> l(_m);
  _cached_liked = liked;
}
void SpotifyFetchWorker::set_cached_shuffle(bool on) {
  std::lock_guard<std::mutex> l(_m);
  _cached_shuffle = on;
}
void SpotifyFetchWorker::set_cached_repeat(const QString& mode) {
  std::lock_guard<std::mutex> l(_m);
  _cached_repeat = mode;
}
// Counts polls that got as far as asking Spotify; those without a client are left out.
int SpotifyFetchWorker::ticks() const {
  std::lock_guard<std::mutex> l(_m);
  return _tick;
}

void SpotifyFetchWorker::run() {
  run_contained(
      [this] {
        while (_loop.running()) {
          double wait_s = 5.0;
          // A poll that throws shows as no track and is tried again after 5 s; the thread itself
          // goes on.
          try {
            wait_s = poll_once();
          } catch (const std::exception& e) {
            qDebug().noquote() << QStringLiteral("[SPOTIFY-WORKER] error: %1").arg(QString::fromUtf8(e.what()));
            emit_none();
            {
              std::lock_guard<std::mutex> l(_m);
              ++_tick;
            }
            wait_s = 5.0;
          }
          _loop.wait(wait_s);
        }
      },
      QStringLiteral("SpotifyFetchWorker"));
}

void SpotifyFetchWorker::emit_none() { emit spotify_data(nullptr); }

// Uses _playlist_cache without the lock, so it must be called on the polling thread only.
QString SpotifyFetchWorker::_resolve_playlist(SpotifyClient& client, const QString& uri) {
  auto it = _playlist_cache.constFind(uri);
  if (it != _playlist_cache.constEnd()) return *it;
  // "spotify:playlist:abc" gives "abc"; a text without a colon is used whole.
  const int colon = uri.lastIndexOf(QLatin1Char(':'));
  const QString id = colon >= 0 ? uri.mid(colon + 1) : uri;
  QString name = QStringLiteral("Playlist");
  auto r = client._call(QStringLiteral("GET"), QStringLiteral("/playlists/") + id, {{QStringLiteral("fields"), QStringLiteral("name")}});
  if (r && r->status == 200) {
    bool ok = false;
    const Json j = json_parse(r->body.toStdString(), &ok);
    name = json_string(ok ? j : Json(), "name", QStringLiteral("Playlist"));
    if (name.isEmpty()) name = QStringLiteral("Playlist");
  }
  // Each answer may name another playlist: the names kept are bounded like any list.
  if (_playlist_cache.size() >= 256) _playlist_cache.clear();
  _playlist_cache.insert(uri, name);
  return name;
}

QString SpotifyFetchWorker::context_label(SpotifyClient& client, const Json& data, const Json& item,
                                          const QString& artists) {
  const Json* ctx = json_member(data, "context");
  const QString type = ctx ? json_string(*ctx, "type") : QString();
  const QString uri = ctx ? json_string(*ctx, "uri") : QString();
  // Tested before the type, so a collection URI gets this label whatever type comes with it.
  if (uri.contains(QLatin1String("collection"))) return QStringLiteral("Liked Songs");
  if (type == QLatin1String("playlist")) return _resolve_playlist(client, uri);
  if (type == QLatin1String("album")) return album_name(item, QStringLiteral("Album"));
  if (type == QLatin1String("artist")) return artists.isEmpty() ? QStringLiteral("Artist Radio") : artists;
  return album_name(item, QString());
}

// Reads the cached fields, so the caller must hold _m. An unknown like stays empty in the record,
// while shuffle, repeat and device fall back to defaults.
NowPlayingRecord SpotifyFetchWorker::full_record(const QString& id, qint64 pos, qint64 dur, bool playing, bool resync,
                                                 double pos_mono) const {
  NowPlayingRecord r;
  r.track_id = id;
  r.title = _cached_title;
  r.artist = _cached_artist;
  r.album = _cached_album;
  r.art_url = _cached_art_url;
  r.position_ms = pos;
  r.duration_ms = dur;
  r.is_playing = playing;
  r.liked = _cached_liked;
  r.next_song = _cached_next_song;
  r.next_track_info = _cached_next_track_info;
  r.shuffle = _cached_shuffle.value_or(false);
  r.repeat = _cached_repeat.value_or(QStringLiteral("off"));
  r.device = _cached_device.value_or(QString());
  r._is_resync = resync;
  r._pos_mono = pos_mono;
  return r;
}

// Quick polls left over from a new track or refresh come first, at 1 s each. Near the end of a
// song the wait aims just past it: 3000 ms left gives 3.1 s. The floor of 0.3 s also covers a
// position beyond the duration.
double SpotifyFetchWorker::wait_for_next(bool playing, qint64 remaining) {
  std::lock_guard<std::mutex> l(_m);
  if (_fast_left > 0) {
    --_fast_left;
    return 1.0;
  }
  if (playing && remaining < 5000) return std::max(0.3, static_cast<double>(remaining + 100) / 1000.0);
  if (playing && remaining < 15000) return 2.0;
  return 3.0;
}

double SpotifyFetchWorker::poll_once() {
  const std::shared_ptr<SpotifyClient> client = _client();
  if (!client) {
    emit_none();
    return 5.0;
  }
  const double t1 = _mono();
  const std::optional<Json> data = client->currently_playing();
  const double t2 = _mono();
  const qint64 rtt = std::llround((t2 - t1) * 1000.0);

  if (!data || json_string(*data, "currently_playing_type") != QLatin1String("track")) {
    {
      std::lock_guard<std::mutex> l(_m);
      // Forgetting the track makes the same song count as new when it returns, so it is sent again
      // after the null record.
      _last_track_id.reset();
      ++_tick;
    }
    emit_none();
    return 5.0;
  }

  static const Json kEmpty = Json::object();
  const Json* item_p = json_member(*data, "item");
  const Json& item = item_p && item_p->is_object() ? *item_p : kEmpty;
  const SpotifyPlayback now = _spotify_playback(*data);
  const QString& track_id = now.track_id;
  const bool playing = now.playing;
  qint64 position = now.position_ms;
  const qint64 duration = now.duration_ms;
  // The position was read about half a round trip before the answer arrived: a 120 ms request adds
  // 60 ms. The comparison keeps the sum from overflowing.
  if (playing && rtt > 0 && position <= std::numeric_limits<qint64>::max() - rtt / 2) position += rtt / 2;

  bool new_track, play_change, seek, periodic;
  int tick;
  {
    std::lock_guard<std::mutex> l(_m);
    new_track = !_last_track_id || *_last_track_id != track_id;
    play_change = !_last_is_playing || *_last_is_playing != playing;
    // Measured against the position at the last poll, not an extrapolated one. Going from 60000 to
    // 63000 in a 3 s wait is normal play; a jump to 70000 is a seek.
    seek = std::llabs(position - _last_position_ms) > 5000;
    periodic = playing && (_mono() - _last_resync_t) >= 20.0;
    tick = _tick;
  }
  // True when elapsed time is the sole reason found here, so the record can be marked as a resync.
  const bool pure_resync = periodic && !new_track && !play_change && !seek;
  bool changed = new_track || play_change || seek || periodic;

  if (new_track) {
    const QString& artists = now.artists;
    const QString& title = now.title;
    const QString label = context_label(*client, *data, item, artists);
    const QString& art_url = now.art_url;
    // A track without an id stays "not liked". A failed request leaves the value empty instead,
    // and later polls ask again.
    std::optional<bool> liked = false;
    if (!track_id.isEmpty()) {
      try {
        liked = client->is_liked(track_id);
      } catch (...) {
        liked.reset();
      }
    }
    NowPlayingRecord quick;
    {
      std::lock_guard<std::mutex> l(_m);
      _cached_liked = liked;
      _last_track_id = track_id;
      _fast_left = 4;
      _cached_title = title;
      _cached_artist = artists;
      _cached_album = label;
      _cached_art_url = art_url;
      // The old song's successor must not appear beside the new title while the queue is still
      // being fetched.
      _cached_next_song.clear();
      _cached_next_track_info.reset();
      quick = full_record(track_id, position, duration, playing, false, t2);
    }
    // Sent before the queue request so the new title shows early; the full record follows below.
    // The lock is released first, because a directly connected slot may call a setter that takes
    // it.
    emit spotify_data(make_now_playing(std::move(quick)));

    std::optional<Json> next;
    try {
      next = client->get_queue();
    } catch (...) {
      next.reset();
    }
    if (next) {
      std::lock_guard<std::mutex> l(_m);
      _cached_next_song = json_string(*next, "name");
      _cached_next_track_info = next;
    }
  }

  bool ask_liked;
  {
    std::lock_guard<std::mutex> l(_m);
    _last_is_playing = playing;
    _last_position_ms = position;
    // A new track was asked about just above, so only an unknown like from an earlier poll is
    // tried again.
    ask_liked = !new_track && !_cached_liked && !track_id.isEmpty();
  }
  if (ask_liked) {
    std::optional<bool> liked;
    try {
      liked = client->is_liked(track_id);
    } catch (...) {
      liked.reset();
    }
    if (liked) {
      std::lock_guard<std::mutex> l(_m);
      _cached_liked = liked;
      changed = true;
    }
  }

  // Shuffle, repeat and device come from a second request, made on a new track and otherwise on
  // every fifth tick to save calls.
  if (new_track || tick % 5 == 0) {
    auto r = client->_call(QStringLiteral("GET"), QStringLiteral("/me/player"));
    if (r && r->status == 200) {
      bool ok = false;
      const Json p = json_parse(r->body.toStdString(), &ok);
      if (ok) {
        const bool shuffle = json_bool(p, "shuffle_state", false);
        const QString repeat = json_string(p, "repeat_state", QStringLiteral("off"));
        const Json* dev = json_member(p, "device");
        const QString device = dev ? json_string(*dev, "name") : QString();
        std::lock_guard<std::mutex> l(_m);
        // A value not yet known differs from any answer, so the first successful read also
        // triggers a record.
        if (_cached_shuffle != shuffle || _cached_repeat != repeat || _cached_device != device) changed = true;
        _cached_shuffle = shuffle;
        _cached_repeat = repeat;
        _cached_device = device;
      }
    }
  }

  if (changed) {
    NowPlayingRecord full;
    {
      std::lock_guard<std::mutex> l(_m);
      // t2 is when the position was current, so the requests made since then do not make it wrong.
      full = full_record(track_id, position, duration, playing, pure_resync, t2);
      // Any full record restarts the 20 s count, not just a periodic one.
      _last_resync_t = _mono();
    }
    emit spotify_data(make_now_playing(std::move(full)));
  }

  // wait_for_next locks _m itself, so it must run before the lock below; a std::mutex cannot be
  // taken twice by one thread.
  const double wait_s = wait_for_next(playing, duration - position);
  std::lock_guard<std::mutex> l(_m);
  ++_tick;
  return wait_s;
}

}  // namespace ostrel
