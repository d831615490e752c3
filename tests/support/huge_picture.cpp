#include "support/huge_picture.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <vector>
#include <zlib.h>

namespace ostrel::test {

namespace {

void append_chunk(QByteArray& out, const char* type, const QByteArray& data) {
  uchar len[4];
  qToBigEndian<quint32>(static_cast<quint32>(data.size()), len);
  out.append(reinterpret_cast<const char*>(len), 4);
  QByteArray body(type, 4);
  body += data;
  out += body;
  uchar crc[4];
  qToBigEndian<quint32>(static_cast<quint32>(crc32(0L, reinterpret_cast<const Bytef*>(body.constData()),
                                                   static_cast<uInt>(body.size()))),
                        crc);
  out.append(reinterpret_cast<const char*>(crc), 4);
}

}  // namespace

namespace {

// A piece of `n` zero bytes deflated with its history cut, so that pieces can follow one another.
QByteArray deflated_zeros(qint64 n, int flush) {
  z_stream zs{};
  QByteArray out;
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_RLE) != Z_OK) return out;
  const std::vector<Bytef> zeros(1 << 16, 0);
  std::vector<Bytef> buf(1 << 16);
  const auto drain = [&](int how) {
    do {
      zs.next_out = buf.data();
      zs.avail_out = static_cast<uInt>(buf.size());
      deflate(&zs, how);
      out.append(reinterpret_cast<const char*>(buf.data()), static_cast<int>(buf.size() - zs.avail_out));
    } while (zs.avail_out == 0);
  };
  for (qint64 left = n; left > 0;) {
    const qint64 k = std::min<qint64>(left, static_cast<qint64>(zeros.size()));
    zs.next_in = const_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(k);
    drain(Z_NO_FLUSH);
    left -= k;
  }
  drain(flush);
  deflateEnd(&zs);
  return out;
}

// A zlib stream of `n` zero bytes: a piece compressed once and repeated; the check sum of zeros
// is known without reading them. Gigabytes take milliseconds to make.
QByteArray zlib_of_zeros(qint64 n) {
  constexpr qint64 kPiece = 4ll << 20;
  QByteArray out("\x78\xda", 2);
  if (n >= kPiece) {
    const QByteArray piece = deflated_zeros(kPiece, Z_FULL_FLUSH);
    for (qint64 i = 0; i < n / kPiece; ++i) out += piece;
  }
  out += deflated_zeros(n % kPiece, Z_FINISH);
  uchar adler[4];
  qToBigEndian<quint32>(static_cast<quint32>(((static_cast<quint64>(n) % 65521) << 16) | 1), adler);
  out.append(reinterpret_cast<const char*>(adler), 4);
  return out;
}

}  // namespace

QByteArray png_declaring(int width, int height, int bit_depth, int colour_type) {
  return png_of_zeros(width, height, bit_depth, colour_type, false);
}

QByteArray png_of_zeros(int width, int height, int bit_depth, int colour_type, bool interlaced, qint64 zeros_after_rows) {
  QByteArray out("\x89PNG\r\n\x1a\n", 8);
  QByteArray ihdr(13, '\0');
  qToBigEndian<quint32>(static_cast<quint32>(width), reinterpret_cast<uchar*>(ihdr.data()));
  qToBigEndian<quint32>(static_cast<quint32>(height), reinterpret_cast<uchar*>(ihdr.data()) + 4);
  ihdr[8] = static_cast<char>(bit_depth);
  ihdr[9] = static_cast<char>(colour_type);
  ihdr[12] = interlaced ? 1 : 0;
  append_chunk(out, "IHDR", ihdr);
  // Every row is a filter byte and its samples, all zero: the rows are that many zeros, in
  // each of the seven passes of an interlaced picture.
  const int channels = colour_type == 2 ? 3 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 1;
  const auto row = [&](qint64 w) { return w <= 0 ? 0 : (w * channels * bit_depth + 7) / 8 + 1; };
  qint64 rows = static_cast<qint64>(static_cast<quint32>(height)) * row(static_cast<quint32>(width));
  if (interlaced) {
    static const int x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
    static const int dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    rows = 0;
    for (int p = 0; p < 7; ++p) {
      const qint64 w = width > x0[p] ? (width - x0[p] + dx[p] - 1) / dx[p] : 0;
      const qint64 h = height > y0[p] ? (height - y0[p] + dy[p] - 1) / dy[p] : 0;
      if (w > 0 && h > 0) rows += h * row(w);
    }
  }
  const QByteArray idat = zlib_of_zeros(rows + zeros_after_rows);
  // In chunks of a megabyte, as encoders split their streams.
  for (int at = 0; at < idat.size(); at += 1 << 20) append_chunk(out, "IDAT", idat.mid(at, 1 << 20));
  append_chunk(out, "IEND", QByteArray());
  return out;
}

