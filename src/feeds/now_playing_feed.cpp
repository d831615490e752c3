#include "feeds/now_playing_feed.h"

#include "core/log.h"
#include "core/off_gui.h"
#include "core/secret_keeper.h"
#include "device/cdc_reader.h"
#include "feeds/album_palette.h"
#include "feeds/lyrics_fetch_worker.h"
#include "feeds/media_session.h"
#include "feeds/mpris_fetch_worker.h"
#include "feeds/rgb565_image.h"
#include "feeds/shared_http.h"
#include "integrations/spotify/spotify_client.h"

#include <QDateTime>
#include <QDebug>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace ostrel {

namespace {

constexpr int kArtCacheMax = 10;
constexpr int kColorCacheMax = 50;

using now_playing_text::cut;

double wall_seconds() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

}  // namespace

// ---- Faces ----

void NowPlayingFeed::WidgetFace::start(const ViewChange&) {
  if (!_f->_spotify_worker) _f->_start_spotify_sender();
  else _f->refresh_running(false);
}
void NowPlayingFeed::WidgetFace::stop() { _f->_stop_spotify_sender(); }
void NowPlayingFeed::WidgetFace::shutdown() { _f->shutdown(); }
void NowPlayingFeed::WidgetFace::reader_started(const std::shared_ptr<CDCReader>& reader) {
  QObject::connect(reader.get(), &CDCReader::spotify_color_mode_changed, _f, &NowPlayingFeed::_on_spotify_color_mode,
                   Qt::QueuedConnection);
}

void NowPlayingFeed::PageFace::start(const ViewChange&) {
  if (auto r = _f->reader()) r->write_command(QStringLiteral("MUSICMODE=") + _f->source() + QLatin1Char('\n'));
  if (!_f->_spotify_worker) _f->_start_spotify_sender();
  else _f->refresh_running(true);
}
void NowPlayingFeed::PageFace::stop() { _f->_stop_spotify_sender(); }
void NowPlayingFeed::PageFace::left(const ViewChange& change) {
  if (change.current != QLatin1String("SETTINGS") && _f->_view->active_widget() != kView) _f->_stop_spotify_sender();
}

// ---- Construction ----

NowPlayingFeed::NowPlayingFeed(FeedDispatcher* view, QSettings* settings, NowPlayingOptions options, QObject* parent)
    : QObject(parent), _view(view), _settings(settings), _options(std::move(options)) {
  register_now_playing_types();
  qRegisterMetaType<ostrel::LyricLines>("ostrel::LyricLines");
  if (!_options.mono) _options.mono = &_steady_seconds;
  if (!_options.wall) _options.wall = &wall_seconds;
  if (!_options.decode_cover)
    _options.decode_cover = [](const QByteArray& bytes, const QString& what) {
      const QImage img = _decode_image_bytes(bytes, what, QSize(175, 175));
      return img.isNull() ? QImage() : _fit_cover(img);
    };
  const QString mode = _settings ? _settings->value(QStringLiteral("spotify_color_mode"), QStringLiteral("BLEND")).toString()
                                 : QStringLiteral("BLEND");
  _spotify_color_mode = mode == QLatin1String("ACCENT") ? mode : QStringLiteral("BLEND");
}

NowPlayingFeed::~NowPlayingFeed() { shutdown(); }

void NowPlayingFeed::shutdown() {
  _stop_spotify_sender();
  _stop_lyrics_timer();
  *_alive = false;
  _art_jobs.join_all();
  _writer.stop();
  _download_threads.abort_and_join();
  _lyric_threads.abort_and_join();
  for (auto& z : _zombies) z->wait();
  _zombies.clear();
}

bool NowPlayingFeed::view_shown() const {
  return _view->active_widget() == kView || _view->active_screen() == kView;
}

bool NowPlayingFeed::page_shown() const { return _view->active_screen() == kView; }

NowPlayingFeed::DataCache NowPlayingFeed::data_cache() const {
  std::lock_guard<std::mutex> l(_shared);
  return _spotify_data_cache;
}

