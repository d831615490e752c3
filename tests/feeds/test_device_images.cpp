// Pictures for the deck: the RGB565 packing, every kind of widget-image source, the limits
// on pictures from outside, and how a screenshot is fitted into the preview box.
#include "feeds/picture_helpers.h"
#include "feeds/rgb565_image.h"
#include "feeds/shared_http.h"
#include "support/http_fake_server.h"
#include "support/test_env.h"

#include <QBuffer>
#include <QPainter>
#include <QtTest>

#include <atomic>

using namespace ostrel;
using ostrel::test::HttpFakeServer;
using ostrel::test::png_of;
using ostrel::test::px;

namespace {

QImage filled(int w, int h, QColor c, QImage::Format f = QImage::Format_RGB32) {
  QImage img(w, h, f);
  img.fill(c);
  return img;
}

// A picture server on loopback: every path serves `body` with status 200, "/missing" 404.
struct PictureServer {
  std::string body;
  std::atomic<int> requests{0};
  HttpFakeServer server{[this](httplib::Server& srv) {
    srv.set_keep_alive_max_count(1);  // the shared session's idle connections must not hold the stop
    srv.Get("/missing", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.status = 404;
    });
    srv.Get(R"(/.*)", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content(body, "image/png");
    });
  }};
};

}  // namespace

class TestDeviceImages : public QObject {
  Q_OBJECT
 private slots:
  void packing_vectors_data() {
    QTest::addColumn<QColor>("color");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("red: only the red bits") << QColor(255, 0, 0) << QByteArray("\x00\xF8", 2);
    QTest::newRow("white: all bits") << QColor(255, 255, 255) << QByteArray("\xFF\xFF", 2);
    QTest::newRow("below every step: zero") << QColor(7, 3, 7) << QByteArray("\x00\x00", 2);
    QTest::newRow("green") << QColor(0, 255, 0) << QByteArray("\xE0\x07", 2);
    QTest::newRow("blue") << QColor(0, 0, 255) << QByteArray("\x1F\x00", 2);
    QTest::newRow("truncated, not rounded") << QColor(0x17, 0x37, 0x57) << QByteArray("\xAA\x11", 2);
  }
  void packing_vectors() {
    QFETCH(QColor, color);
    QFETCH(QByteArray, bytes);
    QCOMPARE(_pack_rgb565(filled(1, 1, color)), bytes);
    QCOMPARE(_rgb565_value(color.red(), color.green(), color.blue()),
             std::uint16_t(static_cast<unsigned char>(bytes[0]) | static_cast<unsigned char>(bytes[1]) << 8));
  }

  // A 175-pixel RGB scan line is 528 bytes in memory and its RGB565 row 352 bytes padded:
  // the deck's rows are exactly 350 bytes.
  void rows_are_packed_without_padding() {
    QImage img(175, 175, QImage::Format_RGB888);
    for (int y = 0; y < 175; ++y)
      for (int x = 0; x < 175; ++x) img.setPixelColor(x, y, QColor((x * 8) & 0xF8, (y * 4) & 0xFC, 0));
    const QByteArray b = _pack_rgb565(img);
    QCOMPARE(b.size(), 61250);
    for (const QPoint& p : {QPoint(0, 1), QPoint(174, 0), QPoint(3, 100), QPoint(174, 174)})
      QCOMPARE(px(b, 175, p.x(), p.y()), int(_rgb565_value((p.x() * 8) & 0xF8, (p.y() * 4) & 0xFC, 0)));
    QCOMPARE(_image_to_rgb565(img, 175, 175)->size(), 61250);
    QCOMPARE(_image_to_rgb565(img, 80, 80)->size(), 12800);
    QCOMPARE(_image_to_rgb565(img, 32, 32)->size(), 2048);
  }

  void alpha_is_dropped_and_palettes_expanded() {
    QImage clear_red(2, 1, QImage::Format_ARGB32);
    clear_red.fill(QColor(255, 0, 0, 0));
    QCOMPARE(px(_pack_rgb565(clear_red), 2, 1, 0), 0xF800);

    QImage indexed(3, 2, QImage::Format_Indexed8);
    indexed.setColorTable({qRgb(0, 0, 255), qRgb(255, 255, 255)});
    indexed.fill(0);
    indexed.setPixel(2, 1, 1);
    const QByteArray b = _pack_rgb565(indexed);
    QCOMPARE(b.size(), 12);
    QCOMPARE(px(b, 3, 0, 0), 0x001F);
    QCOMPARE(px(b, 3, 2, 1), 0xFFFF);
  }

