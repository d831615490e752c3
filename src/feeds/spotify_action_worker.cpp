/*
 * Carries out one Spotify action per thread. run gets a client, passes the action to act or
 * carousel, and finishes with done unless the carousel was aborted. Track lists and the carousel
 * leave art URLs, playlists and covers in state shared between workers, where a later
 * BROWSE_MORECOVERS finds what an earlier carousel stored. The functions at the top only build
 * text; the thread pool further down downloads covers, and its jobs run beside the worker's own
 * thread.
 */
#include "feeds/spotify_action_worker.h"
#include "core/json.h"
#include "device/device_text.h"

#include "core/log.h"
#include "core/settings.h"
#include "feeds/cover_cache.h"
#include "integrations/spotify/spotify_client.h"

#include <QDebug>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ostrel {

namespace {

// Both the size asked of the download and the width and height announced with each cover.
constexpr int kCoverSize = 80;
// Playlists below this index have their covers sent unasked; from this index on they are only put
// in the cover map.
constexpr int kStreamedCovers = 10;
constexpr int kPoolThreads = 4;

// A pause of zero or less returns at once, so a timing can be switched off by setting it to 0.
void sleep_s(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// The default stands in for a missing or null value only. An empty string that is present is
// returned as it is.
QString device_text(const Json& d, const char* key, const QString& def) {
  const Json* v = json_member(d, key);
  if (!v || v->is_null()) return def;
  return json_to_qstring(*v);
}

}  // namespace

// ---- Lines ----

QString _browse_field(const QString& text) {
  QString s = _without_unit_separator(text);
  s.replace(QLatin1Char('|'), QLatin1Char(' '));
  return s;
}

QString _browse_playlists_line(const std::vector<PlaylistRef>& items) {
  QStringList f;
  for (const auto& p : items) f << _browse_field(p.name) << p.uri;
  // The count tells how many name and URI pairs follow. An empty list still makes a full line,
  // "SPOTLIST=playlists|0|".
  return QStringLiteral("SPOTLIST=playlists|%1|").arg(items.size()) + f.join(QLatin1Char('|')) + QLatin1Char('\n');
}

namespace {
QStringList track_fields(const std::vector<TrackRow>& items) {
  QStringList f;
  // Title and artists share one field, "Title - Artists", so each track takes two fields.
  for (const auto& t : items) f << _browse_field(t.name) + QStringLiteral(" - ") + _browse_field(t.artists) << t.uri;
  return f;
}
}  // namespace

QString _browse_tracks_line(const QString& kind, const std::vector<TrackRow>& items) {
  return QStringLiteral("SPOTLIST=%1|%2|").arg(kind).arg(items.size()) + track_fields(items).join(QLatin1Char('|')) +
         QLatin1Char('\n');
}

QString _browse_paged_line(const QString& kind, const std::vector<TrackRow>& items, int total, int offset) {
  // The first number is the rows in this page, the second the size of the whole list, the third
  // where the page starts: 20 rows of 137 from row 40 begin "SPOTLIST=liked|20|137|40|".
  return QStringLiteral("SPOTLIST=%1|%2|%3|%4|").arg(kind).arg(items.size()).arg(total).arg(offset) +
         track_fields(items).join(QLatin1Char('|')) + QLatin1Char('\n');
}

// Three fields per playlist. The order matters beyond this line, because covers are sent later by
// their index in the same list.
QString _browse_carousel_line(const std::vector<LibraryPlaylist>& playlists) {
  QStringList f;
  for (const auto& p : playlists) f << _browse_field(p.name) << _browse_field(p.owner) << p.uri;
  return QStringLiteral("SPOTCAROUSEL=%1|").arg(playlists.size()) + f.join(QLatin1Char('|')) + QLatin1Char('\n');
}

// Anything but an array gives the line for no devices, "SPOTDEVICES=0|".
QString _browse_devices_line(const Json& devices) {
  QStringList f;
  int n = 0;
  if (devices.is_array()) {
    for (const Json& d : json_first(devices, SpotifyClient::kMaxDevices)) {
      const QString id = device_text(d, "id", QString()).trimmed();
      // A device without an id could not be named in a transfer, so it is left out. That is why n
      // is counted here and not taken from the array's size.
      if (id.isEmpty()) continue;
      QString name = device_text(d, "name", QStringLiteral("Unknown"));
      // A line break inside a name would end the device line early.
      name.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
      const QString type = device_text(d, "type", QStringLiteral("Speaker")).trimmed();
      f << _browse_field(name).trimmed() << id << _browse_field(type)
        << (json_bool(d, "is_active") ? QStringLiteral("1") : QStringLiteral("0"));
      ++n;
    }
  }
  return QStringLiteral("SPOTDEVICES=%1|").arg(n) + f.join(QLatin1Char('|')) + QLatin1Char('\n');
}

// ---- Worker ----

SpotifyActionWorker::SpotifyActionWorker(QString action, int value, qint64 duration_ms, QString browse_uri,
                                         QObject* parent)
    : QThread(parent),
      _action(std::move(action)),
      _value(value),
      _duration(duration_ms),
      _browse_uri(std::move(browse_uri)) {}

// The cached client, else one built from the stored tokens: the window builds it only once the
// keyring has answered, and the deck may ask before that. This thread may wait for the keyring.
std::shared_ptr<SpotifyClient> SpotifyActionWorker::client() {
  if (std::shared_ptr<SpotifyClient> cached = _get_spotify_client(nullptr)) return cached;
  const std::unique_ptr<QSettings> s = open_settings();
  return _get_spotify_client(s.get());
}

// ok turns false only when there is no client or something throws. An early return out of act
// still reports true.
void SpotifyActionWorker::run() {
  const std::shared_ptr<SpotifyClient> client = this->client();
  if (!client) {
    emit done(_action, false);
    return;
  }
  bool report = true;
  bool ok = true;
  // An exception that left run would end the process, so both handlers turn it into a failed
  // report.
  try {
    if (_action == QLatin1String("BROWSE_CAROUSEL")) report = carousel();
    else act(*client);
  } catch (const std::exception& e) {
    qWarning().noquote() << QStringLiteral("[SpotifyAction] error: ") + QString::fromUtf8(e.what());
    ok = false;
  } catch (...) {
    qWarning().noquote() << QStringLiteral("[SpotifyAction] error: unknown");
    ok = false;
  }
  if (report) emit done(_action, ok);
}

// base is added to the row number, so row 0 of a page that starts at 20 stores its art URL under
// 20 and pages do not overwrite each other.
void SpotifyActionWorker::list_tracks(const QString& kind, const std::vector<TrackRow>& rows, int base,
                                      std::optional<int> total, int offset) {
  QStringList urls;
  for (size_t i = 0; i < rows.size(); ++i) {
    CarouselState::put_track_art_url(base + static_cast<int>(i), rows[i].art_url);
    urls << rows[i].art_url;
  }
  // A total selects the paged form of the line. The line goes out before the thumbnails are
  // requested, so the list is not held up by them.
  emit browse_result(total ? _browse_paged_line(kind, rows, *total, offset) : _browse_tracks_line(kind, rows));
  _spot_prefetch_thumbs(urls);
}

// Runs the one branch that matches _action; an unknown action does nothing. Client calls that
// return no value lead to no reply line.
void SpotifyActionWorker::act(SpotifyClient& c) {
  const QString& a = _action;
  if (a == QLatin1String("PREV")) {
    c.prev_track();
  } else if (a == QLatin1String("NEXT")) {
    c.next_track();
  } else if (a == QLatin1String("PLAYPAUSE")) {
    c.play_pause();
  } else if (a == QLatin1String("LIKE")) {
    if (const auto state = c.toggle_like()) emit like_changed(*state);
  } else if (a == QLatin1String("LIKE_SET")) {
    // The action carries no track id, so the track is whatever Spotify reports as playing now.
    // With nothing playing, or an item without an id, no signal is sent. Unlike LIKE this sets a
    // state instead of flipping it, so a repeat does no harm.
    const auto playing = c.currently_playing();
    if (!playing) return;
    const Json* item = json_member(*playing, "item");
    const QString id = item ? json_string(*item, "id") : QString();
    if (id.isEmpty()) return;
    const bool want = _value != 0;
    // The URI goes as a query value, which the client encodes; the path is fixed.
    const auto r = c._call(want ? QStringLiteral("PUT") : QStringLiteral("DELETE"), QStringLiteral("/me/library"),
                           {{QStringLiteral("uris"), QStringLiteral("spotify:track:") + id}});
    // The local set of liked tracks is changed only after Spotify has accepted the request, and
    // only if it has been loaded.
    if (r && r->status >= 200 && r->status < 300) {
      if (c.liked_set_loaded()) {
        if (want) c.liked_set_add(id);
        else c.liked_set_remove(id);
      }
      emit like_changed(want);
    } else {
      spotify_diag(QStringLiteral("[Spotify] LIKE_SET failed: status=%1")
                       .arg(r ? QString::number(r->status) : QStringLiteral("?")));
    }
  } else if (a == QLatin1String("SEEK")) {
    c.seek(_value, _duration);
  } else if (a == QLatin1String("BROWSE_PLAYLISTS")) {
    emit browse_result(_browse_playlists_line(c.get_playlists(15)));
  } else if (a == QLatin1String("BROWSE_RECENT") || a == QLatin1String("BROWSE_QUEUE")) {
    // These rows are numbered from 0 again, so pictures and URLs of the list shown before must go
    // first, or they would appear under the new rows.
    _spot_thumb_cache().clear();
    CarouselState::clear_track_art_urls();
    const bool recent = a == QLatin1String("BROWSE_RECENT");
    const auto rows = recent ? c.get_recently_played(15) : c.get_queue_list(15);
    list_tracks(recent ? QStringLiteral("recent") : QStringLiteral("queue"), rows, 0, std::nullopt, 0);
  } else if (a == QLatin1String("BROWSE_LIKED") || a == QLatin1String("BROWSE_PLAYLIST_TRACKS")) {
    const bool liked = a == QLatin1String("BROWSE_LIKED");
    if (!liked && _browse_uri.isEmpty()) {
      spotify_diag(QStringLiteral("[SpotBrowse] playlist tracks: no URI!"));
      return;
    }
    const int offset = _value;
    // Only the first page clears the art. Later pages are added under their own offset and leave
    // the earlier rows' art in place.
    if (offset == 0) {
      _spot_thumb_cache().clear();
      CarouselState::clear_track_art_urls();
    }
    const auto page = liked ? c.get_liked_songs(20, offset) : c.get_playlist_tracks(_browse_uri, 20, offset);
    list_tracks(liked ? QStringLiteral("liked") : QStringLiteral("pltracks"), page.first, offset, page.second, offset);
  } else if (a == QLatin1String("BROWSE_MORECOVERS")) {
    more_covers();
  } else if (a == QLatin1String("BROWSE_SHUFFLE")) {
    if (const auto on = c.toggle_shuffle())
      emit browse_result(QStringLiteral("SPOTIFYSHUFFLE=") + (*on ? QLatin1Char('1') : QLatin1Char('0')) +
                         QLatin1Char('\n'));
  } else if (a == QLatin1String("BROWSE_REPEAT")) {
    if (const auto mode = c.cycle_repeat()) emit browse_result(QStringLiteral("SPOTIFYREPEAT=") + *mode + QLatin1Char('\n'));
  } else if (a == QLatin1String("PLAY_PLAYLIST")) {
    if (!_browse_uri.isEmpty()) c.play_context(_browse_uri);
  } else if (a == QLatin1String("PLAY_IN_CTX")) {
    if (!_browse_uri.isEmpty()) {
      // _browse_ctx is not a constructor argument; whoever creates the worker sets it before
      // start. Without it the track is played by itself.
      if (!_browse_ctx.isEmpty()) c.play_track_in_context(_browse_uri, _browse_ctx);
      else c.play_track(_browse_uri);
    }
  } else if (a == QLatin1String("PLAY_TRACK")) {
    if (!_browse_uri.isEmpty()) c.play_track(_browse_uri);
  } else if (a == QLatin1String("DEVICES")) {
    emit browse_result(_browse_devices_line(c.get_devices()));
  } else if (a == QLatin1String("TRANSFER")) {
    if (_browse_uri.isEmpty()) return;
    c.transfer_playback(_browse_uri);
    // Read too early, the player could still name the device that playback is leaving.
    sleep_s(_timings.transfer_settle_s);
    const auto r = c._call(QStringLiteral("GET"), QStringLiteral("/me/player"));
    if (r && r->status == 200) {
      bool ok = false;
      const Json j = json_parse(r->body.toStdString(), &ok);
      QString name;
      if (ok) {
        if (const Json* d = json_member(j, "device")) name = json_string(*d, "name");
      }
      // A body that cannot be parsed, or one with no device, sends an empty name. Longer names are
      // cut to 30 code points.
      emit browse_result(QStringLiteral("SPOTIFYDEVICE=") + _first_code_points(_without_unit_separator(name), 30) +
                         QLatin1Char('\n'));
    }
  }
}

// ---- Carousel ----

void _run_in_pool(size_t count, const std::function<void(size_t)>& job) {
  // The shared counter hands out the work: each thread takes the next free index until count is
  // reached, so a slow job holds up only its own thread.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      // An exception that escaped a thread would end the process. Caught here, it costs one job
      // and the thread goes on to the next index.
      try {
        job(i);
      } catch (...) {
      }
    }
  };
  std::vector<std::thread> pool;
  try {
    // Fewer jobs than threads start fewer threads: two jobs, two threads. If the system refuses a
    // thread part-way, those already started do all the work.
    for (size_t t = 0; t < std::min<size_t>(kPoolThreads, count); ++t) pool.emplace_back(work);
  } catch (...) {
  }
  if (pool.empty()) work();
  // The threads use this function's locals by reference, so they must have ended before it
  // returns.
  for (auto& t : pool) t.join();
}

