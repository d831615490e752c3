#pragma once
// The MQTT 3.1.1 framing the printer link reads from the broker, apart from any socket: the
// fixed header with its remaining length, whole packets out of a byte stream, and the fields
// of a PUBLISH. A packet's size is checked on its header, before any of its body is held, and
// no room is taken for a body that has not arrived.
#include <QByteArray>

#include <optional>

namespace ostrel {

enum class MqttHeader { Incomplete, Ready, Malformed };

// The fixed header at the start of `buf`: the packet's remaining length and the header's own
// size. At most four length bytes, as the protocol allows.
MqttHeader _mqtt_read_header(const QByteArray& buf, int* header_len, qint64* remaining);

// Whole packets out of the bytes as they arrive.
class MqttPacketReader {
 public:
  enum class Status {
    NeedMore,   // no whole packet yet
    Packet,     // `first` and `body` hold the next packet
    Malformed,  // a length field of more than four bytes: the stream cannot be followed
    TooLarge,   // the header announces more than the limit: `announced` says how much
  };

  explicit MqttPacketReader(qint64 max_remaining) : _max_remaining(max_remaining) {}

  void append(const QByteArray& bytes) { _buf += bytes; }
  // The next packet, taken off the buffer. After Malformed or TooLarge the stream is out of
  // step: the caller drops the connection (and clears the reader).
  Status next(quint8* first, QByteArray* body, qint64* announced = nullptr);
  void clear() { _buf.clear(); }

  int buffered() const { return _buf.size(); }
  int capacity() const { return _buf.capacity(); }
  qint64 max_remaining() const { return _max_remaining; }

 private:
  qint64 _max_remaining;
  QByteArray _buf;
};

// The fields of a PUBLISH packet (`first` its fixed header's first byte). None when the body
// is too short for its topic or packet identifier.
struct MqttPublish {
  int qos = 0;
  int packet_id = -1;  // QoS 1 and 2 only
  QByteArray topic;
  QByteArray payload;
};
std::optional<MqttPublish> _mqtt_parse_publish(quint8 first, const QByteArray& body);

}  // namespace ostrel
