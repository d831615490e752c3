#include "core/picture_work.h"

#include "core/decode_budget.h"

#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>
#include <zlib.h>

#ifdef Q_OS_UNIX
#include <time.h>
#endif

namespace ostrel {

namespace {

quint32 work_be32(const uchar* p) { return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3]; }
quint16 work_be16(const uchar* p) { return quint16((p[0] << 8) | p[1]); }

const uchar* bytes_of(const QByteArray& b) { return reinterpret_cast<const uchar*>(b.constData()); }

// ---- PNG ----

// Deflate codes at most 258 bytes in two bits: no stream inflates to more than 1032 times its size.
constexpr qint64 kMostInflation = 1040;
// What a PNG's stream may inflate to beyond its rows (encoders that flush an empty block).
constexpr qint64 kRowSlack = 64 * 1024;
// A stream too short to inflate past its rows by more than this is handed to the reader as it
// is: counting it costs a copy of the rows and their check sums, and the reader cannot spend
// more than a few dozen milliseconds on what little may follow its rows.
constexpr qint64 kUncheckedInflation = 64ll * 1024 * 1024;

// ---- JPEG ----

// Passes over the picture's blocks its scans may make together: a progressive picture makes
// about ten (its DC scans, a few bands of each component, their refinements), a baseline one.
constexpr qint64 kScanPasses = 64;
// Blocks any picture may code beyond that (a thumbnail coded one coefficient at a time).
constexpr qint64 kFreeBlocks = 1 << 20;

// ---- GIF ----

// Pixels a frame's codes may stand for beyond the frame (an encoder that writes one code past
// its last pixel), and the bytes its codes may take beyond two twelve-bit codes a pixel.
constexpr qint64 kFramePixelSlack = 4096;
constexpr qint64 kFrameByteSlack = 4096;

// ---- the clock ----

std::atomic<bool> g_test_clock_set{false};
std::mutex g_test_clock_m;
std::function<qint64()> g_test_clock;

qint64 decode_clock_ms() {
  if (g_test_clock_set.load()) {
    std::lock_guard<std::mutex> lock(g_test_clock_m);
    if (g_test_clock) return g_test_clock();
  }
#ifdef Q_OS_UNIX
  timespec t{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) == 0) return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
#endif
  // Where the thread's own processor time cannot be read, the time since the process began.
  static QElapsedTimer since;
  static std::once_flag started;
  std::call_once(started, [] { since.start(); });
  return since.elapsed();
}

}  // namespace

// ---- PNG ----

qint64 _png_row_bytes(qint64 width, qint64 height, int bits_per_pixel, bool interlaced) {
  // A PNG's sides are 31-bit numbers and its pixels at most 64 bits: a row is below 2^35 bytes,
  // and the whole is saturated rather than overflowed (no picture that large is decoded).
  constexpr qint64 kSaturated = std::numeric_limits<qint64>::max() / 4;
  if (width <= 0 || height <= 0) return 0;
  width = std::min<qint64>(width, 0x7FFFFFFF);
  height = std::min<qint64>(height, 0x7FFFFFFF);
  bits_per_pixel = std::clamp(bits_per_pixel, 1, 64);
  const auto row = [bits_per_pixel](qint64 w) { return w <= 0 ? 0 : 1 + (w * bits_per_pixel + 7) / 8; };
  const auto rows = [&](qint64 h, qint64 w) { return row(w) > 0 && h > kSaturated / row(w) ? kSaturated : h * row(w); };
  if (!interlaced) return rows(height, width);
  // Adam7: each pass starts at (x0, y0) and takes every dx-th column of every dy-th row.
  static const int x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
  static const int dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  qint64 total = 0;
  for (int p = 0; p < 7; ++p) {
    const qint64 w = width > x0[p] ? (width - x0[p] + dx[p] - 1) / dx[p] : 0;
    const qint64 h = height > y0[p] ? (height - y0[p] + dy[p] - 1) / dy[p] : 0;
    if (w > 0 && h > 0) total = std::min(kSaturated, total + rows(h, w));
  }
  return total;
}

