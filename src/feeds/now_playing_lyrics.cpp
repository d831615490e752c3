// The lyrics side of the now-playing feed: a per-track cache with a pre-fetch of the next
// queued track, one delayed retry, a lyric clock anchored on the records, and a 100 ms tick
// that pushes the current line only when it changes.
#include "feeds/now_playing_feed.h"

namespace ostrel {

namespace {

// Tracks kept in the lyrics cache; the one added first makes room for a new one.
constexpr int kLyricsCacheMax = 30;
// Added to the playing position before a line is looked up, so that a line appears a little early:
// one timed at 10000 ms is chosen from position 9775 on.
constexpr qint64 kLookAheadMs = 225;

// The last line whose time is at most `pos`, -1 before the first.
int line_index(const LyricLines& lines, qint64 pos) {
  // Relies on lines sorted by time, as the search ends at the first later one. With times 1000,
  // 4000 and 7000, position 5000 gives 1 and position 500 gives -1.
  int idx = -1;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].first > pos) break;
    idx = i;
  }
  return idx;
}

}  // namespace

bool NowPlayingFeed::lyrics_active() const {
  return _spotify_lyrics_enabled && source() == QLatin1String("spotify");
}

void NowPlayingFeed::cache_lyrics(const QString& track_id, const LyricLines& lines) {
  // An empty result is not cached, so a later start for the same track asks the service again.
  if (lines.empty() || track_id.isEmpty()) return;
  // The order list holds each cached id once and must change together with the map. A track
  // already cached only gets its lines replaced; a hit does not move it back in the order, so age
  // counts from the first insert.
  if (!_spotify_lyrics_cache.contains(track_id)) {
    while (_spotify_lyrics_cache_order.size() >= kLyricsCacheMax)
      _spotify_lyrics_cache.remove(_spotify_lyrics_cache_order.takeFirst());
    _spotify_lyrics_cache_order << track_id;
  }
  _spotify_lyrics_cache.insert(track_id, lines);
}

// Drops both kinds of connection to this feed, the shown track's handler and the pre-fetch lambda.
// A result already queued can still arrive afterwards, which is why the receivers compare track
// ids.
void NowPlayingFeed::cancel_lyrics_worker(LyricsFetchWorker* w) {
  if (!w) return;
  w->stop();
  disconnect(w, &LyricsFetchWorker::lyrics_ready, this, nullptr);
  // The thread stays owned by _lyric_threads until it ends.
}

void NowPlayingFeed::_start_lyrics_fetch(const QString& track_id, const QString& title, const QString& artist,
                                         const QString& album, int duration_s) {
  if (track_id.isEmpty()) return;
  // A cached track needs no worker. One still fetching another track is left to finish: its result
  // goes into the cache, and the id check in _on_lyrics_fetched keeps it from replacing these
  // lines.
  auto hit = _spotify_lyrics_cache.constFind(track_id);
  if (hit != _spotify_lyrics_cache.constEnd()) {
    _spotify_lyrics_track_id = track_id;
    _spotify_lyrics_lines = *hit;
    _spotify_lyrics_last_key.reset();
    if (_spotify_lyrics_enabled) {
      if (page_shown()) _send_spotify_cmds({QStringLiteral("SPOTIFYLYRICS=♪")});
      // Marks the note as the current line before the tick, so the tick sends nothing more while
      // the position lies before the first line, and replaces the note at once when it lies
      // further on.
      _spotify_lyrics_last_key = kPreRoll;
      _lyrics_tick();
    }
    return;
  }
  cancel_lyrics_worker(_spotify_lyrics_worker);
  _spotify_lyrics_worker = nullptr;
  // Set before the result is there, so that the next record of this track does not start a second
  // fetch. The emptied lines keep the tick silent meanwhile.
  _spotify_lyrics_track_id = track_id;
  _spotify_lyrics_lines.clear();
  _spotify_lyrics_last_key = kPreRoll;
  if (_spotify_lyrics_enabled && page_shown()) _send_spotify_cmds({QStringLiteral("SPOTIFYLYRICS=♪")});
  auto* w = new LyricsFetchWorker(_lrclib_base(_settings), track_id, title, artist, album, duration_s);
  connect(w, &LyricsFetchWorker::lyrics_ready, this, &NowPlayingFeed::_on_lyrics_fetched, Qt::QueuedConnection);
  _spotify_lyrics_worker = w;
  _lyric_threads.adopt(w);
}

