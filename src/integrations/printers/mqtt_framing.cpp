/*
 * Cuts MQTT packets out of a growing byte buffer and splits a PUBLISH into its fields.
 * MqttPacketReader::next reads the header first and takes a packet off the buffer once its whole
 * body is there; the body can then go to _mqtt_parse_publish.
 */
#include "integrations/printers/mqtt_framing.h"

namespace ostrel {

namespace {

// The high byte comes first. The casts stop a signed char from spreading its sign bit; callers
// check the size beforehand.
int get_u16(const QByteArray& buf, int at) {
  return (static_cast<quint8>(buf[at]) << 8) | static_cast<quint8>(buf[at + 1]);
}

}  // namespace

MqttHeader _mqtt_read_header(const QByteArray& buf, int* header_len, qint64* remaining) {
  qint64 value = 0;
  qint64 scale = 1;
  for (int i = 1; i <= 4; ++i) {
    if (buf.size() <= i) return MqttHeader::Incomplete;
    const quint8 digit = static_cast<quint8>(buf[i]);
    // Seven bits per byte, lowest first: 0x90 0x03 is 16 + 3 * 128 = 400.
    value += (digit & 0x7f) * scale;
    if (!(digit & 0x80)) {
      *header_len = i + 1;
      *remaining = value;
      return MqttHeader::Ready;
    }
    scale *= 128;
  }
  return MqttHeader::Malformed;
}

MqttPacketReader::Status MqttPacketReader::next(quint8* first, QByteArray* body, qint64* announced) {
  int header_len = 0;
  qint64 remaining = 0;
  const MqttHeader h = _mqtt_read_header(_buf, &header_len, &remaining);
  if (h == MqttHeader::Incomplete) return Status::NeedMore;
  if (h == MqttHeader::Malformed) return Status::Malformed;
  if (announced) *announced = remaining;
  if (remaining > _max_remaining) return Status::TooLarge;
  // Nothing has been removed yet, so the next call reads the same header again.
  if (_buf.size() < header_len + remaining) return Status::NeedMore;
  *first = static_cast<quint8>(_buf[0]);
  *body = _buf.mid(header_len, static_cast<int>(remaining));
  _buf.remove(0, header_len + static_cast<int>(remaining));
  return Status::Packet;
}

std::optional<MqttPublish> _mqtt_parse_publish(quint8 first, const QByteArray& body) {
  MqttPublish p;
  p.qos = (first >> 1) & 3;
  if (body.size() < 2) return std::nullopt;
  const int topic_len = get_u16(body, 0);
  int at = 2 + topic_len;
  if (p.qos > 0) {
    if (body.size() < at + 2) return std::nullopt;
    p.packet_id = get_u16(body, at);
    at += 2;
  }
  // Needed for QoS 0, where the check above is skipped. A body that ends here is valid and has an
  // empty payload.
  if (body.size() < at) return std::nullopt;
  p.topic = body.mid(2, topic_len);
  p.payload = body.mid(at);
  return p;
}

}  // namespace ostrel
