/*
 * Follows whichever media player the system reports and turns its state into now-playing records.
 * run() fetches the backend once and then loops: poll() asks for the manager, _pick_session()
 * chooses a player, _poll_once() reads it into a record, and handle() compares that with the last
 * one, emits when something changed and returns the seconds until the next poll. The state kept
 * between polls is guarded by _m, since request_refresh() and the getters touch it too.
 * _smtc_control() is a separate path that sends a single command without the worker.
 */
#include "feeds/media_session.h"

#include "core/log.h"

#include <QDebug>

#include <chrono>

namespace ostrel {

// No build binds the Windows media sessions yet: every platform reports the runtime missing.
std::shared_ptr<MediaSessionBackend> _platform_media_sessions(QString* error) {
  if (error) *error = QStringLiteral("no binding to the system media transport controls in this build");
  return nullptr;
}

QString _smtc_source_friendly(const QString& app_id) {
  if (app_id.isEmpty()) return QStringLiteral("Now Playing");
  static const QList<QPair<QString, QString>> names = {
      {"spotify", "Spotify"},         {"yt.music", "YouTube Music"}, {"youtubemusic", "YouTube Music"},
      {"applemusic", "Apple Music"},  {"amazonmusic", "Amazon Music"}, {"tidal", "Tidal"},
      {"deezer", "Deezer"},           {"pandora", "Pandora"},        {"soundcloud", "SoundCloud"},
      {"netflix", "Netflix"},         {"disney", "Disney+"},         {"vlc", "VLC"},
      {"foobar", "foobar2000"},       {"musicbee", "MusicBee"},      {"winamp", "Winamp"},
      {"media.player", "Media Player"}, {"media player", "Media Player"}, {"groove", "Groove"},
      {"chrome", "Chrome"},           {"msedge", "Edge"},            {"edge.exe", "Edge"},
      {"firefox", "Firefox"},         {"brave", "Brave"},            {"opera", "Opera"},
  };
  const QString lower = app_id.toLower();
  // The first name contained in the id wins, so the order of the list matters when an id holds
  // several of them.
  for (const auto& n : names)
    if (lower.contains(n.first)) return n.second;
  // An unlisted id is cut down to its last dotted part: "Some.Tool_x1!App" becomes "Some.Tool",
  // then "Tool".
  QString s = app_id.section(QLatin1Char('!'), 0, 0).section(QLatin1Char('_'), 0, 0);
  const int dot = s.lastIndexOf(QLatin1Char('.'));
  if (dot >= 0) s = s.mid(dot + 1);
  return s.isEmpty() ? QStringLiteral("Now Playing") : s;
}

// Acts on the manager's current session, not on the source a worker has locked. A null backend
// means the platform's own; a missing session, an unknown action or an exception gives false.
bool _smtc_control(const QString& action, std::shared_ptr<MediaSessionBackend> backend) {
  try {
    if (!backend) backend = _platform_media_sessions(nullptr);
    if (!backend) return false;
    const std::shared_ptr<MediaSessionManager> mgr = backend->request_manager();
    const std::shared_ptr<MediaSession> s = mgr ? mgr->current_session() : nullptr;
    if (!s) return false;
    if (action == QLatin1String("play_pause"))
      return s->playback_status() == MediaSession::_PLAYING ? s->try_pause() : s->try_play();
    if (action == QLatin1String("next")) return s->try_next();
    if (action == QLatin1String("prev")) return s->try_previous();
  } catch (...) {
  }
  return false;
}

namespace {
double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}
bool is_spotify(const QString& id) { return id.contains(QLatin1String("spotify"), Qt::CaseInsensitive); }
}  // namespace

// An empty function is replaced by the platform's default, so the polling code calls all three
// without a check.
SMTCFetchWorker::SMTCFetchWorker(BackendFn backend, WallClock wall, UtcNow utc_now, QObject* parent)
    : NowPlayingSource(parent),
      _backend(backend ? std::move(backend) : BackendFn(&_platform_media_sessions)),
      _wall(wall ? std::move(wall) : WallClock(&wall_now)),
      _utc_now(utc_now ? std::move(utc_now) : UtcNow(&QDateTime::currentDateTimeUtc)) {
  register_now_playing_types();
}

// run() uses this object's members, so the thread must have ended before they are destroyed.
SMTCFetchWorker::~SMTCFetchWorker() {
  stop();
  wait();
}

// Forgetting the last track makes the next record count as a first read, which is emitted in any
// case and keeps the position the player reports instead of starting at 0. The cover's marker
// stays, so the art of an unchanged track is not read again.
void SMTCFetchWorker::request_refresh() {
  {
    std::lock_guard<std::mutex> l(_m);
    _last_track_id.reset();
    _last_is_playing.reset();
    _last_position_ms = 0;
    _force_emit_polls = 4;
  }
  _loop.wake();
}

void SMTCFetchWorker::stop() { _loop.stop(); }

QString SMTCFetchWorker::locked_source() const {
  std::lock_guard<std::mutex> l(_m);
  return _locked_source.value_or(QString());
}