void NowPlayingFeed::_start_lyrics_prefetch(const QString& track_id, const QString& title, const QString& artist,
                                            const QString& album, int duration_s) {
  // Records can name the same next track again and again; a track that is cached, being
  // pre-fetched or already the current one is passed over here.
  if (track_id.isEmpty() || _spotify_lyrics_cache.contains(track_id) || _spotify_lyrics_prefetch_track == track_id ||
      _spotify_lyrics_track_id == track_id)
    return;
  // One pre-fetch is wanted at a time: when the queue changes, the fetch for the earlier next
  // track is given up.
  for (const QPointer<LyricsFetchWorker>& w : _spotify_lyrics_prefetch_workers) cancel_lyrics_worker(w);
  _spotify_lyrics_prefetch_workers.clear();
  _spotify_lyrics_prefetch_track = track_id;
  auto* w = new LyricsFetchWorker(_lrclib_base(_settings), track_id, title, artist, album, duration_s);
  connect(w, &LyricsFetchWorker::lyrics_ready, this,
          [this](const QString& id, const LyricLines& lines) {
            // The result goes only to the cache, never to the deck. Clearing the mark lets a track
            // without a result be pre-fetched again; the id test keeps a late result from clearing
            // the mark of a newer pre-fetch.
            cache_lyrics(id, lines);
            if (_spotify_lyrics_prefetch_track == id) _spotify_lyrics_prefetch_track.reset();
          },
          Qt::QueuedConnection);
  _spotify_lyrics_prefetch_workers.push_back(w);
  _lyric_threads.adopt(w);
}

void NowPlayingFeed::_on_lyrics_fetched(const QString& track_id, const LyricLines& lines) {
  // Cached before the id check below, so that lyrics arriving after a skip still serve when the
  // track comes back.
  cache_lyrics(track_id, lines);
  if (_spotify_lyrics_worker && _spotify_lyrics_worker->track_id() == track_id) _spotify_lyrics_worker = nullptr;
  if (_spotify_lyrics_track_id != track_id) return;
  _spotify_lyrics_lines = lines;
  _spotify_lyrics_last_key.reset();
  // Asks the poller for a fresh position, so that the lyric clock is anchored anew for the lines
  // that just came.
  if (!lines.empty() && _spotify_worker) _spotify_worker->request_refresh();
  if (lines.empty() && _spotify_lyrics_enabled) {
    // Counts the misses of this track: the first schedules a delayed retry, and from the second on
    // the deck is told that there are no lyrics. The count goes when lyrics arrive, or when
    // playback resumes without any.
    const int misses = ++_spotify_lyrics_attempts[track_id];
    if (misses == 1) {
      QTimer::singleShot(_options.lyrics_retry_ms, this, [this, track_id] { _retry_lyrics_fetch(track_id); });
    } else if (misses >= 2 && page_shown()) {
      _send_spotify_cmds({QStringLiteral("SPOTIFYLYRICS=No lyrics for this track")});
    }
  } else if (!lines.empty()) {
    _spotify_lyrics_attempts.remove(track_id);
  }
  if (_spotify_lyrics_enabled) _lyrics_tick();
}

// Much can change during the delay, so the retry goes ahead only if the track is still current,
// still without lines, and lyrics are on with Spotify as the source. The texts for the search come
// from the cached record, which must be of the same track.
void NowPlayingFeed::_retry_lyrics_fetch(const QString& track_id) {
  if (_spotify_lyrics_track_id != track_id || !_spotify_lyrics_lines.empty() || !_spotify_lyrics_enabled ||
      source() != QLatin1String("spotify"))
    return;
  const DataCache c = data_cache();
  if (c.kind != CacheKind::Record || !c.record || c.record->track_id != track_id) return;
  const NowPlayingRecord& r = *c.record;
  _start_lyrics_fetch(track_id, r.title, r.artist, r.album, static_cast<int>(r.duration_ms / 1000));
}

