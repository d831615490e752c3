// Winsock: SO_EXCLUSIVEADDRUSE instead of SO_REUSEADDR, which on Windows would let a second
// listener take a port that is in use; sockets are not inherited by child processes.
#include "integrations/spotify/redirect_socket.h"

#include "core/peer_writes.h"
#include "core/windows_error_win.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>

namespace ostrel {

namespace {

SOCKET sock_of(qintptr h) { return static_cast<SOCKET>(h); }

// Winsock must be started once per process before the first socket call; it stays up until
// the process ends.
bool winsock_ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ok;
}

[[noreturn]] void fail_last() {
  const int err = WSAGetLastError();
  throw std::runtime_error("[WinError " + std::to_string(err) + "] " + _windows_error_text(static_cast<unsigned long>(err)).toStdString());
}

bool readable_within(SOCKET s, int timeout_ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return ::select(0, &set, nullptr, nullptr, &tv) > 0;
}

}  // namespace

RedirectSocket RedirectSocket::listen_loopback(quint16 port) {
  if (!winsock_ready()) fail_last();
  RedirectSocket listener(static_cast<qintptr>(
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  if (!listener.valid()) fail_last();
  const SOCKET s = sock_of(listener._handle);
  const BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 8) != 0) fail_last();
  return listener;
}

RedirectSocket RedirectSocket::accept_within(int timeout_ms) {
  if (!valid() || !readable_within(sock_of(_handle), timeout_ms)) return RedirectSocket();
  const SOCKET c = ::accept(sock_of(_handle), nullptr, nullptr);
  if (c == INVALID_SOCKET) return RedirectSocket();
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  return RedirectSocket(static_cast<qintptr>(c));
}

int RedirectSocket::receive_within(char* buf, int size, int timeout_ms) {
  if (!valid()) return 0;
  if (!readable_within(sock_of(_handle), timeout_ms)) return -1;
  const int n = ::recv(sock_of(_handle), buf, size, 0);
  return n > 0 ? n : 0;
}

void RedirectSocket::send_all(const QByteArray& data) {
  if (!valid()) return;
  // Each send waits no longer than the whole write may take, and the whole write no longer
  // than its deadline (core/peer_writes.h).
  const DWORD wait_ms = PEER_WRITE_DEADLINE_MS;
  ::setsockopt(sock_of(_handle), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&wait_ms), sizeof wait_ms);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PEER_WRITE_DEADLINE_MS);
  int done = 0;
  while (valid() && done < data.size() && std::chrono::steady_clock::now() < deadline) {
    const int n = ::send(sock_of(_handle), data.constData() + done, data.size() - done, 0);
    if (n <= 0) return;
    done += n;
  }
}

void RedirectSocket::close() {
  if (_handle != -1) ::closesocket(sock_of(_handle));
  _handle = -1;
}

}  // namespace ostrel
