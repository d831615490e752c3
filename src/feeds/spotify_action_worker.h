#pragma once
// One action the deck asked of Spotify (play, like, seek, a library list, the playlist
// carousel, Connect devices ...), run on a thread of its own against the process's cached
// Spotify client. Replies for the deck come out of browse_result as whole device lines;
// carousel covers come out of cover_art_ready, which the owner connects directly so that
// each cover is sent on this thread before the next one is taken.
#include "feeds/playlist_carousel.h"

#include <QByteArray>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <vector>

namespace ostrel {

class SpotifyClient;
struct TrackRow;
struct PlaylistRef;

// The deck's library-browser lines ("|" inside a field becomes a blank, U+001F goes).
QString _browse_field(const QString& text);
QString _browse_playlists_line(const std::vector<PlaylistRef>& items);
QString _browse_tracks_line(const QString& kind, const std::vector<TrackRow>& items);
QString _browse_paged_line(const QString& kind, const std::vector<TrackRow>& items, int total, int offset);
QString _browse_carousel_line(const std::vector<LibraryPlaylist>& playlists);
QString _browse_devices_line(const Json& devices);

struct ActionTimings {
  double transfer_settle_s = 0.8;  // before the player is read after a transfer
  double carousel_pause_s = 0.05;  // between the carousel's lines and its first cover
  double more_covers_pause_s = 0.05;
};

class SpotifyActionWorker : public QThread {
  Q_OBJECT
 public:
  SpotifyActionWorker(QString action, int value = 0, qint64 duration_ms = 1, QString browse_uri = QString(),
                      QObject* parent = nullptr);

  QString _action;
  int _value;
  qint64 _duration;
  QString _browse_uri;
  QString _browse_ctx;
  std::atomic<bool> _aborted{false};
  ActionTimings _timings;

  // The carousel's covers: the first 10 streamed in index order, the rest fetched ahead.
  void _download_covers_streaming(const std::vector<LibraryPlaylist>& playlists, int size,
                                  const std::shared_ptr<CoverMap>& covers);
  void _precache_remaining(const std::vector<LibraryPlaylist>& playlists, int size, int start_idx,
                           const std::shared_ptr<CoverMap>& covers);

 signals:
  void done(const QString& action, bool ok);
  void browse_result(const QString& line);
  void cover_art_ready(int index, const QByteArray& rgb565, int width, int height);
  void like_changed(bool liked);

 protected:
  void run() override;

 private:
  static std::shared_ptr<SpotifyClient> client();
  void act(SpotifyClient& client);
  void list_tracks(const QString& kind, const std::vector<TrackRow>& rows, int base, std::optional<int> total,
                   int offset);
  // False when the worker was aborted (no completion report).
  bool carousel();
  void more_covers();
  bool aborted() const { return _aborted.load(); }
};

// Runs job(0) ... job(count - 1) on a pool of four threads, each index once, and returns
// when all have run; without threads to be had, one after another on this thread.
void _run_in_pool(size_t count, const std::function<void(size_t)>& job);

// Downloads `jobs` (index, URL) four at a time; `each(index, pixels)` runs on the pool's
// threads for every success. `skip` (when set) is asked before each download starts.
void _download_covers_pool(const std::vector<std::pair<int, QString>>& jobs, int size,
                           const std::function<void(int, const QByteArray&)>& each,
                           const std::function<bool()>& skip = {});

}  // namespace ostrel