int SMTCFetchWorker::force_emit_polls() const {
  std::lock_guard<std::mutex> l(_m);
  return _force_emit_polls;
}

std::shared_ptr<MediaSession> SMTCFetchWorker::_pick_session(MediaSessionManager& manager) {
  std::vector<std::shared_ptr<MediaSession>> all;
  try {
    all = manager.sessions();
  } catch (...) {
    all.clear();
  }
  // Id and state are read once, before _m is taken, so the slow session calls don't hold the lock
  // and the rules below all judge the same snapshot.
  struct Seen {
    std::shared_ptr<MediaSession> s;
    QString id;
    bool playing;
  };
  std::vector<Seen> seen;
  for (const auto& s : all) {
    try {
      seen.push_back({s, s->app_id(), s->playback_status() == MediaSession::_PLAYING});
    } catch (...) {
      // An unreadable session is skipped.
    }
  }
  std::lock_guard<std::mutex> l(_m);
  // A locked source is kept while it is listed, even when paused. Only a Spotify lock gives way,
  // to another player that is playing: a browser starting up takes over from Spotify, but Spotify
  // starting up doesn't take over from a paused browser.
  if (_locked_source) {
    if (is_spotify(*_locked_source)) {
      for (const Seen& x : seen)
        if (!is_spotify(x.id) && x.playing) {
          _locked_source = x.id;
          return x.s;
        }
    }
    for (const Seen& x : seen)
      if (x.id == *_locked_source) return x.s;
    _locked_source.reset();
  }
  for (const Seen& x : seen)
    if (!is_spotify(x.id) && x.playing) {
      _locked_source = x.id;
      return x.s;
    }
  for (const Seen& x : seen)
    if (x.playing) {
      _locked_source = x.id;
      return x.s;
    }
  // Nothing is playing, so the system's choice is shown without a lock and the next poll chooses
  // afresh.
  try {
    return manager.current_session();
  } catch (...) {
    return nullptr;
  }
}

// No session, unreadable properties or a playing track without a usable length give no record. A
// failed read of the status, timeline or app id only leaves that value at its default.
std::optional<NowPlayingRecord> SMTCFetchWorker::_poll_once(MediaSessionManager& manager) {
  const std::shared_ptr<MediaSession> s = _pick_session(manager);
  if (!s) return std::nullopt;
  MediaSession::Properties props;
  try {
    props = s->properties();
  } catch (...) {
    return std::nullopt;
  }
  int status = 0;
  MediaSession::Timeline tl;
  try {
    status = s->playback_status();
  } catch (...) {
  }
  try {
    tl = s->timeline();
  } catch (...) {
  }
  const QString title = props.title.trimmed();
  const QString artist = props.artist.trimmed();
  QString app;
  try {
    app = s->app_id();
  } catch (...) {
  }
  const QString friendly = _smtc_source_friendly(app);
  // The app is part of the id, so the same song in another player counts as a new track.
  const QString track_id = app + QLatin1Char('|') + title + QLatin1Char('|') + artist;
  const bool playing = status == MediaSession::_PLAYING;
  qint64 position = tl.position_ms.value_or(0);
  const qint64 duration = tl.end_ms.value_or(0);
  // The position is as old as its time stamp, so the age is added while playing: 60000 ms stamped
  // 2 s ago becomes 62000. A stamp in the future or more than 30 s old is not used for this.
  if (playing && tl.last_updated && tl.last_updated->isValid()) {
    const qint64 age = tl.last_updated->msecsTo(_utc_now());
    if (age >= 0 && age <= 30000) position += age;
  }
  if (duration > 0) position = std::min(position, duration);
  if (playing && duration < 1000) return std::nullopt;

  std::optional<QByteArray> art;
  bool read_art;
  {
    std::lock_guard<std::mutex> l(_m);
    // The marker is set only after a successful read, so a cover that is missing, empty or too
    // large is tried again at the next poll. It remembers one track, so going back to an earlier
    // one reads its cover again.
    read_art = _art_fetched_for != track_id;
  }
  if (read_art) {
    try {
      art = s->thumbnail();
      if (art && (art->isEmpty() || art->size() > kMaxThumbnailBytes)) art.reset();
    } catch (const std::exception& e) {
      qDebug().noquote() << QStringLiteral("[SMTC] thumb read failed: %1").arg(QString::fromUtf8(e.what()));
      art.reset();
    } catch (...) {
      art.reset();
    }
    if (art) {
      std::lock_guard<std::mutex> l(_m);
      _art_fetched_for = track_id;
    }
  }

  NowPlayingRecord r;
  r.track_id = track_id;
  // The dash is for display only; track_id was built from the real, empty title.
  r.title = title.isEmpty() ? QStringLiteral("—") : title;
  r.artist = artist;
  r.album = friendly;
  r.device = friendly;
  r.source_app = app;
  r.art_bytes = art;
  r.position_ms = position;
  r.duration_ms = duration;
  r.is_playing = playing;
  return r;
}

