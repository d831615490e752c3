#include "core/picture_decoder.h"

#include "core/decode_budget.h"
#include "core/decode_lanes.h"
#include "core/log.h"
#include "core/picture_work.h"
#include "core/webp_codes.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <atomic>
#include <vector>
#include <mutex>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace ostrel {

namespace {

std::atomic<int> g_refused{0};
std::atomic<int> g_on_window_thread{0};

// A grid refreshed again and again shows the same refused picture each time: it is logged
// once. The set is bounded; past its size every refusal is logged again.
bool first_refusal_of(const QString& key) {
  static std::mutex m;
  static QSet<QString> seen;
  std::lock_guard<std::mutex> lock(m);
  if (seen.contains(key)) return false;
  if (seen.size() < 512) seen.insert(key);
  return true;
}

QImage refuse(const QString& what, const QString& why) {
  ++g_refused;
  if (first_refusal_of(what)) qWarning("[Picture] %s not shown: %s", qPrintable(what), qPrintable(why));
  return QImage();
}

// ---- reading headers ----

quint32 be32(const uchar* p) { return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3]; }
quint16 be16(const uchar* p) { return quint16((p[0] << 8) | p[1]); }
quint16 le16(const uchar* p) { return quint16(p[0] | (p[1] << 8)); }
quint32 le24(const uchar* p) { return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16); }
quint32 le32(const uchar* p) { return le24(p) | (quint32(p[3]) << 24); }

// The bytes with a bounds check on every read: a header that runs past its end is no picture.
class Bytes {
 public:
  explicit Bytes(const QByteArray& data)
      : _p(reinterpret_cast<const uchar*>(data.constData())), _n(static_cast<qint64>(data.size())) {}
  qint64 size() const { return _n; }
  bool has(qint64 at, qint64 count) const { return at >= 0 && count >= 0 && at <= _n && count <= _n - at; }
  const uchar* at(qint64 i) const { return _p + i; }
  bool starts(qint64 at, const char* text, qint64 len) const {
    return has(at, len) && std::equal(text, text + len, reinterpret_cast<const char*>(_p + at));
  }

 private:
  const uchar* _p;
  qint64 _n;
};

PictureFacts refused_facts(const QString& why) {
  PictureFacts f;
  f.refusal = why;
  return f;
}

// `per_pixel` bytes for each pixel of the canvas, and `extra` bytes the reader keeps beside it.
PictureFacts facts(const char* format, qint64 w, qint64 h, int per_pixel, qint64 extra = 0) {
  PictureFacts f;
  if (w <= 0 || h <= 0) return refused_facts(QStringLiteral("its header declares no size"));
  f.size = QSize(static_cast<int>(std::min<qint64>(w, INT_MAX)), static_cast<int>(std::min<qint64>(h, INT_MAX)));
  // Each side first: two sides of 32 bits would overflow their product.
  if (w > kMaxImagePixels || h > kMaxImagePixels || w * h > kMaxImagePixels) {
    f.refusal = QStringLiteral("it declares %1 x %2 pixels, more than the %3-megapixel limit")
                    .arg(w)
                    .arg(h)
                    .arg(kMaxImagePixels / 1'000'000);
    return f;
  }
  const qint64 bytes = w * h * per_pixel + extra;
  f.decode_bytes = bytes;
  f.per_pixel = per_pixel;
  f.held = extra;
  if (bytes > kMaxDecodeBytes) {
    f.refusal = QStringLiteral("decoding its %1 x %2 pixels would take %3 MB, more than the %4 MB limit")
                    .arg(w)
                    .arg(h)
                    .arg((bytes + (1 << 20) - 1) >> 20)
                    .arg(kMaxDecodeBytes >> 20);
    return f;
  }
  f.format = format;
  return f;
}

// IHDR, then the chunks up to the first IDAT (a tRNS there gives grey pictures an alpha
// channel). The reader decodes 16-bit samples at 16 bits, four channels of them, whatever
// size is asked for; grey and palette pictures of 8 bits or fewer at a byte a pixel; the rest
// at 4 bytes. Only the default image is decoded (animation chunks are ignored by the reader).
PictureFacts inspect_png(const Bytes& b) {
  if (!b.has(8, 8 + 13) || be32(b.at(8)) != 13 || !b.starts(12, "IHDR", 4))
    return refused_facts(QStringLiteral("its PNG header cannot be read"));
  const qint64 w = be32(b.at(16)), h = be32(b.at(20));
  const int depth = *b.at(24), colour = *b.at(25);
  bool alpha_chunk = false;
  for (qint64 at = 8 + 8 + 13 + 4; b.has(at, 8);) {
    const qint64 len = be32(b.at(at));
    if (b.starts(at + 4, "IDAT", 4)) break;
    if (b.starts(at + 4, "tRNS", 4)) alpha_chunk = true;
    at += 12 + len;
  }
  int per_pixel = 4;
  if (depth == 16)
    per_pixel = 8;
  else if ((colour == 0 && !alpha_chunk) || colour == 3)
    per_pixel = 1;
  PictureFacts f = facts("png", w, h, per_pixel);
  const int channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
  f.bits_per_pixel = channels * depth;
  f.interlaced = *b.at(28) != 0;
  return f;
}

