/*
 * Accepts connections and reads from them on one thread, without ever writing a reply. Both
 * constructors prepare the listening socket first and then start run(), which polls that socket
 * together with the open clients. The mutex guards the client list and the recorded request lines,
 * while the counters and the stop flag are atomic. stop() joins the thread, which closes the
 * clients as it leaves.
 */
#include "support/silent_listener.h"

#include <QFile>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace ostrel::test {

int listen_on_loopback(quint16* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname() below reads back which one it was.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  if (port) *port = ntohs(a.sin_port);
  return fd;
}

SilentListener::SilentListener() {
  _listen_fd = listen_on_loopback(&_port);
  if (_listen_fd < 0) throw std::runtime_error("silent listener: cannot listen on a loopback port");
  _thread = std::thread([this] { run(); });
}

SilentListener::SilentListener(const QString& unix_path) : _unix_path(unix_path) {
  _listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const QByteArray p = QFile::encodeName(unix_path);
  // The path needs room for its ending zero byte, so a length equal to the array size is already
  // too long.
  if (p.size() >= static_cast<int>(sizeof a.sun_path)) throw std::runtime_error("silent listener: path too long");
  std::memcpy(a.sun_path, p.constData(), static_cast<size_t>(p.size()));
  ::unlink(p.constData());
  // bind() refuses a path that exists, hence the unlink() just before it.
  if (::bind(_listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(_listen_fd, 64) != 0)
    throw std::runtime_error("silent listener: cannot listen on the socket path");
  _thread = std::thread([this] { run(); });
}

SilentListener::~SilentListener() { stop(); }

QString SilentListener::base() const { return QStringLiteral("http://127.0.0.1:%1").arg(_port); }

int SilentListener::open_now() const {
  std::lock_guard<std::mutex> l(_m);
  return static_cast<int>(_clients.size());
}

QStringList SilentListener::requests() const {
  std::lock_guard<std::mutex> l(_m);
  return _requests;
}

void SilentListener::stop() {
  _stop = true;
  // The thread polls the listening descriptor, so it must have ended before that descriptor is
  // closed.
  if (_thread.joinable()) _thread.join();
  if (_listen_fd >= 0) ::close(_listen_fd);
  _listen_fd = -1;
  if (!_unix_path.isEmpty()) ::unlink(QFile::encodeName(_unix_path).constData());
}

void SilentListener::run() {
  // Entry i belongs to _clients[i]; whatever adds to or erases from one list must do the same to
  // the other.
  std::vector<QByteArray> heads;  // what each open connection sent before its first line end
  while (!_stop) {
    std::vector<pollfd> fds{{_listen_fd, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> l(_m);
      for (int fd : _clients) fds.push_back({fd, POLLIN, 0});
    }
    // The 20 ms limit lets an idle loop notice _stop soon after it is set.
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard<std::mutex> l(_m);
        _clients.push_back(fd);
        heads.emplace_back();
        ++_accepted;
      }
    }
    // Starts at 1 because entry 0 is the listening socket. A client accepted just above is not in
    // fds yet and is read on the next turn.
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      std::lock_guard<std::mutex> l(_m);
      // Looked up by descriptor, since an erase earlier in this loop shifts the positions: with
      // clients 7, 8, 9, once 7 is gone, 8 sits at 0 although its poll entry is still 2.
      const auto it = std::find(_clients.begin(), _clients.end(), fds[i].fd);
      if (it == _clients.end()) continue;
      const size_t at = static_cast<size_t>(it - _clients.begin());
      if (n <= 0) {
        // The client hung up: so does this side.
        ::close(fds[i].fd);
        _clients.erase(it);
        heads.erase(heads.begin() + static_cast<long>(at));
        continue;
      }
      _bytes += n;
      QByteArray& head = heads[at];
      if (head.contains('\n')) continue;  // its request line is recorded already
      head.append(buf, static_cast<int>(n));
      // A request line may arrive in pieces: "GET /a" is kept until "pi HTTP/1.1" and the line end
      // follow, then recorded as one line, without its carriage return.
      const int end = head.indexOf('\n');
      if (end >= 0) _requests << QString::fromUtf8(head.left(end)).trimmed();
    }
  }
  std::lock_guard<std::mutex> l(_m);
  for (int fd : _clients) ::close(fd);
  _clients.clear();
}

}  // namespace ostrel::test