void NowPlayingFeed::set_data_cache(DataCache c) {
  std::lock_guard<std::mutex> l(_shared);
  _spotify_data_cache = std::move(c);
}

std::optional<std::pair<QString, QString>> NowPlayingFeed::cached_colors(const QString& key) const {
  std::lock_guard<std::mutex> l(_shared);
  auto it = _spotify_color_cache.constFind(key);
  if (it == _spotify_color_cache.constEnd()) return std::nullopt;
  return *it;
}

int NowPlayingFeed::color_cache_size() const {
  std::lock_guard<std::mutex> l(_shared);
  return _spotify_color_cache.size();
}

// ---- Start and stop ----

NowPlayingSource* NowPlayingFeed::make_source(const QString& source) {
  if (_options.make_source) return _options.make_source(source);
  if (source == QLatin1String("smtc")) {
#if defined(Q_OS_LINUX)
    return new MPRISFetchWorker(_options.playerctl);
#else
    return new SMTCFetchWorker();
#endif
  }
  return new SpotifyFetchWorker();
}

void NowPlayingFeed::_start_spotify_sender() {
  _stop_spotify_sender();
  if (source() != QLatin1String("spotify")) {
    _arm_spotify_start();
    return;
  }
  // Spotify's tokens come from the keyring, which the window does not wait for: the feed
  // starts once they are there, unless it was stopped or started again meanwhile.
  const quint64 mine = _start_request;
  _get_secrets_later(this, _spotify_client_secret_keys(), [this, mine](const SecretValues&) {
    if (mine != _start_request || !_get_spotify_client(_settings)) return;
    _arm_spotify_start();
  });
}

void NowPlayingFeed::_arm_spotify_start() {
  _start_timer = std::make_unique<QTimer>();
  _start_timer->setSingleShot(true);
  connect(_start_timer.get(), &QTimer::timeout, this, &NowPlayingFeed::_start_spotify_worker_now);
  _start_timer->start(_view->active_widget() == kView ? _options.widget_start_ms : _options.page_start_ms);
}

void NowPlayingFeed::_start_spotify_worker_now() {
  if (!view_shown()) return;
  const QString src = source();
  NowPlayingSource* worker = make_source(src);
  if (!worker) return;
  if (_spotify_worker) stop_worker();
  connect(worker, &NowPlayingSource::spotify_data, this, &NowPlayingFeed::_on_spotify_data, Qt::QueuedConnection);
  worker->setParent(nullptr);
  _spotify_worker = worker;
  worker->start();
  if (auto r = reader()) r->write_command(QStringLiteral("MUSICMODE=") + src + QLatin1Char('\n'));
  if (!_covers_precached && _precache_covers) {
    _covers_precached = true;
    _precache_covers();
  }
}

void NowPlayingFeed::stop_worker() {
  NowPlayingSource* w = _spotify_worker.data();
  _spotify_worker = nullptr;
  if (!w) return;
  disconnect(w, &NowPlayingSource::spotify_data, this, nullptr);
  w->stop();
  // Connected before the test below: a thread that ends between the two still reports it,
  // rather than staying a zombie until quit. The guard keeps a report that arrives after
  // this thread was deleted off a later worker given the same address.
  const QPointer<QThread> guard(w);
  const QMetaObject::Connection done = connect(w, &QThread::finished, this, [this, guard] {
    if (!guard) return;
    for (auto it = _zombies.begin(); it != _zombies.end(); ++it)
      if (it->get() == guard.data()) {
        it->release()->deleteLater();
        _zombies.erase(it);
        break;
      }
  }, Qt::QueuedConnection);
  if (w->isFinished() || !w->isRunning()) {
    disconnect(done);
    w->wait();
    delete w;
    return;
  }
  // Still inside a request or a tool run, which the window's thread never waits for: kept,
  // its data no longer delivered, until its thread ends (and joined at quit).
  _zombies.emplace_back(w);
}