// Markers up to the first scan: the frame (SOFn) gives the size and the components with their
// sampling; a progressive frame, or a first scan that holds fewer than every component, makes
// the reader keep every coefficient of the picture (two bytes a sample, at each component's
// own sampling) beside the decoded rows.
PictureFacts inspect_jpeg(const Bytes& b) {
  qint64 at = 2;
  qint64 w = 0, h = 0;
  int components = 0;
  bool progressive = false, frame = false;
  qint64 coefficients = 0;
  for (;;) {
    while (b.has(at, 1) && *b.at(at) == 0xFF && b.has(at + 1, 1) && *b.at(at + 1) == 0xFF) ++at;  // fill bytes
    if (!b.has(at, 4) || *b.at(at) != 0xFF) return refused_facts(QStringLiteral("its JPEG header cannot be read"));
    const int marker = *b.at(at + 1);
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    if (marker == 0xD9) return refused_facts(QStringLiteral("its JPEG holds no picture"));
    const qint64 len = be16(b.at(at + 2));
    if (len < 2 || !b.has(at + 2, len)) return refused_facts(QStringLiteral("its JPEG header cannot be read"));
    const uchar* seg = b.at(at + 4);
    const qint64 seg_len = len - 2;
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (frame || seg_len < 6) return refused_facts(QStringLiteral("its JPEG header cannot be read"));
      frame = true;
      h = be16(seg + 1);
      w = be16(seg + 3);
      components = seg[5];
      if (components < 1 || seg_len < 6 + 3 * components)
        return refused_facts(QStringLiteral("its JPEG header cannot be read"));
      progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
      int hmax = 1, vmax = 1;
      for (int c = 0; c < components; ++c) {
        hmax = std::max(hmax, seg[6 + 3 * c + 1] >> 4);
        vmax = std::max(vmax, seg[6 + 3 * c + 1] & 15);
      }
      for (int c = 0; c < components; ++c) {
        const int hs = std::max(1, seg[6 + 3 * c + 1] >> 4), vs = std::max(1, seg[6 + 3 * c + 1] & 15);
        const qint64 cw = (w * hs + hmax - 1) / hmax, ch = (h * vs + vmax - 1) / vmax;
        // Whole blocks of 8 x 8, rounded up to whole units of the frame.
        const qint64 bw = ((cw + 8 * hs - 1) / (8 * hs)) * hs, bh = ((ch + 8 * vs - 1) / (8 * vs)) * vs;
        coefficients += bw * bh * 64 * 2;
      }
    } else if (marker == 0xDA) {
      if (!frame) return refused_facts(QStringLiteral("its JPEG header cannot be read"));
      const int in_scan = seg_len >= 1 ? seg[0] : 0;
      const bool buffered = progressive || in_scan < components;
      // Grey decodes at a byte a pixel, colour (and CMYK, converted) at four.
      return facts("jpeg", w, h, components == 1 ? 1 : 4, buffered ? coefficients : 0);
    }
    at += 2 + len;
  }
}

// The screen and every frame's place on it (the first decode may need any of them: the
// reader keeps a canvas and a copy of it for frames that restore what was under them).
PictureFacts inspect_gif(const Bytes& b) {
  if (!b.has(6, 7)) return refused_facts(QStringLiteral("its GIF header cannot be read"));
  qint64 w = le16(b.at(6)), h = le16(b.at(8));
  const int flags = *b.at(10);
  qint64 at = 13 + ((flags & 0x80) ? 3 * (2 << (flags & 7)) : 0);
  const auto skip_blocks = [&b](qint64 p) -> qint64 {
    while (b.has(p, 1)) {
      const int n = *b.at(p);
      if (n == 0) return p + 1;
      p += 1 + n;
    }
    return -1;
  };
  bool any_frame = false;
  while (b.has(at, 1)) {
    const int kind = *b.at(at);
    if (kind == 0x3B) break;
    if (kind == 0x21) {
      if (!b.has(at, 2)) break;
      at = skip_blocks(at + 2);
      if (at < 0) break;
    } else if (kind == 0x2C) {
      if (!b.has(at, 10)) break;
      any_frame = true;
      w = std::max<qint64>(w, qint64(le16(b.at(at + 1))) + le16(b.at(at + 5)));
      h = std::max<qint64>(h, qint64(le16(b.at(at + 3))) + le16(b.at(at + 7)));
      const int local = *b.at(at + 9);
      at += 10 + ((local & 0x80) ? 3 * (2 << (local & 7)) : 0) + 1;  // the table, then the code size
      at = skip_blocks(at);
      if (at < 0) break;
    } else {
      break;
    }
  }
  if (!any_frame) return refused_facts(QStringLiteral("its GIF holds no picture"));
  return facts("gif", w, h, 4 * 2);
}