void NowPlayingFeed::lyrics_per_record(const NowPlayingRecord& r, bool new_track, bool became_playing) {
  // A playing position is tied to the moment it was measured, so the time the record spent on its
  // way is counted. A paused position does not move, so the present moment serves.
  const double anchor_time = (r._pos_mono && r.is_playing) ? *r._pos_mono : mono();
  bool keep_clock = false;
  if (r._is_resync && _spotify_lyrics_pos_anchor_mono && !_spotify_lyrics_lines.empty()) {
    const double t = mono();
    const qint64 old_pos =
        _spotify_lyrics_pos_base_ms + static_cast<qint64>((t - *_spotify_lyrics_pos_anchor_mono) * 1000.0) + kLookAheadMs;
    const qint64 new_pos = r.position_ms + static_cast<qint64>((t - anchor_time) * 1000.0) + kLookAheadMs;
    // A periodic resync must not make the shown line jump.
    keep_clock = line_index(_spotify_lyrics_lines, old_pos) != line_index(_spotify_lyrics_lines, new_pos);
  }
  if (!keep_clock) {
    _spotify_lyrics_pos_base_ms = r.position_ms;
    _spotify_lyrics_pos_anchor_mono = anchor_time;
    _spotify_lyrics_is_playing = r.is_playing;
  }
  // This record ends the wait for an anchor. Forgetting the last key makes the next tick send its
  // line even if the index is unchanged.
  if (_spotify_lyrics_anchor_pending) {
    _spotify_lyrics_anchor_pending = false;
    _spotify_lyrics_last_key.reset();
  }
  if (new_track) _spotify_lyrics_last_key.reset();

  const bool active = lyrics_active();
  const bool has_track = !r.track_id.isEmpty() && !r.title.isEmpty();
  const int duration_s = static_cast<int>(r.duration_ms / 1000);
  // Three cases: a track not yet asked for is fetched; a track that resumes with no lines and no
  // fetch under way gets a fresh set of attempts; a new track while lyrics are inactive drops the
  // old lines, so they cannot be shown for the wrong track later.
  if (active && has_track && _spotify_lyrics_track_id != r.track_id) {
    _start_lyrics_fetch(r.track_id, r.title, r.artist, r.album, duration_s);
  } else if (active && has_track && became_playing && _spotify_lyrics_lines.empty() && !_spotify_lyrics_worker) {
    _spotify_lyrics_attempts.remove(r.track_id);
    _spotify_lyrics_track_id.reset();
    _start_lyrics_fetch(r.track_id, r.title, r.artist, r.album, duration_s);
  } else if (new_track && !active) {
    _spotify_lyrics_lines.clear();
    _spotify_lyrics_track_id.reset();
  }

  if (_spotify_lyrics_enabled && source() == QLatin1String("spotify") && r.next_track_info) {
    const Json& n = *r.next_track_info;
    const QString id = json_string(n, "id");
    if (!id.isEmpty())
      _start_lyrics_prefetch(id, json_string(n, "title"), json_string(n, "artist"), json_string(n, "album"),
                             json_int(n, "duration_s", 0, JsonNumber::Number));
  }
}

void NowPlayingFeed::_start_lyrics_timer() {
  // The timer is made at the first start and reused, so the tick is connected only once.
  if (!_spotify_lyrics_timer) {
    _spotify_lyrics_timer = std::make_unique<QTimer>();
    _spotify_lyrics_timer->setInterval(100);
    connect(_spotify_lyrics_timer.get(), &QTimer::timeout, this, &NowPlayingFeed::_lyrics_tick);
  }
  _spotify_lyrics_timer->start();
}

void NowPlayingFeed::_stop_lyrics_timer() {
  if (_spotify_lyrics_timer) _spotify_lyrics_timer->stop();
}

// Extrapolates from the last anchor: base 60000 ms anchored at 100.0 s gives 62500 at 102.5 s.
// Paused or without an anchor, the base itself is the position.
qint64 NowPlayingFeed::lyric_position_now(double t) const {
  if (!_spotify_lyrics_pos_anchor_mono) return _spotify_lyrics_pos_base_ms;
  if (!_spotify_lyrics_is_playing) return _spotify_lyrics_pos_base_ms;
  return _spotify_lyrics_pos_base_ms + static_cast<qint64>((t - *_spotify_lyrics_pos_anchor_mono) * 1000.0);
}

