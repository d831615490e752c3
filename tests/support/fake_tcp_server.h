#pragma once
// A line-command TCP server on loopback for printer tests: each connection sends one command
// ending in "\r\n"; a handler decides the reply bytes and whether the server then closes or
// keeps the connection open in silence. Runs on its own thread; every command is recorded.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace ostrel::test {

class FakeTcpServer {
 public:
  struct Reply {
    QByteArray bytes;
    bool close = true;  // false: keep the connection open without a word until the client goes
    // > 0: the bytes leave in pieces of exactly this size, each on the wire before the next
    // is written, so a reader never meets a piece cut short by the network.
    int piece = 0;
  };
  using Handler = std::function<Reply(const QString& command)>;

  explicit FakeTcpServer(Handler handler);
  ~FakeTcpServer();
  quint16 port() const { return _port; }
  QStringList commands() const;

 private:
  void run();
  void serve(int fd);

  Handler _handler;
  int _listen_fd = -1;
  quint16 _port = 0;
  std::atomic<bool> _stop{false};
  std::thread _thread;
  mutable std::mutex _m;
  QStringList _commands;
};

}  // namespace ostrel::test