PictureFacts inspect_bmp(const Bytes& b) {
  if (!b.has(14, 4)) return refused_facts(QStringLiteral("its BMP header cannot be read"));
  const quint32 header = le32(b.at(14));
  qint64 w = 0, h = 0;
  if (header == 12 && b.has(14, 12)) {
    w = le16(b.at(18));
    h = le16(b.at(20));
  } else if (header >= 40 && b.has(14, 40)) {
    w = static_cast<qint32>(le32(b.at(18)));
    h = static_cast<qint32>(le32(b.at(22)));
    if (h < 0) h = -h;  // rows top to bottom
  } else {
    return refused_facts(QStringLiteral("its BMP header cannot be read"));
  }
  return facts("bmp", w, h, 4);
}

// A WebP's chunks: the four-letter kind, where its data starts and how long it is; the data
// runs to the next even offset. A chunk that runs past the end is not one.
struct WebpChunk {
  qint64 at = 0, data = 0, size = 0;
  bool of(const Bytes& b, const char* kind) const { return b.starts(at, kind, 4); }
  qint64 next() const { return data + size + (size & 1); }
};
std::optional<WebpChunk> webp_chunk_at(const Bytes& b, qint64 at, qint64 end) {
  if (!b.has(at, 8) || at + 8 > end) return std::nullopt;
  WebpChunk c{at, at + 8, le32(b.at(at + 4))};
  if (c.size > end - c.data || !b.has(c.data, c.size)) return std::nullopt;
  return c;
}

// What decoding the picture's one image takes beside its canvas: a lossless image is decoded
// into a buffer of its own (four bytes a pixel) with tables for every group of prefix codes it
// names; a lossy one with lossless alpha decodes its alpha the same way, into a plane of a byte
// a pixel. Only the image shown is decoded (the first frame of an animation).
struct WebpImageCost {
  qint64 bytes = 0;
  int groups = 0;
  qint64 table_bytes = 0;
  QString refusal;
};
void add_lossless(WebpImageCost& cost, const Bytes& b, const WebpChunk& c, qint64 w, qint64 h, bool alpha) {
  const WebpLosslessCost lossless =
      _webp_lossless_cost(b.at(c.data), c.size, static_cast<int>(w), static_cast<int>(h), alpha);
  if (!lossless.refusal.isEmpty()) {
    cost.refusal = lossless.refusal;
    return;
  }
  // The decoded pixels and the rows the decoder keeps for its filters, the transforms' images.
  cost.bytes += w * h * 4 + w * 32 * 4 + lossless.sub_image_bytes + lossless.table_bytes + (alpha ? w * h : 0);
  cost.groups += lossless.groups;
  cost.table_bytes += lossless.table_bytes;
}
// The image chunks (ALPH, VP8, VP8L) among [from, end).
WebpImageCost webp_image_cost(const Bytes& b, qint64 from, qint64 end, qint64 w, qint64 h) {
  WebpImageCost cost;
  for (qint64 at = from;;) {
    const std::optional<WebpChunk> c = webp_chunk_at(b, at, end);
    if (!c) break;
    at = c->next();
    if (c->of(b, "ALPH") && c->size >= 1 && (*b.at(c->data) & 3) == 1) {
      WebpChunk bits = *c;
      ++bits.data;
      --bits.size;
      add_lossless(cost, b, bits, w, h, true);
    } else if (c->of(b, "VP8L") && c->size >= 5) {
      add_lossless(cost, b, *c, w, h, false);
      break;
    } else if (c->of(b, "VP8 ")) {
      break;
    }
    if (!cost.refusal.isEmpty()) break;
  }
  return cost;
}