void NowPlayingFeed::_stop_spotify_sender() {
  ++_start_request;  // a start still waiting for the keyring no longer starts anything
  _start_timer.reset();
  stop_worker();
  _spotify_art_cache.clear();
  _spotify_art_order.clear();
  {
    std::lock_guard<std::mutex> l(_shared);
    _spotify_color_cache.clear();
    _spotify_color_order.clear();
    _spotify_data_cache = DataCache{};
  }
  _spotify_art_sending = false;
  _spotify_art_failed = false;
  _spotify_last_pixmap = QImage();
  _spotify_last_track_key.clear();
  // A cover still downloading belongs to the feed that stopped (it stays on its way: a start
  // that wants it again waits for that one).
  ++_download_generation;
  stop_holding();
}

void NowPlayingFeed::_clear_art_and_color_caches() {
  _spotify_art_cache.clear();
  _spotify_art_order.clear();
  std::lock_guard<std::mutex> l(_shared);
  _spotify_color_cache.clear();
  _spotify_color_order.clear();
}

void NowPlayingFeed::_note_shuffle(bool on) {
  if (auto* w = qobject_cast<SpotifyFetchWorker*>(_spotify_worker.data())) w->set_cached_shuffle(on);
  std::lock_guard<std::mutex> l(_shared);
  if (_spotify_data_cache.kind != CacheKind::Record || !_spotify_data_cache.record) return;
  NowPlayingRecord r = *_spotify_data_cache.record;
  r.shuffle = on;
  _spotify_data_cache.record = make_now_playing(std::move(r));
}

void NowPlayingFeed::_note_repeat(const QString& mode) {
  if (auto* w = qobject_cast<SpotifyFetchWorker*>(_spotify_worker.data())) w->set_cached_repeat(mode);
  std::lock_guard<std::mutex> l(_shared);
  if (_spotify_data_cache.kind != CacheKind::Record || !_spotify_data_cache.record) return;
  NowPlayingRecord r = *_spotify_data_cache.record;
  r.repeat = mode;
  _spotify_data_cache.record = make_now_playing(std::move(r));
}

void NowPlayingFeed::_note_liked(bool liked) {
  if (auto* w = qobject_cast<SpotifyFetchWorker*>(_spotify_worker.data())) w->set_cached_liked(liked);
  std::lock_guard<std::mutex> l(_shared);
  if (_spotify_data_cache.kind != CacheKind::Record || !_spotify_data_cache.record) return;
  NowPlayingRecord r = *_spotify_data_cache.record;
  r.liked = liked;
  _spotify_data_cache.record = make_now_playing(std::move(r));
}

void NowPlayingFeed::refresh_running(bool force_idle_exit) {
  DataCache c;
  if (force_idle_exit) c.kind = CacheKind::ForceIdleExit;
  set_data_cache(c);
  _spotify_art_failed = true;
  if (_spotify_worker) _spotify_worker->request_refresh();
  QTimer::singleShot(0, this, &NowPlayingFeed::_resend_spotify_art_for_current_view);
}

// ---- Lines ----

void NowPlayingFeed::_send_spotify_cmds(const QStringList& lines) {
  const std::shared_ptr<CDCReader> r = reader();
  if (!r || lines.isEmpty()) return;
  _writer.send(r, lines, 5);
}

void NowPlayingFeed::_flush_pending_spotify_commands() {
  const QStringList lines = _pending_spotify_commands;
  _pending_spotify_commands.clear();
  _send_spotify_cmds(lines);
}

