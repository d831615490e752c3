#pragma once
// The user's Spotify playback and library through the Web API. One client per process
// (see _get_spotify_client); calls from every thread are serialised by the client's lock, a
// refused token is refreshed once, and the liked-track set is kept for when the Web API's
// library check is refused.
#include "core/http_client.h"
#include "core/json_fwd.h"

#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

class QSettings;

namespace ostrel {

struct SpotifyResponse {
  int status = 0;
  QByteArray body;
  // The body as JSON; throws std::runtime_error when it is not JSON (or nests too deep).
  Json json() const;
};

using SpotifyParams = QList<QPair<QString, QString>>;

struct TrackRow {
  QString name;
  QString artists;
  QString uri;
  QString art_url;
  bool operator==(const TrackRow& o) const {
    return name == o.name && artists == o.artists && uri == o.uri && art_url == o.art_url;
  }
};

struct PlaylistRef {
  QString name;
  QString uri;
};

class SpotifyClient : public std::enable_shared_from_this<SpotifyClient> {
 public:
  // What is read of Spotify's lists beyond the count a request asks for: a track's artists,
  // the devices of the account.
  static constexpr size_t kMaxArtists = 32;
  static constexpr size_t kMaxDevices = 64;
  SpotifyClient(QString access, QString refresh, QString client_id, QString client_secret = QString());
  ~SpotifyClient();

  // Where the Web API and the accounts service live; tests point them at a loopback fake.
  static QString API();
  static QString TOKEN_URL();
  static void _set_endpoints_for_tests(const QString& api, const QString& token_url);

  std::optional<SpotifyResponse> _call(const QString& method, const QString& path, const SpotifyParams& params,
                                       const std::optional<Json>& body, bool retry = true);
  // The same without a body.
  std::optional<SpotifyResponse> _call(const QString& method, const QString& path, const SpotifyParams& params = {});
  bool _do_refresh();
  static QString _smallest_art(const Json& images, int min_size = 30);

  void play();
  void pause();
  void play_pause();
  void next_track();
  void prev_track();
  std::optional<bool> toggle_shuffle();
  std::optional<QString> cycle_repeat();
  void save_track();
  void set_volume(double pct);
  Json get_devices();
  void transfer_playback(const QString& device_id, bool start_playing = true);
  std::optional<Json> currently_playing();
  std::optional<bool> is_liked(const QString& track_id);
  std::optional<Json> get_queue();  // NextTrackInfo
  bool unsave_track(const QString& track_id);
  std::optional<bool> toggle_like();
  void seek(double pct, qint64 duration_ms);
  std::vector<PlaylistRef> get_playlists(int limit = 15);
  // LibraryPlaylist maps. Empty on failure; `error`, when given, then says why (empty for an
  // account that has no playlists).
  std::vector<Json> get_playlists_with_art(int limit = 50, QString* error = nullptr);
  std::vector<TrackRow> get_recently_played(int limit = 15);
  std::vector<TrackRow> get_queue_list(int limit = 15);
  void play_context(const QString& uri);
  void play_track(const QString& uri);
  void play_track_in_context(const QString& track_uri, const QString& context_uri);
  std::pair<std::vector<TrackRow>, int> get_playlist_tracks(const QString& playlist_uri, int limit = 20,
                                                            int offset = 0);
  std::pair<std::vector<TrackRow>, int> get_liked_songs(int limit = 20, int offset = 0);

  // The liked set, shared with the screen feeds' own like action. It is read 50 tracks a
  // request, at most this many requests a load (20,000 tracks): an answer that claims ever
  // more cannot keep the load going.
  static constexpr int MAX_LIKED_PAGES = 400;
  void liked_set_add(const QString& track_id);
  void liked_set_remove(const QString& track_id);
  bool liked_set_loaded() const;
  void _ensure_liked_set_loading();
  // Waits for a running liked-set load to end (tests, shutdown).
  void wait_for_liked_set_load();
  // Quit: a liked-set load stops at once (a request in flight is aborted) and its thread is
  // joined; every later call fails without a request. Any thread.
  void close();

  void set_settings_cb(std::function<void(const QString&, const QString&)> cb);
  QString access_token() const;
  QString refresh_token() const;
  bool contains_blocked() const { return _contains_blocked.load(); }

  // The tracks of a library page: every `items[].track` that has a name, no more than `limit`
  // (what the request asked for, whatever the page holds).
  static std::vector<TrackRow> item_tracks(const Json& page, int limit);

 private:
  // True once closed, and while quit cancels the work off the window's thread (a playlist
  // load waits on this client): a request under way ends then.
  bool giving_up() const;
  std::optional<SpotifyResponse> send_locked(const QString& method, const QString& url, const SpotifyParams& params,
                                             const std::optional<Json>& body);
  void load_liked_set();
  // A library read for the browser: writes its status line and gives the answer only for 200.
  std::optional<SpotifyResponse> _browse_get(const QString& tag, const QString& path,
                                             const SpotifyParams& params = {});
  static TrackRow track_row(const Json& track);
  static QString track_uri(const QString& id) { return QStringLiteral("spotify:track:") + id; }

  mutable std::mutex _lock;  // one Web API call at a time, tokens included
  QString _access;
  QString _refresh;
  QString _client_id;
  QString _client_secret;
  std::unique_ptr<HttpClient> _session;
  std::function<void(const QString&, const QString&)> _settings_cb;

  mutable std::mutex _liked_set_lock;
  std::optional<QSet<QString>> _liked_set;
  bool _liked_set_loading = false;
  std::thread _liked_thread;  // joined before a new load starts, at close and at destruction
  std::atomic<bool> _contains_blocked{false};
  std::atomic<bool> _closing{false};
};

// The process-wide client. With a settings pointer, (re)builds it from the credential store
// when the client id, refresh token or client secret changed; without, hands out the cached
// client. Missing tokens give null and leave the cache alone. With settings it waits for the
// keyring: on the window's thread only inside the answer of a _get_secrets_later for
// _spotify_client_secret_keys.
std::shared_ptr<SpotifyClient> _get_spotify_client(QSettings* settings);
// The credentials the accessor reads.
QStringList _spotify_client_secret_keys();
void _clear_spotify_client_cache();
// Quit: closes the cached client (see SpotifyClient::close) and forgets it.
void _close_spotify_client();

// "[Spotify] ..." and "[SpotBrowse] ..." lines go to standard output.
void spotify_diag(const QString& line);

}  // namespace ostrel
