// Named-pipe endpoint (Windows). Reads poll the pipe every 100 ms until the deadline.
#include "integrations/discord/discord_ipc_stream.h"

#include <QtDebug>

#include <atomic>
#include <thread>
#include <vector>
#include <windows.h>

namespace ostrel {

namespace {

// The first call has no buffer and only learns the size, the second fills it. The result is a
// TOKEN_USER whose SID pointer leads into the same buffer, so the vector must outlive any use of
// it. Empty on failure.
std::vector<char> token_user(HANDLE token) {
  DWORD len = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::vector<char> buf(len);
  if (!len || !GetTokenInformation(token, TokenUser, buf.data(), len, &len)) buf.clear();
  return buf;
}

// Returns the user data of a process, or an empty vector when the process or its token cannot be
// opened.
std::vector<char> process_user(DWORD pid) {
  std::vector<char> out;
  HANDLE proc = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!proc) return out;
  HANDLE token = nullptr;
  if (OpenProcessToken(proc, TOKEN_QUERY, &token)) {
    out = token_user(token);
    CloseHandle(token);
  }
  CloseHandle(proc);
  return out;
}

bool same_user_as_us(HANDLE pipe) {
  ULONG server_pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &server_pid)) return false;
  const std::vector<char> theirs = process_user(server_pid);
  const std::vector<char> ours = process_user(GetCurrentProcessId());
  // If either user is unknown the answer is no; this also keeps the casts below from reading an
  // empty buffer.
  if (theirs.empty() || ours.empty()) return false;
  auto* a = reinterpret_cast<const TOKEN_USER*>(theirs.data());
  auto* b = reinterpret_cast<const TOKEN_USER*>(ours.data());
  // Compares the SIDs by content, as the two pointers lead into different buffers.
  return EqualSid(a->User.Sid, b->User.Sid) != FALSE;
}

class PipeStream : public DiscordIpcStream {
 public:
  explicit PipeStream(HANDLE h) : _h(h) {}
  ~PipeStream() override { CloseHandle(_h); }

  bool write_all(const QByteArray& data) override {
    const char* p = data.constData();
    DWORD left = static_cast<DWORD>(data.size());
    // WriteFile may take only part of the data, so the loop moves on by what was written until
    // nothing is left.
    while (left > 0) {
      DWORD wrote = 0;
      if (!WriteFile(_h, p, left, &wrote, nullptr)) return false;
      p += wrote;
      left -= wrote;
    }
    // Waits until the other end has read what was written; its result does not change the answer.
    FlushFileBuffers(_h);
    return true;
  }

  int read_some(char* buf, int n, Deadline deadline) override {
    for (;;) {
      if (_closed) return READ_EOF;
      DWORD avail = 0;
      // Peeking first keeps ReadFile from blocking past the deadline on an empty pipe. The request
      // is also cut to what is there: with 10 bytes waiting and `n` of 4, it reads 4 and leaves 6
      // for the next call.
      if (PeekNamedPipe(_h, nullptr, 0, nullptr, &avail, nullptr)) {
        if (avail > 0) {
          DWORD got = 0;
          const DWORD want = avail < static_cast<DWORD>(n) ? avail : static_cast<DWORD>(n);
          if (ReadFile(_h, buf, want, &got, nullptr) && got > 0) return static_cast<int>(got);
        }
      } else if (GetLastError() == ERROR_BROKEN_PIPE) {
        return READ_EOF;
      }
      // Tested after the peek, so even a past deadline gets one look at the pipe. The sleep below
      // can overrun the deadline by about 100 ms.
      if (std::chrono::steady_clock::now() >= deadline) return READ_TIMEOUT;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Only raises a flag, which a waiting read sees on its next pass. The handle stays open until
  // destruction, so that read never uses a closed one.
  void shutdown() override { _closed = true; }

 private:
  HANDLE _h;
  std::atomic<bool> _closed{false};
};

}  // namespace

std::unique_ptr<DiscordIpcStream> _open_discord_ipc(const QString& path) {
  // Whoever serves the pipe may learn who we are but never act as us.
  HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(path.utf16()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  // Done before any data is exchanged. No stream owns the handle yet, so a refusal has to close it
  // here.
  if (!same_user_as_us(h)) {
    qWarning().noquote() << QStringLiteral("Discord IPC endpoint %1 belongs to another user; not using it").arg(path);
    CloseHandle(h);
    return nullptr;
  }
  return std::make_unique<PipeStream>(h);
}

}  // namespace ostrel