  void widget_image_sources() {
    // Left half red, right half blue: stretched, not cropped or padded, to any size.
    QImage two(40, 10, QImage::Format_RGB32);
    two.fill(Qt::blue);
    QPainter(&two).fillRect(0, 0, 20, 10, Qt::red);
    const QByteArray png = png_of(two);
    PictureServer pics;
    pics.body = png.toStdString();
    test::TestEnv env;
    const QString file = env.home() + "/picture.png";
    QVERIFY(two.save(file));

    auto check = [](const std::optional<QByteArray>& out, const char* what) {
      QVERIFY2(out, what);
      QCOMPARE(out->size(), 16 * 16 * 2);
      QCOMPARE(px(*out, 16, 0, 0), 0xF800);
      QCOMPARE(px(*out, 16, 15, 15), 0x001F);
    };
    check(_wimg_source_to_rgb565(two, 16, 16), "decoded image");
    check(_wimg_source_to_rgb565(png, 16, 16), "encoded bytes");
    check(_wimg_source_to_rgb565(pics.server.url("/a.png"), 16, 16), "web address");
    check(_wimg_source_to_rgb565(pics.server.url("/b.png").replace("http", "HTTP"), 16, 16), "web address in capitals");
    check(_wimg_source_to_rgb565(file, 16, 16), "file");
    QCOMPARE(pics.requests.load(), 2);

    QVERIFY(!_wimg_source_to_rgb565(ImageSource(), 16, 16));
    QVERIFY(!_wimg_source_to_rgb565(QString("no such picture"), 16, 16));
    QVERIFY(!_wimg_source_to_rgb565(QString(env.home() + "/missing.png"), 16, 16));
    QVERIFY(!_wimg_source_to_rgb565(pics.server.url("/missing"), 16, 16));
    QVERIFY(!_wimg_source_to_rgb565(QByteArray("not a picture"), 16, 16));
    QVERIFY(!_wimg_source_to_rgb565(QImage(), 16, 16));
    QVERIFY(!_wimg_source_to_rgb565(two, 0, 16));
  }

  // A hostile server or file must not exhaust memory: a body past 8 MiB is cut off, and a
  // picture whose header claims more than the pixel limit is never decoded.
  void outside_pictures_are_bounded() {
    const QByteArray png = png_of(filled(8, 8, Qt::red));
    PictureServer pics;
    pics.body = (png + QByteArray(kMaxImageBodyBytes - png.size(), '\0')).toStdString();  // trailing bytes decode fine
    QVERIFY(_wimg_source_to_rgb565(pics.server.url("/at-limit.png"), 4, 4));
    pics.body += '\0';
    QVERIFY(!_wimg_source_to_rgb565(pics.server.url("/past-limit.png"), 4, 4));
    QVERIFY(!_fetch_image_body(pics.server.url("/past-limit.png")));

    // One-bit pictures: tiny files, huge canvases.
    const QByteArray big = png_of(filled(6000, 5000, Qt::white, QImage::Format_Mono));
    const QByteArray fits = png_of(filled(4000, 4000, Qt::white, QImage::Format_Mono));
    QVERIFY(big.size() < 1024 * 1024);
    QVERIFY(!_wimg_source_to_rgb565(big, 4, 4));
    QVERIFY(_decode_image_bytes(big).isNull());
    QVERIFY(_wimg_source_to_rgb565(fits, 4, 4));
    test::TestEnv env;
    QFile f(env.home() + "/big.png");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(big);
    f.close();
    QVERIFY(!_wimg_source_to_rgb565(f.fileName(), 4, 4));
  }

