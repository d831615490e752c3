#include "support/silent_listener.h"

#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace ostrel::test {

SilentListener::SilentListener() {
  _listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(_listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("silent listener: cannot bind a loopback port");
  socklen_t len = sizeof a;
  ::getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
  _port = ntohs(a.sin_port);
  start();
}

SilentListener::SilentListener(const QString& unix_path) : _unix_path(unix_path) {
  _listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const QByteArray p = QFile::encodeName(unix_path);
  if (p.size() >= static_cast<int>(sizeof a.sun_path)) throw std::runtime_error("silent listener: path too long");
  std::memcpy(a.sun_path, p.constData(), static_cast<size_t>(p.size()));
  ::unlink(p.constData());
  if (::bind(_listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("silent listener: cannot bind the socket path");
  start();
}

SilentListener::~SilentListener() { stop(); }

QString SilentListener::url() const { return QStringLiteral("http://127.0.0.1:%1").arg(_port); }

void SilentListener::start() {
  if (::listen(_listen_fd, 64) != 0) throw std::runtime_error("silent listener: cannot listen");
  _thread = std::thread([this] { run(); });
}

void SilentListener::stop() {
  _stop = true;
  if (_thread.joinable()) _thread.join();
  if (_listen_fd >= 0) ::close(_listen_fd);
  _listen_fd = -1;
  if (!_unix_path.isEmpty()) ::unlink(QFile::encodeName(_unix_path).constData());
}

void SilentListener::run() {
  std::vector<pollfd> fds{{_listen_fd, POLLIN, 0}};
  while (!_stop) {
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    for (size_t i = fds.size(); i-- > 1;) {
      if (!fds[i].revents) continue;
      char buf[4096];
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n > 0) {
        _bytes += n;
        continue;
      }
      // The client hung up: so does this side.
      ::close(fds[i].fd);
      fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ++_accepted;
        fds.push_back({fd, POLLIN, 0});
      }
    }
    for (pollfd& p : fds) p.revents = 0;
  }
  for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
}

}  // namespace ostrel::test
