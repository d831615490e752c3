/*
 * Puts the loopback listener on plain POSIX calls. Each accept and each read first polls for the
 * caller's time limit, so a caller can look at its own stop flag between calls. Connections come
 * back as sockets of the same class, and the object that holds a descriptor closes it.
 */
#include "integrations/spotify/redirect_socket.h"

#include "core/peer_writes.h"
#include "core/socket_posix.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel {

namespace {

int fd_of(qintptr h) { return static_cast<int>(h); }

bool readable_within(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  // A hang-up or socket error also counts as readable, and the recv that follows then reports it.
  // A timeout and a failed poll both give false.
  return ::poll(&p, 1, timeout_ms) > 0;
}

}  // namespace

RedirectSocket RedirectSocket::listen_loopback(quint16 port) {
  RedirectSocket listener(_socket_cloexec(AF_INET, SOCK_STREAM, 0));
  if (!listener.valid()) throw std::runtime_error(std::strerror(errno));
  const int fd = fd_of(listener._handle);
  // Only lets a new flow take the port while the last one's connection lingers in TIME_WAIT;
  // two listeners on one port still fail here.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Network byte order: port 8721 is 0x2211 and goes out as 0x22, 0x11.
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    // The text is built before unwinding destroys the listener, so its close() cannot change errno
    // first.
    throw std::runtime_error(std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno));
  }
  return listener;
}

RedirectSocket RedirectSocket::accept_within(int timeout_ms) {
  if (!valid() || !readable_within(fd_of(_handle), timeout_ms)) return RedirectSocket();
  return RedirectSocket(_accept_cloexec(fd_of(_handle)));
}

int RedirectSocket::receive_within(char* buf, int size, int timeout_ms) {
  if (!valid()) return 0;
  if (!readable_within(fd_of(_handle), timeout_ms)) return -1;
  const ssize_t n = ::recv(fd_of(_handle), buf, static_cast<size_t>(size), 0);
  return n > 0 ? static_cast<int>(n) : 0;
}

void RedirectSocket::send_all(const QByteArray& data) {
  if (valid())
    _send_all_within(fd_of(_handle), data.constData(), static_cast<size_t>(data.size()), PEER_WRITE_DEADLINE_MS);
}

void RedirectSocket::close() {
  if (_handle != -1) ::close(fd_of(_handle));
  // Makes a second close() harmless, such as the destructor's after an explicit one.
  _handle = -1;
}

}  // namespace ostrel
