// libFuzzer target: picture bytes through the decoder's header judge (a lossless WebP's codes
// included) and its checks of a decode's work, then through the decode itself into a small
// box. Beyond "no crash": a picture the judge takes declares a size within the limits and a
// decode within the byte limit, the first frame of a GIF ends inside the bytes, a PNG's rows
// are never handed over past the chunks they make, a decoded picture is never larger than its
// box, and the decode budget is all given back.
#include "core/decode_budget.h"
#include "core/picture_decoder.h"
#include "core/picture_work.h"

#include "support/fuzz_checks.h"

#include <QByteArray>
#include <QImage>

#include <algorithm>
#include <cstddef>
#include <cstdint>

using namespace ostrel;
using ostrel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    return true;
  }();
  (void)quiet;
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));

  const PictureFacts facts = _inspect_picture(bytes);
  if (facts.refusal.isEmpty()) {
    require(!facts.format.isEmpty(), "a picture taken without a reader");
    require(facts.size.width() > 0 && facts.size.height() > 0, "a picture taken without a size");
    require(qint64(facts.size.width()) * facts.size.height() <= kMaxImagePixels, "a picture taken above the pixel limit");
    require(facts.decode_bytes > 0 && facts.decode_bytes <= kMaxDecodeBytes, "a picture taken above the byte limit");
  }

  const GifFirstFrame gif = _gif_first_frame(bytes);
  require(gif.end >= 0 && gif.end <= bytes.size(), "a GIF's first frame ending outside its bytes");
  (void)_jpeg_work_refusal(bytes);
  for (const bool interlaced : {false, true}) {
    // A PNG's rows, inflated as a reader would read them: never more than the chunks it says it makes.
    const qint64 rows = std::min<qint64>(_png_row_bytes(facts.size.width(), facts.size.height(), 32, interlaced), 1 << 20);
    (void)_png_rows_need_counting(bytes, rows);
    PngRows png(bytes, rows);
    qint64 at = 0;
    char piece[4096];
    for (qint64 n; (n = png.read(at, piece, sizeof piece)) > 0;) at += n;
    require(at <= png.size(), "a PNG's rows handed over past the chunks they make");
  }

  const QImage img = _decode_picture_bytes(bytes, QSize(32, 32));
  require(img.isNull() || (img.width() <= 32 && img.height() <= 32), "a picture decoded larger than its box");
  require(_decode_budget_in_use() == 0, "a decode that kept its share of the budget");
  return 0;
}
