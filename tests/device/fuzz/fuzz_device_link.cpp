// libFuzzer target: arbitrary bytes from the wire through the reader's framing (line reads
// of at most the longest kept line, the over-long-line rule, decoding, capture headers) and
// the line parser. Nothing may crash, hang or trip a sanitizer.
#include "device/cdc_reader.h"
#include "device/device_line_parser.h"
#include "device/device_text.h"

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CDCReader* reader = [] {
    auto* r = new CDCReader(QStringLiteral("/fuzz/no-port"));
    return r;
  }();
  const QByteArray in(reinterpret_cast<const char*>(data), static_cast<int>(size));

  // The read loop hands over what one line read returns: up to and including "\n", at most
  // kMaxLineBytes, or what arrived before the time-out (the tail here).
  const qint64 max = CDCReader::kMaxLineBytes;
  int pos = 0;
  while (pos < in.size()) {
    int nl = in.indexOf('\n', pos);
    int end = nl < 0 ? in.size() : nl + 1;
    if (end - pos > max) end = pos + static_cast<int>(max);
    reader->_handle_line_bytes(in.mid(pos, end - pos));
    pos = end;
  }

  // The parser on its own, with whatever the decoder makes of the whole input.
  _parse_device_line(*reader, _frame_device_line(in));
  (void)_parse_device_int(_decode_device_bytes(in));
  reader->_browse_uri.take();
  reader->_browse_ctx.take();
  return 0;
}
