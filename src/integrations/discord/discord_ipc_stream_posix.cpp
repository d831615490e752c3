// Unix stream socket endpoint (Linux and macOS).
#include "integrations/discord/discord_ipc_stream.h"

#include "core/peer_writes.h"
#include "core/socket_posix.h"

#include <QtDebug>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

namespace ostrel {

namespace {

// Owns the connected descriptor and closes it only on destruction, so a reader on another thread
// never polls a number that shutdown has already released.
class UnixIpcStream : public DiscordIpcStream {
 public:
  explicit UnixIpcStream(int fd) : _fd(fd) {}
  ~UnixIpcStream() override { ::close(_fd); }

  bool write_all(const QByteArray& data) override {
    // A client that stops reading holds this thread no longer than the deadline.
    return _send_all_within(_fd, data.constData(), static_cast<size_t>(data.size()), PEER_WRITE_DEADLINE_MS);
  }

  int read_some(char* buf, int n, Deadline deadline) override {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Checked before polling, so a deadline that has passed gives READ_TIMEOUT even if bytes are
      // waiting. The cast drops fractions: 0.9 ms left counts as none.
      if (left.count() <= 0) return READ_TIMEOUT;
      pollfd pfd{_fd, POLLIN, 0};
      // The cap keeps the wait within the int that poll takes; 1 << 30 ms is about 12 days, after
      // which the loop would poll again.
      const int pr = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (pr < 0) {
        if (errno == EINTR) continue;
        return READ_ERROR;
      }
      if (pr == 0) continue;  // the loop re-checks the deadline
      // A hang-up or socket error also wakes poll; recv then tells them apart as end of stream or
      // failure.
      const ssize_t got = ::recv(_fd, buf, static_cast<size_t>(n), 0);
      if (got > 0) return static_cast<int>(got);
      if (got == 0) return READ_EOF;
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return READ_ERROR;
    }
  }

  // Wakes a read waiting in poll, whose recv then finds the end of the stream. The descriptor
  // itself stays open.
  void shutdown() override { ::shutdown(_fd, SHUT_RDWR); }

 private:
  int _fd;
};

// Asks the system which user is at the other end of a connected socket. On failure it returns
// false and leaves `uid` untouched.
bool peer_uid(int fd, long long* uid) {
#if defined(SO_PEERCRED)
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *uid = cred.uid;
  return true;
#else
  uid_t u;
  gid_t g;
  if (::getpeereid(fd, &u, &g) != 0) return false;
  *uid = u;
  return true;
#endif
}

}  // namespace

std::unique_ptr<DiscordIpcStream> _open_discord_ipc(const QString& path) {
  const QByteArray p = path.toLocal8Bit();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, to leave room for the terminating zero that the cleared `addr`
  // supplies: a 108-byte field takes a path of at most 107 bytes.
  if (p.size() >= static_cast<int>(sizeof(addr.sun_path))) return nullptr;
  std::memcpy(addr.sun_path, p.constData(), static_cast<size_t>(p.size()));
  const int fd = _socket_cloexec(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return nullptr;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return nullptr;
  }
  long long uid = -1;
  // Runs after connect, since the peer is known only then, and before any byte is exchanged. A
  // user that cannot be determined is refused like a foreign one.
  if (!peer_uid(fd, &uid) || !_discord_peer_trusted(uid, static_cast<long long>(::geteuid()))) {
    qWarning().noquote() << QStringLiteral("Discord IPC endpoint %1 belongs to another user; not using it").arg(path);
    ::close(fd);
    return nullptr;
  }
  // From here the stream owns the descriptor; each earlier exit closes it by hand.
  return std::make_unique<UnixIpcStream>(fd);
}

}  // namespace ostrel
