#pragma once
// The byte stream to the Discord desktop app's local RPC endpoint: a Unix stream socket on
// Linux and macOS, a named pipe on Windows. Every read has a deadline.
#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace ostrel {

class DiscordIpcStream {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  enum : int { READ_EOF = 0, READ_TIMEOUT = -1, READ_ERROR = -2 };

  virtual ~DiscordIpcStream() = default;
  // Writes every byte; false when the stream failed.
  virtual bool write_all(const QByteArray& data) = 0;
  // Reads up to `n` bytes: the count read (>0), READ_EOF, READ_TIMEOUT at the deadline, or
  // READ_ERROR.
  virtual int read_some(char* buf, int n, Deadline deadline) = 0;
  // Ends the stream; a read waiting on another thread returns at once. Safe from any thread.
  virtual void shutdown() = 0;
};

// Opens the endpoint at `path`, or null when nothing (trusted) listens there.
std::unique_ptr<DiscordIpcStream> _open_discord_ipc(const QString& path);

// Endpoint path of slot n. `windows` picks the named-pipe form; `env` reads an environment
// variable (empty when unset).
QString _discord_ipc_path(int n, bool windows, const std::function<QByteArray(const char*)>& env);

// A local endpoint is only trusted when it runs as the same user as we do: the socket may sit
// in a shared temporary folder where anyone could listen.
inline bool _discord_peer_trusted(long long peer_uid, long long own_uid) { return peer_uid == own_uid; }

}  // namespace ostrel