// The canvas of VP8X (an animation is composed on a canvas from frames of at most its size),
// or the size of the one lossy or lossless picture; and what the decoder of the image shown
// builds beside it.
PictureFacts inspect_webp(const Bytes& b) {
  if (!b.has(12, 8)) return refused_facts(QStringLiteral("its WebP header cannot be read"));
  const uchar* c = b.at(20);
  qint64 w = 0, h = 0;
  int per_pixel = 4;
  WebpImageCost image;
  if (b.starts(12, "VP8X", 4) && b.has(20, 10)) {
    const bool animated = c[0] & 0x02;
    w = qint64(le24(c + 4)) + 1;
    h = qint64(le24(c + 7)) + 1;
    per_pixel = animated ? 8 : 4;
    const qint64 end = b.size();
    for (qint64 at = 30;;) {
      const std::optional<WebpChunk> chunk = webp_chunk_at(b, at, end);
      if (!chunk) break;
      at = chunk->next();
      if (animated && chunk->of(b, "ANMF") && chunk->size >= 16) {
        const uchar* f = b.at(chunk->data);
        image = webp_image_cost(b, chunk->data + 16, chunk->data + chunk->size, qint64(le24(f + 6)) + 1,
                                qint64(le24(f + 9)) + 1);
        break;
      }
      if (!animated && (chunk->of(b, "ALPH") || chunk->of(b, "VP8L") || chunk->of(b, "VP8 "))) {
        image = webp_image_cost(b, chunk->at, end, w, h);
        break;
      }
    }
  } else if (b.starts(12, "VP8 ", 4) && b.has(20, 10) && c[3] == 0x9D && c[4] == 0x01 && c[5] == 0x2A) {
    w = le16(c + 6) & 0x3FFF;
    h = le16(c + 8) & 0x3FFF;
  } else if (b.starts(12, "VP8L", 4) && b.has(20, 5) && c[0] == 0x2F) {
    const quint32 bits = le32(c + 1);
    w = qint64(bits & 0x3FFF) + 1;
    h = qint64((bits >> 14) & 0x3FFF) + 1;
    image = webp_image_cost(b, 12, b.size(), w, h);
  } else {
    return refused_facts(QStringLiteral("its WebP header cannot be read"));
  }
  if (!image.refusal.isEmpty()) return refused_facts(image.refusal);
  PictureFacts f = facts("webp", w, h, per_pixel, image.bytes);
  if (f.decode_bytes > kMaxDecodeBytes && f.decode_bytes - image.table_bytes <= kMaxDecodeBytes)
    f.refusal = QStringLiteral("its codes name %1 groups of prefix codes, whose tables would take %2 MB, more than the %3 MB limit")
                    .arg(image.groups)
                    .arg((image.table_bytes + (1 << 20) - 1) >> 20)
                    .arg(kMaxDecodeBytes >> 20);
  return f;
}

// ---- what reaches the reader ----
// A picture is its pixels. What else its file carries (text, profiles, frames of an animation
// the reader never shows) is read by the reader beside the picture and kept whole, however
// much it inflates to: a few megabytes of compressed text chunks become gigabytes of strings.
// So the reader is handed the picture alone: only the chunks and markers that say how its
// pixels look pass, every other is left out, wherever it stands. What passes is handed over
// from the picture's own bytes, never copied (a copy of a photograph's 12 MB took longer than
// decoding it).

// PNG: the header, the palette and the few chunks that change the pixels (transparency, gamma
// and the like), each once and only before the rows, as the reader takes them (a repeated or
// late one only makes it warn, once per chunk: 400,000 of them wrote as many warnings); the
// rows, counted as they are read where they could inflate past what they need (PngRows); the
// end. Text (tEXt, zTXt, iTXt), colour profiles, animation and unknown chunks do not pass. A
// chunk that runs past the end is passed as it is: the reader refuses it.
void png_pieces(const QByteArray& data, PictureInput& in, qint64 row_bytes) {
  static const char* const kept[] = {"PLTE", "tRNS", "gAMA", "cHRM", "sRGB", "sBIT", "bKGD", "pHYs"};
  static const QByteArray kEnd("\x00\x00\x00\x00IEND\xae\x42\x60\x82", 12);
  const bool counted = _png_rows_need_counting(data, row_bytes);
  const Bytes b(data);
  in.add_range(0, 8 + 12 + 13);  // the signature and the header, as they were judged
  qint64 at = 8 + 12 + 13;
  unsigned seen = 0;
  bool rows = false;
  while (b.has(at, 8)) {
    const qint64 len = be32(b.at(at));
    if (!b.has(at, 12 + len) || b.starts(at + 4, "IEND", 4)) break;
    if (b.starts(at + 4, "IDAT", 4)) {
      if (!rows && counted) in.add_png_rows(row_bytes);
      if (!counted) in.add_range(at, 12 + len);
      rows = true;
    } else if (!rows) {
      for (unsigned k = 0; k < sizeof kept / sizeof *kept; ++k) {
        if (!b.starts(at + 4, kept[k], 4) || (seen & (1u << k))) continue;
        seen |= 1u << k;
        in.add_range(at, 12 + len);
      }
    }
    at += 12 + len;
  }
  if (counted) {
    in.add_bytes(kEnd);
    return;
  }
  in.add_range(at, data.size() - at);
}

