/*
 * Serves one connection at a time on a worker thread: run() accepts, serve() reads up to the first
 * line end, records the command and sends what the handler returns. Waits for incoming data last
 * at most 50 ms each, so _stop is noticed soon and the destructor can join. A client held open
 * delays the next one until it hangs up.
 */
#include "support/fake_tcp_server.h"

#include "support/silent_listener.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::test {

FakeTcpServer::FakeTcpServer(Handler handler) : _handler(std::move(handler)) {
  _listen_fd = listen_on_loopback(&_port);
  // Started last, so the port is already set and the socket listening when the thread begins to
  // poll it.
  _thread = std::thread([this] { run(); });
}

FakeTcpServer::~FakeTcpServer() {
  _stop = true;
  // Joined before the socket is closed, since run() may still be polling it.
  _thread.join();
  ::close(_listen_fd);
}

QStringList FakeTcpServer::commands() const {
  std::lock_guard<std::mutex> l(_m);
  return _commands;
}

void FakeTcpServer::run() {
  while (!_stop) {
    pollfd p{_listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(_listen_fd, nullptr, nullptr);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

void FakeTcpServer::serve(int fd) {
  QByteArray in;
  while (!_stop && !in.contains("\r\n")) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<int>(n));
  }
  const QString cmd = QString::fromUtf8(in.left(in.indexOf("\r\n")));
  {
    std::lock_guard<std::mutex> l(_m);
    _commands << cmd;
  }
  const Reply r = _handler(cmd);
  if (r.piece > 0) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    for (int at = 0; at < r.bytes.size() && !_stop; at += r.piece) {
      // The last piece may be shorter: 10 bytes in pieces of 4 leave as 4, 4 and 2.
      const int n = std::min(r.piece, static_cast<int>(r.bytes.size()) - at);
      if (::send(fd, r.bytes.constData() + at, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      // Wait until the piece has left (nothing unsent in the queue): one piece, one segment.
      int unsent = 1;
      while (!_stop && ::ioctl(fd, SIOCOUTQNSD, &unsent) == 0 && unsent > 0) ::usleep(100);
    }
  } else if (!r.bytes.isEmpty()) {
    ::send(fd, r.bytes.constData(), static_cast<size_t>(r.bytes.size()), MSG_NOSIGNAL);
  }
  if (r.close) return;
  // Silent until the client hangs up (or the server ends).
  while (!_stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[64];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

}  // namespace ostrel::test