namespace {

// Every IDAT's data, in order: (offset, length); a chunk cut short by the end of the file gives
// what it has.
std::vector<std::pair<qint64, qint64>> idat_spans(const QByteArray& png) {
  const uchar* p = bytes_of(png);
  const qint64 n = png.size();
  std::vector<std::pair<qint64, qint64>> spans;
  for (qint64 at = 8; at + 8 <= n;) {
    const qint64 len = work_be32(p + at);
    const qint64 have = std::min(len, n - (at + 8));
    if (std::memcmp(p + at + 4, "IDAT", 4) == 0 && have > 0) spans.emplace_back(at + 8, have);
    if (std::memcmp(p + at + 4, "IEND", 4) == 0 || have < len) break;
    at += 12 + len;
  }
  return spans;
}

// The largest stored deflate block: the rows are handed over a block to an IDAT chunk.
constexpr qint64 kStoredBlock = 65535;

void put_be32(uchar* p, quint32 v) {
  p[0] = uchar(v >> 24);
  p[1] = uchar(v >> 16);
  p[2] = uchar(v >> 8);
  p[3] = uchar(v);
}

}  // namespace

bool _png_rows_need_counting(const QByteArray& png, qint64 row_bytes) {
  qint64 compressed = 0;
  for (const auto& span : idat_spans(png)) compressed += span.second;
  return compressed * kMostInflation > row_bytes + kRowSlack + kUncheckedInflation;
}

struct PngRows::Inflater {
  z_stream zs{};
  bool ready = false;
  bool ended = false;  // the stream's own end was met
};

PngRows::PngRows(const QByteArray& png, qint64 row_bytes)
    : _png(png), _spans(idat_spans(png)), _rows(std::max<qint64>(row_bytes, 1)), _z(std::make_unique<Inflater>()) {
  _z->ready = inflateInit(&_z->zs) == Z_OK;
  // The zlib header, a stored block's five bytes and a chunk's twelve for every block of rows,
  // the rows, the check sum.
  const qint64 blocks = (_rows + kStoredBlock - 1) / kStoredBlock;
  _size = 2 + blocks * (12 + 5) + _rows + 4;
}

PngRows::~PngRows() {
  if (_z->ready) inflateEnd(&_z->zs);
}

qint64 PngRows::read(qint64 at, char* out, qint64 max) {
  if (!_refusal.isEmpty() || at < _chunk_at) return -1;  // what was handed over is not made again
  while (at >= _chunk_at + _chunk.size()) {
    if (_ended) return 0;
    if (!next_chunk()) return -1;
  }
  const qint64 n = std::min(max, _chunk_at + _chunk.size() - at);
  std::memcpy(out, _chunk.constData() + (at - _chunk_at), static_cast<size_t>(n));
  return n;
}

bool PngRows::next_chunk() {
  const qint64 length = std::min(kStoredBlock, _rows - _made);
  const bool first = _made == 0, last = _made + length == _rows;
  const qint64 data = (first ? 2 : 0) + 5 + length + (last ? 4 : 0);
  QByteArray chunk(static_cast<int>(12 + data), Qt::Uninitialized);
  uchar* p = reinterpret_cast<uchar*>(chunk.data());
  put_be32(p, static_cast<quint32>(data));
  std::memcpy(p + 4, "IDAT", 4);
  uchar* q = p + 8;
  if (first) {
    *q++ = 0x78;  // deflate, a 32 KB window
    *q++ = 0x01;
  }
  *q++ = last ? 1 : 0;  // a stored block, the last one final
  q[0] = uchar(length & 0xFF);
  q[1] = uchar(length >> 8);
  q[2] = uchar(~length & 0xFF);
  q[3] = uchar((~length >> 8) & 0xFF);
  q += 4;
  if (!inflate_into(q, length)) return false;
  q += length;
  _made += length;
  if (last) {
    check_the_rest();
    if (!_refusal.isEmpty()) return false;
    put_be32(q, static_cast<quint32>(_z->zs.adler));
    q += 4;
    _ended = true;
  }
  put_be32(q, static_cast<quint32>(crc32(0L, p + 4, static_cast<uInt>(4 + data))));
  _chunk_at += _chunk.size();
  _chunk = chunk;
  return true;
}

// The next piece of the compressed rows for the inflater; false when there is none.
static bool png_rows_feed(z_stream& zs, const QByteArray& png, const std::vector<std::pair<qint64, qint64>>& spans, size_t& span,
                 qint64& used) {
  while (span < spans.size() && used >= spans[span].second) {
    ++span;
    used = 0;
  }
  if (span >= spans.size()) return false;
  const qint64 piece = std::min<qint64>(spans[span].second - used, 1 << 20);
  zs.next_in = const_cast<Bytef*>(bytes_of(png) + spans[span].first + used);
  zs.avail_in = static_cast<uInt>(piece);
  used += piece;
  return true;
}