// JPEG: comments and application segments other than JFIF (APP0) and Adobe's (APP14, which
// tells how the colours are coded) do not pass, before the first scan or between scans (the
// reader keeps every one it meets); the coded data of each scan passes as it is.
void jpeg_pieces(const QByteArray& data, PictureInput& in) {
  const Bytes b(data);
  const qint64 n = b.size();
  qint64 kept_from = 0, at = 2;
  for (;;) {
    while (b.has(at + 1, 1) && *b.at(at) == 0xFF && *b.at(at + 1) == 0xFF) ++at;  // fill bytes
    if (!b.has(at, 2) || *b.at(at) != 0xFF) break;
    const int marker = *b.at(at + 1);
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    if (marker == 0xD9 || !b.has(at, 4)) break;
    const qint64 len = be16(b.at(at + 2));
    if (len < 2 || !b.has(at + 2, len)) break;
    if (marker == 0xFE || (marker >= 0xE1 && marker <= 0xEF && marker != 0xEE)) {
      in.add_range(kept_from, at - kept_from);
      kept_from = at + 2 + len;
    }
    at += 2 + len;
    if (marker != 0xDA) continue;
    // The scan's coded bytes run to the next marker: an 0xFF there is followed by a stuffed
    // zero or a restart marker.
    for (;;) {
      const void* ff = at < n ? std::memchr(b.at(at), 0xFF, static_cast<size_t>(n - at)) : nullptr;
      if (!ff) {
        at = n;
        break;
      }
      at = static_cast<const uchar*>(ff) - b.at(0);
      if (!b.has(at + 1, 1)) {
        at = n;
        break;
      }
      const int next = *b.at(at + 1);
      if (next != 0x00 && !(next >= 0xD0 && next <= 0xD7)) break;
      at += 2;
    }
  }
  in.add_range(kept_from, n - kept_from);
}

// WebP: the image shown and what says how to draw it: a simple file's one chunk; of an
// extended one its header (no longer telling of a profile or metadata), and either the alpha
// and image chunks of its still picture or the animation's header and its first frame. The
// reader's container parser keeps a record of every chunk and frame it meets: a file of
// millions of empty chunks would take hundreds of megabytes before a pixel is decoded.
void webp_pieces(const QByteArray& data, PictureInput& in) {
  const Bytes b(data);
  const qint64 end = std::min<qint64>(b.size(), 8 + qint64(le32(b.at(4))));
  const std::optional<WebpChunk> first = webp_chunk_at(b, 12, end);
  if (!first) {
    in.add_range(0, data.size());
    return;
  }
  QByteArray head = data.left(12);
  std::vector<WebpChunk> kept;
  if (first->of(b, "VP8X") && first->size >= 10) {
    head = data.left(static_cast<int>(first->next()));
    head[20] = static_cast<char>(*b.at(20) & 0x12);  // animation and alpha; no profile, no metadata
    const bool animated = *b.at(20) & 0x02;
    bool header_kept = false;
    for (qint64 at = first->next();;) {
      const std::optional<WebpChunk> c = webp_chunk_at(b, at, end);
      if (!c) break;
      at = c->next();
      if (!header_kept && (animated ? c->of(b, "ANIM") : c->of(b, "ALPH"))) {
        kept.push_back(*c);
        header_kept = true;
      }
      if (animated ? c->of(b, "ANMF") : (c->of(b, "VP8 ") || c->of(b, "VP8L"))) {
        kept.push_back(*c);
        break;
      }
    }
  } else {
    kept.push_back(*first);
  }
  qint64 riff = head.size() - 8;
  for (const WebpChunk& c : kept) riff += c.next() - c.at;
  for (int i = 0; i < 4; ++i) head[4 + i] = static_cast<char>((riff >> (8 * i)) & 0xFF);
  in.add_bytes(head);
  for (const WebpChunk& c : kept) in.add_range(c.at, c.next() - c.at);
}

