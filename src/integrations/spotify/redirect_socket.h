#pragma once
// The sockets of the sign-in's redirect listener on 127.0.0.1, one implementation per
// platform. A listener never shares its port: while one listens, a second on that port fails.
#include <QByteArray>
#include <QtGlobal>

namespace ostrel {

class RedirectSocket {
 public:
  RedirectSocket() = default;
  ~RedirectSocket() { close(); }
  RedirectSocket(RedirectSocket&& other) noexcept : _handle(other._handle) { other._handle = -1; }
  RedirectSocket& operator=(RedirectSocket&& other) noexcept {
    if (this != &other) {
      close();
      _handle = other._handle;
      other._handle = -1;
    }
    return *this;
  }
  RedirectSocket(const RedirectSocket&) = delete;
  RedirectSocket& operator=(const RedirectSocket&) = delete;

  // Listens on 127.0.0.1:`port`; connections are taken one at a time, a few more may wait
  // meanwhile. Throws std::runtime_error with
  // the system's error text when the port cannot be had.
  static RedirectSocket listen_loopback(quint16 port);

  // The connection that arrived within `timeout_ms`, or an invalid socket.
  RedirectSocket accept_within(int timeout_ms);
  // Up to `size` bytes that arrived within `timeout_ms`: the count (> 0), 0 when the peer
  // closed or the read failed, -1 when nothing came in time.
  int receive_within(char* buf, int size, int timeout_ms);
  // Sends every byte, or as many as the peer takes before it goes away or the write's
  // deadline (core/peer_writes.h) passes.
  void send_all(const QByteArray& data);

  bool valid() const { return _handle != -1; }
  void close();

 private:
  explicit RedirectSocket(qintptr handle) : _handle(handle) {}
  qintptr _handle = -1;  // a descriptor, or a Winsock SOCKET (INVALID_SOCKET reads as -1)
};

}  // namespace ostrel