QStringList NowPlayingFeed::_idle_placeholder_cmds() {
  QString title = QStringLiteral("Nothing Playing"), artist, album;
  if (source() == QLatin1String("smtc")) {
    artist = QStringLiteral("Play media on your PC");
    album = QStringLiteral("Windows");
  } else if (!_get_spotify_client(nullptr)) {
    // No client was built from stored tokens (the feed's start asks the keyring first, off
    // the window's thread): the poller has nothing to ask Spotify with.
    title = QStringLiteral("Spotify Not Linked");
    artist = QStringLiteral("Sign in from PC settings");
    album = QStringLiteral("Spotify");
  } else {
    artist = QStringLiteral("Start a track on Spotify");
    album = QStringLiteral("Spotify");
  }
  const QString fade = QString::number(_bg_fade_duration_ms(QString()));
  return {QStringLiteral("SPOTIFYCLEAR"),
          QStringLiteral("SPOTIFYIDLE=1"),
          QStringLiteral("SPOTIFYTITLE=") + title,
          QStringLiteral("SPOTIFYARTIST=") + artist,
          QStringLiteral("SPOTIFYALBUM=") + album,
          QStringLiteral("SPOTIFYNEXTSONG="),
          QStringLiteral("SPOTIFYTIME=0:00 / 0:00"),
          QStringLiteral("SPOTIFYPROGRESS=0"),
          QStringLiteral("SPOTIFYPLAYING=0"),
          QStringLiteral("SPOTIFYLIKED=0"),
          QStringLiteral("SPOTIFYCOLOR=2A2D33,") + fade,
          QStringLiteral("SPOTIFYBACK=1A1B1F,") + fade};
}

// ---- One record ----

void NowPlayingFeed::replay_held() {
  _spotify_emit_retry_armed = false;
  if (!_spotify_pending_emit) return;
  const NowPlaying rec = *_spotify_pending_emit;
  _spotify_pending_emit.reset();
  _on_spotify_data(rec);
}