// What a refused kind of content is, for the log.
QString kind_of(const Bytes& b) {
  if (b.starts(0, "\x1f\x8b", 2)) return QStringLiteral("gzip-compressed data (such as an SVGZ drawing)");
  if (b.starts(0, "\x00\x00\x01\x00", 4) || b.starts(0, "\x00\x00\x02\x00", 4)) return QStringLiteral("an ICO or CUR icon container");
  if (b.starts(0, "icns", 4)) return QStringLiteral("an ICNS icon container");
  if (b.starts(0, "II*\x00", 4) || b.starts(0, "MM\x00*", 4)) return QStringLiteral("a TIFF picture");
  for (qint64 i = 0; i < std::min<qint64>(b.size(), 256); ++i) {
    if (b.starts(i, "<svg", 4) || b.starts(i, "<?xml", 5)) return QStringLiteral("an SVG drawing or other XML");
  }
  return QString();
}

// Every picture from outside is read off the window's thread; the count shows one that is not.
void note_thread() {
  if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
    ++g_on_window_thread;
}

// A picture the reader decodes at a byte a pixel (grey, palette) is scaled into its box by
// averaging its rows one at a time: scaled whole, it would first be copied at four bytes a
// pixel (a 25-megapixel grey picture, 25 MB decoded, would take 100 MB more to be shown small).
QImage shrink_by_rows(const QImage& src, const QSize& to) {
  const int sw = src.width(), sh = src.height(), tw = to.width(), th = to.height();
  if (tw < 1 || th < 1 || tw > sw || th > sh) return src.scaled(to, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  QImage out(tw, th, QImage::Format_ARGB32_Premultiplied);
  if (out.isNull()) return QImage();
  std::vector<int> column(static_cast<size_t>(sw));
  for (int x = 0; x < sw; ++x) column[static_cast<size_t>(x)] = static_cast<int>(qint64(x) * tw / sw);
  std::vector<quint64> sum(static_cast<size_t>(tw) * 4);
  std::vector<quint32> count(static_cast<size_t>(tw));
  int ty = 0;
  const auto flush = [&] {
    QRgb* line = reinterpret_cast<QRgb*>(out.scanLine(ty));
    for (int x = 0; x < tw; ++x) {
      const quint64 n = std::max<quint32>(1, count[static_cast<size_t>(x)]);
      const quint64* s = &sum[static_cast<size_t>(x) * 4];
      line[x] = qRgba(int((s[0] + n / 2) / n), int((s[1] + n / 2) / n), int((s[2] + n / 2) / n), int((s[3] + n / 2) / n));
    }
    std::fill(sum.begin(), sum.end(), 0);
    std::fill(count.begin(), count.end(), 0);
  };
  for (int y = 0; y < sh; ++y) {
    const int row_ty = static_cast<int>(qint64(y) * th / sh);
    if (row_ty != ty) {
      flush();
      ty = row_ty;
    }
    const QImage row = src.copy(0, y, sw, 1).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (row.isNull()) return QImage();
    const QRgb* p = reinterpret_cast<const QRgb*>(row.constScanLine(0));
    for (int x = 0; x < sw; ++x) {
      const size_t at = static_cast<size_t>(column[static_cast<size_t>(x)]);
      sum[at * 4] += qRed(p[x]);
      sum[at * 4 + 1] += qGreen(p[x]);
      sum[at * 4 + 2] += qBlue(p[x]);
      sum[at * 4 + 3] += qAlpha(p[x]);
      ++count[at];
    }
  }
  flush();
  return out.convertToFormat(QImage::Format_ARGB32);
}

// What a decode will be: the picture's facts, the size it is decoded to, whether its reader
// scales it as it reads, and what the decode takes beside the picture's bytes (every buffer of
// the reader, the input it is handed, what it is scaled to).
struct Plan {
  PictureFacts f;
  QSize target;
  bool reader_scales = false;
  qint64 charge = 0;
};

// What any decode takes beside its pixels: the reader's own state and a few rows.
constexpr qint64 kDecodeOverhead = 256 * 1024;

Plan plan_decode(const QByteArray& data, QSize box, PictureBox how) {
  Plan plan;
  plan.f = _inspect_picture(data);
  const PictureFacts& f = plan.f;
  if (!f.refusal.isEmpty()) return plan;
  if (how == PictureBox::Fill && box.isValid() && !box.isEmpty()) {
    const QSize cover = f.size.scaled(box, Qt::KeepAspectRatioByExpanding);
    box = QSize(std::max(cover.width(), box.width()), std::max(cover.height(), box.height()));
  }
  plan.target = _picture_decode_size(f.size, box);
  const bool scaled = plan.target != f.size;
  // The JPEG reader scales as it decodes; the PNG reader too for rows of four bytes a pixel
  // that come in order. An interlaced PNG is read whole before the reader scales it, and a
  // 16-bit one converted whole: each costs twice the picture, so it is read whole here and
  // shrunk a row at a time, like the rest.
  plan.reader_scales =
      scaled && (f.format == "jpeg" || (f.format == "png" && f.per_pixel == 4 && !f.interlaced));
  const qint64 w = f.size.width(), h = f.size.height();
  const qint64 target_bytes = qint64(plan.target.width()) * plan.target.height() * 4;
  qint64 reader = f.decode_bytes;
  if (plan.reader_scales && f.format == "png") {
    // The scaled rows, and a row of samples and its sums.
    reader = target_bytes + w * 20;
  } else if (plan.reader_scales) {
    // The JPEG is decoded at the eighths of its size nearest above the box, then scaled to it
    // (a grey one by way of four bytes a pixel); a progressive one keeps every coefficient.
    const double factor = std::min(double(w) / plan.target.width(), double(h) / plan.target.height());
    const int eighths = std::clamp(static_cast<int>(std::ceil(8.0 / factor)), 1, 8);
    const qint64 decoded = ((w * eighths + 7) / 8) * ((h * eighths + 7) / 8);
    reader = decoded * f.per_pixel + f.held + target_bytes + (f.per_pixel == 1 ? decoded * 4 : 0);
  } else if (scaled) {
    reader += target_bytes + w * 8;
  }
  // The input the reader is handed is the picture's own bytes, but for the WebP reader, which
  // reads it whole into a buffer of its own.
  const qint64 input = f.format == "webp" ? data.size() : 0;
  plan.charge = reader + input + kDecodeOverhead + w * 64;
  return plan;
}

// A decode that found no room in the budget: cancelled (nothing to say), or asked on the
// window's thread, which never waits.
QImage no_room(const QString& what) {
  if (_decode_cancelled()) return QImage();
  return refuse(what, QStringLiteral("the pictures being decoded take the memory it needs"));
}

QImage run_decode(const QByteArray& data, const Plan& plan, const QString& what) {
  const PictureFacts& f = plan.f;
  // The work first: what the pixels cannot need is refused before the reader starts (a PNG's
  // rows are counted as they are read).
  PictureInput in(data);
  if (f.format == "png") {
    png_pieces(data, in, _png_row_bytes(f.size.width(), f.size.height(), f.bits_per_pixel, f.interlaced));
  } else if (f.format == "jpeg") {
    const QString work = _jpeg_work_refusal(data);
    if (!work.isEmpty()) return refuse(what, work);
    jpeg_pieces(data, in);
  } else if (f.format == "gif") {
    const GifFirstFrame first = _gif_first_frame(data);
    if (!first.refusal.isEmpty()) return refuse(what, first.refusal);
    if (first.end < data.size()) {
      in.add_range(0, first.end);
      in.add_bytes(QByteArrayLiteral(";"));
    }
  } else if (f.format == "webp") {
    webp_pieces(data, in);
  }
  if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return QImage();
  // The format the header showed, and that reader only: no other plugin is asked.
  QImageReader reader(&in, f.format);
  reader.setAutoDetectImageFormat(false);
  reader.setDecideFormatFromContent(false);
  if (plan.reader_scales) reader.setScaledSize(plan.target);
  QImage img;
  bool read = false;
  {
    // A library may warn about a picture again and again (once for each of its chunks): what
    // it says is written once, with how often.
    LogGather library(QStringLiteral("decoding ") + what);
    read = reader.read(&img);
    if (in.stopped() != PictureInput::Stop::None) library.drop();  // the refusal says why
  }
  if (in.stopped() == PictureInput::Stop::Cancelled) return QImage();
  if (in.stopped() == PictureInput::Stop::Refused) return refuse(what, in.refusal());
  if (in.stopped() == PictureInput::Stop::TimeRanOut)
    return refuse(what, QStringLiteral("decoding it took more than %1 s of processor time").arg(kMaxDecodeCpuMs / 1000));
  if (!read) return refuse(what, QStringLiteral("it cannot be decoded (%1)").arg(reader.errorString()));
  if (img.size() != plan.target) return shrink_by_rows(img, plan.target);
  return img;
}

}  // namespace

