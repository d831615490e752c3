#pragma once
// The deck's music controls and Spotify library browser: every "SPOT_" line and the source
// request reach _on_spot_control on the GUI thread, which switches the source, toggles the
// synced lyrics, drives the followed media player in media-session mode, and otherwise runs
// one SpotifyActionWorker per action. Worker replies go back through one reply channel that
// holds them while any transfer owns the link and sends them as soon as it hands the link
// back. The carousel's covers, the track thumbnails and the once-per-run cover pre-cache are
// sent from here as well.
//
// A device-session participant: it wires each reader, and at quit stops its workers and
// joins its threads before "REBOOT" goes out.
#include "device/device_participant.h"
#include "feeds/spotify_action_worker.h"

#include "core/owned_threads.h"

#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QStringList>

#include <memory>
#include <mutex>
#include <vector>

namespace ostrel {

class CDCReader;
class FeedDispatcher;
class NowPlayingFeed;

struct BrowseTimings {
  double cover_lock_wait = 5.0;
  double cover_settle = 0.005;
  double cover_ready_wait = 1.0;
  double cover_ok_wait = 1.0;
  double thumb_lock_wait = 2.0;
  double thumb_cache_wait = 0.5;
  double thumb_ready_wait = 0.5;
  double thumb_ok_wait = 1.0;
  int held_line_gap_ms = 3;
  int refresh_after_ms = 250;  // a new track asked for: the source reads again this much later
  double precache_delay = 2.0;
  ActionTimings action;
};

class LibraryBrowser : public QObject, public DeviceParticipant {
  Q_OBJECT
 public:
  LibraryBrowser(FeedDispatcher* view, NowPlayingFeed* now_playing, QSettings* settings, BrowseTimings timings = {},
                 QObject* parent = nullptr);
  ~LibraryBrowser() override;

  // ---- Reply channel ----
  // GUI thread.
  void _send_browse_cmd(const std::shared_ptr<CDCReader>& reader, const QString& line);
  // Any thread: sends the held lines, 3 ms apart.
  void _flush_pending_browse_cmds(const std::shared_ptr<CDCReader>& reader);
  QStringList pending_browse_cmds() const;

  // ---- Carousel transfers ----
  // On the worker's thread (direct connection of cover_art_ready).
  void _send_carousel_art(const std::shared_ptr<CDCReader>& reader, int index, const QByteArray& rgb565, int width,
                          int height, SpotifyActionWorker* worker);
  // On a background thread of this object.
  void _send_track_thumbs(const std::shared_ptr<CDCReader>& reader, int start);
  void _precache_playlist_covers_bg();
  // Starts the pre-cache on a background thread.
  void start_precache();

  const std::vector<std::unique_ptr<SpotifyActionWorker>>& workers() const { return _spotify_action_workers; }
  // Tests: waits for every worker and background thread started so far.
  void wait_idle();

  // DeviceParticipant.
  void reader_started(const std::shared_ptr<CDCReader>& reader) override;
  void quitting() override;

 public slots:
  void _on_spot_control(const QString& action, int value);
  void _on_spot_action_done(const QString& action, bool ok);
  void _on_spot_like_changed(bool liked);

 signals:
  // The deck switched the music source (stored already): a settings view showing the choice
  // selects it.
  void music_source_changed(const QString& source);
  // Tests: the pre-cache finished (covers stored).
  void precache_done(int covers);

 private:
  struct Channel {
    mutable std::mutex m;
    QStringList pending;
  };
  void source_switch(const QString& source);
  void switch_to(const QString& source);
  void start_worker(const QString& action, int value, const QString& uri, const QString& ctx);
  std::shared_ptr<CDCReader> reader() const;
  void stop_all();

  FeedDispatcher* _view;
  NowPlayingFeed* _np;
  QSettings* _settings;
  BrowseTimings _timings;
  std::shared_ptr<Channel> _channel = std::make_shared<Channel>();
  std::vector<std::unique_ptr<SpotifyActionWorker>> _spotify_action_workers;
  OwnedThreads _background;
  std::shared_ptr<std::atomic<bool>> _alive = std::make_shared<std::atomic<bool>>(true);
  int _switch_request = 0;  // the deck's latest source request
};

}  // namespace ostrel