QByteArray gif_of_long_codes(int width, int height, qint64 pixels) {
  const auto le16 = [](int v) { return QByteArray(1, char(v & 0xFF)) + char((v >> 8) & 0xFF); };
  QByteArray out("GIF89a");
  out += le16(width) + le16(height) + char(0x81) + char(0) + char(0);  // a table of four colours
  out += QByteArray("\x00\x00\x00\xff\xff\xff\xff\x00\x00\x00\x00\xff", 12);
  out += char(0x2C) + le16(0) + le16(0) + le16(width) + le16(height) + char(0) + char(2);
  // Codes of two-bit pixels: 4 clears the table, 5 ends, 6 is the first new code; the width
  // grows as the table does, up to twelve bits and 4,096 codes.
  QByteArray data;
  quint32 acc = 0;
  int bits = 0, size = 3, next = 6, prev_len = 0;
  bool first = true;
  qint64 drawn = 0;
  std::vector<int> length(4096, 1);
  const auto put = [&](int code) {
    acc |= quint32(code) << bits;
    bits += size;
    while (bits >= 8) {
      data += char(acc & 0xFF);
      acc >>= 8;
      bits -= 8;
    }
  };
  const auto code_out = [&](int code) {
    put(code);
    if (first) {
      first = false;
    } else {
      if (code == next) length[static_cast<size_t>(code)] = prev_len + 1;
      if (next < 4096) {
        length[static_cast<size_t>(next)] = prev_len + 1;
        ++next;
        if (next == (1 << size) && size < 12) ++size;
      }
    }
    prev_len = length[static_cast<size_t>(code)];
    drawn += prev_len;
  };
  put(4);
  code_out(0);
  while (next < 4096 && drawn + prev_len + 1 <= pixels) code_out(next);  // each one pixel longer
  int longest = 0;
  for (int k = 6; k < next; ++k)
    if (length[static_cast<size_t>(k)] > length[static_cast<size_t>(longest)]) longest = k;
  while (drawn + length[static_cast<size_t>(longest)] <= pixels) code_out(longest);
  while (drawn < pixels) {  // the rest with the longest code that fits
    int code = 0;
    for (int k = 6; k < next; ++k)
      if (length[static_cast<size_t>(k)] <= pixels - drawn && length[static_cast<size_t>(k)] > length[static_cast<size_t>(code)]) code = k;
    code_out(code);
  }
  put(5);
  if (bits > 0) data += char(acc & 0xFF);
  for (int at = 0; at < data.size(); at += 255) {
    const QByteArray block = data.mid(at, 255);
    out += char(block.size()) + block;
  }
  return out + char(0) + char(0x3B);
}

