// libFuzzer target: what a server on the OBS port sends, through the WebSocket client's
// handshake reader and then its frame reader. Beyond "no crash": the handshake answer is never
// held past its bound plus one chunk and is refused once it cannot end within it; the frame
// reader takes no room for a message it has not received, hands over no message above its
// limit and no control frame above 125 bytes, and stops at the first broken rule.
//
// Input: one byte picks the message limit (the link's own, or a small one so the refusal is
// reached with small inputs) and whether a handshake answer comes first (for the key
// "dGhlIHNhbXBsZSBub25jZQ=="), one byte the size of the chunks the socket delivers, then the
// stream.
#include "integrations/obs/obs_socket_link.h"
#include "integrations/obs/websocket_framing.h"

#include "support/fuzz_checks.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

using namespace ostrel;
using ostrel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool handshake = data[0] & 1;
  const qint64 limit = (data[0] & 2) ? ObsSocketLink::MAX_MESSAGE_BYTES : static_cast<qint64>(data[0] >> 2) * 8;
  const int chunk = 1 + data[1];
  const QByteArray stream(reinterpret_cast<const char*>(data + 2), static_cast<int>(size - 2));

  WsHandshakeReader answer("dGhlIHNhbXBsZSBub25jZQ==");
  bool open = !handshake;
  WsFrameReader frames(limit);
  qint64 fed = 0;
  for (int at = 0; at < stream.size(); at += chunk) {
    QByteArray piece = stream.mid(at, chunk);
    if (!open) {
      QString error;
      QByteArray rest;
      const WsHandshakeReader::Status st = answer.append(piece, &error, &rest);
      require(answer.buffered() <= WsHandshakeReader::MAX_BYTES + chunk, "the handshake answer was held past its bound");
      if (st == WsHandshakeReader::Status::Refused) {
        require(!error.isEmpty(), "a refused answer without a reason");
        return 0;  // the link drops the connection here
      }
      if (st == WsHandshakeReader::Status::NeedMore) continue;
      require(rest.size() <= piece.size(), "bytes after the answer that never arrived");
      open = true;
      piece = rest;
    }
    frames.append(piece);
    fed += piece.size();
    for (;;) {
      int op = -1, code = 0;
      QByteArray payload;
      QString error;
      const WsFrameReader::Status st = frames.next(&op, &payload, &code, &error);
      // Two buffers hold what arrived (the unread stream and the message being put together),
      // and each may grow to twice what it once held: room beyond that was taken for bytes
      // that never came.
      require(frames.capacity() <= 4 * fed + 256, "the reader took room for bytes that never arrived");
      if (st == WsFrameReader::Status::NeedMore) break;
      if (st == WsFrameReader::Status::Failed) {
        require(!error.isEmpty(), "a broken stream without a reason");
        return 0;  // the link ends the connection here
      }
      if (st == WsFrameReader::Status::Message) {
        require(payload.size() <= limit, "handed over a message above the limit");
        require(op == WsFrame::Text || op == WsFrame::Binary, "a message of no data type");
      } else {
        require(payload.size() <= 125, "a control frame above 125 bytes");
        if (st == WsFrameReader::Status::Close) require(code >= 0 && code <= 0xffff, "a close code out of range");
      }
    }
  }
  return 0;
}
