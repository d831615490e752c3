#pragma once
// The Discord desktop app's local RPC: sign-in (approve in the app, exchange the code for a
// token, authenticate) and the user's voice state. One exchange at a time per client: the
// write of a command and the read of its answer never interleave with another caller's.
#include "core/json_fwd.h"

#include <QList>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ostrel {

class DiscordIpcStream;

struct DiscordVoiceUser {
  QString user_id;
  QString username;
  int volume = 100;
};

// Where the token exchange goes: Discord's web API host. Tests point it at a loopback fake.
QString _discord_api_base();
void _set_discord_api_base(const QString& base);

class DiscordRPCClient {
 public:
  static const QStringList SCOPES;
  static constexpr quint32 _OP_HANDSHAKE = 0;
  static constexpr quint32 _OP_FRAME = 1;
  static constexpr quint32 _OP_CLOSE = 2;
  // A peer frame longer than this is refused (and the stream closed).
  static constexpr quint32 MAX_FRAME_BYTES = 1u << 20;
  // What one answer's wait reads besides the answer (events, late answers of other commands):
  // a peer that sends more floods, and is dropped like a broken one. Discord itself sends a
  // few at most, since the client subscribes to nothing.
  static constexpr int MAX_FRAMES_PASSED_OVER = 64;
  static constexpr qint64 MAX_BYTES_PASSED_OVER = 4 * 1024 * 1024;

  DiscordRPCClient(const QString& client_id, const QString& client_secret);
  ~DiscordRPCClient();
  DiscordRPCClient(const DiscordRPCClient&) = delete;
  DiscordRPCClient& operator=(const DiscordRPCClient&) = delete;

  const QString& client_id() const { return _client_id; }

  static QString _pipe_path(int n);
  bool _connect_pipe();
  bool check_discord_running();
  bool connected() const;
  void close();
  // Closes and refuses any later connect or token exchange: ends a sign-in that waits on the
  // Discord app or the network. Any thread.
  void abort();

  // Framing. `_send` throws on a broken stream; the reads throw on a read failure or a payload
  // that is not JSON. A missing payload means no whole frame arrived in time.
  using Frame = std::pair<std::optional<quint32>, std::optional<Json>>;
  void _send(quint32 opcode, const Json& payload);
  Frame _recv_one(double timeout = 30.0);
  // The answer to the command sent with `nonce` (empty: the next frame that is not a
  // speaking event); answers carrying another nonce are passed over, up to the bounds above
  // (past them the stream is closed and this throws).
  Frame _recv(double timeout = 30.0, const QString& nonce = QString());
  static QByteArray _encode_frame(quint32 opcode, const Json& payload);

  // Sign-in. Each gives a result or an error text (the result then null / false).
  std::pair<QString, QString> authorize(const QStringList& scopes = {});
  std::pair<Json, QString> exchange_token(const QString& code);
  std::pair<bool, QString> authenticate(const QString& access_token);

  // Commands: failures are swallowed; getters give their empty result.
  Json get_selected_voice_channel();
  QList<DiscordVoiceUser> get_voice_users();
  void set_user_voice_settings(const QString& user_id, std::optional<double> volume = std::nullopt,
                               std::optional<bool> mute = std::nullopt);
  Json get_voice_settings();
  void set_voice_settings(std::optional<double> input_volume, std::optional<double> output_volume);
  void toggle_mute();
  void set_mute(bool muted);
  void toggle_deafen();
  void toggle_voice_mode(const QString& mode_key);
  Json get_channel(const QString& channel_id);
  void select_voice_channel(const std::optional<QString>& channel_id);
  void select_text_channel(const QString& channel_id);
  void set_activity(const QString& name = QString(), const QString& details = QString(),
                    const QString& state = QString());

  // For tests: how long the user has to approve in the Discord app (seconds).
  void set_approval_timeout(double s) { _approval_timeout_s = s; }
  // For tests: talk over `stream` as if the endpoint had been opened.
  void _use_stream(std::shared_ptr<DiscordIpcStream> stream) {
    std::lock_guard<std::mutex> l(_pipe_mutex);
    _pipe = std::move(stream);
  }

  // Handshake and AUTHENTICATE on a fresh connection; the accessor's rebuild.
  bool _open_authenticated(const QString& access_token);

 private:
  std::shared_ptr<DiscordIpcStream> _stream() const;
  bool _read_exact(DiscordIpcStream& s, char* buf, int n, std::chrono::steady_clock::time_point deadline);
  // One frame, and the length of its payload.
  Frame _read_frame(double timeout, quint32* length);
  // One command exchange under the client's lock; the answer's payload, or none.
  std::optional<Json> _command(const char* cmd, const Json& args, double timeout);
  std::optional<Json> _handshake(double timeout);
  Json _toggle_args(const Json& current, const char* key);

  QString _client_id;
  QString _client_secret;
  mutable std::mutex _pipe_mutex;  // guards _pipe (the pointer)
  std::shared_ptr<DiscordIpcStream> _pipe;
  std::timed_mutex _io_lock;  // one exchange at a time
  double _approval_timeout_s = 120.0;
  std::atomic<bool> _aborted{false};
};

// The users of a GET_SELECTED_VOICE_CHANNEL answer's data (its "voice_states"), the first
// kMaxVoiceUsers of them.
inline constexpr size_t kMaxVoiceUsers = 500;
QList<DiscordVoiceUser> _discord_voice_users(const Json& channel);

// The process-wide authenticated client (see HomeAssistant's accessor for the rules).
std::shared_ptr<DiscordRPCClient> _get_discord_client(QSettings* settings = nullptr);
// The same for a `discord_client_id` read beforehand (work off the GUI thread).
std::shared_ptr<DiscordRPCClient> _get_discord_client_for(const QString& client_id);
// Closes and drops the cached client, so no macro or slider keeps using it.
void _close_discord_client();

}  // namespace ostrel
