#pragma once
// A Discord desktop-app stand-in: listens on a Unix socket (a discord-ipc-<n> path in the
// test's private runtime folder), speaks the 8-byte framing and answers scripted replies.
// Every frame it receives is recorded.
#include "core/json.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::test {

class FakeDiscordConn {
 public:
  explicit FakeDiscordConn(int fd) : _fd(fd) {}
  // Reads one frame; false at the end of the stream.
  bool read_frame(quint32* op, Json* payload);
  // False once the client has gone (its end closed).
  bool send(quint32 op, const Json& payload);
  bool send_raw(const QByteArray& bytes);
  void close_now();
  int fd() const { return _fd; }

 private:
  bool read_exact(char* buf, int n);
  int _fd;
};

class FakeDiscordIpc {
 public:
  // Return true when the hook answered (or chose silence); false for the default answer.
  using Hook = std::function<bool(FakeDiscordConn& conn, const QString& cmd, const Json& frame)>;

  explicit FakeDiscordIpc(const QString& path);
  ~FakeDiscordIpc();
  void stop();

  QString path() const { return _path; }
  void set_hook(Hook h);
  // Answer to the handshake: READY unless set (null: close the stream; "silent": nothing).
  void set_handshake_reply(const Json& reply, bool silent = false);
  void set_voice_settings(const Json& s);
  void set_selected_channel(const Json& c);
  void set_valid_token(const std::string& t) { std::lock_guard<std::mutex> l(_m); _token = t; }

  std::vector<Json> frames() const;       // payloads received, in order
  std::vector<quint32> opcodes() const;
  int connections() const { return _accepted; }
  int open_connections() const { return _open; }
  void clear() { std::lock_guard<std::mutex> l(_m); _frames.clear(); _ops.clear(); }

  static Json answer(const Json& frame, const Json& data);

 private:
  void serve(int fd);
  QString _path;
  int _listen_fd = -1;
  int _stop_pipe[2] = {-1, -1};
  std::thread _accept_thread;
  mutable std::mutex _m;
  std::vector<std::thread> _conn_threads;
  std::vector<int> _conn_fds;
  std::vector<Json> _frames;
  std::vector<quint32> _ops;
  Hook _hook;
  Json _handshake = Json();
  bool _handshake_set = false, _handshake_silent = false;
  Json _voice = Json::object();
  Json _channel = Json();
  std::string _token = "good-token";
  std::atomic<int> _accepted{0}, _open{0};
  std::atomic<bool> _stopping{false};
};

// The path of slot n in the test's runtime folder.
QString discord_slot_path(int n);

}  // namespace ostrel::test
