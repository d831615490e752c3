#include "core/socket_posix.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel {

namespace {

// Where socket creation has no atomic flag (macOS) the descriptor is marked right after; the
// tool runner's spawns close every descriptor they were not given there anyway.
[[maybe_unused]] void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

void no_sigpipe([[maybe_unused]] int fd) {
#if defined(SO_NOSIGPIPE)
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

}  // namespace

int _socket_cloexec(int domain, int type, int protocol) {
#if defined(SOCK_CLOEXEC)
  const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
#else
  const int fd = ::socket(domain, type, protocol);
  if (fd >= 0) set_cloexec(fd);
#endif
  if (fd >= 0) no_sigpipe(fd);
  return fd;
}

int _accept_cloexec(int listener) {
#if defined(__linux__)
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#else
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd >= 0) set_cloexec(fd);
#endif
  if (fd >= 0) no_sigpipe(fd);
  return fd;
}

ssize_t _send_nosignal(int fd, const void* data, size_t size) {
#if defined(MSG_NOSIGNAL)
  return ::send(fd, data, size, MSG_NOSIGNAL);
#else
  return ::send(fd, data, size, 0);  // SO_NOSIGPIPE was set when the socket was made
#endif
}

}  // namespace ostrel
