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

QByteArray png_declaring(int width, int height, int bit_depth, int colour_type) {
  QByteArray out("\x89PNG\r\n\x1a\n", 8);
  QByteArray ihdr(13, '\0');
  qToBigEndian<quint32>(static_cast<quint32>(width), reinterpret_cast<uchar*>(ihdr.data()));
  qToBigEndian<quint32>(static_cast<quint32>(height), reinterpret_cast<uchar*>(ihdr.data()) + 4);
  ihdr[8] = static_cast<char>(bit_depth);
  ihdr[9] = static_cast<char>(colour_type);
  append_chunk(out, "IHDR", ihdr);

  // Every row is the same run of zeros: a piece of rows is compressed once, its history cut
  // (a full flush), and repeated; the stream's check sum of zeros is known without reading
  // them. Making a 40000 x 40000 picture takes milliseconds, not the seconds compressing
  // 1.6 GB would.
  const int channels = colour_type == 2 ? 3 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 1;
  const qint64 row_bytes = (static_cast<qint64>(width) * channels * bit_depth + 7) / 8 + 1;
  const int piece_rows = static_cast<int>(std::max<qint64>(1, std::min<qint64>(height, (4 << 20) / row_bytes)));
  const auto raw_deflate = [&](int rows, int flush) {
    z_stream zs{};
    QByteArray out;
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_RLE) != Z_OK) return out;
    const std::vector<Bytef> row(static_cast<size_t>(row_bytes), 0);
    std::vector<Bytef> buf(1 << 16);
    const auto drain = [&](int how) {
      do {
        zs.next_out = buf.data();
        zs.avail_out = static_cast<uInt>(buf.size());
        deflate(&zs, how);
        out.append(reinterpret_cast<const char*>(buf.data()), static_cast<int>(buf.size() - zs.avail_out));
      } while (zs.avail_out == 0);
    };
    for (int y = 0; y < rows; ++y) {
      zs.next_in = const_cast<Bytef*>(row.data());
      zs.avail_in = static_cast<uInt>(row.size());
      drain(Z_NO_FLUSH);
    }
    drain(flush);
    deflateEnd(&zs);
    return out;
  };
  QByteArray idat("\x78\xda", 2);
  const QByteArray piece = raw_deflate(piece_rows, Z_FULL_FLUSH);
  for (int i = 0; i < height / piece_rows; ++i) idat += piece;
  idat += raw_deflate(height % piece_rows, Z_FINISH);
  const quint64 total = static_cast<quint64>(row_bytes) * static_cast<quint64>(height);
  uchar adler[4];
  qToBigEndian<quint32>(static_cast<quint32>(((total % 65521) << 16) | 1), adler);
  idat.append(reinterpret_cast<const char*>(adler), 4);
  append_chunk(out, "IDAT", idat);
  append_chunk(out, "IEND", QByteArray());
  return out;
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

qint64 peak_resident_kib() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  return -1;
}

double resident_mib() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
  return -1;
}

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

}  // namespace ostrel::test
