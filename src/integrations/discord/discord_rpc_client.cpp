/*
 * Talks to the Discord desktop app over a local stream of framed JSON and keeps one signed-in
 * client for the whole process. A first sign-in runs authorize, which opens the stream, shakes
 * hands and gets a code, then exchange_token, which trades the code for a token over HTTP. Later
 * connections go through _open_authenticated, which needs only the stored token. Commands funnel
 * through _command, which holds _io_lock from the write until _recv has found the answer with the
 * same nonce. The stream pointer has its own mutex, so close and abort can end an exchange that is
 * still waiting. _get_discord_client_for builds or reuses the cached client under
 * _discord_client_lock.
 */
#include "integrations/discord/discord_rpc_client.h"

#include "core/cancel_flag.h"
#include "core/capabilities.h"
#include "core/http_client.h"
#include "core/json.h"
#include "integrations/client_cache.h"
#include "core/secrets.h"
#include "core/wait_limits.h"
#include "core/whole_number.h"
#include "integrations/discord/discord_ipc_stream.h"
#include "core/quit_clock.h"

#include <QCoreApplication>
#include <QUuid>
#include <QtDebug>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace ostrel {

namespace {

// The lock and the base it guards are function-local statics, built at first use, so they are
// ready even if another static initializer asks for them.
std::mutex& api_base_lock() {
  static std::mutex m;
  return m;
}
QString& api_base() {
  static QString b = QStringLiteral("https://discord.com");
  return b;
}

// Serializes building and closing the cached client. It is a timed mutex because a closer at quit
// may wait only a bounded time for it.
std::timed_mutex _discord_client_lock;

ClientCache<DiscordRPCClient>& discord_cache() {
  static ClientCache<DiscordRPCClient> cache;
  return cache;
}

// Discord reports a refused command as an ordinary frame whose "evt" is ERROR, so a frame that
// arrived and parsed may still mean failure.
bool is_error(const Json& answer) { return json_string(answer, "evt") == QLatin1String("ERROR"); }

// Gives an empty string when the answer has no data or no message; the sign-in methods then put
// their own text in its place.
QString error_message(const Json& answer) {
  const Json* d = json_member(answer, "data");
  return d ? json_string(*d, "message") : QString();
}

// Returns a copy, so the result outlives the answer it came from. An answer without "data" gives a
// null Json.
Json data_of(const Json& answer) {
  const Json* d = json_member(answer, "data");
  return d ? *d : Json();
}

// Clamps while the value is still a double, so a huge input cannot overflow the int conversion.
// With hi = 200, 250.7 becomes 200, 87.9 becomes 87 and -3.2 becomes 0; NaN and infinities give 0.
int clamp_volume(double v, int hi) {
  if (!std::isfinite(v)) return 0;
  const double t = std::trunc(v);
  return static_cast<int>(std::clamp(t, 0.0, static_cast<double>(hi)));
}

QString failure_text(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

// Returns a copy made under the lock, so a later change of the base cannot touch the string a
// request is using.
QString _discord_api_base() {
  std::lock_guard<std::mutex> l(api_base_lock());
  return api_base();
}

void _set_discord_api_base(const QString& base) {
  std::lock_guard<std::mutex> l(api_base_lock());
  api_base() = base;
}

const QStringList DiscordRPCClient::SCOPES = {QStringLiteral("rpc"), QStringLiteral("rpc.voice.read"),
                                              QStringLiteral("rpc.voice.write"), QStringLiteral("identify")};

DiscordRPCClient::DiscordRPCClient(const QString& client_id, const QString& client_secret)
    : _client_id(client_id), _client_secret(client_secret) {}

DiscordRPCClient::~DiscordRPCClient() { close(); }

// Hands over the platform and the environment lookup as arguments, so the path is worked out by a
// function that depends on neither directly.
QString DiscordRPCClient::_pipe_path(int n) {
#ifdef _WIN32
  const bool windows = true;
#else
  const bool windows = false;
#endif
  return _discord_ipc_path(n, windows, [](const char* name) { return qgetenv(name); });
}

// The caller gets its own reference: if another thread closes the client during a read, the stream
// object stays alive until that read has returned.
std::shared_ptr<DiscordIpcStream> DiscordRPCClient::_stream() const {
  std::lock_guard<std::mutex> l(_pipe_mutex);
  return _pipe;
}

// Tells only whether a stream is held. It does no I/O, so a peer that has gone is noticed at the
// next read or write that fails and closes the stream.
bool DiscordRPCClient::connected() const { return static_cast<bool>(_stream()); }

// Tries endpoints 0 to 9 and keeps the first that opens; one that throws counts as not there. This
// only opens the stream: the handshake must still follow before any command.
bool DiscordRPCClient::_connect_pipe() {
  if (_aborted) return false;
  for (int n = 0; n < 10; ++n) {
    std::unique_ptr<DiscordIpcStream> s;
    try {
      s = _open_discord_ipc(_pipe_path(n));
    } catch (...) {
      s.reset();
    }
    if (s) {
      std::lock_guard<std::mutex> l(_pipe_mutex);
      // Checked again under the mutex, because abort may have run while the endpoint was opening.
      // Either this sees the flag and drops the new stream, or abort comes later and its close
      // finds the stream in _pipe.
      if (_aborted) return false;
      _pipe = std::move(s);
      return true;
    }
  }
  return false;
}

// Uses a separate client, so a stream this one already holds is left alone. No handshake is made:
// true means that an endpoint could be opened, not that Discord accepts the client id.
bool DiscordRPCClient::check_discord_running() {
  DiscordRPCClient probe(_client_id, QString());
  const bool ok = probe._connect_pipe();
  probe.close();
  return ok;
}

void DiscordRPCClient::abort() {
  {
    // The flag is raised under the same mutex that _connect_pipe holds when it stores a stream, so
    // no stream can slip in after the close below. Nothing lowers the flag again: an aborted
    // client cannot reconnect.
    std::lock_guard<std::mutex> l(_pipe_mutex);
    _aborted = true;
  }
  close();
}

// Takes _pipe_mutex but not _io_lock, so it can be called from within an exchange or from another
// thread while one waits. A second call finds no stream and does nothing.
void DiscordRPCClient::close() {
  std::shared_ptr<DiscordIpcStream> s;
  {
    std::lock_guard<std::mutex> l(_pipe_mutex);
    s = std::move(_pipe);
    _pipe.reset();
  }
  // Shutting down wakes a reader on another thread; the handle closes with its last user.
  if (s) s->shutdown();
}

// A frame is an 8-byte header, the opcode and then the body length, both little-endian, followed
// by the JSON. Opcode 1 with a 300-byte body starts 01 00 00 00 2C 01 00 00. Invalid UTF-8 in the
// payload is replaced rather than making dump throw.
QByteArray DiscordRPCClient::_encode_frame(quint32 opcode, const Json& payload) {
  const QByteArray body = QByteArray::fromStdString(payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  QByteArray out(8, '\0');
  const quint32 len = static_cast<quint32>(body.size());
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>((opcode >> (8 * i)) & 0xff);
    out[4 + i] = static_cast<char>((len >> (8 * i)) & 0xff);
  }
  return out + body;
}

void DiscordRPCClient::_send(quint32 opcode, const Json& payload) {
  auto s = _stream();
  if (!s) throw std::runtime_error("Not connected");
  if (!s->write_all(_encode_frame(opcode, payload))) {
    // Part of the frame may already be out, so the stream is dropped. connected() then turns
    // false, which makes the accessor build a new client.
    close();
    throw std::runtime_error("Discord connection broken");
  }
}

// Fills buf with exactly n bytes or returns false. A time-out before the first byte leaves the
// stream open, since nothing was consumed; 3 bytes of an 8-byte header followed by silence closes
// it.
bool DiscordRPCClient::_read_exact(DiscordIpcStream& s, char* buf, int n,
                                   std::chrono::steady_clock::time_point deadline) {
  // Work that may be given up reads in short slices and stops, as at its deadline, once it is.
  const bool cancellable = _current_cancel_flag() != nullptr;
  int got = 0;
  while (got < n) {
    auto until = deadline;
    if (cancellable) until = std::min(deadline, std::chrono::steady_clock::now() + CANCEL_POLL);
    int r = _current_work_cancelled() ? DiscordIpcStream::READ_TIMEOUT : s.read_some(buf + got, n - got, until);
    // Only the short slice ran out, not the real deadline, so the loop reads on. Cancelled work
    // does not continue here and leaves below as a time-out.
    if (r == DiscordIpcStream::READ_TIMEOUT && until < deadline && !_current_work_cancelled()) continue;
    if (r == DiscordIpcStream::READ_ERROR) throw std::runtime_error("Discord connection broken");
    if (r <= 0) {
      // A frame cut short leaves the stream out of step: it cannot be used again.
      if (got > 0 || r == DiscordIpcStream::READ_EOF) close();
      return false;
    }
    got += r;
  }
  return true;
}

DiscordRPCClient::Frame DiscordRPCClient::_recv_one(double timeout) {
  quint32 length = 0;
  return _read_frame(timeout, &length);
}

// Gives no opcode when no whole header came in time, and an opcode without a payload when the
// header came but its body did not. In the second case the stream is always closed, as the next
// read would start in the middle of a frame.
DiscordRPCClient::Frame DiscordRPCClient::_read_frame(double timeout, quint32* length) {
  auto s = _stream();
  if (!s) throw std::runtime_error("Not connected");
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = now + _wait_duration(timeout);
  unsigned char hdr[8];
  if (!_read_exact(*s, reinterpret_cast<char*>(hdr), 8, deadline)) return {std::nullopt, std::nullopt};
  quint32 op = 0, len = 0;
  for (int i = 0; i < 4; ++i) {
    op |= static_cast<quint32>(hdr[i]) << (8 * i);
    len |= static_cast<quint32>(hdr[4 + i]) << (8 * i);
  }
  // Checked before the buffer is allocated, because the peer chooses this length and the 32-bit
  // field could ask for almost 4 GiB.
  if (len > MAX_FRAME_BYTES) {
    close();
    throw std::runtime_error("Discord sent an oversized frame");
  }
  *length = len;
  // The payload gets its own deadline too, so a peer that stops mid-frame cannot hang us.
  const auto payload_deadline = std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  QByteArray payload(static_cast<int>(len), '\0');
  if (len > 0 && !_read_exact(*s, payload.data(), static_cast<int>(len), payload_deadline)) {
    close();
    return {op, std::nullopt};
  }
  bool ok = false;
  Json parsed = json_parse(payload.toStdString(), &ok);
  if (!ok) throw std::runtime_error("Discord sent a frame that is not JSON");
  return {op, std::move(parsed)};
}

// The time-out covers the whole wait: each pass hands _read_frame only what is left, so
// passed-over frames do not start it afresh.
DiscordRPCClient::Frame DiscordRPCClient::_recv(double timeout, const QString& nonce) {
  const auto deadline = std::chrono::steady_clock::now() + _wait_duration(timeout);
  int passed = 0;
  qint64 passed_bytes = 0;
  for (;;) {
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {std::nullopt, std::nullopt};
    quint32 length = 0;
    Frame f = _read_frame(left, &length);
    // No payload means a time-out, a cancel or a cut-off frame. It goes back to the caller instead
    // of being counted as a passed-over frame.
    if (!f.second) return f;
    const Json& p = *f.second;
    const QString cmd = json_string(p, "cmd"), evt = json_string(p, "evt");
    const bool speaking = cmd == QLatin1String("DISPATCH") &&
                          (evt == QLatin1String("SPEAKING_START") || evt == QLatin1String("SPEAKING_STOP"));
    // A late answer to an earlier command (or an event) is not this command's answer.
    const bool other = !nonce.isEmpty() && json_string(p, "nonce") != nonce;
    if (!speaking && !other) return f;
    // The work a peer causes is bounded like its bytes: a stream of frames that are not the
    // answer would keep this thread (and every caller waiting for the client) busy until the
    // deadline, at every command.
    passed_bytes += length;
    // 64 passed-over frames are allowed and the 65th throws. The byte bound can come first: four
    // payloads of 1 MiB just fit, and a fifth goes over.
    if (++passed > MAX_FRAMES_PASSED_OVER || passed_bytes > MAX_BYTES_PASSED_OVER) {
      close();
      throw std::runtime_error("Discord sent a flood of frames that were not the answer");
    }
  }
}

// Returns none for a time-out and also when the work is cancelled while waiting for the lock, in
// which case nothing was sent. An ERROR answer is still returned, so callers that care must check
// is_error; a broken stream throws.
std::optional<Json> DiscordRPCClient::_command(const char* cmd, const Json& args, double timeout) {
  if (!_lock_unless_cancelled(_io_lock)) return std::nullopt;
  std::lock_guard<std::timed_mutex> l(_io_lock, std::adopt_lock);
  // A fresh nonce for each command lets _recv tell this answer from a late one to a command that
  // had already timed out.
  const QString nonce = QUuid::createUuid().toString(QUuid::WithoutBraces);
  Json payload = Json::object();
  payload["cmd"] = cmd;
  payload["nonce"] = to_std(nonce);
  payload["args"] = args.is_null() ? Json::object() : args;
  _send(_OP_FRAME, payload);
  return _recv(timeout, nonce).second;
}

// Must be the first exchange on a new stream. The handshake carries no nonce, so _recv takes the
// next frame that is not a speaking event as its answer.
std::optional<Json> DiscordRPCClient::_handshake(double timeout) {
  if (!_lock_unless_cancelled(_io_lock)) return std::nullopt;
  std::lock_guard<std::timed_mutex> l(_io_lock, std::adopt_lock);
  Json hs = Json::object();
  hs["v"] = 1;
  hs["client_id"] = to_std(_client_id);
  _send(_OP_HANDSHAKE, hs);
  return _recv(timeout).second;
}

// Opens the stream, shakes hands and asks the user to approve. On success the code is set and the
// error is null; otherwise the code is null and the text says which step failed. The stream stays
// open afterwards, so authenticate can use the same connection.
std::pair<QString, QString> DiscordRPCClient::authorize(const QStringList& scopes) {
  try {
    if (!_connect_pipe()) return {QString(), QStringLiteral("Discord is not running")};
    const auto ready = _handshake(10.0);
    if (!ready) return {QString(), QStringLiteral("No response from Discord")};
    if (is_error(*ready)) {
      const QString m = error_message(*ready);
      return {QString(), m.isEmpty() ? QStringLiteral("Handshake failed") : m};
    }
    Json scope_list = Json::array();
    for (const QString& s : scopes.isEmpty() ? SCOPES : scopes) scope_list.push_back(to_std(s));
    Json args = Json::object();
    args["client_id"] = to_std(_client_id);
    args["scopes"] = scope_list;
    // This wait lasts as long as the user takes to approve, up to _approval_timeout_s. An abort
    // from another thread shuts the stream down and so ends it early.
    const auto answer = _command("AUTHORIZE", args, _approval_timeout_s);
    if (!answer) return {QString(), QStringLiteral("Timed out waiting for approval in Discord")};
    if (is_error(*answer)) {
      const QString m = error_message(*answer);
      return {QString(), m.isEmpty() ? QStringLiteral("Authorization denied") : m};
    }
    const QString code = json_string(data_of(*answer), "code");
    if (code.isEmpty()) return {QString(), QStringLiteral("No auth code in response")};
    return {code, QString()};
  } catch (const std::exception& e) {
    return {QString(), failure_text(e)};
  } catch (...) {
    return {QString(), QStringLiteral("Unknown failure")};
  }
}

// Works over HTTP alone and needs no open stream. The Json is the whole response body, from which
// the caller takes the token; it is null whenever the error text is set.
std::pair<Json, QString> DiscordRPCClient::exchange_token(const QString& code) {
  if (!HAS_HTTP) return {Json(), QStringLiteral("The HTTP client library is not installed")};
  try {
    HttpClient http;
    HttpRequest req;
    req.method = QStringLiteral("POST");
    req.url = _discord_api_base() + QStringLiteral("/api/oauth2/token");
    req.headers = {qMakePair(QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded"))};
    req.body = HttpClient::form_encode({{QStringLiteral("client_id"), _client_id},
                                        {QStringLiteral("client_secret"), _client_secret},
                                        {QStringLiteral("code"), code},
                                        {QStringLiteral("grant_type"), QStringLiteral("authorization_code")}});
    req.timeout_s = 10.0;
    // Returns false once abort has raised the flag, which is how a request in progress learns that
    // the sign-in was given up.
    req.on_progress = [this](qint64, qint64) { return !_aborted.load(); };
    const HttpResponse r = http.request(req);
    if (!r.error.isEmpty()) return {Json(), QStringLiteral("Token exchange failed: ") + r.error};
    bool ok = false;
    Json body = json_parse(r.body.toStdString(), &ok);
    if (r.status == 200) {
      if (!ok) return {Json(), QStringLiteral("Token exchange failed: ") + QString::fromUtf8(r.body)};
      return {body, QString()};
    }
    // The text comes from the first of these that is not empty: "error_description", "error", the
    // raw body, the status. A 503 with an empty body ends as "Token exchange failed: HTTP 503".
    QString err;
    if (ok && body.is_object()) {
      err = json_string(body, "error_description");
      if (err.isEmpty()) err = json_string(body, "error");
    }
    if (err.isEmpty()) err = QString::fromUtf8(r.body).trimmed();
    if (err.isEmpty()) err = QStringLiteral("HTTP %1").arg(r.status);
    return {Json(), QStringLiteral("Token exchange failed: ") + err};
  } catch (const std::exception& e) {
    return {Json(), QStringLiteral("Token exchange failed: ") + failure_text(e)};
  }
}

// Needs a stream on which the handshake is already done. Success requires an answer that names the
// AUTHENTICATE command, not merely one without an error.
std::pair<bool, QString> DiscordRPCClient::authenticate(const QString& access_token) {
  try {
    if (!connected()) return {false, QStringLiteral("Not connected")};
    Json args = Json::object();
    args["access_token"] = to_std(access_token);
    const auto answer = _command("AUTHENTICATE", args, 10.0);
    if (!answer) return {false, QStringLiteral("No response from Discord")};
    if (is_error(*answer)) {
      const QString m = error_message(*answer);
      return {false, m.isEmpty() ? QStringLiteral("Authentication rejected") : m};
    }
    if (json_string(*answer, "cmd") == QLatin1String("AUTHENTICATE")) return {true, QString()};
    return {false, QStringLiteral("Unexpected response from Discord")};
  } catch (const std::exception& e) {
    return {false, failure_text(e)};
  }
}

// Every failure after connecting closes the stream, so connected() cannot be true for a client
// that was left half signed in.
bool DiscordRPCClient::_open_authenticated(const QString& access_token) {
  try {
    if (!_connect_pipe()) return false;
    const auto ready = _handshake(10.0);
    if (!ready || is_error(*ready)) {
      close();
      return false;
    }
    if (!authenticate(access_token).first) {
      close();
      return false;
    }
    return true;
  } catch (...) {
    close();
    return false;
  }
}

// Null stands for a failed exchange, an ERROR answer and an answer without data alike;
// _discord_voice_users turns each of them into an empty list.
Json DiscordRPCClient::get_selected_voice_channel() {
  try {
    const auto a = _command("GET_SELECTED_VOICE_CHANNEL", Json::object(), 10.0);
    if (!a || is_error(*a)) return Json();
    return data_of(*a);
  } catch (...) {
    return Json();
  }
}

QList<DiscordVoiceUser> DiscordRPCClient::get_voice_users() { return _discord_voice_users(get_selected_voice_channel()); }

QList<DiscordVoiceUser> _discord_voice_users(const Json& channel) {
  QList<DiscordVoiceUser> out;
  if (!channel.is_object()) return out;
  auto vs = channel.find("voice_states");
  if (vs == channel.end() || !vs->is_array()) return out;
  // A voice channel's members, as many as a channel holds and a slider can be given.
  for (const Json& state : json_first(*vs, kMaxVoiceUsers)) {
    if (!state.is_object()) continue;
    DiscordVoiceUser u;
    const Json user = state.value("user", Json::object());
    u.user_id = user.is_object() ? json_to_qstring(user.value("id", Json())) : QString();
    // A missing id becomes an empty string that is not null, so a user with no id still has a real
    // string value.
    if (u.user_id.isNull()) u.user_id = QLatin1String("");
    // The name shown is the channel nick, then the account's username, then "Unknown".
    u.username = json_string(state, "nick");
    if (u.username.isEmpty()) u.username = json_string(user, "username");
    if (u.username.isEmpty()) u.username = QStringLiteral("Unknown");
    auto vol = state.find("volume");
    u.volume = (vol != state.end() && vol->is_number()) ? _trunc_to_int(vol->get<double>()) : 100;
    out.append(u);
  }
  return out;
}

// Sends only the values that were given, so setting a volume leaves the mute state out of the
// command. Volume here runs from 0 to 200, unlike the 0 to 100 of the user's own input and output.
void DiscordRPCClient::set_user_voice_settings(const QString& user_id, std::optional<double> volume,
                                               std::optional<bool> mute) {
  try {
    Json args = Json::object();
    args["user_id"] = to_std(user_id);
    if (volume) args["volume"] = clamp_volume(*volume, 200);
    if (mute) args["mute"] = *mute;
    _command("SET_USER_VOICE_SETTINGS", args, 5.0);
  } catch (...) {
  }
}

// Gives an object on every path, possibly an empty one, so the toggles can look up keys in it
// without checking its type first.
Json DiscordRPCClient::get_voice_settings() {
  try {
    const auto a = _command("GET_VOICE_SETTINGS", Json::object(), 5.0);
    if (!a) return Json::object();
    const Json d = data_of(*a);
    return d.is_object() ? d : Json::object();
  } catch (...) {
    return Json::object();
  }
}

void DiscordRPCClient::set_voice_settings(std::optional<double> input_volume, std::optional<double> output_volume) {
  if (!input_volume && !output_volume) return;
  try {
    Json args = Json::object();
    // The inner braces hold one string and value pair, which the JSON library turns into an
    // object: an input volume of 80 is sent as {"input": {"volume": 80}}.
    if (input_volume) args["input"] = Json{{"volume", clamp_volume(*input_volume, 100)}};
    if (output_volume) args["output"] = Json{{"volume", clamp_volume(*output_volume, 100)}};
    _command("SET_VOICE_SETTINGS", args, 5.0);
  } catch (...) {
  }
}

// Builds arguments holding only the flipped key: {"mute": true, "deaf": false} with "mute" gives
// {"mute": false}. A key that is absent or not a boolean counts as off, so the result switches it
// on.
Json DiscordRPCClient::_toggle_args(const Json& current, const char* key) {
  auto it = current.find(key);
  const bool now = it != current.end() && it->is_boolean() && it->get<bool>();
  Json args = Json::object();
  args[key] = !now;
  return args;
}

void DiscordRPCClient::toggle_mute() {
  // The command sets a value and cannot flip one, so the present state is fetched first. This is
  // an exchange of its own, finished before _command takes _io_lock again, since that lock is not
  // recursive.
  const Json cur = get_voice_settings();
  try {
    _command("SET_VOICE_SETTINGS", _toggle_args(cur, "mute"), 5.0);
  } catch (...) {
  }
}

// Needs no read beforehand, and repeating it with the same value changes nothing.
void DiscordRPCClient::set_mute(bool muted) {
  try {
    _command("SET_VOICE_SETTINGS", Json{{"mute", muted}}, 5.0);
  } catch (...) {
  }
}

void DiscordRPCClient::toggle_deafen() {
  const Json cur = get_voice_settings();
  try {
    _command("SET_VOICE_SETTINGS", _toggle_args(cur, "deaf"), 5.0);
  } catch (...) {
  }
}

// Flips one boolean inside the nested "mode" object. Only that key is sent, wrapped again in
// "mode"; the other mode settings are not echoed back.
void DiscordRPCClient::toggle_voice_mode(const QString& mode_key) {
  const Json cur = get_voice_settings();
  try {
    const Json mode = cur.value("mode", Json::object());
    const std::string key = to_std(mode_key);
    Json args = Json::object();
    args["mode"] = _toggle_args(mode.is_object() ? mode : Json::object(), key.c_str());
    _command("SET_VOICE_SETTINGS", args, 5.0);
  } catch (...) {
  }
}

Json DiscordRPCClient::get_channel(const QString& channel_id) {
  try {
    const auto a = _command("GET_CHANNEL", Json{{"channel_id", to_std(channel_id)}}, 10.0);
    if (!a || is_error(*a)) return Json();
    return data_of(*a);
  } catch (...) {
    return Json();
  }
}

// With no channel the key is still sent, as an explicit JSON null, which tells Discord to leave
// the current voice channel.
void DiscordRPCClient::select_voice_channel(const std::optional<QString>& channel_id) {
  try {
    Json args = Json::object();
    args["channel_id"] = channel_id ? Json(to_std(*channel_id)) : Json();
    _command("SELECT_VOICE_CHANNEL", args, 5.0);
  } catch (...) {
  }
}

void DiscordRPCClient::select_text_channel(const QString& channel_id) {
  try {
    _command("SELECT_TEXT_CHANNEL", Json{{"channel_id", to_std(channel_id)}}, 5.0);
  } catch (...) {
  }
}

// Empty texts are left out of the activity instead of being sent as empty strings. The process id
// tells Discord which program the activity belongs to.
void DiscordRPCClient::set_activity(const QString& name, const QString& details, const QString& state) {
  try {
    Json activity = Json::object();
    activity["type"] = 0;
    if (!name.isEmpty()) activity["name"] = to_std(name);
    if (!details.isEmpty()) activity["details"] = to_std(details);
    if (!state.isEmpty()) activity["state"] = to_std(state);
    Json args = Json::object();
    args["pid"] = static_cast<qint64>(QCoreApplication::applicationPid());
    args["activity"] = activity;
    _command("SET_ACTIVITY", args, 5.0);
  } catch (...) {
  }
}

// Without settings this only hands out what is cached, possibly null: it reads no keyring, builds
// nothing and does not check that the stream is still up.
std::shared_ptr<DiscordRPCClient> _get_discord_client(QSettings* settings) {
  if (!settings) return discord_cache().get();
  return _get_discord_client_for(settings->value(QStringLiteral("discord_client_id"), QString()).toString());
}

std::shared_ptr<DiscordRPCClient> _get_discord_client_for(const QString& client_id) {
  // Read before the lock is taken: the keyring may take its whole time-out, and the window's
  // thread takes this lock too (a form's Save or Forget).
  const QString token = _get_secret(QStringLiteral("discord_access_token"));
  if (token.isEmpty() || client_id.isEmpty()) return nullptr;
  const QString secret = _get_secret(QStringLiteral("discord_client_secret"));
  // Held through the connection attempt below, so threads that ask at the same time do not each
  // build a client; the later ones find the finished one in the cache. Cancelled work gives up
  // waiting and gets null.
  if (!_lock_unless_cancelled(_discord_client_lock)) return nullptr;
  std::lock_guard<std::timed_mutex> lock(_discord_client_lock, std::adopt_lock);
  // The separator keeps id and token apart: without it, "12" with "3a" and "123" with "a" would
  // give the same key. The secret is not part of the key, because only exchange_token uses it and
  // a rebuild signs in with the token.
  const QString key = client_id + QChar(0x1f) + token;
  // A client whose stream broke (the Discord app quit or restarted) is rebuilt as if its key
  // had changed; while the stream is up, no IPC happens here.
  if (auto cached = discord_cache().get(); cached && discord_cache().key() == key && cached->connected())
    return cached;
  auto fresh = std::make_shared<DiscordRPCClient>(client_id, secret);
  // The new client is signed in before the cache is touched, so a failed attempt never puts an
  // unusable client there.
  if (!fresh->_open_authenticated(token)) return nullptr;
  discord_cache().clear();  // the same key may be cached with a broken stream
  return discord_cache().refresh(key, [&] { return fresh; });
}

void _close_discord_client() {
  // A thread building a client holds the lock while Discord keeps it waiting: quit waits for
  // it only within its time (the thread's cancel flag, raised at quit, ends that wait soon).
  std::unique_lock<std::timed_mutex> lock(_discord_client_lock, std::defer_lock);
  if (!_quit_clock_running()) {
    lock.lock();
  } else if (!lock.try_lock_for(std::chrono::milliseconds(_quit_wait_ms(1000)))) {
    qWarning("Quit: the Discord client is still in use; it is not closed");
    return;
  }
  // Closed explicitly before the cache lets go, because other threads may still hold a reference.
  // Their client object survives, but its stream is gone and their next command fails at once.
  if (auto c = discord_cache().get()) {
    try {
      c->close();
    } catch (...) {
      qDebug("Closing the cached Discord client failed");
    }
  }
  discord_cache().clear();
}

}  // namespace ostrel