void NowPlayingFeed::_on_spotify_data(const NowPlaying& record) {
  if (!view_shown() || !reader()) return;

  if (_spotify_art_sending) {
    _spotify_lyrics_anchor_pending = false;
    NowPlaying keep = record;
    // A media session hands its cover only once per track: a later record of the same track
    // must not drop it before it was sent.
    if (_spotify_pending_emit && *_spotify_pending_emit && (*_spotify_pending_emit)->art_bytes && record &&
        !record->art_bytes && record->track_id == (*_spotify_pending_emit)->track_id) {
      NowPlayingRecord merged = *record;
      merged.art_bytes = (*_spotify_pending_emit)->art_bytes;
      keep = make_now_playing(std::move(merged));
    }
    _spotify_pending_emit = keep;
    if (!_spotify_emit_retry_armed) {
      _spotify_emit_retry_armed = true;
      QTimer::singleShot(_options.emit_replay_ms, this, &NowPlayingFeed::replay_held);
    }
    return;
  }

  const DataCache cache = data_cache();
  if (!record) {
    if (cache.kind != CacheKind::Placeholder) {
      _send_spotify_cmds(_idle_placeholder_cmds());
      DataCache p;
      p.kind = CacheKind::Placeholder;
      set_data_cache(p);
    }
    _spotify_lyrics_anchor_pending = false;
    return;
  }

  const NowPlayingRecord& r = *record;
  const bool idle = cache.kind == CacheKind::Placeholder || cache.kind == CacheKind::ForceIdleExit;
  const NowPlayingRecord* c = cache.kind == CacheKind::Record ? cache.record.get() : nullptr;
  const qint64 duration = r.duration_ms > 0 ? r.duration_ms : 1;
  _spotify_duration_ms = duration;
  const qint64 position = r.position_ms;
  const QString time_text = _np_time_text(position, r.duration_ms);
  const QString src = source();
  const bool on_page = page_shown();

  const bool new_track = !c || c->track_id != r.track_id;
  QStringList lines;
  if (idle) {
    lines << QStringLiteral("SPOTIFYIDLE=0");
  } else if (new_track) {
    lines << QStringLiteral("SPOTIFYNEWTRACK");
    if (on_page && _spotify_lyrics_enabled && src == QLatin1String("spotify")) lines << QStringLiteral("SPOTIFYLYRICS=♪");
  }
  lines << _now_playing_lines(r, c, on_page);

  // A new media-session track waits a little for its cover, so art and text land together;
  // a track whose source named no cover has none coming, and its text goes at once.
  if (src == QLatin1String("smtc") && new_track && !r.art_bytes && !r._no_cover_coming) {
    const double now = wall();
    if (!_smtc_pending_art_track || *_smtc_pending_art_track != r.track_id) {
      _smtc_pending_art_track = r.track_id;
      _smtc_pending_art_since = now;
      return;
    }
    if (now - _smtc_pending_art_since < _options.smtc_art_wait_s) return;
    _smtc_pending_art_track.reset();
  } else {
    _smtc_pending_art_track.reset();
  }

  lyrics_per_record(r, new_track, r.is_playing && (!c || !c->is_playing));

  DataCache next;
  next.kind = CacheKind::Record;
  next.record = record;
  set_data_cache(next);

  const QString key = r.track_id.isEmpty() ? QStringLiteral("smtc") : r.track_id;
  // Media sessions attach the cover to every poll: it goes to the deck only for a track
  // whose cover was not sent yet, or again after a failed transfer. It is decoded once: the
  // polls that come while it is on its way wait for that one, and a cover that failed is not
  // decoded again at every poll.
  if (r.art_bytes && (new_track || _spotify_art_failed || key != _spotify_last_track_key)) {
    _spotify_art_failed = false;
    auto it = _spotify_art_cache.constFind(key);
    if (it != _spotify_art_cache.constEnd()) {
      const QImage kept = *it;
      _pending_spotify_commands << lines;
      stop_holding();
      _process_art_and_send(kept, key);
      return;
    }
    hold_for_cover(key, lines);
    // The cover is outside data: decoded off the window's thread, like a downloaded one.
    const QByteArray bytes = *r.art_bytes;
    start_cover_job(key, key, QStringLiteral("the cover of ") + r.title,
                    [bytes](const std::function<bool()>&, FetchFailure*) { return std::optional<QByteArray>(bytes); });
    return;
  }
  if ((new_track || _spotify_art_failed) && !r.art_url.isEmpty()) {
    _spotify_art_failed = false;
    const QString url_key = r.track_id.isEmpty() ? r.art_url : r.track_id;
    if (!new_track) {
      const auto colors = cached_colors(url_key).value_or(std::make_pair(QStringLiteral("#888888"), QStringLiteral("333333")));
      const QString fade = QString::number(_bg_fade_duration_ms(QString()));
      QString accent = colors.first, back = colors.second;
      if (accent.startsWith(QLatin1Char('#'))) accent.remove(0, 1);
      if (back.startsWith(QLatin1Char('#'))) back.remove(0, 1);
      lines = QStringList{QStringLiteral("SPOTIFYCOLOR=") + accent + QLatin1Char(',') + fade,
                          QStringLiteral("SPOTIFYBACK=") + back + QLatin1Char(',') + fade,
                          QStringLiteral("SPOTIFYTITLE=") + cut(r.title, 30),
                          QStringLiteral("SPOTIFYARTIST=") + cut(r.artist, 30),
                          QStringLiteral("SPOTIFYTIME=") + time_text,
                          QStringLiteral("SPOTIFYPLAYING=") + (r.is_playing ? QLatin1Char('1') : QLatin1Char('0'))};
      if (r.liked) lines << QStringLiteral("SPOTIFYLIKED=") + (*r.liked ? QLatin1Char('1') : QLatin1Char('0'));
      if (!r.album.isEmpty()) lines << QStringLiteral("SPOTIFYALBUM=") + cut(r.album, 40);
      if (!r.next_song.isEmpty()) lines << QStringLiteral("SPOTIFYNEXTSONG=Next Song: ") + cut(r.next_song, 40);
    }
    hold_for_cover(r.art_url, lines);
    _download_spotify_art(r.art_url, url_key);
    return;
  }
  if (lines.isEmpty()) return;
  // Lines of a track whose cover is awaited keep their place behind the lines held for it.
  if (holding_for_cover()) _pending_spotify_commands << lines;
  else _send_spotify_cmds(lines);
}

