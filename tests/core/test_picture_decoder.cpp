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
#include <QtTest>

#include <sys/stat.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Left half red, right half blue.
QByteArray halves(int w, int h, const char* format) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(Qt::red);
  for (int y = 0; y < h; ++y)
    for (int x = w / 2; x < w; ++x) img.setPixelColor(x, y, Qt::blue);
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, format, 95);
  return out;
}

bool near(QColor a, QColor b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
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

  // A pipe named like a picture (no writer ever comes) and a folder are refused without
  // being opened: the caller never waits; text and empty bytes are no picture.
  void what_is_no_picture_file() {
    const QString fifo = _env->home() + "/pipe.png";
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QElapsedTimer t;
    t.start();
    QVERIFY(_decode_picture_file(fifo, QSize(32, 32)).isNull());
    QVERIFY(t.elapsed() < 1000);
    QVERIFY(_decode_picture_file(_env->home()).isNull());
    QVERIFY(_decode_picture_file(_env->home() + "/missing.png").isNull());
    QVERIFY(_decode_picture_file(write("text.png", "not a picture")).isNull());
    QVERIFY(_decode_picture_bytes(QByteArray()).isNull());
    QVERIFY(_decode_picture_bytes("not a picture").isNull());
  }
};

OSTREL_QTEST_MAIN(TestPictureDecoder)
#include "test_picture_decoder.moc"
