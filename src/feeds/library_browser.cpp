/*
 * Carries out the music and library actions the deck sends. _on_spot_control sorts each action and
 * hands most Spotify ones to a SpotifyActionWorker; its text answers return queued to this
 * object's thread and pass through _send_browse_cmd, which holds them back while a transfer owns
 * the link. Covers and thumbnails go out from worker and background threads under an
 * ExclusiveTransfer. The channel's mutex guards the held lines, and the shared _alive flag tells
 * background jobs and link listeners that the browser has stopped.
 */
#include "feeds/library_browser.h"

#include "core/log.h"
#include "core/secret_keeper.h"
#include "core/settings.h"
#include "device/cdc_reader.h"
#include "device/exclusive_transfer.h"
#include "feeds/cover_cache.h"
#include "feeds/feed_dispatcher.h"
#include "feeds/now_playing_feed.h"
#include "integrations/spotify/spotify_client.h"

#include <QDateTime>
#include <QDebug>
#include <QTimer>

#include <chrono>
#include <thread>

namespace ostrel {

namespace {

constexpr int kThumbSize = 32;
// One THUMB_REQ covers ten list positions from its value on: a value of 20 asks for 20 to 29.
constexpr int kThumbSlots = 10;
constexpr int kThumbCacheMax = 200;

bool begins_browse(const QString& action) { return action.startsWith(QLatin1String("BROWSE_")); }

// Used for both the lyric clock and the delayed refresh, so the two agree on what counts as a
// track change.
bool is_new_track_action(const QString& a) {
  return a == QLatin1String("NEXT") || a == QLatin1String("PREV") || a == QLatin1String("PLAY_TRACK") ||
         a == QLatin1String("PLAY_PLAYLIST") || a == QLatin1String("PLAY_IN_CTX");
}

void sleep_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

LibraryBrowser::LibraryBrowser(FeedDispatcher* view, NowPlayingFeed* now_playing, QSettings* settings,
                               BrowseTimings timings, QObject* parent)
    : QObject(parent), _view(view), _np(now_playing), _settings(settings), _timings(timings) {
  if (_np) _np->_precache_covers = [this] { start_precache(); };
}

LibraryBrowser::~LibraryBrowser() {
  // The hook captures this object, so it is taken back before anything it would use is gone.
  if (_np) _np->_precache_covers = nullptr;
  stop_all();
}

std::shared_ptr<CDCReader> LibraryBrowser::reader() const { return _view->_get_active_reader(); }

void LibraryBrowser::reader_started(const std::shared_ptr<CDCReader>& reader) {
  // Not queued: a line that carries a URI puts it into the reader's mailbox just before its
  // signal, on this thread, and its handling must take it before the next line puts its own.
  // From the read loop the signal is queued all the same; the lines after it wait in the
  // reader's inbox until it has been handled.
  connect(reader.get(), &CDCReader::spot_control, this, &LibraryBrowser::_on_spot_control);
  // Whatever transfer held the link (a cover, album art, a screenshot, a widget image,
  // firmware), the replies it held back go out as it lets go.
  std::weak_ptr<CDCReader> weak = reader;
  // The listener holds the flag itself, so it can see that the browser has stopped before it
  // touches the object. The weak pointer keeps the reader from owning itself through its own
  // listener.
  auto alive = _alive;
  reader->add_link_release_listener([this, weak, alive] {
    if (!*alive) return;
    if (auto r = weak.lock()) _flush_pending_browse_cmds(r);
  });
}

void LibraryBrowser::stop_all() {
  *_alive = false;
  // Every worker is flagged before the first wait, so they end together; a flagged worker also
  // skips any cover it has not begun to send.
  for (auto& w : _spotify_action_workers) w->_aborted = true;
  for (auto& w : _spotify_action_workers) w->wait();
  _spotify_action_workers.clear();
  _background.join_all();
}

void LibraryBrowser::quitting() { stop_all(); }

// Lets running work finish instead of aborting it. Signals the workers queued to this object are
// delivered only once the event loop runs again.
void LibraryBrowser::wait_idle() {
  for (auto& w : _spotify_action_workers) w->wait();
  _background.join_all();
}

// ---- Reply channel ----

void LibraryBrowser::_send_browse_cmd(const std::shared_ptr<CDCReader>& reader, const QString& line) {
  if (!reader) return;
  run_contained(
      [&] {
        // The now playing feed learns the state at once, even if the line itself has to wait.
        // "SPOTIFYSHUFFLE=" has 15 characters and "SPOTIFYREPEAT=" 14, so mid leaves just the
        // value, and trimming removes the line end.
        if (_np && line.startsWith(QLatin1String("SPOTIFYSHUFFLE="))) {
          _np->_note_shuffle(line.mid(15).trimmed() == QLatin1String("1"));
        } else if (_np && line.startsWith(QLatin1String("SPOTIFYREPEAT="))) {
          _np->_note_repeat(line.mid(14).trimmed());
        }
      },
      QStringLiteral("browse state"));
  std::lock_guard<std::mutex> l(_channel->m);
  // Lines already held go first; a line written while a transfer owns the link would be
  // dropped, so it waits for the owner to let go (the release flushes under this lock).
  if (!_channel->pending.isEmpty() || reader->link_busy()) {
    _channel->pending << line;
    return;
  }
  // A transfer can take the link between the check above and this write; the line is then held
  // after all. A write that fails with the link free is dropped.
  if (!reader->write_command(line) && reader->link_busy()) _channel->pending << line;
}

void LibraryBrowser::_flush_pending_browse_cmds(const std::shared_ptr<CDCReader>& reader) {
  if (!reader) return;
  // Held through all the writes and gaps, so a new line cannot overtake the older ones; a sender
  // on another thread waits here until the flush is done.
  std::lock_guard<std::mutex> l(_channel->m);
  QStringList lines;
  lines.swap(_channel->pending);
  for (int i = 0; i < lines.size(); ++i) {
    if (i) sleep_ms(_timings.held_line_gap_ms);
    if (reader->write_command(lines[i])) continue;
    if (reader->link_busy()) {
      // Another transfer took the link in between: its release sends the rest.
      _channel->pending = lines.mid(i) + _channel->pending;
      return;
    }
    // A closed port: the reader drops the line, as it drops every other write.
  }
}

QStringList LibraryBrowser::pending_browse_cmds() const {
  std::lock_guard<std::mutex> l(_channel->m);
  return _channel->pending;
}

// ---- Dispatcher ----

void LibraryBrowser::source_switch(const QString& source) {
  // Counted even when the request changes nothing, because it must still cancel a waiting one: if
  // the deck asks for spotify (1) and then smtc (2) before the keyring answers, the answer finds 1
  // against 2 and does nothing.
  const int mine = ++_switch_request;
  if (source == _music_source(_settings)) return;
  if (source != QLatin1String("spotify")) {
    switch_to(source);
    return;
  }
  // Spotify's tokens come from the keyring, which the window does not wait for: the switch
  // follows its answer, unless the deck asked again meanwhile.
  _get_secrets_later(this, _spotify_client_secret_keys(), [this, mine, source](const SecretValues&) {
    if (mine == _switch_request) switch_to(source);
  });
}

void LibraryBrowser::switch_to(const QString& source) {
  const QString current = _music_source(_settings);
  // Checked again, since the source may have changed while the keyring was being read.
  if (source == current) return;
  const std::shared_ptr<CDCReader> r = reader();
  const bool spotify = source == QLatin1String("spotify");
  // Without a client the stored source stays as it is, and the deck is told smtc so that it does
  // not wait in Spotify mode.
  if (spotify && !_get_spotify_client(_settings)) {
    qInfo().noquote() << QStringLiteral("[MUSICMODE] device requested spotify but no auth — staying on smtc");
    if (r) r->write_command(QStringLiteral("MUSICMODE=smtc\n"));
    return;
  }
  // Stored before the signal and the restart below, so whatever reads the source from there on
  // gets the new one.
  _settings->setValue(QStringLiteral("widget_music_source"), source);
  if (r) r->write_command(QStringLiteral("MUSICMODE=") + source + QLatin1Char('\n'));
  emit music_source_changed(source);
  if (!_np) return;
  _np->_music_mode_switch_ts = _np->mono_now();
  // The caches are emptied and the sender stopped before the worker starts, so the new source does
  // not begin with the old one's art and colours.
  _np->_clear_art_and_color_caches();
  _np->_stop_spotify_sender();
  _np->_start_spotify_worker_now();
}

// The order of the steps matters: source and lyrics actions work under either source, media
// sessions then let just three transport keys through, and everything after that is for Spotify.
void LibraryBrowser::_on_spot_control(const QString& action, int value) {
  run_contained([&] {
    // 1. The source.
    if (action == QLatin1String("MODE_REQ_SPOTIFY") || action == QLatin1String("MODE_REQ_SMTC")) {
      source_switch(action == QLatin1String("MODE_REQ_SPOTIFY") ? QStringLiteral("spotify") : QStringLiteral("smtc"));
      return;
    }
    // 2. The lyrics switch.
    if (action == QLatin1String("LYRICS_TOGGLE")) {
      if (_np) _np->_set_lyrics_mode(value);
      return;
    }
    // 3. Media sessions: only the transport keys, for the player the deck shows.
    if (_music_source(_settings) == QLatin1String("smtc")) {
      if (_np && (action == QLatin1String("PLAYPAUSE") || action == QLatin1String("NEXT") ||
                  action == QLatin1String("PREV")))
        _np->_on_media_transport(action, value);
      return;
    }
    const std::shared_ptr<CDCReader> r = reader();
    // 4. New browse work: what runs for an older request is dropped.
    if (begins_browse(action) || action == QLatin1String("THUMB_REQ")) {
      if (r) r->_abort_art = true;
      // Only browse workers are given up; a running playback action such as NEXT goes on to its
      // end.
      for (auto& w : _spotify_action_workers)
        if (w->isRunning() && begins_browse(w->_action)) w->_aborted = true;
      // Held lines answer the older request and would otherwise reach the deck ahead of the new
      // answer.
      std::lock_guard<std::mutex> l(_channel->m);
      _channel->pending.clear();
    }
    // 5. The URI the line carried.
    const QString uri = r ? r->_browse_uri.take() : QString();
    // 6. Pins.
    if (action == QLatin1String("PIN_PLAYLIST") || action == QLatin1String("UNPIN_PLAYLIST")) {
      if (uri.isEmpty()) return;
      if (action == QLatin1String("PIN_PLAYLIST")) _carousel_pin(*_settings, uri);
      else _carousel_unpin(*_settings, uri);
      _settings->sync();
      // Covers are kept by list position, and a pin can change the order, so a cover stored under
      // 4 might now belong to another playlist.
      CarouselState::reset_covers();
      // Runs through the steps again as a fresh browse request, which also drops a listing still
      // being made with the old order.
      _on_spot_control(QStringLiteral("BROWSE_CAROUSEL"), 0);
      return;
    }
    // 7. The context.
    const QString ctx = r ? r->_browse_ctx.take() : QString();
    // 8. Thumbnails.
    if (action == QLatin1String("THUMB_REQ")) {
      if (!r) return;
      const std::weak_ptr<CDCReader> weak = r;
      // In the background because it may wait for the cache, download and hold the link. A reader
      // that is gone before the job begins ends it; after that the job keeps the reader alive.
      _background.start([this, weak, value] {
        if (auto rd = weak.lock()) run_contained([&] { _send_track_thumbs(rd, value); }, QStringLiteral("thumbnails"));
      });
      return;
    }
    // 9. The lyric clock.
    if (_np) {
      if (action == QLatin1String("SEEK")) _np->_anchor_lyrics_on_seek(value);
      else if (is_new_track_action(action)) _np->_lyrics_anchor_pending();
    }
    // 10. The worker.
    start_worker(action, value, uri, ctx);
  }, QStringLiteral("device music control"));
}

void LibraryBrowser::start_worker(const QString& action, int value, const QString& uri, const QString& ctx) {
  if (action == QLatin1String("BROWSE_CAROUSEL")) {
    // The arrangement is read on the worker's thread from the stored settings.
    _settings->sync();
  }
  auto worker = std::make_unique<SpotifyActionWorker>(action, value, _np ? _np->_spotify_duration_ms.load() : 1, uri);
  SpotifyActionWorker* w = worker.get();
  // Everything the worker needs, connections included, is set before start, as its thread may run
  // and emit at once.
  w->_browse_ctx = ctx;
  w->_timings = _timings.action;
  connect(w, &SpotifyActionWorker::done, this, &LibraryBrowser::_on_spot_action_done, Qt::QueuedConnection);
  connect(w, &SpotifyActionWorker::like_changed, this, &LibraryBrowser::_on_spot_like_changed, Qt::QueuedConnection);
  // Without a reader the worker still runs, so playback actions take effect, but its browse lines
  // and covers go nowhere.
  if (const std::shared_ptr<CDCReader> r = reader()) {
    const std::weak_ptr<CDCReader> weak = r;
    connect(w, &SpotifyActionWorker::browse_result, this, [this, weak](const QString& line) {
      if (auto rd = weak.lock()) _send_browse_cmd(rd, line);
    }, Qt::QueuedConnection);
    // Direct, so the transfer runs on the worker's own thread: it blocks the worker and not the
    // window, and each cover is dealt with before the worker goes on. Using this object there
    // relies on stop_all waiting for the workers.
    connect(w, &SpotifyActionWorker::cover_art_ready, w,
            [this, weak, w](int index, const QByteArray& px, int width, int height) {
              if (auto rd = weak.lock()) _send_carousel_art(rd, index, px, width, height, w);
            },
            Qt::DirectConnection);
  }
  w->start();
  _spotify_action_workers.push_back(std::move(worker));
}

void LibraryBrowser::_on_spot_action_done(const QString& action, bool ok) {
  if (ok && is_new_track_action(action) && _np && _np->worker()) {
    // The source may be replaced or deleted before the timer fires, hence the guarded pointer.
    QPointer<NowPlayingSource> src = _np->worker();
    QTimer::singleShot(_timings.refresh_after_ms, this, [src] {
      if (src) src->request_refresh();
    });
  }
  // The worker that reported is still inside run(): it goes with a later report.
  auto& v = _spotify_action_workers;
  for (auto it = v.begin(); it != v.end();) {
    if ((*it)->isFinished()) {
      (*it)->wait();
      it = v.erase(it);
    } else {
      ++it;
    }
  }
}

void LibraryBrowser::_on_spot_like_changed(bool liked) {
  if (!_np) return;
  // Noted even when no line goes out. While album art is being sent the line is skipped, not held.
  _np->_note_liked(liked);
  if (_np->view_shown() && reader() && !_np->_spotify_art_sending.load())
    _np->_send_spotify_cmds({QStringLiteral("SPOTIFYLIKED=") + (liked ? QLatin1Char('1') : QLatin1Char('0'))});
}

// ---- Transfers ----

void LibraryBrowser::_send_carousel_art(const std::shared_ptr<CDCReader>& reader, int index, const QByteArray& rgb565,
                                        int width, int height, SpotifyActionWorker* worker) {
  if (worker && worker->_aborted.load()) return;
  ExclusiveTransfer x(*reader);
  if (!x.acquire(_timings.cover_lock_wait)) return;
  if (!x.port()) return;  // the destructor releases, and the held lines go out
  try {
    x.pause(_timings.cover_settle);
    x.drain();
    // The header announces the byte count; RGB565 takes two bytes a pixel, so an 80 by 80 cover at
    // index 3 gives "SPOTCOVER,3,80,80,12800".
    x.write_line(QStringLiteral("SPOTCOVER,%1,%2,%3,%4").arg(index).arg(width).arg(height).arg(rgb565.size()));
    const auto ready = x.wait_answer(ExclusiveTransfer::exactly(QStringLiteral("SPOTCOVER_READY")),
                                     ExclusiveTransfer::exactly(QStringLiteral("SPOTCOVER_ERR")),
                                     _timings.cover_ready_wait, 0.010);
    // Pixels follow only the deck's consent; after an error answer or a timeout nothing more is
    // written and the link is released.
    if (ready.outcome == ExclusiveTransfer::Outcome::Match) {
      x.write_payload(rgb565, 8192, true);
      // The outcome is not used: the wait keeps other writers off the link until the deck confirms
      // or the time is up.
      x.wait_answer(ExclusiveTransfer::exactly(QStringLiteral("SPOTCOVER_OK")), ExclusiveTransfer::LineTest(),
                    _timings.cover_ok_wait, 0.010);
    }
  } catch (const std::exception& e) {
    qWarning().noquote() << QStringLiteral("[SpotBrowse] cover send error: ") + QString::fromUtf8(e.what());
  }
}

// Works in three stages: wait for the shared cache to fill, download what is still absent, then
// send what there is as one batch. A slot without a picture is left out and does not hold up the
// others.
void LibraryBrowser::_send_track_thumbs(const std::shared_ptr<CDCReader>& reader, int start) {
  const QHash<int, QString> urls = CarouselState::track_art_urls();
  if (urls.isEmpty()) return;
  ThumbCache& cache = _spot_thumb_cache();
  // Above 200 entries the older half goes: 201 entries lose 100.
  if (cache.size() > kThumbCacheMax) cache.drop_oldest(cache.size() / 2);

  auto url_at = [&](int slot) { return urls.value(start + slot); };
  auto all_ready = [&] {
    for (int s = 0; s < kThumbSlots; ++s) {
      const QString u = url_at(s);
      // A slot with no address, such as one past the end of the list, counts as ready; waiting for
      // it would use up the whole time.
      if (!u.isEmpty() && !cache.contains(u)) return false;
    }
    return true;
  };
  const auto wait_until = std::chrono::steady_clock::now() + std::chrono::duration<double>(_timings.thumb_cache_wait);
  while (!all_ready() && std::chrono::steady_clock::now() < wait_until && *_alive) sleep_ms(20);

  std::vector<std::pair<int, QString>> missing;
  for (int s = 0; s < kThumbSlots; ++s) {
    const QString u = url_at(s);
    if (!u.isEmpty() && !cache.contains(u)) missing.emplace_back(s, u);
  }
  _run_in_pool(missing.size(), [&](size_t i) {
    if (auto px = _spot_fetch_one_thumb(missing[i].second, kThumbSize)) cache.insert(missing[i].second, *px);
  });

  QStringList slot_list;
  QByteArray payload;
  for (int s = 0; s < kThumbSlots; ++s) {
    const QString u = url_at(s);
    if (u.isEmpty()) continue;
    // Looked up afresh, since a download may have failed or another request may have trimmed the
    // cache. Slot number and pixels are added together, so the list and the payload stay in step.
    const auto px = cache.get(u);
    if (!px) continue;
    slot_list << QString::number(s);
    payload += *px;
  }
  if (slot_list.isEmpty()) return;

  // The link is taken only now, so the waiting and downloading above keep no other transfer from
  // it.
  ExclusiveTransfer x(*reader);
  if (!x.acquire(_timings.thumb_lock_wait)) return;
  if (!x.port()) return;
  try {
    x.pause(_timings.cover_settle);
    x.drain();
    // Slots are relative to start: pictures for 20, 22 and 23 in a request from 20 give
    // "SPOTTHUMBS,3,20,0,2,3", with the payload in the same order.
    x.write_line(QStringLiteral("SPOTTHUMBS,%1,%2,").arg(slot_list.size()).arg(start) + slot_list.join(QLatin1Char(',')));
    const auto ready = x.wait_answer(ExclusiveTransfer::exactly(QStringLiteral("SPOTTHUMB_READY")),
                                     ExclusiveTransfer::exactly(QStringLiteral("SPOTTHUMB_ERR")),
                                     _timings.thumb_ready_wait, 0.010);
    if (ready.outcome == ExclusiveTransfer::Outcome::Match) {
      x.write_payload(payload, 8192, true);
      x.wait_answer(ExclusiveTransfer::exactly(QStringLiteral("SPOTTHUMB_OK")), ExclusiveTransfer::LineTest(),
                    _timings.thumb_ok_wait, 0.010);
    }
  } catch (const std::exception& e) {
    qWarning().noquote() << QStringLiteral("[SpotThumb] batch send error: ") + QString::fromUtf8(e.what());
  }
}

void LibraryBrowser::start_precache() {
  auto alive = _alive;
  _background.start([this, alive] {
    if (*alive) run_contained([this] { _precache_playlist_covers_bg(); }, QStringLiteral("cover pre-cache"));
  });
}

void LibraryBrowser::_precache_playlist_covers_bg() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(_timings.precache_delay);
  // The delay is slept in 20 ms slices so that stop_all, which joins this job, need not wait it
  // out.
  while (std::chrono::steady_clock::now() < until) {
    if (!*_alive) return;
    sleep_ms(20);
  }
  int stored = 0;
  try {
    const std::shared_ptr<SpotifyClient> client = _get_spotify_client(nullptr);
    if (!client) return;
    std::vector<LibraryPlaylist> playlists = _library_playlists(client->get_playlists_with_art(50));
    if (playlists.empty() || !*_alive) return;
    std::vector<LibraryPlaylist> ordered;
    {
      // Opens its own settings object, as this runs on a background thread while _settings is used
      // by the browser's own.
      const std::unique_ptr<QSettings> s = open_settings();
      ordered = _apply_carousel_order(*s, std::move(playlists));
    }
    // The arranged order is settled before any download because covers are filed by their index in
    // it. A playlist without an image keeps its index: with images at 0 and 2 only, the jobs are 0
    // and 2.
    CarouselState::set_playlists(ordered);
    spotify_diag(QStringLiteral("[SpotBrowse] pre-caching %1 playlist covers...").arg(ordered.size()));
    const std::shared_ptr<CoverMap> covers = CarouselState::covers_or_new();
    std::vector<std::pair<int, QString>> jobs;
    for (int i = 0; i < static_cast<int>(ordered.size()); ++i)
      if (!ordered[i].image_url.isEmpty()) jobs.emplace_back(i, ordered[i].image_url);
    // Atomic because the pool may deliver several covers at the same time.
    std::atomic<int> n{0};
    std::atomic<qint64> bytes{0};
    _download_covers_pool(
        jobs, 80,
        [&](int index, const QByteArray& px) {
          covers->put(index, px);
          ++n;
          bytes += px.size();
        },
        [this] { return !*_alive; });
    stored = n.load();
    spotify_diag(QStringLiteral("[SpotBrowse] pre-cached %1 covers (%2KB)").arg(stored).arg(bytes.load() / 1024));
  } catch (const std::exception& e) {
    spotify_diag(QStringLiteral("[SpotBrowse] pre-cache error: ") + QString::fromUtf8(e.what()));
  }
  // Posted so that the signal is emitted on this object's thread. If listing or downloading
  // throws, the count is 0; the early returns above report nothing.
  if (*_alive) QMetaObject::invokeMethod(this, [this, stored] { emit precache_done(stored); }, Qt::QueuedConnection);
}

}  // namespace ostrel
