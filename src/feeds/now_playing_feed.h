#pragma once
// Now playing on the deck's SPOTIFY tile (MULTI page) and SPOTIFY page: the chosen source
// (Spotify, or the computer's media sessions) reports records; the feed sends only the lines
// that changed, shows an idle screen when nothing plays, sends the cover with its two colours
// and keeps the synced lyrics in time.
//
// The feed serves the SPOTIFY widget and the SPOTIFY page (two faces joined to the
// dispatcher). All of it runs on the GUI thread except three kinds of thread it owns: the
// source worker, one short-lived art thread per cover (colours, pixels, the ALBUMART
// transfer, then the held-back lines) and the ordered line writer. Fields shared with those
// threads are atomic or guarded by `_shared`.
#include "feeds/feed_dispatcher.h"
#include "feeds/fetch_thread.h"
#include "feeds/line_batch_writer.h"
#include "feeds/lyrics_fetch_worker.h"
#include "feeds/now_playing_lines.h"
#include "feeds/now_playing_record.h"
#include "feeds/spotify_fetch_worker.h"

#include "core/fetch_failures.h"
#include "core/owned_threads.h"

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSettings>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ostrel {

struct NowPlayingOptions {
  int widget_start_ms = 500;      // the tile has drawn by then
  int page_start_ms = 2000;       // the page takes longer to load
  int emit_replay_ms = 500;       // a record held during an art transfer
  double smtc_art_wait_s = 3.0;   // a new media-session track waits this long for its cover
  // Lines held back for their track's cover go alone once it has taken this long; the cover
  // follows when it comes.
  int cover_text_wait_ms = 3000;
  int lyrics_retry_ms = 3000;
  // Builds the source for "spotify" or "smtc"; by default the Spotify poller, or the MPRIS
  // poller (Linux) / the media-session poller (elsewhere).
  std::function<NowPlayingSource*(const QString& source)> make_source;
  MonoClock mono;                 // the lyric clock and the art thread's switch pause
  std::function<double()> wall;   // the media-session art wait (seconds)
  QString playerctl = QStringLiteral("playerctl");
  // A cover's bytes decoded and fitted within 175 x 175 (null: refused or undecodable). The
  // picture decoder by default; any thread.
  std::function<QImage(const QByteArray& bytes, const QString& what)> decode_cover;
};

class NowPlayingFeed : public QObject {
  Q_OBJECT
 public:
  static inline const QString kView = QStringLiteral("SPOTIFY");

  NowPlayingFeed(FeedDispatcher* view, QSettings* settings, NowPlayingOptions options = {}, QObject* parent = nullptr);
  ~NowPlayingFeed() override;

  DeviceFeed* widget_face() { return &_widget_face; }
  DeviceFeed* page_face() { return &_page_face; }

  // A cover's bytes got off the window's thread (given a keep-going check; when none came,
  // `why` says how that counts), then decoded and fitted there; its picture is kept under its
  // cache key and sent for its track. A cover already on its way is not fetched again, nor one
  // that could not be had a moment ago: the held lines then go alone.
  using CoverFetch = std::function<std::optional<QByteArray>(const std::function<bool()>& keep_going, FetchFailure* why)>;

  // ---- Sender ----
  // Starts the sender; with Spotify as the source, once the keyring has given the tokens.
  void _start_spotify_sender();
  void _start_spotify_worker_now();
  void _stop_spotify_sender();
  void _send_spotify_cmds(const QStringList& lines);
  void _flush_pending_spotify_commands();
  static int _bg_fade_duration_ms(const QString& color) {
    (void)color;
    return 0;
  }
  QStringList _idle_placeholder_cmds();
  void shutdown();
  // The album-art and colour caches emptied (a source switch from the deck).
  void _clear_art_and_color_caches();

  // The playlist-cover pre-cache runs the first time a source starts in the process.
  bool _covers_precached = false;
  // The feed's monotonic clock (seconds), which `_music_mode_switch_ts` is read against.
  double mono_now() const { return _options.mono(); }
  std::function<void()> _precache_covers;

  // ---- The deck's controls ----
  // The lyrics switch (0 off, else on).
  void _set_lyrics_mode(int mode);
  // A seek to `percent` of the track: the lyric clock jumps there at once.
  void _anchor_lyrics_on_seek(int percent);
  // A skip or a new track asked for: the lyric clock waits for the next record.
  void _lyrics_anchor_pending();
  // State the deck changed through a browse action, kept for the change-only lines.
  void _note_shuffle(bool on);
  void _note_repeat(const QString& mode);
  void _note_liked(bool liked);

  // ---- Album art ----
  void _download_spotify_art(const QString& url, const QString& track_key);
  void _process_art_and_send(const QImage& image, const QString& track_key);
  void _resend_spotify_art_for_current_view();

  // ---- Lyrics ----
  void _start_lyrics_fetch(const QString& track_id, const QString& title, const QString& artist,
                           const QString& album, int duration_s);
  void _start_lyrics_prefetch(const QString& track_id, const QString& title, const QString& artist,
                              const QString& album, int duration_s);
  void _start_lyrics_timer();
  void _stop_lyrics_timer();
  void _lyrics_tick();
  void _retry_lyrics_fetch(const QString& track_id);

  // What the deck shows now.
  bool view_shown() const;
  bool page_shown() const;
  NowPlayingSource* worker() const { return _spotify_worker; }
  QString source() const { return _music_source(_settings); }

  // ---- State (names as the other now-playing parts know them) ----
  enum class CacheKind { Empty, Placeholder, ForceIdleExit, Record };
  struct DataCache {
    CacheKind kind = CacheKind::Empty;
    NowPlaying record;  // set for Record
  };
  DataCache data_cache() const;
  void set_data_cache(DataCache c);

  QPointer<NowPlayingSource> _spotify_worker;
  std::atomic<qint64> _spotify_duration_ms{1};
  QStringList _pending_spotify_commands;
  std::atomic<bool> _spotify_art_sending{false};
  std::atomic<bool> _spotify_art_failed{false};
  std::optional<NowPlaying> _spotify_pending_emit;
  bool _spotify_emit_retry_armed = false;
  std::optional<QString> _smtc_pending_art_track;
  double _smtc_pending_art_since = 0;
  std::atomic<double> _music_mode_switch_ts{0};

  QHash<QString, QImage> _spotify_art_cache;
  QStringList _spotify_art_order;
  QString _spotify_color_mode;
  QImage _spotify_last_pixmap;
  QString _spotify_last_track_key;
  std::optional<std::pair<QString, QString>> cached_colors(const QString& key) const;
  int color_cache_size() const;

  int _spotify_lyrics_mode = 0;
  bool _spotify_lyrics_enabled = false;
  std::optional<QString> _spotify_lyrics_track_id;
  LyricLines _spotify_lyrics_lines;
  // none, the pre-roll marker (-1) or the index shown
  std::optional<int> _spotify_lyrics_last_key;
  static constexpr int kPreRoll = -1;
  qint64 _spotify_lyrics_pos_base_ms = 0;
  std::optional<double> _spotify_lyrics_pos_anchor_mono;
  bool _spotify_lyrics_is_playing = false;
  bool _spotify_lyrics_anchor_pending = false;
  QPointer<LyricsFetchWorker> _spotify_lyrics_worker;
  std::optional<QString> _spotify_lyrics_prefetch_track;
  std::unique_ptr<QTimer> _spotify_lyrics_timer;
  QHash<QString, LyricLines> _spotify_lyrics_cache;
  QStringList _spotify_lyrics_cache_order;
  QHash<QString, int> _spotify_lyrics_attempts;

 public slots:
  void _on_spotify_data(const ostrel::NowPlaying& record);
  void _on_spotify_color_mode(const QString& mode);
  // The deck's play/pause, next and previous while the source is the media sessions.
  void _on_media_transport(const QString& action, int value);
  void _on_lyrics_fetched(const QString& track_id, const LyricLines& lines);

 signals:
  // Tests: a cover's art thread finished (sent: the deck confirmed the transfer).
  void art_pass_done(bool sent);

 private:
  class WidgetFace : public DeviceFeed {
   public:
    explicit WidgetFace(NowPlayingFeed* f) : _f(f) {}
    void start(const ViewChange& change) override;
    void stop() override;
    void shutdown() override;
    void reader_started(const std::shared_ptr<CDCReader>& reader) override;
    NowPlayingFeed* _f;
  };
  class PageFace : public DeviceFeed {
   public:
    explicit PageFace(NowPlayingFeed* f) : _f(f) {}
    void start(const ViewChange& change) override;
    void stop() override;
    void left(const ViewChange& change) override;
    void shutdown() override {}
    NowPlayingFeed* _f;
  };

  void refresh_running(bool force_idle_exit);
  void replay_held();
  void stop_worker();
  void start_art_download_job(const QString& url, const QString& track_key);
  void start_cover_job(const QString& cache_key, const QString& track_key, const QString& what, CoverFetch fetch);
  void cover_arrived(const QString& cache_key, bool current, const QImage& image);
  // Lines that wait for the cover `cache_key`, within the wait's bound.
  void hold_for_cover(const QString& cache_key, const QStringList& lines);
  void stop_holding();
  bool holding_for_cover() const { return _cover_text_timer && _cover_text_timer->isActive(); }
  void lyrics_per_record(const NowPlayingRecord& rec, bool new_track, bool became_playing);
  void cancel_lyrics_worker(LyricsFetchWorker* w);
  void cache_lyrics(const QString& track_id, const LyricLines& lines);
  bool lyrics_active() const;
  qint64 lyric_position_now(double t) const;
  double mono() const { return _options.mono(); }
  double wall() const { return _options.wall(); }
  std::shared_ptr<CDCReader> reader() const { return _view->_get_active_reader(); }
  NowPlayingSource* make_source(const QString& source);

  FeedDispatcher* _view;
  QSettings* _settings;
  NowPlayingOptions _options;
  WidgetFace _widget_face{this};
  PageFace _page_face{this};
  std::unique_ptr<QTimer> _start_timer;
  quint64 _start_request = 0;  // raised by every stop: a start waiting for the keyring is dropped
  void _arm_spotify_start();

  mutable std::mutex _shared;  // the data cache and the colour cache
  DataCache _spotify_data_cache;
  QHash<QString, std::pair<QString, QString>> _spotify_color_cache;
  QStringList _spotify_color_order;

  std::vector<std::unique_ptr<NowPlayingSource>> _zombies;  // stopped, still inside a request
  std::vector<QPointer<LyricsFetchWorker>> _spotify_lyrics_prefetch_workers;
  FetchThreads _lyric_threads;    // every lookup, current, pre-fetch and cancelled alike
  FetchThreads _download_threads;  // cover downloads
  quint64 _download_generation = 0;
  // Covers on their way (by cache key): one fetch and one decode per picture at a time, also
  // across a stop and start of the feed.
  QSet<QString> _covers_in_flight;
  // Covers that could not be had lately (on the feed's clock): not asked for again at every
  // record; one whose way failed is asked again for a later record once its wait is over.
  FetchFailures _covers_failed{64, [this] { return static_cast<qint64>(mono() * 1000.0); }};
  // The cover the held lines wait for: its cache key and the track it is sent for.
  std::optional<std::pair<QString, QString>> _cover_waited;
  std::unique_ptr<QTimer> _cover_text_timer;
  bool _cover_wait_over = false;  // the waited cover's bound ran out: its lines go at once
  OwnedThreads _art_jobs;
  LineBatchWriter _writer;
  std::shared_ptr<std::atomic<bool>> _alive = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace ostrel