PictureFacts _inspect_picture(const QByteArray& data) {
  const Bytes b(data);
  if (b.starts(0, "\x89PNG\r\n\x1a\n", 8)) return inspect_png(b);
  if (b.starts(0, "\xFF\xD8\xFF", 3)) return inspect_jpeg(b);
  if (b.starts(0, "GIF87a", 6) || b.starts(0, "GIF89a", 6)) return inspect_gif(b);
  if (b.starts(0, "BM", 2)) return inspect_bmp(b);
  if (b.starts(0, "RIFF", 4) && b.starts(8, "WEBP", 4)) return inspect_webp(b);
  const QString kind = kind_of(b);
  return refused_facts(kind.isEmpty() ? QStringLiteral("it is not a PNG, JPEG, GIF, BMP or WebP picture")
                                      : QStringLiteral("it is %1, not a PNG, JPEG, GIF, BMP or WebP picture").arg(kind));
}

QSize _picture_decode_size(const QSize& declared, const QSize& box) {
  if (!box.isValid() || box.isEmpty() || !declared.isValid() || declared.isEmpty()) return declared;
  if (declared.width() <= box.width() && declared.height() <= box.height()) return declared;
  const QSize fitted = declared.scaled(box, Qt::KeepAspectRatio);
  return QSize(std::max(1, fitted.width()), std::max(1, fitted.height()));
}

