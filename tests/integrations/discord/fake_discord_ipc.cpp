/*
 * Runs one accept thread that waits on the listening socket and a stop pipe, and gives each
 * connection its own thread. That thread reads frames in a loop, records each one, copies the
 * scripted replies under the mutex, offers the frame to the hook and otherwise sends a built-in
 * answer. Tests change the script and read the records from their own thread through the same
 * mutex. Shutting down follows a fixed order: accept thread, connection threads, then descriptors.
 */
#include "fake_discord_ipc.h"

#include <QDir>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ostrel::test {

QString discord_slot_path(int n) {
  return QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR")) + QStringLiteral("/discord-ipc-%1").arg(n);
}

// A stream socket may deliver fewer bytes than asked for, so this loops until n have arrived. End
// of stream or an error part-way gives false.
bool FakeDiscordConn::read_exact(char* buf, int n) {
  int got = 0;
  while (got < n) {
    const ssize_t r = ::recv(_fd, buf + got, static_cast<size_t>(n - got), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<int>(r);
  }
  return true;
}

// The header is two little-endian 32-bit numbers, opcode then body length: bytes 01 00 00 00 0E 01
// 00 00 mean opcode 1 and 14 + 256 = 270 bytes. A body that isn't valid JSON still returns true,
// with a discarded value as payload.
bool FakeDiscordConn::read_frame(quint32* op, Json* payload) {
  unsigned char h[8];
  if (!read_exact(reinterpret_cast<char*>(h), 8)) return false;
  quint32 o = 0, len = 0;
  for (int i = 0; i < 4; ++i) {
    o |= quint32(h[i]) << (8 * i);
    len |= quint32(h[4 + i]) << (8 * i);
  }
  std::string body(len, '\0');
  if (len && !read_exact(body.data(), static_cast<int>(len))) return false;
  *op = o;
  *payload = Json::parse(body, nullptr, false);
  return true;
}

bool FakeDiscordConn::send_raw(const QByteArray& bytes) {
  const char* p = bytes.constData();
  int left = bytes.size();
  while (left > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the test process.
    const ssize_t n = ::send(_fd, p, static_cast<size_t>(left), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<int>(n);
  }
  return true;
}

// Mirrors read_frame(): opcode 1 with the body {} goes out as 01 00 00 00 02 00 00 00 and the two
// body bytes.
bool FakeDiscordConn::send(quint32 op, const Json& payload) {
  const std::string body = payload.dump();
  QByteArray out(8, '\0');
  const quint32 len = static_cast<quint32>(body.size());
  for (int i = 0; i < 4; ++i) {
    out[i] = char((op >> (8 * i)) & 0xff);
    out[4 + i] = char((len >> (8 * i)) & 0xff);
  }
  return send_raw(out + QByteArray::fromStdString(body));
}

// Shuts the stream down but leaves the descriptor open, because stop() closes it. Closing it here
// too could hit a reused number.
void FakeDiscordConn::close_now() { ::shutdown(_fd, SHUT_RDWR); }

// Copies cmd and nonce from the request so the client can match the reply to it; a missing nonce
// becomes null.
Json FakeDiscordIpc::answer(const Json& frame, const Json& data) {
  Json a = Json::object();
  a["cmd"] = frame.value("cmd", "");
  a["data"] = data;
  a["evt"] = nullptr;
  a["nonce"] = frame.value("nonce", Json());
  return a;
}

FakeDiscordIpc::FakeDiscordIpc(const QString& path) : _path(path) {
  // bind() fails if a socket file is left at this path.
  QFile::remove(path);
  _listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray p = path.toLocal8Bit();
  std::memcpy(addr.sun_path, p.constData(), static_cast<size_t>(p.size()));
  if (::bind(_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(_listen_fd, 16) != 0)
    qFatal("fake Discord IPC cannot listen on %s: %s", p.constData(), strerror(errno));
  if (::pipe(_stop_pipe) != 0) qFatal("pipe");
  _accept_thread = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{_listen_fd, POLLIN, 0}, {_stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before accepting, so a connection still waiting when stop() is called isn't taken.
      if (fds[1].revents) return;
      const int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Both counters go up before the thread starts, so serve() can't lower _open first.
      ++_accepted;
      ++_open;
      std::lock_guard<std::mutex> l(_m);
      _conn_fds.push_back(fd);
      _conn_threads.emplace_back([this, fd] { serve(fd); });
    }
  });
}

FakeDiscordIpc::~FakeDiscordIpc() { stop(); }

void FakeDiscordIpc::stop() {
  // The destructor calls stop() again after an explicit stop; only the first call does the work.
  if (_stopping.exchange(true)) return;
  const char c = 'x';
  (void)!::write(_stop_pipe[1], &c, 1);
  // Once this thread has ended, no connection can be added behind the steps below.
  _accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(_m);
    // Wakes threads blocked in recv(), which then see the end of the stream.
    for (int fd : _conn_fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(_conn_threads);
  }
  // Joined without the lock, because serve() takes _m for each frame and would deadlock. The
  // descriptors are closed only afterwards, when no thread uses them.
  for (auto& t : threads) t.join();
  for (int fd : _conn_fds) ::close(fd);
  ::close(_listen_fd);
  ::close(_stop_pipe[0]);
  ::close(_stop_pipe[1]);
  QFile::remove(_path);
}

void FakeDiscordIpc::set_hook(Hook h) {
  std::lock_guard<std::mutex> l(_m);
  _hook = std::move(h);
}
void FakeDiscordIpc::set_handshake_reply(const Json& reply, bool silent) {
  std::lock_guard<std::mutex> l(_m);
  _handshake = reply;
  // Null is itself a scripted reply, so a flag has to tell it from "not set".
  _handshake_set = true;
  _handshake_silent = silent;
}
void FakeDiscordIpc::set_voice_settings(const Json& s) {
  std::lock_guard<std::mutex> l(_m);
  _voice = s;
}
void FakeDiscordIpc::set_selected_channel(const Json& c) {
  std::lock_guard<std::mutex> l(_m);
  _channel = c;
}
std::vector<Json> FakeDiscordIpc::frames() const {
  std::lock_guard<std::mutex> l(_m);
  return _frames;
}
std::vector<quint32> FakeDiscordIpc::opcodes() const {
  std::lock_guard<std::mutex> l(_m);
  return _ops;
}

void FakeDiscordIpc::serve(int fd) {
  FakeDiscordConn conn(fd);
  quint32 op = 0;
  Json frame;
  while (conn.read_frame(&op, &frame)) {
    Hook hook;
    Json handshake, voice, channel;
    bool hs_set, hs_silent;
    std::string token;
    {
      std::lock_guard<std::mutex> l(_m);
      // Recorded before any answer goes out, so a client that has its reply will find the frame in
      // frames().
      _frames.push_back(frame);
      _ops.push_back(op);
      hook = _hook;
      handshake = _handshake;
      hs_set = _handshake_set;
      hs_silent = _handshake_silent;
      voice = _voice;
      channel = _channel;
      token = _token;
    }
    const QString cmd = op == 0 ? QStringLiteral("HANDSHAKE")
                                : QString::fromStdString(frame.is_object() ? frame.value("cmd", "") : "");
    // Runs without the lock, so a hook may call the setters or frames(). It comes first and can
    // replace the handshake too.
    if (hook && hook(conn, cmd, frame)) continue;
    if (op == 0) {
      if (hs_silent) continue;
      if (hs_set && handshake.is_null()) {
        conn.close_now();
        break;
      }
      conn.send(1, hs_set ? handshake
                          : Json{{"cmd", "DISPATCH"}, {"data", {{"v", 1}}}, {"evt", "READY"}, {"nonce", nullptr}});
      continue;
    }
    if (cmd == "AUTHORIZE") {
      conn.send(1, answer(frame, {{"code", "the-code"}}));
    } else if (cmd == "AUTHENTICATE") {
      if (frame["args"].value("access_token", "") == token)
        conn.send(1, answer(frame, {{"user", {{"id", "1"}}}}));
      else {
        Json a = answer(frame, {{"code", 4009}, {"message", "Invalid access token"}});
        // answer() leaves evt null; a rejected token has to be marked as an error.
        a["evt"] = "ERROR";
        conn.send(1, a);
      }
    } else if (cmd == "GET_VOICE_SETTINGS") {
      conn.send(1, answer(frame, voice));
    } else if (cmd == "GET_SELECTED_VOICE_CHANNEL") {
      conn.send(1, answer(frame, channel));
    } else {
      // Other commands get their own args back as data, or an empty object if they sent none.
      conn.send(1, answer(frame, frame.value("args", Json::object())));
    }
  }
  --_open;
}

}  // namespace ostrel::test