bool PngRows::inflate_into(uchar* out, qint64 count) {
  z_stream& zs = _z->zs;
  if (!_z->ready || _z->ended) return false;
  zs.next_out = out;
  zs.avail_out = static_cast<uInt>(count);
  while (zs.avail_out > 0) {
    if (zs.avail_in == 0 && !png_rows_feed(zs, _png, _spans, _span, _span_used)) return false;  // it ends before its rows
    const int r = inflate(&zs, Z_NO_FLUSH);
    if (r == Z_STREAM_END) {
      _z->ended = true;
      return zs.avail_out == 0;
    }
    if (r != Z_OK && !(r == Z_BUF_ERROR && zs.avail_in == 0)) return false;
  }
  return true;
}

// After the last row, what is left of the stream may yield what an encoder leaves there (an
// empty block) and no more. A stream that stops short or breaks there is the reader's concern,
// as it is when it reads the rest itself: it only warns.
void PngRows::check_the_rest() {
  z_stream& zs = _z->zs;
  if (_z->ended) return;
  std::vector<Bytef> scratch(16 * 1024);
  qint64 extra = 0;
  for (;;) {
    if (zs.avail_in == 0 && !png_rows_feed(zs, _png, _spans, _span, _span_used)) return;
    zs.next_out = scratch.data();
    zs.avail_out = static_cast<uInt>(scratch.size());
    const int r = inflate(&zs, Z_NO_FLUSH);
    extra += static_cast<qint64>(scratch.size() - zs.avail_out);
    if (extra > kRowSlack) {
      _refusal = QStringLiteral("its compressed rows inflate to more than the %1 bytes its rows take").arg(_rows);
      return;
    }
    if (r == Z_STREAM_END || (r != Z_OK && !(r == Z_BUF_ERROR && zs.avail_in == 0))) return;
  }
}

// ---- JPEG ----

QString _jpeg_work_refusal(const QByteArray& jpeg) {
  const uchar* p = bytes_of(jpeg);
  const qint64 n = jpeg.size();
  struct Component {
    int id, h, v;
  };
  std::vector<Component> components;
  qint64 mcus_x = 0, mcus_y = 0, frame_blocks = 0, coded = 0, scans = 0;
  qint64 w = 0, h = 0;
  int hmax = 1, vmax = 1;
  qint64 at = 2;
  for (;;) {
    while (at + 1 < n && p[at] == 0xFF && p[at + 1] == 0xFF) ++at;
    if (at + 4 > n || p[at] != 0xFF) break;
    const int marker = p[at + 1];
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    if (marker == 0xD9) break;
    const qint64 len = work_be16(p + at + 2);
    if (len < 2 || at + 2 + len > n) break;
    const uchar* seg = p + at + 4;
    const qint64 seg_len = len - 2;
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof && components.empty() && seg_len >= 6) {
      h = work_be16(seg + 1);
      w = work_be16(seg + 3);
      const int count = seg[5];
      for (int c = 0; c < count && 6 + 3 * c + 2 < seg_len; ++c) {
        const Component k{seg[6 + 3 * c], std::max(1, seg[7 + 3 * c] >> 4), std::max(1, seg[7 + 3 * c] & 15)};
        hmax = std::max(hmax, k.h);
        vmax = std::max(vmax, k.v);
        components.push_back(k);
      }
      mcus_x = (w + 8 * hmax - 1) / (8 * hmax);
      mcus_y = (h + 8 * vmax - 1) / (8 * vmax);
      for (const Component& k : components) frame_blocks += mcus_x * k.h * mcus_y * k.v;
    }
    at += 2 + len;
    if (marker != 0xDA) continue;
    // A scan: one component alone codes its own blocks, several code whole units of the frame.
    ++scans;
    const int in_scan = seg_len >= 1 ? seg[0] : 0;
    qint64 blocks = 0, unit = 0;
    for (int i = 0; i < in_scan && 1 + 2 * i < seg_len; ++i) {
      for (const Component& k : components) {
        if (k.id != seg[1 + 2 * i]) continue;
        const qint64 cw = (w * k.h + hmax - 1) / hmax, ch = (h * k.v + vmax - 1) / vmax;
        blocks = ((cw + 7) / 8) * ((ch + 7) / 8);
        unit += k.h * k.v;
      }
    }
    coded += in_scan > 1 ? mcus_x * mcus_y * unit : blocks;
    if (frame_blocks > 0 && coded > kScanPasses * frame_blocks + kFreeBlocks)
      return QStringLiteral("its scans go over its pixels more than %1 times (%2 scans so far)").arg(kScanPasses).arg(scans);
    // The scan's coded bytes run to the next marker that is neither a stuffed zero nor a restart.
    for (;;) {
      const void* ff = at < n ? std::memchr(p + at, 0xFF, static_cast<size_t>(n - at)) : nullptr;
      if (!ff) return QString();
      at = static_cast<const uchar*>(ff) - p;
      if (at + 1 >= n) return QString();
      const int next = p[at + 1];
      if (next != 0x00 && !(next >= 0xD0 && next <= 0xD7) && next != 0xFF) break;
      at += next == 0xFF ? 1 : 2;
    }
  }
  return QString();
}