std::optional<QByteArray> _read_regular_file(const QString& path, qint64 max_bytes, QString* why) {
  if (why) why->clear();
  const QFileInfo info(path);
  if (path.isEmpty() || !info.exists()) return std::nullopt;
  const QString not_regular = QStringLiteral("it is not a regular file");
  const QString too_large = QStringLiteral("the file is larger than %1 MB").arg(max_bytes >> 20);
  if (!info.isFile()) {
    if (why) *why = not_regular;
    return std::nullopt;
  }
  QByteArray data;
#ifdef Q_OS_UNIX
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (why) *why = not_regular;
    return std::nullopt;
  }
  if (st.st_size > max_bytes) {
    ::close(fd);
    if (why) *why = too_large;
    return std::nullopt;
  }
  data.resize(static_cast<int>(st.st_size));
  qint64 got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, static_cast<size_t>(data.size() - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  data.truncate(static_cast<int>(got));
#else
  if (info.size() > max_bytes) {
    if (why) *why = too_large;
    return std::nullopt;
  }
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  data = f.read(max_bytes + 1);
  if (data.size() > max_bytes) {
    if (why) *why = too_large;
    return std::nullopt;
  }
#endif
  return data;
}

QImage _decode_picture_file(const QString& path, const QSize& box, PictureBox how) {
  note_thread();
  // The file's bytes are part of the decode: its size is taken from the budget before they are
  // read. When the decode then needs more than is left, the bytes are let go with their share
  // and the whole is waited for (a file that keeps changing under the reads is given up). The
  // file is read by its asker (a disk that is slow holds no other decode), the picture decoded
  // on a lane.
  const QFileInfo info(path);
  qint64 want = std::clamp<qint64>(info.isFile() ? info.size() : 0, 0, kMaxPictureFileBytes);
  for (int round = 0; round < 3; ++round) {
    std::optional<DecodeBudgetHold> hold = _take_decode_budget(want);
    if (!hold) return no_room(path);
    QString why;
    std::optional<QByteArray> data = _read_regular_file(path, kMaxPictureFileBytes, &why);
    if (!data) return why.isEmpty() ? QImage() : refuse(path, why);
    if (data->isEmpty()) return refuse(path, QStringLiteral("it is empty"));
    const Plan plan = plan_decode(*data, box, how);
    if (!plan.f.refusal.isEmpty()) return refuse(path, plan.f.refusal);
    const qint64 need = data->size() + plan.charge;
    if (_grow_decode_budget(*hold, need)) {
      QImage img;
      _run_on_decode_lane([&] { img = run_decode(*data, plan, path); });
      return img;
    }
    want = need;
  }
  return refuse(path, QStringLiteral("it kept changing while it was read"));
}

QImage _decode_picture_bytes(const QByteArray& data, const QSize& box, const QString& what, PictureBox how) {
  note_thread();
  if (data.isEmpty()) return QImage();
  const QString name = what.isEmpty() ? QStringLiteral("a picture") : what;
  const Plan plan = plan_decode(data, box, how);
  if (!plan.f.refusal.isEmpty()) return refuse(name, plan.f.refusal);
  const std::optional<DecodeBudgetHold> hold = _take_decode_budget(plan.charge);
  if (!hold) return no_room(name);
  QImage img;
  _run_on_decode_lane([&] { img = run_decode(data, plan, name); });
  return img;
}

int _pictures_refused() { return g_refused.load(); }

int _pictures_decoded_on_window_thread() { return g_on_window_thread.load(); }

}  // namespace ostrel
