/*
 * Sends playback, library and browsing requests to the Spotify Web API and turns the JSON answers
 * into rows, small JSON objects or optional states. Requests to the API go through _call, which
 * holds _lock for the whole exchange, so they leave one at a time and share one pair of tokens; a
 * 401 leads to _do_refresh under that same lock and a single repeat. Liked state has its own lock
 * and a background thread, which is_liked starts when the contains endpoint gives no usable
 * answer. close() raises _closing, which running requests and the loader poll, and then joins the
 * loader.
 */
#include "integrations/spotify/spotify_client.h"
#include "integrations/spotify/spotify_art.h"

#include "core/capabilities.h"
#include "core/json.h"
#include "core/log.h"
#include "core/off_gui.h"

#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ostrel {

namespace {

// Guards the two endpoint strings below. The getters return copies made under the lock, so a
// change of endpoints cannot alter a string that a request is already using.
std::mutex g_endpoint_mutex;
QString g_api = QStringLiteral("https://api.spotify.com/v1");
QString g_token_url = QStringLiteral("https://accounts.spotify.com/api/token");

// A missing response counts as failure here, so callers need no separate check for it.
bool status_2xx(const std::optional<SpotifyResponse>& r) { return r && r->status >= 200 && r->status < 300; }

QString status_text(const std::optional<SpotifyResponse>& r) {
  return r ? QString::number(r->status) : QStringLiteral("None");
}

// Values are percent-encoded before they are added, so an & inside a value becomes %26 and cannot
// start another parameter. A query already present in the URL, as in a paging link, is kept and
// the new parameters follow it.
QString with_query(const QString& url, const SpotifyParams& params) {
  if (params.isEmpty()) return url;
  QUrl u(url);
  QUrlQuery q(u);
  for (const auto& p : params) q.addQueryItem(p.first, QString::fromLatin1(QUrl::toPercentEncoding(p.second)));
  u.setQuery(q);
  return u.toString(QUrl::FullyEncoded);
}

// Joins the credited names in their given order, so two artists A and B give "A, B". A track
// without an artists array gives an empty string.
QString artists_of(const Json& track) {
  QStringList names;
  auto it = track.find("artists");
  if (it != track.end() && it->is_array()) {
    // A track's credits, as far as a line of the deck can show them.
    for (const auto& a : json_first(*it, SpotifyClient::kMaxArtists)) {
      if (a.is_object()) names << json_string(a, "name");
    }
  }
  return names.join(QStringLiteral(", "));
}

}  // namespace

// Throws std::runtime_error with the parser's message when the body is not valid JSON. The
// playlist, recent, queue and liked-songs readers catch it and return an empty result; code that
// must not throw parses the body with json_parse and an ok flag instead.
Json SpotifyResponse::json() const {
  bool ok = false;
  std::string why;
  Json j = json_parse_range(body.constData(), body.constData() + body.size(), &ok, &why);
  if (!ok) throw std::runtime_error(why);
  return j;
}

// The text and its newline go out in a single fwrite, and the flush makes the line visible at once
// even when stdout is a pipe.
void spotify_diag(const QString& line) {
  const QByteArray b = line.toUtf8() + '\n';
  std::fwrite(b.constData(), 1, static_cast<size_t>(b.size()), stdout);
  std::fflush(stdout);
}

QString SpotifyClient::API() {
  std::lock_guard<std::mutex> l(g_endpoint_mutex);
  return g_api;
}
QString SpotifyClient::TOKEN_URL() {
  std::lock_guard<std::mutex> l(g_endpoint_mutex);
  return g_token_url;
}
void SpotifyClient::_set_endpoints_for_tests(const QString& api, const QString& token_url) {
  std::lock_guard<std::mutex> l(g_endpoint_mutex);
  g_api = api;
  g_token_url = token_url;
}

SpotifyClient::SpotifyClient(QString access, QString refresh, QString client_id, QString client_secret)
    : _access(std::move(access)),
      _refresh(std::move(refresh)),
      _client_id(std::move(client_id)),
      _client_secret(std::move(client_secret)) {
  // Without HTTP support there is no session, and _call then answers nullopt for each request
  // instead of touching a null pointer.
  if (HAS_HTTP) _session = std::make_unique<HttpClient>();
}

SpotifyClient::~SpotifyClient() { close(); }

// Can be called more than once: the first call moves the thread out, so a later one, such as the
// destructor's, finds nothing to join. Nothing here clears _closing again, so a closed client
// sends no further requests.
void SpotifyClient::close() {
  // Must be set before the lock is taken. _ensure_liked_set_loading checks it under that lock, so
  // either it sees the flag and starts nothing, or its new thread is already stored for the move
  // below.
  _closing = true;
  std::thread loader;
  {
    std::lock_guard<std::mutex> l(_liked_set_lock);
    loader = std::move(_liked_thread);
  }
  // The join happens outside the lock because the loader needs _liked_set_lock to publish its set
  // and clear its loading flag; joining while holding it would deadlock. A thread cannot join
  // itself, hence the id check.
  if (loader.joinable() && loader.get_id() != std::this_thread::get_id()) loader.join();
}