// Several threads may be inside `each` at the same time, so it must guard whatever it shares. A
// failed download makes no call.
void _download_covers_pool(const std::vector<std::pair<int, QString>>& jobs, int size,
                           const std::function<void(int, const QByteArray&)>& each,
                           const std::function<bool()>& skip) {
  _run_in_pool(jobs.size(), [&](size_t i) {
    // Asked per job: once it answers true the remaining jobs pass through without a download,
    // while those under way finish.
    if (skip && skip()) return;
    if (auto px = _spot_fetch_cover_rgb565(jobs[i].second, size)) each(jobs[i].first, *px);
  });
}

// The result says whether to report completion, not whether covers arrived; without a client it is
// still true.
bool SpotifyActionWorker::carousel() {
  if (aborted()) return false;
  const std::shared_ptr<SpotifyClient> client = this->client();
  if (!client) return true;
  std::vector<LibraryPlaylist> playlists = _library_playlists(client->get_playlists_with_art(50));
  // The library request can take a while, so an abort during it is noticed before any shared state
  // is replaced.
  if (aborted()) return false;
  const std::unique_ptr<QSettings> s = open_settings();
  const QStringList pinned = _carousel_pinned_get(*s);
  std::vector<LibraryPlaylist> ordered = _apply_carousel_order(std::move(playlists), pinned, _carousel_order_get(*s),
                                                               _carousel_hidden_get(*s));
  // The shared list and the cover map are set before the line goes out, so a request for a cover
  // that answers this line finds the list its index refers to.
  CarouselState::set_playlists(ordered);
  // Holding the pointer keeps this map alive for the downloads below, whatever the shared state
  // refers to by then.
  const std::shared_ptr<CoverMap> covers = CarouselState::reset_covers();
  emit browse_result(_browse_carousel_line(ordered));
  emit browse_result(QStringLiteral("SPOTPINS=%1\n").arg(_carousel_lead_pin_count(ordered, pinned)));
  sleep_s(_timings.carousel_pause_s);
  _download_covers_streaming(ordered, kCoverSize, covers);
  if (static_cast<int>(ordered.size()) > kStreamedCovers && !aborted())
    _precache_remaining(ordered, kCoverSize, kStreamedCovers, covers);
  return true;
}

