/*
 * Makes, accepts and writes to sockets so that callers need not know which platform spelling
 * applies. Where a flag can go into the creating call it is set there; elsewhere the new
 * descriptor is marked straight afterwards, before it is returned. The two send functions rely on
 * that marking where MSG_NOSIGNAL is missing, so they expect descriptors made or accepted here.
 */
#include "core/socket_posix.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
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

// A size of zero returns true without touching the descriptor. The first send comes before any
// look at the clock, so even a deadline of 0 ms delivers what the socket buffer will take at once.
// On false, part of the data may already have been sent.
bool _send_all_within(int fd, const void* data, size_t size, int deadline_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
#if defined(MSG_NOSIGNAL)
    // MSG_DONTWAIT keeps a blocking descriptor from waiting inside send, which would ignore the
    // deadline; the waiting is left to poll.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
#else
    const ssize_t n = ::send(fd, p, size, MSG_DONTWAIT);
#endif
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // errno means something only after a negative result, so zero is tested first.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLOUT, 0};
    // A time-out or an error event is not judged here: the next send and clock check decide.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace ostrel