// True once this client is closing or the application's background work is stopping. Requests poll
// it, so a quit need not wait for a full timeout.
bool SpotifyClient::giving_up() const { return _closing.load() || _off_gui_stopping(); }

// Takes _lock so that the callback cannot be replaced while a refresh is calling it.
void SpotifyClient::set_settings_cb(std::function<void(const QString&, const QString&)> cb) {
  std::lock_guard<std::mutex> l(_lock);
  _settings_cb = std::move(cb);
}

// Waits for _lock, which is held during a network exchange, so this can block for as long as a
// running request takes.
QString SpotifyClient::access_token() const {
  std::lock_guard<std::mutex> l(_lock);
  return _access;
}
QString SpotifyClient::refresh_token() const {
  std::lock_guard<std::mutex> l(_lock);
  return _refresh;
}

// Requires _lock to be held and _session to exist. Any HTTP status, errors included, comes back as
// a response; nullopt means that no exchange was completed, through a transport error or because
// the client is giving up.
std::optional<SpotifyResponse> SpotifyClient::send_locked(const QString& method, const QString& url,
                                                          const SpotifyParams& params,
                                                          const std::optional<Json>& body) {
  HttpRequest req;
  req.method = method;
  req.url = with_query(url, params);
  // Callers may pass a full URL (a paging link, say): the bearer token only ever goes to the
  // Web API's own origin.
  if (HttpClient::same_origin(QUrl(url), QUrl(API()))) {
    req.headers.append(qMakePair(QByteArray("Authorization"), ("Bearer " + _access).toUtf8()));
  }
  if (body) {
    req.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    req.body = QByteArray::fromStdString(body->dump());
  }
  req.timeout_s = 8.0;
  // Answers false as soon as the client is giving up, which is how a transfer in progress learns
  // of the quit.
  req.on_progress = [this](qint64, qint64) { return !giving_up(); };
  if (giving_up()) return std::nullopt;
  HttpResponse r = _session->request(req);
  if (giving_up()) return std::nullopt;  // quit: nothing worth reporting
  // Checked after giving_up(), so a request cut short by a quit is not logged as an exception.
  if (!r.error.isEmpty()) {
    spotify_diag(QStringLiteral("[Spotify] _call exception on %1 %2: %3").arg(method, url, r.error));
    return std::nullopt;
  }
  return SpotifyResponse{r.status, r.body};
}

std::optional<SpotifyResponse> SpotifyClient::_call(const QString& method, const QString& path,
                                                    const SpotifyParams& params) {
  return _call(method, path, params, std::nullopt);
}

// Sends one request and, on a 401 with retry set, refreshes the token and sends it once more. When
// the refresh fails, the caller gets the original 401 back.
std::optional<SpotifyResponse> SpotifyClient::_call(const QString& method, const QString& path,
                                                    const SpotifyParams& params, const std::optional<Json>& body,
                                                    bool retry) {
  if (!_session) {
    spotify_diag(QStringLiteral("[Spotify] _call: no session for %1 %2").arg(method, path));
    return std::nullopt;
  }
  const QString url = path.startsWith(QLatin1Char('/')) ? API() + path : path;
  bool again = false;
  std::optional<SpotifyResponse> resp;
  {
    std::lock_guard<std::mutex> l(_lock);
    resp = send_locked(method, url, params, body);
    // The refresh runs before _lock is released, so no other request can go out with the expired
    // token in between.
    if (resp && resp->status == 401 && retry && _do_refresh()) again = true;
  }
  // Repeated outside the locked block because std::mutex is not recursive and the inner call locks
  // it again. Passing false for retry means a second 401 is returned rather than refreshed, so
  // this cannot loop.
  if (again) return _call(method, path, params, body, false);
  return resp;
}

