// The work of a decode is held to what its pixels need. A GIF frame whose codes stand for far
// more pixels than it has, a JPEG that codes the same coefficients twenty thousand times, a PNG
// whose compressed rows go on inflating after its last row: each a small file that kept a core
// busy for seconds to minutes, each refused before its reader starts and named in the log.
// Pictures that work hard within those bounds (a canvas of eight megapixels in 6 KB, a stream
// that inflates a thousand-fold, a GIF coded a pixel a code) still decode. And a decode that
// still runs past its time is stopped by the input it reads and refused.
#include "core/picture_decoder.h"
#include "core/picture_work.h"
#include "support/huge_picture.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QtTest>

#include <atomic>
#include <thread>
#include <zlib.h>

using namespace ostrel;
using namespace ostrel::test;

namespace picture_work {

// A GIF of w x h pixels of noise coded as plain encoders code it: a nine-bit code a pixel, the
// table cleared before its codes grow wider; `padding` more bytes after its last code.
QByteArray gif_a_pixel_a_code(int w, int h, int padding = 0) {
  const auto le16 = [](int v) { return QByteArray(1, char(v & 0xFF)) + char((v >> 8) & 0xFF); };
  QByteArray out("GIF89a");
  out += le16(w) + le16(h) + char(0xF7) + char(0) + char(0);
  for (int i = 0; i < 256; ++i) out += QByteArray(1, char(i)) + char(255 - i) + char(i / 2);
  out += char(0x2C) + le16(0) + le16(0) + le16(w) + le16(h) + char(0) + char(8);
  QByteArray data;
  quint32 acc = 0;
  int bits = 0;
  const auto put = [&](int code) {
    acc |= quint32(code) << bits;
    for (bits += 9; bits >= 8; bits -= 8, acc >>= 8) data += char(acc & 0xFF);
  };
  QRandomGenerator noise(7);
  for (qint64 i = 0; i < qint64(w) * h; ++i) {
    if (i % 254 == 0) put(256);
    put(static_cast<int>(noise.bounded(256)));
  }
  put(257);
  if (bits > 0) data += char(acc & 0xFF);
  data += QByteArray(padding, '\x11');
  for (int at = 0; at < data.size(); at += 255) out += char(std::min(255, data.size() - at)) + data.mid(at, 255);
  return out + char(0) + char(0x3B);
}

QImage noise(int w, int h) {
  QImage img(w, h, QImage::Format_ARGB32);
  QRandomGenerator g(11);
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<quint32*>(img.scanLine(y));
    for (int x = 0; x < w; ++x) line[x] = g.generate();
  }
  return img;
}

QByteArray encoded(const QImage& img, const char* format, bool progressive = false) {
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  QImageWriter writer(&buf, format);
  writer.setProgressiveScanWrite(progressive);
  writer.write(img);
  return out;
}

// The decode, on a thread of its own as the program runs it; a decode that does not end
// within its deadline fails the test (and is waited for).
struct Timed {
  QImage image;
  bool ended_in_time = false;
};
Timed decode_on_a_thread(const QByteArray& bytes, const QSize& box, const QString& what) {
  Timed out;
  std::atomic<bool> done{false};
  std::thread t([&] {
    out.image = _decode_picture_bytes(bytes, box, what);
    done = true;
  });
  out.ended_in_time = wait_until([&] { return done.load(); }, 20000);
  t.join();
  return out;
}

