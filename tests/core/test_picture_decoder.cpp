// The one decoder of pictures from outside: a declared size above the pixel limit is refused
// before anything is decoded (and said once in the log), a picture shown small is decoded
// scaled to its box with its aspect kept, and a path that is no regular file is never opened.
#include "core/picture_decoder.h"
#include "support/huge_picture.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QtTest>

#include <sys/stat.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Left half red, right half blue.
QByteArray halves(int w, int h, const char* format, bool progressive = false) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(Qt::red);
  for (int y = 0; y < h; ++y)
    for (int x = w / 2; x < w; ++x) img.setPixelColor(x, y, Qt::blue);
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  QImageWriter writer(&buf, format);
  writer.setQuality(95);
  writer.setProgressiveScanWrite(progressive);
  writer.write(img);
  return out;
}

bool near(QColor a, QColor b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

QByteArray be16(int v) { return QByteArray(1, char((v >> 8) & 0xFF)) + QByteArray(1, char(v & 0xFF)); }
QByteArray be32(quint32 v) { return be16(int(v >> 16)) + be16(int(v & 0xFFFF)); }
QByteArray le16(int v) { return QByteArray(1, char(v & 0xFF)) + QByteArray(1, char((v >> 8) & 0xFF)); }
QByteArray le32(qint32 v) { return le16(v & 0xFFFF) + le16((quint32(v) >> 16) & 0xFFFF); }

// Headers only: what the decoder reads before it decides.
QByteArray png_head(int w, int h, int depth, int colour, bool alpha_chunk = false) {
  QByteArray out("\x89PNG\r\n\x1a\n", 8);
  out += be32(13) + "IHDR" + be32(quint32(w)) + be32(quint32(h)) + char(depth) + char(colour) + QByteArray(3, '\0') + be32(0);
  if (alpha_chunk) out += be32(2) + "tRNS" + QByteArray(2, '\0') + be32(0);
  return out + be32(0) + "IDAT" + be32(0);
}
// A colour JPEG of three components sampled 2x2, 1x1, 1x1; `scan` components in the first scan.
QByteArray jpeg_head(int w, int h, bool progressive, int frames = 1, int scan = 3) {
  QByteArray out("\xFF\xD8", 2);
  out += QByteArray("\xFF\xE0", 2) + be16(16) + QByteArray("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);
  for (int i = 0; i < frames; ++i)
    out += QByteArray("\xFF", 1) + char(progressive ? 0xC2 : 0xC0) + be16(17) + char(8) + be16(h) + be16(w) + char(3) +
           QByteArray("\x01\x22\x00\x02\x11\x01\x03\x11\x01", 9);
  out += QByteArray("\xFF\xDA", 2) + be16(6 + 2 * scan) + char(scan);
  for (int c = 1; c <= scan; ++c) out += char(c) + QByteArray(1, '\0');
  return out + QByteArray("\x00\x3F\x00", 3);
}
// A GIF screen with one frame at (left, top).
QByteArray gif_head(int sw, int sh, int left, int top, int fw, int fh) {
  return QByteArray("GIF89a") + le16(sw) + le16(sh) + QByteArray("\0\0\0", 3) + char(0x2C) + le16(left) + le16(top) +
         le16(fw) + le16(fh) + char(0) + char(2) + QByteArray("\x02\x4C\x01\x00\x3B", 5);
}
QByteArray bmp_head(int w, int h) {
  return QByteArray("BM") + le32(0) + le32(0) + le32(54) + le32(40) + le32(w) + le32(h) + le16(1) + le16(32) + QByteArray(24, '\0');
}
QByteArray webp_vp8x(int w, int h, bool animated) {
  const auto le24 = [](int v) { return QByteArray(1, char(v & 0xFF)) + char((v >> 8) & 0xFF) + char((v >> 16) & 0xFF); };
  return QByteArray("RIFF") + le32(30) + "WEBPVP8X" + le32(10) + char(animated ? 0x02 : 0) + QByteArray(3, '\0') +
         le24(w - 1) + le24(h - 1);
}

}  // namespace

class TestPictureDecoder : public QObject {
  Q_OBJECT
  std::unique_ptr<TestEnv> _env;

  QString write(const QString& name, const QByteArray& bytes) {
    const QString path = _env->home() + "/" + name;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return QString();
    return path;
  }

 private slots:
  void init() { _env = std::make_unique<TestEnv>(); }
  void cleanup() { _env.reset(); }

  void decode_size_data() {
    QTest::addColumn<QSize>("declared");
    QTest::addColumn<QSize>("box");
    QTest::addColumn<QSize>("decoded");
    QTest::newRow("wide into an icon") << QSize(100, 50) << QSize(32, 32) << QSize(32, 16);
    QTest::newRow("tall into an icon") << QSize(50, 100) << QSize(32, 32) << QSize(16, 32);
    QTest::newRow("smaller: never enlarged") << QSize(16, 16) << QSize(32, 32) << QSize(16, 16);
    QTest::newRow("one side larger") << QSize(40, 10) << QSize(32, 32) << QSize(32, 8);
    QTest::newRow("a sliver keeps a pixel") << QSize(40000, 1) << QSize(32, 32) << QSize(32, 1);
    QTest::newRow("no box: full size") << QSize(6000, 4000) << QSize() << QSize(6000, 4000);
  }
  void decode_size() {
    QFETCH(QSize, declared);
    QFETCH(QSize, box);
    QFETCH(QSize, decoded);
    QCOMPARE(_picture_decode_size(declared, box), decoded);
  }

  // A few kilobytes that declare a canvas of gigabytes cost nothing: the header is read and
  // the picture refused, from a file and from bytes alike. The limit itself is still decoded.
  void declared_size_is_refused_data() {
    QTest::addColumn<QSize>("declared");
    QTest::addColumn<bool>("decoded");
    QTest::newRow("at the limit, 5000 x 5000") << QSize(5000, 5000) << true;
    QTest::newRow("just past it, 5001 x 5000") << QSize(5001, 5000) << false;
    QTest::newRow("40000 x 40000 (1.6 GB of grey)") << QSize(40000, 40000) << false;
  }
  void declared_size_is_refused() {
    QFETCH(QSize, declared);
    QFETCH(bool, decoded);
    const QByteArray png = png_declaring(declared.width(), declared.height());
    QVERIFY(png.size() < 2 * 1024 * 1024);
    const QString path = write("declared.png", png);
    QVERIFY(!path.isEmpty());
    const int refused_before = _pictures_refused();
    const bool measured = reset_peak_resident();
    const qint64 peak_before = peak_resident_kib();
    const QImage from_file = _decode_picture_file(path, QSize(32, 32));
    const QImage from_bytes = _decode_picture_bytes(png, QSize(32, 32), "a test picture");
    QCOMPARE(!from_file.isNull(), decoded);
    QCOMPARE(!from_bytes.isNull(), decoded);
    if (decoded) {
      QCOMPARE(from_file.size(), QSize(32, 32));
      QCOMPARE(_pictures_refused(), refused_before);
    } else {
      QCOMPARE(_pictures_refused(), refused_before + 2);
      // Nothing of the canvas was allocated (the picture at the limit costs its 25 MB of grey).
      if (measured) QVERIFY2(peak_resident_kib() - peak_before < 8 * 1024, qPrintable(QString::number(peak_resident_kib() - peak_before)));
    }
  }

  // What a decode would take, counted from the header alone, against the 64 MiB limit: at the
  // depth the reader decodes to, with what the reader keeps beside the picture.
  void decode_cost_from_the_header_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("format");  // empty: refused
    QTest::newRow("PNG 8-bit RGBA 4096 x 4096 (64 MiB)") << png_head(4096, 4096, 8, 6) << QByteArray("png");
    QTest::newRow("PNG 8-bit RGBA 4096 x 4097") << png_head(4096, 4097, 8, 6) << QByteArray();
    QTest::newRow("PNG 16-bit RGB 2896 x 2896 (8 bytes a pixel)") << png_head(2896, 2896, 16, 2) << QByteArray("png");
    QTest::newRow("PNG 16-bit RGB 2897 x 2897") << png_head(2897, 2897, 16, 2) << QByteArray();
    QTest::newRow("PNG 16-bit grey 5000 x 5000") << png_head(5000, 5000, 16, 0) << QByteArray();
    QTest::newRow("PNG 8-bit grey 5000 x 5000 (a byte a pixel)") << png_head(5000, 5000, 8, 0) << QByteArray("png");
    QTest::newRow("PNG 8-bit grey 5000 x 5000 with tRNS (4 bytes)") << png_head(5000, 5000, 8, 0, true) << QByteArray();
    QTest::newRow("PNG of 2^32-1 x 2^32-1") << png_head(-1, -1, 8, 0) << QByteArray();
    QTest::newRow("PNG cut inside IHDR") << png_head(100, 100, 8, 6).left(20) << QByteArray();
    QTest::newRow("JPEG baseline 4000 x 4000") << jpeg_head(4000, 4000, false) << QByteArray("jpeg");
    QTest::newRow("JPEG progressive 4000 x 4000 (coefficients kept)") << jpeg_head(4000, 4000, true) << QByteArray();
    QTest::newRow("JPEG progressive 2000 x 2000") << jpeg_head(2000, 2000, true) << QByteArray("jpeg");
    QTest::newRow("JPEG baseline 4000 x 4000, first scan one component") << jpeg_head(4000, 4000, false, 1, 1) << QByteArray();
    QTest::newRow("JPEG with two frames") << jpeg_head(100, 100, false, 2) << QByteArray();
    QTest::newRow("JPEG of no scan") << jpeg_head(100, 100, false).left(39) << QByteArray();
    QTest::newRow("GIF 2000 x 2000 (canvas and its copy)") << gif_head(2000, 2000, 0, 0, 2000, 2000) << QByteArray("gif");
    QTest::newRow("GIF 3000 x 3000") << gif_head(3000, 3000, 0, 0, 3000, 3000) << QByteArray();
    QTest::newRow("GIF screen 10 x 10, frame 6000 x 6000") << gif_head(10, 10, 0, 0, 6000, 6000) << QByteArray();
    QTest::newRow("GIF frame placed at 60000, 60000") << gif_head(10, 10, 60000, 60000, 10, 10) << QByteArray();
    QTest::newRow("BMP top-down 4096 x 4096") << bmp_head(4096, -4096) << QByteArray("bmp");
    QTest::newRow("BMP 4096 x 4097") << bmp_head(4096, 4097) << QByteArray();
    QTest::newRow("WebP still 4096 x 4096") << webp_vp8x(4096, 4096, false) << QByteArray("webp");
    QTest::newRow("WebP animated 4096 x 4096 (canvas and frame)") << webp_vp8x(4096, 4096, true) << QByteArray();
    QTest::newRow("SVG") << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\"/>") << QByteArray();
    QTest::newRow("SVG after an XML declaration") << QByteArray("<?xml version=\"1.0\"?>\n<svg/>") << QByteArray();
    QTest::newRow("gzip (SVGZ)") << QByteArray("\x1f\x8b\x08\x00", 4) << QByteArray();
    QTest::newRow("ICO") << QByteArray("\x00\x00\x01\x00\x01\x00", 6) << QByteArray();
    QTest::newRow("TIFF") << QByteArray("II*\x00\x08\x00\x00\x00", 8) << QByteArray();
  }
  void decode_cost_from_the_header() {
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, format);
    const PictureFacts f = _inspect_picture(bytes);
    QCOMPARE(f.format, format);
    QCOMPARE(f.refusal.isEmpty(), !format.isEmpty());
    if (!format.isEmpty()) QVERIFY(f.decode_bytes > 0 && f.decode_bytes <= kMaxDecodeBytes);
  }

  // What a file carries beside its pixels (text chunks, comments) is not handed to the reader,
  // wherever it stands: given them, the reader keeps every one whole, and a few megabytes of
  // compressed text inflate to hundreds of megabytes of strings (gigabytes in a larger file).
  // The picture itself is decoded as ever.
  void what_is_carried_beside_the_pixels_data() {
    QTest::addColumn<QByteArray>("bytes");
    // 7.9 MB of text a chunk (the most the PNG library inflates for one), 16 of them.
    const QByteArray inflating = qCompress(QByteArray(7'900'000, 'A'), 9).mid(4);
    QByteArray ztxt, itxt;
    for (int i = 0; i < 16; ++i) {
      ztxt += png_chunk("zTXt", "Comment" + QByteArray::number(i) + QByteArray("\0\0", 2) + inflating);
      itxt += png_chunk("iTXt", "XML" + QByteArray::number(i) + QByteArray("\0\1\0\0\0", 5) + inflating);
    }
    const QByteArray png = halves(64, 32, "PNG");
    const int after_header = 8 + 25;
    QTest::newRow("PNG, compressed text before the pixels") << png.left(after_header) + ztxt + png.mid(after_header);
    QTest::newRow("PNG, compressed international text after the pixels") << png.left(png.size() - 12) + itxt + png.right(12);
    QByteArray comments;
    for (int i = 0; i < 320; ++i) comments += QByteArray("\xFF\xFE\xFF\xFF", 4) + QByteArray(65533, 'C');
    const QByteArray jpeg = halves(64, 32, "JPG");
    QTest::newRow("JPEG, 20 MB of comments before the frame") << jpeg.left(2) + comments + jpeg.mid(2);
    const QByteArray progressive = halves(64, 32, "JPG", true);
    const int second_scan = progressive.indexOf("\xFF\xDA", progressive.indexOf("\xFF\xDA") + 2);
    QVERIFY(second_scan > 0);
    QTest::newRow("JPEG, 20 MB of comments between scans")
        << progressive.left(second_scan) + comments + progressive.mid(second_scan);
  }
  void what_is_carried_beside_the_pixels() {
    QFETCH(QByteArray, bytes);
    const bool measured = reset_peak_resident();
    const qint64 peak_before = peak_resident_kib();
    const QImage img = _decode_picture_bytes(bytes, QSize(), "a test picture");
    QCOMPARE(img.size(), QSize(64, 32));
    QVERIFY2(near(img.pixelColor(4, 16), Qt::red, 40), qPrintable(img.pixelColor(4, 16).name()));
    QVERIFY2(near(img.pixelColor(60, 16), Qt::blue, 40), qPrintable(img.pixelColor(60, 16).name()));
    if (measured)
      QVERIFY2(peak_resident_kib() - peak_before < 16 * 1024, qPrintable(QString::number(peak_resident_kib() - peak_before)));
  }

  // The refusal reaches the log once per picture, however often a grid shows it.
  void refusal_is_logged_once() {
    const QString path = write("huge.png", png_declaring(6000, 6000));
    LogCapture log;
    for (int i = 0; i < 3; ++i) QVERIFY(_decode_picture_file(path, QSize(32, 32)).isNull());
    QStringList said;
    for (const QString& m : log.messages())
      if (m.contains("6000 x 6000")) said << m;
    QCOMPARE(said.size(), 1);
    QVERIFY2(said[0].contains(path) && said[0].contains("25-megapixel"), qPrintable(said[0]));
    QCOMPARE(log.level_of("6000 x 6000"), std::optional<QtMsgType>(QtWarningMsg));
  }

  // Decoded scaled: the picture keeps its aspect and its colours where they were, for a
  // format the reader scales itself (JPEG) and one scaled after reading (PNG).
  void scaled_decode_keeps_the_picture_data() {
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<int>("tolerance");
    QTest::newRow("png") << QByteArray("PNG") << 2;
    QTest::newRow("jpeg") << QByteArray("JPG") << 40;
    QTest::newRow("bmp") << QByteArray("BMP") << 2;
    QTest::newRow("webp") << QByteArray("WEBP") << 40;
  }
  void scaled_decode_keeps_the_picture() {
    QFETCH(QByteArray, format);
    QFETCH(int, tolerance);
    const QByteArray bytes = halves(400, 200, format.constData());
    const QString path = write("halves." + format.toLower(), bytes);
    for (const QImage& img : {_decode_picture_file(path, QSize(32, 32)), _decode_picture_bytes(bytes, QSize(32, 32))}) {
      QCOMPARE(img.size(), QSize(32, 16));
      QVERIFY2(near(img.pixelColor(4, 8), Qt::red, tolerance), qPrintable(img.pixelColor(4, 8).name()));
      QVERIFY2(near(img.pixelColor(27, 8), Qt::blue, tolerance), qPrintable(img.pixelColor(27, 8).name()));
    }
    // No box, or a box larger than the picture: its own size.
    QCOMPARE(_decode_picture_file(path).size(), QSize(400, 200));
    QCOMPARE(_decode_picture_file(path, QSize(1000, 1000)).size(), QSize(400, 200));
  }

  // A GIF (one frame of one white pixel) is read by its own reader too.
  void a_gif_is_read() {
    const QByteArray gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01"
                         "\x00\x00\x02\x02\x44\x01\x00;",
                         35);
    const QImage img = _decode_picture_bytes(gif);
    QCOMPARE(img.size(), QSize(1, 1));
    QCOMPARE(img.pixelColor(0, 0).rgb(), QColor(Qt::white).rgb());
  }

  // A pipe named like a picture (no writer ever comes) and a folder are refused without
  // being opened: the caller never waits; text and empty bytes are no picture.
  void what_is_no_picture_file() {
    const QString fifo = _env->home() + "/pipe.png";
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QElapsedTimer t;
    t.start();
    QVERIFY(_decode_picture_file(fifo, QSize(32, 32)).isNull());
    QVERIFY(t.elapsed() < test::deadline_ms(1000));  // the pipe would hold an open for ever
    QVERIFY(_decode_picture_file(_env->home()).isNull());
    QVERIFY(_decode_picture_file(_env->home() + "/missing.png").isNull());
    QVERIFY(_decode_picture_file(write("text.png", "not a picture")).isNull());
    QVERIFY(_decode_picture_bytes(QByteArray()).isNull());
    QVERIFY(_decode_picture_bytes("not a picture").isNull());
  }
};

OSTREL_QTEST_MAIN(TestPictureDecoder)
#include "test_picture_decoder.moc"