// Exchanges the refresh token for a new access token and returns whether that worked. The stored
// tokens change only after a 200 with readable JSON and a non-empty access_token, so a failed
// attempt leaves the old pair in place.
bool SpotifyClient::_do_refresh() {
  // Called with _lock held: the refreshed tokens and their storing are part of the exchange.
  QList<QPair<QString, QString>> form = {{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                                         {QStringLiteral("refresh_token"), _refresh},
                                         {QStringLiteral("client_id"), _client_id}};
  // The secret is sent only when there is one; a sign-in made with PKCE has none.
  if (!_client_secret.isEmpty()) form.append({QStringLiteral("client_secret"), _client_secret});
  HttpRequest req;
  req.method = QStringLiteral("POST");
  req.url = TOKEN_URL();
  req.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded")));
  req.body = HttpClient::form_encode(form);
  req.timeout_s = 10.0;
  req.on_progress = [this](qint64, qint64) { return !giving_up(); };
  HttpClient once;  // the refresh does not go through the API session
  HttpResponse r = once.request(req);
  if (!r.error.isEmpty() || r.status != 200) return false;
  bool ok = false;
  const Json j = json_parse(r.body.toStdString(), &ok);
  const QString access = json_string(j, "access_token");
  if (!ok || access.isEmpty()) return false;
  _access = access;
  const QString refresh = json_string(j, "refresh_token");
  // An answer may leave out the refresh token, and the current one then stays in use. Overwriting
  // it with an empty string would make the next refresh impossible.
  if (!refresh.isEmpty()) _refresh = refresh;
  // The callback runs with _lock held, so it receives both tokens as arguments. It must not call
  // access_token(), refresh_token() or any method that sends a request on this client, since each
  // would wait for the same lock forever.
  if (_settings_cb) {
    const QString a = _access, rt = _refresh;
    run_contained([&] { _settings_cb(a, rt); }, QStringLiteral("Spotify token store"));
  }
  return true;
}


namespace {
using spotify_json::jint;
}  // namespace

// Expects a bare track object, not the wrapper that list pages put around it. When the album or
// its images are absent, art_url is left unset.
TrackRow SpotifyClient::track_row(const Json& track) {
  TrackRow row;
  row.name = json_string(track, "name");
  row.artists = artists_of(track);
  row.uri = json_string(track, "uri");
  if (const Json* album = json_member(track, "album")) {
    if (const Json* images = json_member(*album, "images")) row.art_url = _smallest_art(*images);
  }
  return row;
}

// Reads pages whose entries wrap the track in a "track" member. Entries without one or without a
// name are skipped, so the result can be shorter than the page. A negative limit counts as 0; cast
// directly to size_t it would become a huge number.
std::vector<TrackRow> SpotifyClient::item_tracks(const Json& page, int limit) {
  std::vector<TrackRow> out;
  const Json* items = json_member(page, "items");
  if (!items || !items->is_array()) return out;
  // No more than were asked for, whatever the page holds.
  for (const Json& it : json_first(*items, static_cast<size_t>(std::max(0, limit)))) {
    const Json* t = json_member(it, "track");
    if (!t || json_string(*t, "name").isEmpty()) continue;
    out.push_back(track_row(*t));
  }
  return out;
}

void SpotifyClient::play() { _call(QStringLiteral("PUT"), QStringLiteral("/me/player/play")); }
void SpotifyClient::pause() { _call(QStringLiteral("PUT"), QStringLiteral("/me/player/pause")); }

void SpotifyClient::next_track() { _call(QStringLiteral("POST"), QStringLiteral("/me/player/next")); }
void SpotifyClient::prev_track() { _call(QStringLiteral("POST"), QStringLiteral("/me/player/previous")); }

// Pauses only when a 200 answer says that something is playing. All else, including no answer at
// all, leads to play().
void SpotifyClient::play_pause() {
  auto r = _call(QStringLiteral("GET"), QStringLiteral("/me/player"));
  if (r && r->status == 200 && json_bool(r->json(), "is_playing")) {
    pause();
  } else {
    play();
  }
}

// Returns the shuffle state after the call, or nullopt when the current state could not be read.
// With shuffle on, "false" is sent: a 204 gives false, while a 403 gives true because nothing
// changed.
std::optional<bool> SpotifyClient::toggle_shuffle() {
  auto r = _call(QStringLiteral("GET"), QStringLiteral("/me/player"));
  if (!r || r->status != 200) return std::nullopt;
  const bool old = json_bool(r->json(), "shuffle_state");
  const bool next = !old;
  auto w = _call(QStringLiteral("PUT"), QStringLiteral("/me/player/shuffle"),
                 {{QStringLiteral("state"), next ? QStringLiteral("true") : QStringLiteral("false")}});
  if (w && (w->status == 200 || w->status == 202 || w->status == 204)) return next;
  return old;
}

// Steps off to context to track and back to off. A missing repeat_state is read as off and so
// moves to context; an unknown value moves to off. As with shuffle, a refused write returns the
// old state.
std::optional<QString> SpotifyClient::cycle_repeat() {
  auto r = _call(QStringLiteral("GET"), QStringLiteral("/me/player"));
  if (!r || r->status != 200) return std::nullopt;
  const Json j = r->json();
  const QString old = json_string(j, "repeat_state", QStringLiteral("off"));
  QString next = QStringLiteral("off");
  if (old == QLatin1String("off")) next = QStringLiteral("context");
  else if (old == QLatin1String("context")) next = QStringLiteral("track");
  auto w = _call(QStringLiteral("PUT"), QStringLiteral("/me/player/repeat"), {{QStringLiteral("state"), next}});
  if (w && (w->status == 200 || w->status == 202 || w->status == 204)) return next;
  return old;
}

void SpotifyClient::save_track() {
  auto r = _call(QStringLiteral("GET"), QStringLiteral("/me/player/currently-playing"));
  if (!r || r->status != 200) return;
  const Json j = r->json();
  const Json* item = json_member(j, "item");
  if (!item) return;
  const QString id = json_string(*item, "id");
  if (id.isEmpty()) return;
  auto w = _call(QStringLiteral("PUT"), QStringLiteral("/me/library"), {{QStringLiteral("uris"), track_uri(id)}});
  // The local set follows only after Spotify has accepted the change, so it does not claim a like
  // that was refused.
  if (status_2xx(w)) liked_set_add(id);
}

void SpotifyClient::set_volume(double pct) {
  // The fraction is cut off before clamping: 55.9 becomes 55, 140 becomes 100 and -3 becomes 0.
  const int v = std::clamp(static_cast<int>(pct), 0, 100);
  _call(QStringLiteral("PUT"), QStringLiteral("/me/player/volume"),
        {{QStringLiteral("volume_percent"), QString::number(v)}});
}

// Failures give an empty array rather than a null value, so the caller can iterate over the result
// without checking it.
Json SpotifyClient::get_devices() {
  auto r = _call(QStringLiteral("GET"), QStringLiteral("/me/player/devices"));
  if (!r || r->status != 200) return Json::array();
  const Json j = r->json();
  const Json* d = json_member(j, "devices");
  Json out = Json::array();
  if (d) {
    for (const Json& e : json_first(*d, kMaxDevices)) out.push_back(e);
  }
  return out;
}

void SpotifyClient::transfer_playback(const QString& device_id, bool start_playing) {
  // The empty parameter list is needed to reach the overload that takes a JSON body.
  _call(QStringLiteral("PUT"), QStringLiteral("/me/player"), {},
        Json{{"device_ids", Json::array({device_id.toStdString()})}, {"play", start_playing}});
}

// Returns the whole answer, not just the track. Anything but a 200 with readable JSON gives
// nullopt, including the 204 that Spotify sends when nothing is playing.
std::optional<Json> SpotifyClient::currently_playing() {
  auto r = _call(QStringLiteral("GET"), QStringLiteral("/me/player/currently-playing"));
  if (!r || r->status != 200) return std::nullopt;
  bool ok = false;
  Json j = json_parse(r->body.toStdString(), &ok);
  if (!ok) return std::nullopt;
  return j;
}

// Answers from the loaded liked set if there is one, otherwise from the contains endpoint. nullopt
// means not known yet: a load of the full set has been requested, and a later call can answer from
// it.
std::optional<bool> SpotifyClient::is_liked(const QString& track_id) {
  {
    std::lock_guard<std::mutex> l(_liked_set_lock);
    // Once the set is loaded, it is the only source and no request is made, so changes made
    // through this client must be passed on with liked_set_add and liked_set_remove.
    if (_liked_set) return _liked_set->contains(track_id);
  }
  if (!_contains_blocked.load()) {
    auto r = _call(QStringLiteral("GET"), QStringLiteral("/me/library/contains"),
                   {{QStringLiteral("uris"), track_uri(track_id)}});
    if (r && r->status == 200) {
      bool ok = false;
      const Json j = json_parse(r->body.toStdString(), &ok);
      if (ok) {
        // One URI was asked for, so only the first element matters: [true] gives true, while [] or
        // a first element that is not a boolean gives false.
        if (j.is_array() && !j.empty()) return j.front().is_boolean() && j.front().get<bool>();
        return false;
      }
    } else if (r && (r->status == 403 || r->status == 404)) {
      // A 403 or 404 is taken as lasting, so this client does not ask the endpoint again. Other
      // failures leave the flag alone, and the next call may try it once more.
      _contains_blocked = true;
      spotify_diag(QStringLiteral("[Spotify] /me/library/contains returned %1 — using local liked-set cache")
                       .arg(r->status));
    }
  }
  // Reached when the endpoint is blocked, did not answer, or answered with another status or
  // unreadable JSON.
  _ensure_liked_set_loading();
  return std::nullopt;
}

// Describes only the first entry of the queue. An empty queue, a failed request and an entry
// without a name all give nullopt.
std::optional<Json> SpotifyClient::get_queue() {
  auto r = _call(QStringLiteral("GET"), QStringLiteral("/me/player/queue"));
  if (!r || r->status != 200) return std::nullopt;
  bool ok = false;
  const Json j = json_parse(r->body.toStdString(), &ok);
  const Json* q = ok ? json_member(j, "queue") : nullptr;
  if (!q || !q->is_array() || q->empty()) return std::nullopt;
  const Json& t = q->front();
  const QString name = json_string(t, "name");
  if (name.isEmpty()) return std::nullopt;
  const qint64 dur_ms = jint(t, "duration_ms");
  QString album;
  if (const Json* a = json_member(t, "album")) album = json_string(*a, "name");
  // The name is stored under both "name" and "title". The duration is cut to whole seconds, so
  // 215999 ms gives 215.
  return Json{{"name", name.toStdString()},           {"id", json_string(t, "id").toStdString()},
              {"title", name.toStdString()},          {"artist", artists_of(t).toStdString()},
              {"album", album.toStdString()},         {"duration_s", dur_ms / 1000}};
}

// Returns true only when Spotify confirmed the removal with a 2xx; the local set is left untouched
// otherwise.
bool SpotifyClient::unsave_track(const QString& track_id) {
  auto r = _call(QStringLiteral("DELETE"), QStringLiteral("/me/library"),
                 {{QStringLiteral("uris"), track_uri(track_id)}});
  if (status_2xx(r)) {
    liked_set_remove(track_id);
    return true;
  }
  spotify_diag(QStringLiteral("[Spotify] unsave_track failed: status=%1").arg(status_text(r)));
  return false;
}

// Returns the liked state after the call, or nullopt when no track is playing or its state is
// unknown. In the second case is_liked has asked for the liked set to be loaded, so a later press
// can succeed.
std::optional<bool> SpotifyClient::toggle_like() {
  auto data = currently_playing();
  if (!data) {
    spotify_diag(QStringLiteral("[Spotify] toggle_like: no currently playing data"));
    return std::nullopt;
  }
  const Json* item = json_member(*data, "item");
  const QString id = item ? json_string(*item, "id") : QString();
  if (id.isEmpty()) {
    spotify_diag(QStringLiteral("[Spotify] toggle_like: no item/id in data"));
    return std::nullopt;
  }
  auto liked = is_liked(id);
  if (!liked) return std::nullopt;
  // The result is the new state, not success: a removal that worked gives false, and one that
  // failed gives true because the track is still liked.
  if (*liked) return unsave_track(id) ? false : true;
  auto w = _call(QStringLiteral("PUT"), QStringLiteral("/me/library"), {{QStringLiteral("uris"), track_uri(id)}});
  // From here the track was not liked, so a failed save reports false, the unchanged state.
  if (!w) return false;
  if (!status_2xx(w)) {
    spotify_diag(QStringLiteral("[Spotify] save_track failed: status=%1").arg(w->status));
    return false;
  }
  liked_set_add(id);
  return true;
}

// Turns a percentage of the track into milliseconds: 25 with a duration of 240000 gives 60000.
void SpotifyClient::seek(double pct, qint64 duration_ms) {
  const qint64 pos = static_cast<qint64>(pct / 100.0 * static_cast<double>(duration_ms));
  _call(QStringLiteral("PUT"), QStringLiteral("/me/player/seek"),
        {{QStringLiteral("position_ms"), QString::number(pos)}});
}

// Shared GET for lists that only need to know whether there is a page to read. The tag serves only
// the log. Anything but a 200 gives nullopt, even another success status such as 204.
std::optional<SpotifyResponse> SpotifyClient::_browse_get(const QString& tag, const QString& path,
                                                          const SpotifyParams& params) {
  auto r = _call(QStringLiteral("GET"), path, params);
  if (!r || r->status >= 400) {
    spotify_diag(QStringLiteral("[SpotBrowse] %1 request failed, no response").arg(tag));
  } else {
    spotify_diag(QStringLiteral("[SpotBrowse] %1 status=%2").arg(tag).arg(r->status));
  }
  if (!r || r->status != 200) return std::nullopt;
  return r;
}

// Returns name and URI pairs, leaving out playlists without a name. A failed request and an
// account without playlists both give an empty list.
std::vector<PlaylistRef> SpotifyClient::get_playlists(int limit) {
  std::vector<PlaylistRef> out;
  auto r = _browse_get(QStringLiteral("playlists"), QStringLiteral("/me/playlists"),
                       {{QStringLiteral("limit"), QString::number(limit)}});
  if (!r) return out;
  try {
    const Json j = r->json();
    const Json* items = json_member(j, "items");
    if (items && items->is_array()) {
      // The limit is applied again to the answer, so a page larger than requested cannot grow the
      // result. The max with 0 must come before the cast to size_t.
      for (const Json& it : json_first(*items, static_cast<size_t>(std::max(0, limit)))) {
        const QString name = json_string(it, "name");
        if (!name.isEmpty()) out.push_back({name, json_string(it, "uri")});
      }
    }
    spotify_diag(QStringLiteral("[SpotBrowse] playlists got %1 items").arg(out.size()));
  } catch (const std::exception& e) {
    spotify_diag(QStringLiteral("[SpotBrowse] playlists parse error: %1").arg(QString::fromUtf8(e.what())));
    out.clear();
  }
  return out;
}

// Calls _call directly rather than _browse_get because the caller can ask for the reason of a
// failure, and _browse_get drops the status.
std::vector<Json> SpotifyClient::get_playlists_with_art(int limit, QString* error) {
  std::vector<Json> out;
  // Cleared first, so after the call an empty string with an empty list means that there are no
  // playlists, and a filled string means the request or the parsing failed.
  if (error) error->clear();
  auto r = _call(QStringLiteral("GET"), QStringLiteral("/me/playlists"),
                 {{QStringLiteral("limit"), QString::number(limit)}});
  if (!r || r->status != 200) {
    if (error) *error = r ? QStringLiteral("HTTP %1").arg(r->status) : QStringLiteral("no answer from Spotify");
    return out;
  }
  try {
    const Json j = r->json();
    const Json* items = json_member(j, "items");
    if (items && items->is_array()) {
      for (const Json& it : json_first(*items, static_cast<size_t>(std::max(0, limit)))) {
        const QString name = json_string(it, "name");
        if (name.isEmpty()) continue;
        QString owner, image;
        if (const Json* o = json_member(it, "owner")) owner = json_string(*o, "display_name");
        if (const Json* imgs = json_member(it, "images")) {
          // Takes the last image listed. The empty check is required, since back() on an empty
          // array is undefined; image_url is then an empty string.
          if (imgs->is_array() && !imgs->empty()) image = json_string(imgs->back(), "url");
        }
        qint64 total = 0;
        if (const Json* t = json_member(it, "tracks")) total = jint(*t, "total");
        out.push_back(Json{{"name", name.toStdString()},
                           {"uri", json_string(it, "uri").toStdString()},
                           {"owner", owner.toStdString()},
                           {"image_url", image.toStdString()},
                           {"tracks", total}});
      }
    }
  } catch (const std::exception& e) {
    spotify_diag(QStringLiteral("[SpotBrowse] playlists_with_art parse error: %1").arg(QString::fromUtf8(e.what())));
    if (error) *error = QStringLiteral("unreadable answer from Spotify");
    out.clear();
  }
  return out;
}

// Keeps repeats: a track played twice appears twice, unlike in get_queue_list.
std::vector<TrackRow> SpotifyClient::get_recently_played(int limit) {
  std::vector<TrackRow> out;
  auto r = _browse_get(QStringLiteral("recent"), QStringLiteral("/me/player/recently-played"),
                       {{QStringLiteral("limit"), QString::number(limit)}});
  if (!r) return out;
  try {
    out = item_tracks(r->json(), limit);
    spotify_diag(QStringLiteral("[SpotBrowse] recent got %1 items").arg(out.size()));
  } catch (const std::exception& e) {
    spotify_diag(QStringLiteral("[SpotBrowse] recent parse error: %1").arg(QString::fromUtf8(e.what())));
    out.clear();
  }
  return out;
}

// The request carries no limit, so the cut is made here while reading.
std::vector<TrackRow> SpotifyClient::get_queue_list(int limit) {
  std::vector<TrackRow> out;
  auto r = _browse_get(QStringLiteral("queue"), QStringLiteral("/me/player/queue"));
  if (!r) return out;
  try {
    const Json j = r->json();
    const Json* q = json_member(j, "queue");
    if (q && q->is_array()) {
      spotify_diag(QStringLiteral("[SpotBrowse] queue got %1 raw items").arg(q->size()));
      QSet<QString> seen;
      for (const Json& t : *q) {
        // Counts the rows kept rather than the entries read, so duplicates do not use up the
        // limit: URIs A, B, A, C with a limit of 3 give A, B, C.
        if (static_cast<int>(out.size()) >= limit) break;
        if (json_string(t, "name").isEmpty()) continue;
        const TrackRow row = track_row(t);
        // Rows are told apart by URI alone, so of several rows with an empty URI only the first is
        // kept.
        if (seen.contains(row.uri)) continue;
        seen.insert(row.uri);
        out.push_back(row);
      }
    }
  } catch (const std::exception& e) {
    spotify_diag(QStringLiteral("[SpotBrowse] queue parse error: %1").arg(QString::fromUtf8(e.what())));
    out.clear();
  }
  return out;
}

void SpotifyClient::play_context(const QString& uri) {
  _call(QStringLiteral("PUT"), QStringLiteral("/me/player/play"), {}, Json{{"context_uri", uri.toStdString()}});
}

// Plays this one track without a context, so playback does not carry on into a playlist or album.
// play_track_in_context is the call for that.
void SpotifyClient::play_track(const QString& uri) {
  _call(QStringLiteral("PUT"), QStringLiteral("/me/player/play"), {},
        Json{{"uris", Json::array({uri.toStdString()})}});
}

// Starts the context at the given track, found by its URI rather than by its position, and
// playback continues through the context from there.
void SpotifyClient::play_track_in_context(const QString& track_uri, const QString& context_uri) {
  _call(QStringLiteral("PUT"), QStringLiteral("/me/player/play"), {},
        Json{{"context_uri", context_uri.toStdString()}, {"offset", Json{{"uri", track_uri.toStdString()}}}});
}

// Returns the rows of one page and the total that Spotify reports for the playlist. The two can
// differ, both because of paging and because unusable entries are skipped. Failures give no rows
// and a total of 0.
std::pair<std::vector<TrackRow>, int> SpotifyClient::get_playlist_tracks(const QString& playlist_uri, int limit,
                                                                         int offset) {
  // Keeps what follows the last colon: spotify:playlist:abc gives abc. With no colon, lastIndexOf
  // gives -1 and mid(0) keeps the whole string, so a bare id works too.
  const QString id = playlist_uri.mid(playlist_uri.lastIndexOf(QLatin1Char(':')) + 1);
  // Ids can come from device lines: keep them inside their one path segment.
  const QString path_id = QString::fromLatin1(QUrl::toPercentEncoding(id));
  spotify_diag(QStringLiteral("[SpotBrowse] fetching tracks for playlist %1 limit=%2 offset=%3")
                   .arg(id)
                   .arg(limit)
                   .arg(offset));
  auto r = _call(QStringLiteral("GET"), QStringLiteral("/playlists/%1/items").arg(path_id),
                 {{QStringLiteral("limit"), QString::number(limit)}, {QStringLiteral("offset"), QString::number(offset)}});
  if (r && (r->status == 403 || r->status == 404)) {
    spotify_diag(QStringLiteral("[SpotBrowse] /items returned %1, falling back to /playlists/%2").arg(r->status).arg(id));
    // The playlist object nests its tracks differently from the items page, which is why several
    // shapes are accepted below. This request has no limit parameter, so only the loop over the
    // entries enforces it.
    r = _call(QStringLiteral("GET"), QStringLiteral("/playlists/%1").arg(path_id));
  }
  if (!r) {
    spotify_diag(QStringLiteral("[SpotBrowse] playlist request returned nothing"));
    return {{}, 0};
  }
  spotify_diag(QStringLiteral("[SpotBrowse] playlist response status=%1").arg(r->status));
  if (r->status != 200) {
    spotify_diag(QStringLiteral("[SpotBrowse] playlist error: %1").arg(QString::fromUtf8(r->body).left(300)));
    return {{}, 0};
  }
  try {
    const Json j = r->json();
    Json items = Json::array();
    qint64 total = 0;
    // Three shapes are read: tracks holding items and total, items as an array with total beside
    // it, and items as an object with its own items and total. When none fits, the list stays
    // empty and the total 0.
    const Json* tracks = json_member(j, "tracks");
    if (tracks && tracks->is_object() && json_member(*tracks, "items")) {
      items = *json_member(*tracks, "items");
      total = jint(*tracks, "total");
    } else if (const Json* its = json_member(j, "items")) {
      if (its->is_array()) {
        items = *its;
        // Without a total, the size of the page stands in for it, so 30 entries give 30.
        total = json_member(j, "total") ? jint(j, "total") : static_cast<qint64>(its->size());
      } else if (its->is_object() && json_member(*its, "items")) {
        items = *json_member(*its, "items");
        total = jint(*its, "total");
      }
    }
    spotify_diag(QStringLiteral("[SpotBrowse] playlist tracks: %1 items, total=%2")
                     .arg(items.is_array() ? items.size() : 0)
                     .arg(total));
    std::vector<TrackRow> rows;
    if (items.is_array()) {
      for (const Json& it : json_first(items, static_cast<size_t>(std::max(0, limit)))) {
        if (!it.is_object()) continue;
        const Json* t = nullptr;
        // An entry may hold its track under "track", under "item", or be the track itself. The
        // is_object tests let a null "track" fall through to the next form instead of ending the
        // search.
        if (const Json* tr = json_member(it, "track"); tr && tr->is_object()) t = tr;
        else if (const Json* im = json_member(it, "item"); im && im->is_object()) t = im;
        else if (json_member(it, "name") && json_member(it, "uri")) t = &it;
        if (!t) continue;
        // A URI is required here as well as a name, because playback requests address a track by
        // its URI.
        if (json_string(*t, "name").isEmpty() || json_string(*t, "uri").isEmpty()) continue;
        rows.push_back(track_row(*t));
      }
    }
    spotify_diag(QStringLiteral("[SpotBrowse] parsed %1 valid tracks").arg(rows.size()));
    return {rows, static_cast<int>(total)};
  } catch (const std::exception& e) {
    spotify_diag(QStringLiteral("[SpotBrowse] playlist tracks parse error: %1").arg(QString::fromUtf8(e.what())));
    return {{}, 0};
  }
}

// Same result as get_playlist_tracks: one page of rows plus the size of the whole library, which
// is what a caller needs for paging. A failed request looks the same as an empty library.
std::pair<std::vector<TrackRow>, int> SpotifyClient::get_liked_songs(int limit, int offset) {
  auto r = _call(QStringLiteral("GET"), QStringLiteral("/me/tracks"),
                 {{QStringLiteral("limit"), QString::number(limit)}, {QStringLiteral("offset"), QString::number(offset)}});
  spotify_diag(QStringLiteral("[SpotBrowse] liked status=%1").arg(status_text(r)));
  if (!r || r->status != 200) return {{}, 0};
  try {
    const Json j = r->json();
    const std::vector<TrackRow> rows = item_tracks(j, limit);
    const int total = static_cast<int>(jint(j, "total"));
    spotify_diag(QStringLiteral("[SpotBrowse] liked got %1 items, total=%2").arg(rows.size()).arg(total));
    return {rows, total};
  } catch (const std::exception& e) {
    spotify_diag(QStringLiteral("[SpotBrowse] liked parse error: %1").arg(QString::fromUtf8(e.what())));
    return {{}, 0};
  }
}

// Does nothing until a set has been loaded. Creating one here would leave a set with a single
// track, which is_liked would take for the whole library and so answer false for all other tracks.
void SpotifyClient::liked_set_add(const QString& track_id) {
  std::lock_guard<std::mutex> l(_liked_set_lock);
  if (_liked_set) _liked_set->insert(track_id);
}

void SpotifyClient::liked_set_remove(const QString& track_id) {
  std::lock_guard<std::mutex> l(_liked_set_lock);
  if (_liked_set) _liked_set->remove(track_id);
}

bool SpotifyClient::liked_set_loaded() const {
  std::lock_guard<std::mutex> l(_liked_set_lock);
  return _liked_set.has_value();
}

// Starts at most one loader at a time, and none once a set is loaded or the client is closing. A
// load that failed leaves no set and a cleared flag, so the next call tries again.
void SpotifyClient::_ensure_liked_set_loading() {
  std::lock_guard<std::mutex> l(_liked_set_lock);
  if (_liked_set || _liked_set_loading || _closing) return;
  _liked_set_loading = true;
  // Assigning to a joinable std::thread ends the program, so the old one is joined first. That is
  // possible under the lock because the loading flag is false: the old thread has already released
  // the lock for the last time and has only to return.
  if (_liked_thread.joinable()) _liked_thread.join();  // a finished earlier load
  _liked_thread = std::thread([this] {
    // Parsing a page can throw, and an exception leaving a std::thread would end the program, so
    // the load runs inside run_contained. The flag is cleared afterwards whether or not a set was
    // stored.
    run_contained([this] { load_liked_set(); }, QStringLiteral("Spotify liked-set load"));
    std::lock_guard<std::mutex> done(_liked_set_lock);
    _liked_set_loading = false;
  });
}

// Polls until no load is running and returns at once if none was started. It does not say that the
// load succeeded; liked_set_loaded() tells that. The lock is released before each sleep so the
// loader can clear the flag.
void SpotifyClient::wait_for_liked_set_load() {
  for (;;) {
    {
      std::lock_guard<std::mutex> l(_liked_set_lock);
      if (!_liked_set_loading) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Collects the ids page by page in a local set and publishes it only at the end, so is_liked never
// sees a half-filled one. A failed page or a closing client returns without publishing; running
// out of pages or reaching the page cap publishes what was gathered.
void SpotifyClient::load_liked_set() {
  QSet<QString> ids;
  qint64 offset = 0;
  for (int page = 0;; ++page) {
    if (_closing) return;
    // Bounds the loop in case the answers keep reporting a total that the offset does not reach.
    if (page >= MAX_LIKED_PAGES) {
      qWarning().noquote() << QStringLiteral("[Spotify] liked-set load stopped after %1 requests (%2 tracks)")
                                  .arg(MAX_LIKED_PAGES)
                                  .arg(ids.size());
      break;
    }
    auto r = _call(QStringLiteral("GET"), QStringLiteral("/me/tracks"),
                   {{QStringLiteral("limit"), QStringLiteral("50")}, {QStringLiteral("offset"), QString::number(offset)}});
    // Checked again because the client may have closed during the request; the missing response is
    // then not logged as a failed load.
    if (_closing) return;
    if (!r || r->status != 200) {
      spotify_diag(QStringLiteral("[Spotify] liked-set load failed at offset=%1: %2").arg(offset).arg(status_text(r)));
      return;
    }
    const Json j = r->json();
    const Json* items = json_member(j, "items");
    if (!items || !items->is_array() || items->empty()) break;
    // At most the 50 asked for: a page that holds more does not grow the set faster.
    int taken = 0;
    for (const Json& it : *items) {
      // The counter is raised before the test, so the 50th entry is still read and the 51st ends
      // the loop.
      if (++taken > 50) break;
      if (const Json* t = json_member(it, "track")) {
        const QString id = json_string(*t, "id");
        if (!id.isEmpty()) ids.insert(id);
      }
    }
    // Advances by the entries received, including those without an id, but by no more than 50.
    // With 120 liked tracks the offsets are 0, 50 and 100; the last page adds 20, and 120 >= 120
    // ends the load.
    offset += std::min<qint64>(50, static_cast<qint64>(items->size()));
    if (offset >= jint(j, "total")) break;
  }
  // Read before the move below, after which the size of ids can no longer be relied on.
  const int count = ids.size();
  {
    std::lock_guard<std::mutex> l(_liked_set_lock);
    _liked_set = std::move(ids);
  }
  spotify_diag(QStringLiteral("[Spotify] liked-set loaded: %1 tracks").arg(count));
}

}  // namespace ostrel