void NowPlayingFeed::hold_for_cover(const QString& cache_key, const QStringList& lines) {
  if (_cover_waited && _cover_waited->first == cache_key && _cover_wait_over) {
    // This cover already kept the deck's text waiting as long as it may.
    if (!lines.isEmpty()) _send_spotify_cmds(lines);
    return;
  }
  _pending_spotify_commands << lines;
  if (holding_for_cover()) return;
  _cover_wait_over = false;
  // The bound runs from the first line held: later lines never stretch it.
  if (!_cover_text_timer) {
    _cover_text_timer = std::make_unique<QTimer>();
    _cover_text_timer->setSingleShot(true);
    connect(_cover_text_timer.get(), &QTimer::timeout, this, [this] {
      // The deck's text never waits longer for a picture; the cover follows when it comes.
      _cover_wait_over = true;
      _flush_pending_spotify_commands();
    });
  }
  _cover_text_timer->start(std::max(0, _options.cover_text_wait_ms));
}

void NowPlayingFeed::stop_holding() {
  _cover_waited.reset();
  _cover_wait_over = false;
  if (_cover_text_timer) _cover_text_timer->stop();
}

// ---- Album art ----

void NowPlayingFeed::_download_spotify_art(const QString& url, const QString& track_key) {
  auto it = _spotify_art_cache.constFind(url);
  if (it != _spotify_art_cache.constEnd()) {
    const QImage kept = *it;
    stop_holding();
    _process_art_and_send(kept, track_key);
    return;
  }
  start_art_download_job(url, track_key);
}

namespace {
// One cover: fetched (downloaded, or the bytes a media session handed over), decoded and
// fitted off the GUI thread; `done` gets the result on the job's thread.
class CoverJob : public FetchThread {
 public:
  // `image` null: not had, and `why` says how that counts; `given_up`: the job was told to
  // end, which says nothing of the picture.
  using Done = std::function<void(const QImage& image, FetchFailure why, bool given_up)>;
  using Fetch = NowPlayingFeed::CoverFetch;
  using Decode = std::function<QImage(const QByteArray& bytes, const QString& what)>;
  CoverJob(Fetch fetch, Decode decode, QString what, Done done)
      : _fetch(std::move(fetch)), _decode(std::move(decode)), _what(std::move(what)), _done(std::move(done)) {}
  void run() override {
    QImage img;
    FetchFailure why = FetchFailure::Transient;
    run_contained(
        [&] {
          const std::optional<QByteArray> body = _fetch(keep_going(), &why);
          if (!body || isInterruptionRequested()) return;
          img = _decode(*body, _what);
          if (img.isNull()) {
            why = FetchFailure::Refused;
            qDebug().noquote() << QStringLiteral("[SMTC] art decode failed: undecodable cover (%1 bytes)").arg(body->size());
          }
        },
        QStringLiteral("cover download"));
    // Whatever ended it (no bytes, given up, a failure), the feed hears that it ended.
    _done(img, why, isInterruptionRequested());
  }

 private:
  Fetch _fetch;
  Decode _decode;
  QString _what;
  Done _done;
};
}  // namespace

void NowPlayingFeed::start_art_download_job(const QString& url, const QString& track_key) {
  start_cover_job(url, track_key, QStringLiteral("the cover at ") + url,
                  [url](const std::function<bool()>& keep_going, FetchFailure* why) {
                    return _fetch_image_body(url, 8.0, keep_going, why);
                  });
}

void NowPlayingFeed::start_cover_job(const QString& cache_key, const QString& track_key, const QString& what,
                                     CoverFetch fetch) {
  if (_covers_failed.waiting(cache_key)) {
    // Could not be had a moment ago (or was refused): the held lines go now, without it.
    stop_holding();
    _flush_pending_spotify_commands();
    return;
  }
  _cover_waited = std::make_pair(cache_key, track_key);
  if (_covers_in_flight.contains(cache_key)) return;  // the one on its way serves this record too
  _covers_in_flight.insert(cache_key);
  const quint64 generation = _download_generation;
  // The feed joins its downloads before it goes, so it outlives every result posted here.
  auto* job = new CoverJob(std::move(fetch), _options.decode_cover, what,
                           [this, cache_key, generation](const QImage& image, FetchFailure why, bool given_up) {
                             QMetaObject::invokeMethod(
                                 this,
                                 [this, cache_key, generation, image, why, given_up] {
                                   if (image.isNull() && !given_up) _covers_failed.failed(cache_key, why);
                                   cover_arrived(cache_key, generation == _download_generation, image);
                                 },
                                 Qt::QueuedConnection);
                           });
  _download_threads.adopt(job);
}