// A PNG of noise written by hand, each row filtered with none: `colour` 0 grey, 2 RGB, 3
// palette (of 256 colours, the first 128 half transparent), 4 grey and alpha, 6 RGBA; its
// rows in seven passes when `interlaced`; stored by deflate (`level` 0) or compressed, cut
// into IDAT chunks of `chunk` bytes; only the first `share` of its rows when less than 1.
QByteArray png_by_hand(int w, int h, int colour, int depth, bool interlaced, int level, int chunk, double share = 1.0) {
  const int channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
  const qint64 rows = _png_row_bytes(w, h, channels * depth, interlaced);
  QByteArray raw(static_cast<int>(rows), 0);
  QRandomGenerator noise(3);
  for (char& c : raw) c = static_cast<char>(noise.bounded(256));
  // Every row's filter byte: none. Rows are found by walking the passes as a reader does.
  static const int x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
  static const int dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  qint64 at = 0;
  for (int p = 0; p < (interlaced ? 7 : 1); ++p) {
    const int pw = interlaced ? (w > x0[p] ? (w - x0[p] + dx[p] - 1) / dx[p] : 0) : w;
    const int ph = interlaced ? (h > y0[p] ? (h - y0[p] + dy[p] - 1) / dy[p] : 0) : h;
    if (pw == 0) continue;
    const qint64 row = 1 + (qint64(pw) * channels * depth + 7) / 8;
    for (int y = 0; y < ph; ++y, at += row) raw[static_cast<int>(at)] = 0;
  }
  const QByteArray kept = raw.left(static_cast<int>(raw.size() * share));
  QByteArray z(static_cast<int>(compressBound(static_cast<uLong>(kept.size()))), 0);
  uLongf zn = static_cast<uLongf>(z.size());
  compress2(reinterpret_cast<Bytef*>(z.data()), &zn, reinterpret_cast<const Bytef*>(kept.constData()),
            static_cast<uLong>(kept.size()), level);
  z.truncate(static_cast<int>(zn));
  const auto be32 = [](quint32 v) { return QByteArray(1, char(v >> 24)) + char(v >> 16) + char(v >> 8) + char(v); };
  QByteArray out("\x89PNG\r\n\x1a\n", 8);
  out += png_chunk("IHDR", be32(quint32(w)) + be32(quint32(h)) + char(depth) + char(colour) + char(0) + char(0) +
                               char(interlaced ? 1 : 0));
  if (colour == 3) {
    QByteArray palette, alpha;
    for (int i = 0; i < 256; ++i) palette += QByteArray(1, char(i)) + char(255 - i) + char(i * 7);
    for (int i = 0; i < 128; ++i) alpha += char(128);
    out += png_chunk("PLTE", palette) + png_chunk("tRNS", alpha);
  }
  for (int from = 0; from < z.size(); from += chunk) out += png_chunk("IDAT", z.mid(from, chunk));
  return out + png_chunk("IEND", QByteArray());
}

}  // namespace picture_work

class TestPictureWork : public QObject {
  Q_OBJECT