void SpotifyActionWorker::_download_covers_streaming(const std::vector<LibraryPlaylist>& playlists, int size,
                                                     const std::shared_ptr<CoverMap>& covers) {
  struct Slot {
    int index = 0;
    QString url;
    // Kept apart from pixels because a failed download is finished too; the sender waits for this
    // flag.
    bool finished = false;
    std::optional<QByteArray> pixels;
  };
  // Filled completely before the pool starts and not resized afterwards, so the threads can refer
  // to its elements. Playlists without a picture are skipped: with art at 0 and 2, the second slot
  // has index 2.
  std::vector<Slot> slot_list;
  for (int i = 0; i < std::min<int>(kStreamedCovers, static_cast<int>(playlists.size())); ++i)
    if (!playlists[i].image_url.isEmpty()) slot_list.push_back({i, playlists[i].image_url, false, std::nullopt});
  if (slot_list.empty()) return;

  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> stop{false};
  // The pool downloads while this thread takes the results in index order and sends them.
  std::thread pool([&] {
    _run_in_pool(slot_list.size(), [&](size_t i) {
      std::optional<QByteArray> px;
      // After an abort the download is skipped, but the slot is still marked finished, so the
      // sender is not left waiting.
      if (!stop && !aborted()) {
        // The pool would swallow an exception as well, but then finished would not be set and the
        // sender would wait for this slot for good.
        try {
          px = _spot_fetch_cover_rgb565(slot_list[i].url, size);
        } catch (...) {
        }
      }
      {
        std::lock_guard<std::mutex> l(m);
        slot_list[i].pixels = std::move(px);
        slot_list[i].finished = true;
      }
      cv.notify_all();
    });
  });
  for (size_t i = 0; i < slot_list.size(); ++i) {
    std::optional<QByteArray> px;
    {
      std::unique_lock<std::mutex> l(m);
      // Covers go out in index order: one that is ready early waits until those before it have
      // been sent or have failed.
      cv.wait(l, [&] { return slot_list[i].finished; });
      px = slot_list[i].pixels;
    }
    if (aborted()) {
      stop = true;  // downloads not yet started are dropped
      break;
    }
    if (!px) continue;
    // Stored before it is sent, so a later request for the same index can be served from the map.
    covers->put(slot_list[i].index, *px);
    emit cover_art_ready(slot_list[i].index, *px, size, size);
  }
  // Reached after a break as well. The pool uses the slots, mutex and condition of this function,
  // and destroying a thread that was not joined would end the process.
  pool.join();
}