void NowPlayingFeed::cover_arrived(const QString& cache_key, bool current, const QImage& image) {
  _covers_in_flight.remove(cache_key);
  // A cover that failed is noted (by how it failed) before it gets here; one that came is
  // forgotten as a failure.
  if (!image.isNull()) _covers_failed.succeeded(cache_key);
  // A cover asked for by a feed that stopped since is dropped, unless the feed started again
  // waits for it (it did not fetch it twice); one the deck no longer waits for (its track
  // went on) is only kept.
  const bool waited = _cover_waited && _cover_waited->first == cache_key;
  if (!current && !waited) return;
  const bool good = !image.isNull();
  if (good) {
    _spotify_art_cache.insert(cache_key, image);
    _spotify_art_order.removeAll(cache_key);
    _spotify_art_order << cache_key;
    while (_spotify_art_order.size() > kArtCacheMax) _spotify_art_cache.remove(_spotify_art_order.takeFirst());
  }
  if (!waited) return;
  const QString track_key = _cover_waited->second;
  stop_holding();
  if (good) _process_art_and_send(image, track_key);
  else _flush_pending_spotify_commands();
}

void NowPlayingFeed::_process_art_and_send(const QImage& image, const QString& track_key) {
  const std::shared_ptr<CDCReader> r = reader();
  if (!r) {
    _flush_pending_spotify_commands();
    return;
  }
  const bool tile = _view->active_screen() != kView;
  const int w = tile ? 200 : 175, h = tile ? 130 : 175;
  const std::optional<std::pair<QString, QString>> cached = cached_colors(track_key);
  const QStringList pending = _pending_spotify_commands;
  _pending_spotify_commands.clear();
  const qint64 duration = _spotify_duration_ms;
  const QString mode = _spotify_color_mode;
  _spotify_last_pixmap = image;
  _spotify_last_track_key = track_key;
  const QImage copy = image.copy();
  auto alive = _alive;

  _art_jobs.start([this, alive, r, copy, track_key, cached, pending, duration, mode, w, h] {
    bool sent = false;
    run_contained(
        [&] {
          std::pair<QString, QString> colors;
          if (cached) {
            colors = *cached;
          } else {
            colors = _extract_spotify_palette(copy, mode);
            std::lock_guard<std::mutex> l(_shared);
            if (!_spotify_color_cache.contains(track_key)) {
              while (_spotify_color_order.size() >= kColorCacheMax)
                _spotify_color_cache.remove(_spotify_color_order.takeFirst());
              _spotify_color_order << track_key;
            }
            _spotify_color_cache.insert(track_key, colors);
          }
          QString accent = colors.first, back = colors.second;
          if (accent.startsWith(QLatin1Char('#'))) accent.remove(0, 1);
          if (back.startsWith(QLatin1Char('#'))) back.remove(0, 1);
          const QString fade = QString::number(_bg_fade_duration_ms(accent));
          QStringList text{QStringLiteral("SPOTIFYCOLOR=") + accent + QLatin1Char(',') + fade,
                           QStringLiteral("SPOTIFYBACK=") + back + QLatin1Char(',') + fade};
          text << pending;
          const QByteArray pixels = _album_art_rgb565(copy, w, h);

          const double since_switch = mono() - _music_mode_switch_ts.load();
          if (since_switch >= 0 && since_switch < 0.45)
            std::this_thread::sleep_for(std::chrono::duration<double>(0.45 - since_switch));

          if (!_spotify_art_sending.exchange(true)) {
            bool ok = false;
            try {
              ok = !pixels.isEmpty() && r->send_album_art(pixels, w, h);
            } catch (...) {
              ok = false;
            }
            if (!ok) _spotify_art_failed = true;
            sent = ok;
            _spotify_art_sending = false;
          }
          if (!*alive) return;
          _writer.send(r, text, 3).wait();
          if (sent && duration > 0 && *alive) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const DataCache c = data_cache();
            qint64 pos = 0;
            if (c.kind == CacheKind::Record && c.record) {
              pos = c.record->position_ms + (c.record->is_playing ? 300 : 0);
              pos = std::min(pos, duration);
            }
            if (*alive) _writer.send(r, {QStringLiteral("SPOTIFYTIME=") + _np_time_text(pos, duration)}, 3).wait();
          }
        },
        QStringLiteral("album art"));
    if (*alive) QMetaObject::invokeMethod(this, [this, sent] { emit art_pass_done(sent); }, Qt::QueuedConnection);
  });
}