QByteArray jpeg_scanning_again(int width, int height, int scans) {
  const auto be16 = [](int v) { return QByteArray(1, char((v >> 8) & 0xFF)) + char(v & 0xFF); };
  const auto segment = [&](int marker, const QByteArray& body) {
    return QByteArray(1, char(0xFF)) + char(marker) + be16(body.size() + 2) + body;
  };
  QByteArray out("\xFF\xD8", 2);
  out += segment(0xDB, QByteArray(1, 0) + QByteArray(64, 1));
  out += segment(0xC2, QByteArray(1, 8) + be16(height) + be16(width) + char(1) + char(1) + char(0x11) + char(0));
  // One code of one bit in each table: difference category 0 for DC, a run of 2^14 and more
  // blocks without coefficients (EOB14) for AC.
  QByteArray counts(16, 0);
  counts[0] = 1;
  out += segment(0xC4, QByteArray(1, 0x00) + counts + QByteArray(1, 0x00));
  out += segment(0xC4, QByteArray(1, 0x10) + counts + QByteArray(1, char(0xE0)));
  const qint64 blocks = qint64((width + 7) / 8) * ((height + 7) / 8);
  out += segment(0xDA, QByteArray(1, 1) + char(1) + char(0x00) + char(0) + char(0) + char(0));
  QByteArray dc(static_cast<int>((blocks + 7) / 8), 0);  // a zero bit a block
  if (blocks % 8) dc[dc.size() - 1] = char(0xFF >> (blocks % 8));
  out += dc;
  QByteArray ac;
  quint32 acc = 0;
  int bits = 0;
  const auto put = [&](quint32 v, int count) {
    for (int i = count - 1; i >= 0; --i) {
      acc = (acc << 1) | ((v >> i) & 1);
      if (++bits == 8) {
        ac += char(acc);
        if ((acc & 0xFF) == 0xFF) ac += char(0);
        acc = 0;
        bits = 0;
      }
    }
  };
  for (qint64 left = blocks; left > 0;) {  // runs of 16,384 to 32,767 blocks
    const qint64 run = std::max<qint64>(16384, std::min<qint64>(left, 32767));
    put(0, 1);
    put(static_cast<quint32>(run - 16384), 14);
    left -= run;
  }
  while (bits) put(1, 1);
  const QByteArray again =
      segment(0xDA, QByteArray(1, 1) + char(1) + char(0x00) + char(1) + char(63) + char(0)) + ac;
  for (int i = 0; i < scans; ++i) out += again;
  return out + QByteArray("\xFF\xD9", 2);
}

QByteArray png_chunk(const char* type, const QByteArray& data) {
  QByteArray out;
  append_chunk(out, type, data);
  return out;
}

bool write_png_declaring(const QString& path, int width, int height) {
  const QByteArray png = png_declaring(width, height);
  QFile f(path);
  return !png.isEmpty() && f.open(QIODevice::WriteOnly) && f.write(png) == png.size();
}

double status_mib(qint64 pid, const char* field) {
  QFile f(pid ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const QByteArray name = QByteArray(field) + ':';
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (!line.startsWith(name)) continue;
    bool ok = false;
    const double kib = line.mid(name.size()).trimmed().split(' ').value(0).toDouble(&ok);
    return ok ? kib / 1024.0 : -1;
  }
  return -1;
}

qint64 peak_resident_kib() {
  const double mib = status_mib(0, "VmHWM");
  return mib < 0 ? -1 : qint64(mib * 1024.0 + 0.5);
}

double resident_mib() { return status_mib(0, "VmRSS"); }