// Runs from the timer and also directly after a fetch or a seek, so it checks every condition
// itself. It needs lines and a settled anchor; otherwise it sends nothing and leaves the last key
// as it is.
void NowPlayingFeed::_lyrics_tick() {
  if (!_spotify_lyrics_enabled || _view->active_screen() != kView || source() != QLatin1String("spotify") ||
      _spotify_lyrics_lines.empty() || !_spotify_lyrics_pos_anchor_mono || _spotify_lyrics_anchor_pending)
    return;
  const qint64 pos = lyric_position_now(mono()) + kLookAheadMs;
  const int idx = line_index(_spotify_lyrics_lines, pos);
  if (idx < 0) {
    if (_spotify_lyrics_last_key != kPreRoll) {
      _spotify_lyrics_last_key = kPreRoll;
      _send_spotify_cmds({QStringLiteral("SPOTIFYLYRICS=♪")});
    }
    return;
  }
  // An unset key equals no index, so a reset elsewhere makes the current line go out again.
  if (_spotify_lyrics_last_key == idx) return;
  _spotify_lyrics_last_key = idx;
  _send_spotify_cmds({_spotify_lyrics_line(idx, _spotify_lyrics_lines[static_cast<size_t>(idx)].second)});
}

void NowPlayingFeed::_set_lyrics_mode(int mode) {
  mode = mode != 0 ? 1 : 0;
  // A repeated call with lyrics already running only notes the screen. Mode 1 with a stopped timer
  // goes through the whole start again.
  if (mode == _spotify_lyrics_mode &&
      (mode == 0 || (_spotify_lyrics_timer && _spotify_lyrics_timer->isActive()))) {
    if (mode == 1 && _view->active_screen() != kView) _view->note_screen(kView);
    return;
  }
  _spotify_lyrics_mode = mode;
  _spotify_lyrics_enabled = mode != 0;
  _spotify_lyrics_last_key.reset();
  if (mode) {
    // Comes before the fetch, because a cached track ticks at once and the tick is silent while
    // another screen is active.
    if (_view->active_screen() != kView) _view->note_screen(kView);
    if (!_spotify_worker && source() == QLatin1String("spotify")) _start_spotify_worker_now();
    _send_spotify_cmds({QStringLiteral("SPOTIFYLYRICS=♪")});
    _spotify_lyrics_last_key = kPreRoll;
    const DataCache c = data_cache();
    if (c.kind == CacheKind::Record && c.record && !c.record->track_id.isEmpty() &&
        source() == QLatin1String("spotify")) {
      const NowPlayingRecord& r = *c.record;
      _start_lyrics_fetch(r.track_id, r.title, r.artist, r.album, static_cast<int>(_spotify_duration_ms.load() / 1000));
    }
    _start_lyrics_timer();
    // Set after the fetch, whose immediate tick it would otherwise silence. From here the ticks
    // wait until a record or a seek settles the clock; the refresh below asks for such a record.
    _spotify_lyrics_anchor_pending = true;
    if (_spotify_worker) _spotify_worker->request_refresh();
  } else {
    _stop_lyrics_timer();
    cancel_lyrics_worker(_spotify_lyrics_worker);
    _spotify_lyrics_worker = nullptr;
    _spotify_lyrics_last_key.reset();
    _spotify_lyrics_anchor_pending = false;
  }
}

// Moves the lyric clock at once, ahead of the next record: 50 percent of 240000 ms anchors 120000
// at the present moment. Without a known duration the percentage means nothing and the clock
// stays.
void NowPlayingFeed::_anchor_lyrics_on_seek(int percent) {
  const qint64 duration = _spotify_duration_ms.load();
  if (duration <= 0) return;
  _spotify_lyrics_pos_base_ms = static_cast<qint64>(percent / 100.0 * static_cast<double>(duration));
  _spotify_lyrics_pos_anchor_mono = mono();
  _spotify_lyrics_last_key.reset();
  _spotify_lyrics_anchor_pending = false;
  _lyrics_tick();
}

// Silences the tick until lyrics_per_record or _anchor_lyrics_on_seek sets the clock.
void NowPlayingFeed::_lyrics_anchor_pending() {
  _spotify_lyrics_anchor_pending = true;
  _spotify_lyrics_last_key.reset();
}

}  // namespace ostrel