void NowPlayingFeed::_resend_spotify_art_for_current_view() {
  if (_spotify_last_pixmap.isNull() || _spotify_last_track_key.isEmpty()) return;
  // The next record sends all its text again; a deck that was told to leave its idle screen
  // (the page entered again) must still hear "SPOTIFYIDLE=0" with it.
  const CacheKind was = data_cache().kind;
  DataCache next;
  if (was == CacheKind::ForceIdleExit || was == CacheKind::Placeholder) next.kind = CacheKind::ForceIdleExit;
  set_data_cache(next);
  _spotify_art_failed = true;
  _process_art_and_send(_spotify_last_pixmap, _spotify_last_track_key);
}

void NowPlayingFeed::_on_spotify_color_mode(const QString& mode) {
  const QString m = mode == QLatin1String("ACCENT") ? mode : QStringLiteral("BLEND");
  if (m == _spotify_color_mode) return;
  _spotify_color_mode = m;
  if (_settings) _settings->setValue(QStringLiteral("spotify_color_mode"), m);
  {
    std::lock_guard<std::mutex> l(_shared);
    _spotify_color_cache.clear();
    _spotify_color_order.clear();
  }
  if (!_spotify_last_pixmap.isNull()) _process_art_and_send(_spotify_last_pixmap, _spotify_last_track_key);
}

// ---- Transport ----

void NowPlayingFeed::_on_media_transport(const QString& action, int value) {
  (void)value;
  if (source() != QLatin1String("smtc")) return;
  QString cmd;
  if (action == QLatin1String("PLAYPAUSE")) cmd = QStringLiteral("play_pause");
  else if (action == QLatin1String("NEXT")) cmd = QStringLiteral("next");
  else if (action == QLatin1String("PREV")) cmd = QStringLiteral("prev");
  else return;
#if defined(Q_OS_LINUX)
  // The deck shows the player the worker follows: the command goes to that one, not to
  // whichever player playerctl would pick by itself.
  QString player;
  if (auto* m = qobject_cast<MPRISFetchWorker*>(_spotify_worker.data())) player = m->owned_player();
  const QString program = _options.playerctl;
  std::function<bool()> work = [cmd, player, program] { return _mpris_control(cmd, player, program); };
#else
  std::function<bool()> work = [cmd] { return _smtc_control(cmd); };
#endif
  // The player (or the tool reaching it) may hang: the command runs off the window's thread
  // and the source is asked for a fresh read once it is through.
  QPointer<NowPlayingSource> w = _spotify_worker;
  run_off_gui<bool>(this, std::move(work), [this, w, cmd](bool) {
    if (!w || w != _spotify_worker) return;
    if (cmd == QLatin1String("play_pause")) {
      w->request_refresh();
    } else {
      QTimer::singleShot(600, this, [this, w] {
        if (w && w == _spotify_worker) w->request_refresh();
      });
    }
  });
}

}  // namespace ostrel