double SMTCFetchWorker::handle(std::optional<NowPlayingRecord> record) {
  if (!record) {
    {
      std::lock_guard<std::mutex> l(_m);
      // When a player comes back after this, its track counts as a first read, even if it is the
      // same one.
      _last_track_id.reset();
    }
    emit spotify_data(nullptr);
    return 1.5;
  }
  NowPlayingRecord& r = *record;
  const double t = _wall();
  bool emit_it, forced, new_track;
  {
    std::lock_guard<std::mutex> l(_m);
    const bool first_read = !_last_track_id;
    new_track = first_read || *_last_track_id != r.track_id;
    const bool play_change = !_last_is_playing || *_last_is_playing != r.is_playing;
    // This compares the position as reported with the last one after its correction below, so a
    // stale position right after a track change can count as a seek too.
    const bool seek = std::llabs(r.position_ms - _last_position_ms) > 5000;

    // _track_change_t is the wall time at which the track would have started, with 0 for none. A
    // first read at t = 1000 with 90000 ms played gives 910; the next poll finds more than 12 s
    // elapsed and goes back to the reported position.
    if (new_track && first_read) {
      _track_change_t = (r.is_playing && r.position_ms > 0) ? t - r.position_ms / 1000.0 : 0.0;
    } else if (new_track) {
      // The player may still report the old track's position, so the new one starts at 0.
      _track_change_t = t;
      r.position_ms = 0;
    } else if (_track_change_t > 0 && r.is_playing) {
      // Right after a change sessions report stale positions: count up by the wall clock.
      const double elapsed = t - _track_change_t;
      if (elapsed < 12.0) r.position_ms = static_cast<qint64>(elapsed * 1000.0);
      else _track_change_t = 0.0;
    }
    // A paused track stands still while the wall clock runs on, so the count must not continue
    // from the old start.
    if (!r.is_playing) _track_change_t = 0.0;

    const bool art_arrived = r.art_bytes.has_value();
    // The count includes this poll: a new track is emitted now and at the next 11 polls, changed
    // or not. A cover that arrives later raises the rest to at least 4.
    if (new_track) _force_emit_polls = 12;
    else if (art_arrived) _force_emit_polls = std::max(_force_emit_polls, 4);
    // Only a cover read together with the new track plans this extra resync, which fires once, at
    // the first poll 5 s or more later.
    if (art_arrived && new_track) _post_art_resync_t = t + 5.0;
    bool delayed_resync = false;
    if (_post_art_resync_t > 0 && t >= _post_art_resync_t) {
      _post_art_resync_t = 0.0;
      _force_emit_polls = std::max(_force_emit_polls, 3);
      delayed_resync = true;
    }
    forced = _force_emit_polls > 0 || delayed_resync;
    emit_it = new_track || play_change || seek || forced || art_arrived;
    if (_force_emit_polls > 0) --_force_emit_polls;
    _last_track_id = r.track_id;
    _last_is_playing = r.is_playing;
    _last_position_ms = r.position_ms;
  }
  // Emitted after _m is released: a directly connected slot that calls request_refresh() would
  // otherwise lock the same mutex twice.
  if (emit_it) {
    if (forced || new_track) r._force_time_resync = true;
    emit spotify_data(make_now_playing(r));
  }
  return r.is_playing ? 0.8 : 2.0;
}

double SMTCFetchWorker::poll(MediaSessionBackend& backend) {
  std::shared_ptr<MediaSessionManager> mgr;
  try {
    mgr = backend.request_manager();
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[SMTC] mgr request failed: %1").arg(QString::fromUtf8(e.what()));
  } catch (...) {
    qDebug().noquote() << QStringLiteral("[SMTC] mgr request failed: unknown error");
  }
  // A failed manager request is treated like no player at all: a null record goes out and the
  // track is forgotten.
  if (!mgr) return handle(std::nullopt);
  return handle(_poll_once(*mgr));
}

void SMTCFetchWorker::run() {
  QString error;
  std::shared_ptr<MediaSessionBackend> backend;
  try {
    backend = _backend(&error);
  } catch (...) {
    backend.reset();
  }
  // Without a backend the null record is emitted once and the thread ends; there is no retry.
  if (!backend) {
    qWarning().noquote() << QStringLiteral("[SMTC] winrt not available: %1").arg(error);
    emit spotify_data(nullptr);
    return;
  }
  while (_loop.running()) {
    double wait_s = 1.5;
    // An exception costs one round, not the thread: the loop waits 1.5 s and polls again.
    try {
      wait_s = poll(*backend);
    } catch (const std::exception& e) {
      qDebug().noquote() << QStringLiteral("[SMTC] poll error: %1").arg(QString::fromUtf8(e.what()));
      wait_s = 1.5;
    } catch (...) {
      qDebug().noquote() << QStringLiteral("[SMTC] poll error: unknown error");
      wait_s = 1.5;
    }
    _loop.wait(wait_s);
  }
}

}  // namespace ostrel