  void screenshot_geometry_data() {
    QTest::addColumn<QSize>("capture");
    QTest::addColumn<QSize>("box");
    QTest::addColumn<bool>("fill");
    QTest::addColumn<QSize>("resized");
    QTest::addColumn<QPoint>("cut");
    QTest::addColumn<QSize>("out");
    QTest::newRow("fill 16:9") << QSize(1920, 1080) << QSize(240, 140) << true << QSize(249, 140) << QPoint(4, 0)
                               << QSize(240, 140);
    QTest::newRow("fill ultra-wide") << QSize(3840, 1080) << QSize(240, 140) << true << QSize(498, 140)
                                     << QPoint(129, 0) << QSize(240, 140);
    QTest::newRow("fill tall") << QSize(1080, 1920) << QSize(240, 140) << true << QSize(240, 427) << QPoint(0, 143)
                               << QSize(240, 140);
    QTest::newRow("fill enlarges") << QSize(100, 50) << QSize(240, 140) << true << QSize(280, 140) << QPoint(20, 0)
                                   << QSize(240, 140);
    QTest::newRow("fit 16:9") << QSize(1920, 1080) << QSize(400, 250) << false << QSize(400, 225) << QPoint(0, 0)
                              << QSize(400, 225);
    QTest::newRow("fit never enlarges") << QSize(300, 200) << QSize(400, 250) << false << QSize(300, 200)
                                        << QPoint(0, 0) << QSize(300, 200);
    QTest::newRow("fit a sliver keeps one pixel") << QSize(4000, 2) << QSize(400, 250) << false << QSize(400, 1)
                                                  << QPoint(0, 0) << QSize(400, 1);
  }
  void screenshot_geometry() {
    QFETCH(QSize, capture);
    QFETCH(QSize, box);
    QFETCH(bool, fill);
    QFETCH(QSize, resized);
    QFETCH(QPoint, cut);
    QFETCH(QSize, out);
    const ShotGeometry g = _shot_geometry(capture.width(), capture.height(), box.width(), box.height(), fill);
    QCOMPARE(QSize(g.rw, g.rh), resized);
    QCOMPARE(QPoint(g.left, g.top), cut);
    QCOMPARE(QSize(g.out_w, g.out_h), out);

    const std::optional<ShotPixels> shot = _shot_to_rgb565(filled(capture.width(), capture.height(), Qt::green),
                                                           box.width(), box.height(), fill);
    QVERIFY(shot);
    QCOMPARE(QSize(shot->width, shot->height), out);
    QCOMPARE(shot->bytes.size(), out.width() * out.height() * 2);
    QCOMPARE(px(shot->bytes, shot->width, shot->width - 1, shot->height - 1), 0x07E0);
  }

  // The preview's resampling: flat colour stays exact, a ramp stays a ramp at the same
  // place (no half-pixel shift), and a thin line every fourth pixel shrunk fourfold averages to
  // a quarter grey instead of vanishing or shining at full strength.
  void bicubic_resampling() {
    const QImage flat = _resize_bicubic(filled(37, 23, QColor(12, 200, 99)), 240, 140);
    QCOMPARE(flat.size(), QSize(240, 140));
    for (QPoint p : {QPoint(0, 0), QPoint(120, 70), QPoint(239, 139)}) QCOMPARE(flat.pixel(p), qRgb(12, 200, 99));

    QImage ramp(256, 8, QImage::Format_RGB32);
    for (int x = 0; x < 256; ++x)
      for (int y = 0; y < 8; ++y) ramp.setPixel(x, y, qRgb(x, x, x));
    const QImage small = _resize_bicubic(ramp, 64, 2);
    for (int x = 2; x < 62; ++x) {
      const double expected = x * 4 + 1.5;  // the mean of source columns 4x .. 4x+3
      QVERIFY2(std::abs(qRed(small.pixel(x, 1)) - expected) <= 1.0, qPrintable(QString::number(x)));
    }

    QImage stripes(400, 40, QImage::Format_RGB32);
    for (int x = 0; x < 400; ++x)
      for (int y = 0; y < 40; ++y) stripes.setPixel(x, y, x % 4 == 0 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    const QImage grey = _resize_bicubic(stripes, 100, 10);
    for (int x = 3; x < 97; x += 7) QVERIFY2(std::abs(qGreen(grey.pixel(x, 5)) - 64) <= 3, qPrintable(QString::number(x)));

    QVERIFY(_resize_bicubic(QImage(), 10, 10).isNull());
    QVERIFY(_resize_bicubic(flat, 0, 10).isNull());
  }

  // Aspect-fill keeps the centre: a capture whose outer quarters are red and centre blue
  // shows only blue in a box half as wide as the capture's scaled width.
  void screenshot_fill_cuts_the_centre() {
    QImage cap(400, 100, QImage::Format_RGB32);
    cap.fill(Qt::red);
    QPainter(&cap).fillRect(100, 0, 200, 100, Qt::blue);
    const std::optional<ShotPixels> shot = _shot_to_rgb565(cap, 100, 100, true);
    QVERIFY(shot);
    QCOMPARE(QSize(shot->width, shot->height), QSize(100, 100));
    for (int x : {2, 50, 97}) QCOMPARE(px(shot->bytes, 100, x, 50), 0x001F);
    QVERIFY(!_shot_to_rgb565(QImage(), 100, 100, true));
    QVERIFY(!_shot_to_rgb565(cap, 0, 100, false));
  }
};

OSTREL_QTEST_MAIN(TestDeviceImages)
#include "test_device_images.moc"