 private slots:
  void work_beyond_the_pixels_is_refused_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("said");
    QTest::newRow("GIF of 16 x 16 whose codes stand for a billion pixels")
        << gif_of_long_codes(16, 16, 1'000'000'000) << "codes stand for more than its 16 x 16 pixels";
    QTest::newRow("progressive JPEG of 4720 x 4720 coding one band 20,000 times")
        << jpeg_scanning_again(4720, 4720, 20000) << "scans go over its pixels more than 64 times";
    QTest::newRow("PNG of 1 x 1 carrying 2 GB of zeros after its row")
        << png_of_zeros(1, 1, 8, 6, false, 2ll << 30) << "compressed rows inflate to more than the 5 bytes";
    QTest::newRow("GIF of 1 x 1 in 64 KB of codes") << picture_work::gif_a_pixel_a_code(1, 1, 64 * 1024)
                                                    << "codes take more bytes than its 1 x 1 pixels need";
    // Each check refuses what only it can tell: codes that take fewer bytes than the frame's
    // pixels may (so the rule on bytes lets them by) but stand for eight thousand times them,
    // a minute's decode; scans that go over the picture 300 times, a decode of a few seconds
    // that the time limit would let end.
    QTest::newRow("GIF of 1000 x 1000 whose 3 MB of codes stand for 8 billion pixels")
        << gif_of_long_codes(1000, 1000, 8'000'000'000ll) << "codes stand for more than its 1000 x 1000 pixels";
    QTest::newRow("progressive JPEG of 4720 x 4720 coding one band 300 times")
        << jpeg_scanning_again(4720, 4720, 300) << "scans go over its pixels more than 64 times";
    QTest::newRow("lossless WebP of 1024 x 1024 naming 65,536 groups of codes")
        << webp_of_groups(1024, 1024, 65536) << "codes name 65536 groups of prefix codes, whose tables would take";
  }
  void work_beyond_the_pixels_is_refused() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, said);
    QVERIFY2(bytes.size() < 3 * 1024 * 1024, qPrintable(QString::number(bytes.size())));
    LogCapture log;
    const int refused = _pictures_refused();
    const picture_work::Timed decoded = picture_work::decode_on_a_thread(bytes, QSize(64, 64), QTest::currentDataTag());
    QVERIFY2(decoded.ended_in_time, "the decode did not end");
    QVERIFY(decoded.image.isNull());
    QCOMPARE(_pictures_refused(), refused + 1);
    QVERIFY2(log.contains(QStringLiteral("[Picture] %1 not shown: its").arg(QTest::currentDataTag())) && log.contains(said),
             qPrintable(log.messages().join("\n")));
  }

  // Pictures that make their readers work hard, but no harder than their pixels need, are
  // still decoded: the bounds above leave room for every honest encoder.
  void work_within_the_pixels_is_done_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QSize>("shown");
    QTest::newRow("GIF of 2896 x 2896 in 6 KB") << gif_of_long_codes(2896, 2896, 2896ll * 2896) << QSize(64, 64);
    QTest::newRow("GIF of 600 x 400 coded a pixel a code")
        << picture_work::gif_a_pixel_a_code(600, 400) << _picture_decode_size(QSize(600, 400), QSize(64, 64));
    QTest::newRow("progressive JPEG of 4720 x 4720 coding its band 30 times") << jpeg_scanning_again(4720, 4720, 30) << QSize(64, 64);
    QTest::newRow("RGBA PNG of 4096 x 4096 inflating a thousand-fold") << png_of_zeros(4096, 4096, 8, 6, false) << QSize(64, 64);
    QTest::newRow("interlaced RGB PNG of 3000 x 2000")
        << png_of_zeros(3000, 2000, 8, 2, true) << _picture_decode_size(QSize(600, 400), QSize(64, 64));
    QTest::newRow("PNG of 1 x 1 with an empty block after its row") << png_of_zeros(1, 1, 8, 6, false, 1000) << QSize(1, 1);
  }
  void work_within_the_pixels_is_done() {
    QFETCH(QByteArray, bytes);
    QFETCH(QSize, shown);
    const int refused = _pictures_refused();
    const picture_work::Timed decoded = picture_work::decode_on_a_thread(bytes, QSize(64, 64), QTest::currentDataTag());
    QVERIFY2(decoded.ended_in_time, "the decode did not end");
    QCOMPARE(decoded.image.size(), shown);
    QCOMPARE(_pictures_refused(), refused);
  }

  // The rows of a PNG that could inflate past them are inflated once by the decoder and handed
  // to the reader uncompressed: it draws the same picture as when it inflates them itself,
  // whatever the pixels' layout and however the rows are cut into chunks; rows that end short
  // are no picture either way.
  void rows_inflated_once_draw_the_same_picture_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("row_bytes");
    using picture_work::png_by_hand;
    const auto row = [](int w, int h, int bits, bool interlaced) { return _png_row_bytes(w, h, bits, interlaced); };
    QTest::newRow("RGBA, stored, chunks of 8 KB") << png_by_hand(300, 200, 6, 8, false, 0, 8192) << row(300, 200, 32, false);
    QTest::newRow("16-bit RGB, interlaced") << png_by_hand(200, 150, 2, 16, true, 0, 65536) << row(200, 150, 48, true);
    QTest::newRow("palette with transparency, compressed") << png_by_hand(600, 200, 3, 8, false, 6, 32768) << row(600, 200, 8, false);
    QTest::newRow("1-bit grey, rows of 375 bytes") << png_by_hand(2999, 200, 0, 1, false, 0, 65536) << row(2999, 200, 1, false);
    QTest::newRow("grey and alpha, interlaced, chunks of 100 bytes")
        << png_by_hand(256, 256, 4, 8, true, 0, 100) << row(256, 256, 16, true);
    QTest::newRow("RGBA, its rows cut short") << png_by_hand(300, 200, 6, 8, false, 0, 8192, 0.6) << row(300, 200, 32, false);
  }
  void rows_inflated_once_draw_the_same_picture() {
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, row_bytes);
    QVERIFY(_png_rows_need_counting(bytes, row_bytes));
    const QImage theirs = QImage::fromData(bytes, "png");
    const QImage ours = picture_work::decode_on_a_thread(bytes, QSize(), QTest::currentDataTag()).image;
    QCOMPARE(ours.isNull(), theirs.isNull());
    if (theirs.isNull()) return;
    QCOMPARE(ours.format(), theirs.format());
    QVERIFY(ours == theirs);
  }

  // The decoding thread's clock, made to run a tenth of a second at every look: a picture
  // whose reader reads its input in many pieces runs out of time part way and is refused; an
  // icon, read in a few, is decoded under the same clock.
  void a_decode_past_its_time_is_stopped_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("PNG (8 KB a read)") << picture_work::encoded(picture_work::noise(512, 512), "PNG");
    QTest::newRow("progressive JPEG (4 KB a read)") << picture_work::encoded(picture_work::noise(1024, 1024), "JPG", true);
    QTest::newRow("GIF (4 KB a read)") << picture_work::gif_a_pixel_a_code(600, 400);
  }
  void a_decode_past_its_time_is_stopped() {
    QFETCH(QByteArray, bytes);
    QVERIFY(!_decode_picture_bytes(bytes).isNull());  // it decodes on the thread's own clock
    std::atomic<qint64> now{0};
    _set_decode_clock_for_tests([&now] { return now += 100; });
    const auto restore = qScopeGuard([] { _set_decode_clock_for_tests(nullptr); });
    LogCapture log;
    const int refused = _pictures_refused();
    QVERIFY(_decode_picture_bytes(bytes, QSize(), QTest::currentDataTag()).isNull());
    QCOMPARE(_pictures_refused(), refused + 1);
    QVERIFY2(log.contains(QStringLiteral("[Picture] %1 not shown: decoding it took more than 5 s of processor time")
                              .arg(QTest::currentDataTag())),
             qPrintable(log.messages().join("\n")));
    QImage icon(48, 48, QImage::Format_ARGB32);
    icon.fill(QColor(10, 132, 255));
    QCOMPARE(_decode_picture_bytes(picture_work::encoded(icon, "PNG")).size(), QSize(48, 48));
  }

  // What the pixels need, counted the way the reader reads them.
  void rows_of_a_png() {
    QCOMPARE(_png_row_bytes(1, 1, 32, false), 5);
    QCOMPARE(_png_row_bytes(10, 3, 1, false), 3 * 3);
    // Adam7 over 1 x 1: only the first pass has a pixel.
    QCOMPARE(_png_row_bytes(1, 1, 8, true), 2);
    // 8 x 8: passes of 1x1, 1x1, 2x1, 2x2, 4x2, 4x4, 8x4 pixels.
    QCOMPARE(_png_row_bytes(8, 8, 8, true), (1 + 1) + (1 + 1) + (1 + 2) + 2 * (1 + 2) + 2 * (1 + 4) + 4 * (1 + 4) + 4 * (1 + 8));
    // The largest sides a header can declare, at 64 bits a pixel: more than any decode takes,
    // never a number that wrapped around.
    for (const bool interlaced : {false, true}) {
      const qint64 most = _png_row_bytes(0x7FFFFFFF, 0x7FFFFFFF, 64, interlaced);
      QVERIFY2(most > (qint64(1) << 60), qPrintable(QString::number(most)));
    }
  }
};

OSTREL_QTEST_MAIN(TestPictureWork)
#include "test_picture_work.moc"