// Only fills the cover map and emits nothing; the deck gets these covers when it asks through
// BROWSE_MORECOVERS.
void SpotifyActionWorker::_precache_remaining(const std::vector<LibraryPlaylist>& playlists, int size, int start_idx,
                                              const std::shared_ptr<CoverMap>& covers) {
  std::vector<std::pair<int, QString>> jobs;
  for (int i = start_idx; i < static_cast<int>(playlists.size()); ++i)
    if (!playlists[i].image_url.isEmpty()) jobs.emplace_back(i, playlists[i].image_url);
  _download_covers_pool(
      jobs, size, [&](int index, const QByteArray& px) { covers->put(index, px); }, [this] { return aborted(); });
}

// Serves the cover from the map if it is there, else downloads it by its place in the last
// published playlist list.
void SpotifyActionWorker::more_covers() {
  const int index = _value;
  const std::shared_ptr<CoverMap> covers = CarouselState::covers();
  if (covers) {
    if (auto px = covers->get(index)) {
      emit cover_art_ready(index, *px, kCoverSize, kCoverSize);
      sleep_s(_timings.more_covers_pause_s);
      return;
    }
  }
  const CarouselState::Playlists list = CarouselState::playlists();
  // The index comes in with the action, so it is checked against the current list, which may be
  // shorter than the one it was meant for.
  if (!list || index < 0 || index >= static_cast<int>(list->size())) return;
  const QString url = (*list)[index].image_url;
  if (url.isEmpty()) return;
  if (auto px = _spot_fetch_cover_rgb565(url, kCoverSize)) {
    // There may be no cover map yet at this point, so one is created if needed.
    CarouselState::covers_or_new()->put(index, *px);
    emit cover_art_ready(index, *px, kCoverSize, kCoverSize);
  }
}

}  // namespace ostrel
