// libFuzzer target: bytes from an MQTT broker on the LAN through the printer link's packet
// reader and PUBLISH decoding. Beyond "no crash": the reader never takes room for a packet it
// has not received, refuses on its header any packet above its limit, and hands over exactly
// the packets the stream holds.
//
// Input: one byte picks the limit (the link's own, or a small one so the refusal is reached
// with small inputs), one byte the size of the chunks the socket delivers, then the stream.
#include "integrations/printers/bambu_mqtt_link.h"
#include "integrations/printers/mqtt_framing.h"

#include "support/fuzz_checks.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

using namespace ostrel;
using ostrel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const qint64 limit = (data[0] & 1) ? BambuMqttLink::MAX_PACKET_BYTES : static_cast<qint64>(data[0] >> 1) * 16;
  const int chunk = 1 + data[1];
  const QByteArray stream(reinterpret_cast<const char*>(data + 2), static_cast<int>(size - 2));

  MqttPacketReader reader(limit);
  qint64 fed = 0, taken = 0;
  for (int at = 0; at < stream.size(); at += chunk) {
    const QByteArray piece = stream.mid(at, chunk);
    reader.append(piece);
    fed += piece.size();
    for (;;) {
      quint8 first = 0;
      QByteArray body;
      qint64 announced = -1;
      const int before = reader.buffered();
      const MqttPacketReader::Status st = reader.next(&first, &body, &announced);
      // What it holds is what arrived and was not handed over; its room follows that, never
      // a length the broker announced.
      require(reader.capacity() <= 2 * fed + 64, "the reader took room for bytes that never arrived");
      if (st == MqttPacketReader::Status::NeedMore) {
        require(reader.buffered() == before, "waiting for more changed the buffer");
        break;
      }
      if (st == MqttPacketReader::Status::Malformed || st == MqttPacketReader::Status::TooLarge) {
        require(st != MqttPacketReader::Status::TooLarge || announced > limit, "refused a packet within the limit");
        return 0;  // the link drops the connection here
      }
      require(announced >= 0 && announced <= limit, "handed over a packet above the limit");
      require(body.size() == announced, "the body is not the announced length");
      const int header = before - reader.buffered() - body.size();
      require(header >= 2 && header <= 5, "a fixed header of an impossible size");
      taken += header + body.size();
      require(reader.buffered() == fed - taken, "bytes lost or invented between packets");
      if ((first >> 4) == 3) {
        if (const auto p = _mqtt_parse_publish(first, body)) {
          const int fields = 2 + p->topic.size() + (p->qos > 0 ? 2 : 0);
          require(fields + p->payload.size() == body.size(), "the PUBLISH fields do not add up to its body");
          require(p->qos == 0 ? p->packet_id == -1 : (p->packet_id >= 0 && p->packet_id <= 0xffff),
                  "a packet identifier out of range");
        }
      }
    }
  }
  return 0;
}
