// libFuzzer target: what a process on the Discord socket sends, through the client's frame
// reader (header, length check, payload, JSON) and the voice users of a channel answer; the
// client reads from memory instead of the socket.
// Beyond "no crash": no frame above the 1 MiB rule is taken, a frame is handed over only
// whole, and the reader never reads past what it announced.
//
// Input: one byte picks how the peer delivers (the size of each read, and whether the stream
// ends or merely goes quiet), then the bytes.
#include "integrations/discord/discord_ipc_stream.h"
#include "integrations/discord/discord_rpc_client.h"

#include "support/fuzz_checks.h"

#include <QByteArray>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

using namespace ostrel;
using ostrel::fuzz::require;

namespace {

// The peer as a byte source: reads return at most `chunk` bytes; at the end, end of stream
// or a time-out.
class MemoryStream : public DiscordIpcStream {
 public:
  MemoryStream(const uint8_t* data, size_t size, int chunk, bool ends)
      : _data(data), _size(size), _chunk(chunk), _ends(ends) {}
  bool write_all(const QByteArray&) override { return true; }
  int read_some(char* buf, int n, Deadline) override {
    require(n > 0, "a read of no bytes");
    if (_at >= _size) return _ends ? READ_EOF : READ_TIMEOUT;
    const size_t k = std::min({static_cast<size_t>(n), static_cast<size_t>(_chunk), _size - _at});
    std::memcpy(buf, _data + _at, k);
    _at += k;
    return static_cast<int>(k);
  }
  void shutdown() override {}
  size_t at() const { return _at; }

 private:
  const uint8_t* _data;
  size_t _size, _at = 0;
  int _chunk;
  bool _ends;
};

quint32 le32(const uint8_t* p) {
  return static_cast<quint32>(p[0]) | static_cast<quint32>(p[1]) << 8 | static_cast<quint32>(p[2]) << 16 |
         static_cast<quint32>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int chunk = 1 + (data[0] & 0x7f) * 8;
  const bool ends = data[0] & 0x80;
  const uint8_t* stream = data + 1;
  const size_t n = size - 1;
  auto s = std::make_shared<MemoryStream>(stream, n, chunk, ends);
  DiscordRPCClient client(QStringLiteral("1"), QString());
  client._use_stream(s);
  for (;;) {
    const size_t start = s->at();
    DiscordRPCClient::Frame f;
    bool failed = false;
    try {
      f = client._recv_one(0.0);
    } catch (const std::runtime_error&) {
      failed = true;
    }
    const size_t used = s->at() - start;
    const quint32 len = used >= 8 ? le32(stream + start + 4) : 0;
    if (failed) {
      require(used >= 8, "a failure before a whole header");
      if (len > DiscordRPCClient::MAX_FRAME_BYTES) {
        require(used == 8 && !client.connected(), "a frame above the 1 MiB rule was read or kept the stream");
        break;
      }
      // Not JSON: read whole, and the stream stays in step for the next frame.
      require(used == 8 + static_cast<size_t>(len) && client.connected(), "a frame that is not JSON broke the stream");
      continue;
    }
    if (!f.first) {
      require(!f.second && used < 8, "a header was read but not handed over");
      break;
    }
    require(len <= DiscordRPCClient::MAX_FRAME_BYTES, "a frame above the 1 MiB rule was taken");
    require(*f.first == le32(stream + start), "the opcode is not the header's");
    require(used <= 8 + static_cast<size_t>(len), "the reader read past the frame");
    if (!f.second) {
      require(used < 8 + static_cast<size_t>(len) && !client.connected(), "a frame cut short kept the stream");
      break;
    }
    require(used == 8 + static_cast<size_t>(len), "a frame handed over before it was whole");
    const Json* d = json_member(*f.second, "data");
    for (const DiscordVoiceUser& u : _discord_voice_users(d ? *d : *f.second)) {
      require(!u.user_id.isNull() && !u.username.isEmpty(), "a voice user without id text or name");
    }
  }
  return 0;
}