bool reset_peak_resident() {
  QFile f(QStringLiteral("/proc/self/clear_refs"));
  return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

// The blanks are compressed once a piece (history cut) and repeated; the check sum of the whole
// is combined from the pieces'.
QByteArray gzip_bomb(const QByteArray& head, int fill_mb, const QByteArray& tail) {
  const auto raw = [](const QByteArray& in, int flush) {
    z_stream zs{};
    QByteArray out;
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::vector<Bytef> buf(1 << 16);
    do {
      zs.next_out = buf.data();
      zs.avail_out = static_cast<uInt>(buf.size());
      deflate(&zs, flush);
      out.append(reinterpret_cast<const char*>(buf.data()), static_cast<int>(buf.size() - zs.avail_out));
    } while (zs.avail_out == 0);
    deflateEnd(&zs);
    return out;
  };
  const auto crc_of = [](const QByteArray& b) {
    return crc32(0L, reinterpret_cast<const Bytef*>(b.constData()), static_cast<uInt>(b.size()));
  };
  const QByteArray piece(1 << 20, ' ');
  QByteArray out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  out += raw(head, Z_FULL_FLUSH);
  const QByteArray packed = raw(piece, Z_FULL_FLUSH);
  uLong crc = crc_of(head);
  for (int i = 0; i < fill_mb; ++i) {
    out += packed;
    crc = crc32_combine(crc, crc_of(piece), piece.size());
  }
  out += raw(tail, Z_FINISH);
  crc = crc32_combine(crc, crc_of(tail), tail.size());
  const quint32 size = static_cast<quint32>(head.size() + qint64(fill_mb) * piece.size() + tail.size());
  for (quint32 v : {static_cast<quint32>(crc), size})
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

QByteArray webp_of_groups(int width, int height, int groups) {
  QByteArray bits;
  quint64 acc = 0;
  int held = 0;
  const auto put = [&](quint32 value, int count) {  // least significant bit first
    acc |= quint64(value) << held;
    for (held += count; held >= 8; held -= 8, acc >>= 8) bits += char(acc & 0xFF);
  };
  const auto put_code = [&](quint32 code, int length) {  // a prefix code: its first bit first
    for (int i = length - 1; i >= 0; --i) put((code >> i) & 1, 1);
  };
  // A code of 256 symbols, each 8 bits long (symbol s is coded as s), as lengths coded with a
  // code-length code of the one length 8 (read with no bits); only the first 256 symbols of
  // the alphabet have a length.
  const auto put_all_eight_bits = [&](bool shorter_alphabet) {
    put(0, 1);
    put(12 - 4, 4);  // twelve code-length lengths stored: the twelfth is that of length 8
    for (int i = 0; i < 12; ++i) put(i == 11 ? 1 : 0, 3);
    put(shorter_alphabet ? 1 : 0, 1);
    if (shorter_alphabet) {
      put(3, 3);  // 8 bits of symbol count follow
      put(256 - 2, 8);
    }
  };
  const auto put_one_symbol = [&](int symbol) {
    put(1, 1);
    put(0, 1);
    if (symbol < 2) {
      put(0, 1);
      put(static_cast<quint32>(symbol), 1);
    } else {
      put(1, 1);
      put(static_cast<quint32>(symbol), 8);
    }
  };
  put(0x2F, 8);
  put(static_cast<quint32>(width - 1), 14);
  put(static_cast<quint32>(height - 1), 14);
  put(1, 1);  // alpha used
  put(0, 3);
  put(0, 1);  // no transform
  put(0, 1);  // no colour cache
  put(1, 1);  // an entropy image, one pixel a block of 4 x 4
  put(0, 3);
  put(0, 1);  // its own colour cache: none
  put_all_eight_bits(true);   // green: the group's low byte
  put_all_eight_bits(false);  // red: its high byte
  for (int i = 0; i < 3; ++i) put_one_symbol(0);  // blue, alpha, distance
  const qint64 blocks = qint64((width + 3) / 4) * ((height + 3) / 4);
  groups = static_cast<int>(std::clamp<qint64>(groups, 1, std::min<qint64>(blocks, 65536)));
  for (qint64 i = 0; i < blocks; ++i) {
    const int group = static_cast<int>(i % groups);
    put_code(static_cast<quint32>(group & 0xFF), 8);
    put_code(static_cast<quint32>(group >> 8), 8);
  }
  for (int g = 0; g < groups; ++g) {
    put_one_symbol(0);    // green 0
    put_one_symbol(0);    // red 0
    put_one_symbol(0);    // blue 0
    put_one_symbol(255);  // alpha 255
    put_one_symbol(0);    // distance
  }
  if (held > 0) bits += char(acc & 0xFF);
  const auto le32 = [](quint32 v) {
    QByteArray out(4, 0);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  QByteArray chunk = QByteArray("VP8L") + le32(static_cast<quint32>(bits.size())) + bits;
  if (bits.size() % 2) chunk += char(0);
  return QByteArray("RIFF") + le32(static_cast<quint32>(4 + chunk.size())) + QByteArray("WEBP") + chunk;
}

}  // namespace ostrel::test