// ---- GIF ----

GifFirstFrame _gif_first_frame(const QByteArray& gif) {
  const uchar* p = bytes_of(gif);
  const qint64 n = gif.size();
  GifFirstFrame out;
  out.end = n;
  if (n < 13) return out;
  const int flags = p[10];
  qint64 at = 13 + ((flags & 0x80) ? 3 * (2 << (flags & 7)) : 0);
  const auto skip_blocks = [p, n](qint64 q) -> qint64 {
    while (q < n) {
      const int k = p[q];
      if (k == 0) return q + 1;
      q += 1 + k;
    }
    return -1;
  };
  while (at < n) {
    const int kind = p[at];
    if (kind == 0x21) {
      at = at + 2 <= n ? skip_blocks(at + 2) : -1;
      if (at < 0) return out;
      continue;
    }
    if (kind != 0x2C || at + 10 > n) return out;
    const qint64 fw = p[at + 5] | (p[at + 6] << 8), fh = p[at + 7] | (p[at + 8] << 8);
    const int local = p[at + 9];
    at += 10 + ((local & 0x80) ? 3 * (2 << (local & 7)) : 0);
    if (at >= n) return out;
    const int min_size = p[at++];
    const qint64 pixels = fw * fh;
    const qint64 pixels_allowed = pixels + kFramePixelSlack;
    const qint64 bytes_allowed = (2 * pixels + 1) * 12 / 8 + kFrameByteSlack;
    // The codes, read as the reader reads them: each stands for its prefix's pixels and one
    // more, a table of at most 4096 entries, the code width growing as the table does.
    const bool codes_readable = min_size >= 1 && min_size <= 11;
    const int clear = 1 << (codes_readable ? min_size : 1), eoi = clear + 1;
    std::vector<quint16> length(4096, 1);
    int next = clear + 2, size = (codes_readable ? min_size : 1) + 1;
    int prev_len = 0;  // 0: the first code after a clear, which adds nothing
    bool ended = !codes_readable;
    quint32 acc = 0;
    int bits = 0;
    qint64 drawn = 0, data_bytes = 0;
    const QString too_many = QStringLiteral("its first frame's codes stand for more than its %1 x %2 pixels").arg(fw).arg(fh);
    for (;;) {
      if (at >= n) return out;
      const int block = p[at++];
      if (block == 0) break;
      if (at + block > n) return out;
      data_bytes += block;
      if (data_bytes > bytes_allowed) {
        out.refusal = QStringLiteral("its first frame's codes take more bytes than its %1 x %2 pixels need").arg(fw).arg(fh);
        return out;
      }
      for (int i = 0; i < block && !ended; ++i) {
        acc |= quint32(p[at + i]) << bits;
        bits += 8;
        while (bits >= size && !ended) {
          const int code = static_cast<int>(acc & ((1u << size) - 1));
          acc >>= size;
          bits -= size;
          if (code == clear) {
            next = clear + 2;
            size = min_size + 1;
            prev_len = 0;
            continue;
          }
          if (code == eoi) {
            ended = true;
            break;
          }
          int len = 1;
          if (prev_len > 0) {
            // A code not yet in the table is read as the previous code and its first pixel.
            len = code < next ? length[static_cast<size_t>(code)] : prev_len + 1;
            if (next < 4096) {
              length[static_cast<size_t>(next)] = static_cast<quint16>(std::min(prev_len + 1, 4096));
              ++next;
              if (next == (1 << size) && size < 12) ++size;
            }
          }
          prev_len = len;
          drawn += len;
          if (drawn > pixels_allowed) {
            out.refusal = too_many;
            return out;
          }
        }
      }
      at += block;
    }
    out.end = at;
    return out;
  }
  return out;
}

// ---- the input ----

namespace {
qint64 wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

PictureInput::PictureInput(const QByteArray& bytes)
    : _bytes(bytes), _started_ms(decode_clock_ms()), _seen_ms(_started_ms), _seen_wall_ms(wall_clock_ms()) {}

// The thread's processor time is read through a call into the system, some microseconds each,
// and a reader reads thousands of times a picture; that time cannot grow faster than the wall
// clock, so it is looked at only once enough time has passed since it was last to have taken
// the decode past its limit.
bool PictureInput::time_ran_out() {
  const qint64 wall = wall_clock_ms();
  if (!g_test_clock_set.load() && _seen_ms - _started_ms + (wall - _seen_wall_ms) <= kMaxDecodeCpuMs) return false;
  _seen_ms = decode_clock_ms();
  _seen_wall_ms = wall;
  return _seen_ms - _started_ms > kMaxDecodeCpuMs;
}

PictureInput::~PictureInput() = default;

void PictureInput::add(Piece piece) {
  if (piece.length <= 0) return;
  piece.at = _pieces.empty() ? 0 : _pieces.back().at + _pieces.back().length;
  Piece* last = _pieces.empty() ? nullptr : &_pieces.back();
  if (last && piece.from >= 0 && last->from >= 0 && last->from + last->length == piece.from) {
    last->length += piece.length;  // ranges that meet are one
    return;
  }
  _pieces.push_back(std::move(piece));
}

void PictureInput::add_range(qint64 from, qint64 length) {
  from = std::clamp<qint64>(from, 0, _bytes.size());
  Piece p;
  p.from = from;
  p.length = std::clamp<qint64>(length, 0, _bytes.size() - from);
  add(std::move(p));
}

void PictureInput::add_bytes(const QByteArray& own) {
  Piece p;
  p.length = own.size();
  p.own = own;
  add(std::move(p));
}

void PictureInput::add_png_rows(qint64 row_bytes) {
  _rows = std::make_unique<PngRows>(_bytes, row_bytes);
  Piece p;
  p.length = _rows->size();
  p.rows = true;
  add(std::move(p));
}

QString PictureInput::refusal() const { return _rows ? _rows->refusal() : QString(); }

qint64 PictureInput::size() const {
  if (_pieces.empty()) return _bytes.size();
  return _pieces.back().at + _pieces.back().length;
}

bool PictureInput::seek(qint64 pos) {
  if (pos < 0 || pos > size() || !QIODevice::seek(pos)) return false;
  _at = pos;
  return true;
}

qint64 PictureInput::readData(char* data, qint64 max) {
  if (_stopped == Stop::None) {
    if (_decode_cancelled())
      _stopped = Stop::Cancelled;
    else if (time_ran_out())
      _stopped = Stop::TimeRanOut;
  }
  if (_stopped != Stop::None) return -1;
  if (_pieces.empty()) {
    const qint64 n = std::clamp<qint64>(_bytes.size() - _at, 0, max);
    if (n > 0) std::memcpy(data, _bytes.constData() + _at, static_cast<size_t>(n));
    _at += n;
    return n;
  }
  qint64 done = 0;
  while (done < max && _at < size()) {
    if (_piece >= _pieces.size() || _at < _pieces[_piece].at || _at >= _pieces[_piece].at + _pieces[_piece].length) {
      const auto after = std::upper_bound(_pieces.begin(), _pieces.end(), _at,
                                          [](qint64 at, const Piece& p) { return at < p.at; });
      _piece = static_cast<size_t>(after - _pieces.begin()) - 1;
    }
    const Piece& p = _pieces[_piece];
    const qint64 offset = _at - p.at;
    const qint64 want = std::min(max - done, p.length - offset);
    qint64 n = want;
    if (p.rows) {
      n = _rows->read(offset, data + done, want);
      if (n <= 0) {
        if (!_rows->refusal().isEmpty()) _stopped = Stop::Refused;
        return done > 0 ? done : -1;
      }
    } else {
      const char* from = p.from >= 0 ? _bytes.constData() + p.from : p.own.constData();
      std::memcpy(data + done, from + offset, static_cast<size_t>(n));
    }
    done += n;
    _at += n;
  }
  return done;
}

void _set_decode_clock_for_tests(std::function<qint64()> clock) {
  std::lock_guard<std::mutex> lock(g_test_clock_m);
  g_test_clock = std::move(clock);
  g_test_clock_set = static_cast<bool>(g_test_clock);
}

}  // namespace ostrel
