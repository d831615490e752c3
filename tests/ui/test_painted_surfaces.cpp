// The aurora and the glass body, checked on a few pixels of QImages.
#include "support/test_env.h"
#include "ui/inlaid_card.h"
#include "ui/legible.h"
#include "ui/painted_surfaces.h"
#include "ui/theme.h"

#include <QPainter>
#include <QtTest>
#include <cmath>

using namespace ostrel;
using ostrel::test::wait_until;

namespace {
QImage aurora(int w, int h, double t) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  _paint_aurora(p, QRectF(0, 0, w, h), t);
  return img;
}

QImage body(int w, int h, bool opaque) {
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, true);
  _paint_inlaid_body(p, w, h, 14, opaque);
  return img;
}

int luma(QColor c) { return (c.red() + c.green() + c.blue()) / 3; }
}  // namespace

class TestPaintedSurfaces : public QObject {
  Q_OBJECT
 private slots:
  void cleanup() { apply_theme(QStringLiteral("dark")); }

  void empty_rectangles_paint_nothing_and_keep_the_composition() {
    QImage img(20, 20, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setCompositionMode(QPainter::CompositionMode_Multiply);
    for (const QRectF& r : {QRectF(0, 0, 0, 10), QRectF(0, 0, 10, 0), QRectF(5, 5, -3, 4), QRectF()}) {
      _paint_aurora(p, r, 1.5);
      QCOMPARE(p.compositionMode(), QPainter::CompositionMode_Multiply);
    }
    p.end();
    QImage blank(20, 20, QImage::Format_ARGB32_Premultiplied);
    blank.fill(Qt::transparent);
    QCOMPARE(img, blank);
  }

  void bloom_one_at_time_zero() {
    const double w = 530, h = 350;
    const AuroraBloomState s = _aurora_bloom_state(_AURORA_BLOOMS[0], w, h, 0);
    QVERIFY(std::abs(s.x - (0.36 * w + 0.3 * std::sin(1.3) * 0.26 * w)) < 1e-9);
    QVERIFY(std::abs(s.y - (0.34 * h + (0.7 + 0.3 * std::cos(0.6)) * 0.24 * h)) < 1e-9);
    QVERIFY(std::abs(s.opacity - 0.91) < 1e-9);
    QCOMPARE(s.r, 0.5 * w);
    // Bloom 4 is sand and paints last.
    QCOMPARE(_AURORA_BLOOMS[3].r, 220);
    QCOMPARE(_AURORA_BLOOMS[3].bphase, 4.1);
  }

  void same_time_same_picture_and_the_painter_ends_in_source_over() {
    QCOMPARE(aurora(160, 100, 3.25), aurora(160, 100, 3.25));
    QVERIFY(aurora(160, 100, 3.25) != aurora(160, 100, 9.0));
    QImage img(50, 50, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    _paint_aurora(p, QRectF(0, 0, 50, 50), 0);
    QCOMPARE(p.compositionMode(), QPainter::CompositionMode_SourceOver);
  }

  void dark_ground_is_lightened_light_ground_is_darkened() {
    const QImage dark = aurora(200, 140, 0);
    // Opaque everywhere, near-black at the top corner, coloured where bloom 1 sits.
    QCOMPARE(dark.pixelColor(0, 0).alpha(), 255);
    QVERIFY(luma(dark.pixelColor(0, 0)) < 12);
    const AuroraBloomState s = _aurora_bloom_state(_AURORA_BLOOMS[0], 200, 140, 0);
    const QColor at_bloom = dark.pixelColor(int(s.x), int(s.y));
    QVERIFY2(luma(at_bloom) > 60, qPrintable(at_bloom.name()));

    apply_theme(QStringLiteral("light"));
    const QImage light = aurora(200, 140, 0);
    const QColor l = light.pixelColor(int(s.x), int(s.y));
    QCOMPARE(l.alpha(), 255);
    QVERIFY(luma(l) < 250);  // multiply only darkens the white ground
    QVERIFY(luma(l) > 90);
    QVERIFY(luma(light.pixelColor(0, 0)) > luma(dark.pixelColor(0, 0)) + 100);
  }

  // Text colours on the light glass are held to its darkest ground, which assumes the light
  // aurora is never darker than its floor: sampled over a quarter of an hour of drift at the
  // window's half-size image, wide and tall.
  void light_aurora_never_gets_darker_than_its_floor() {
    apply_theme(QStringLiteral("light"));
    const double floor = _relative_luminance(_AURORA_LIGHT_FLOOR);
    double darkest = 1.0;
    // The setup pages' tall window, the mixer's wide one and a wider one still.
    for (const QSize& size : {QSize(280, 390), QSize(530, 350), QSize(720, 360), QSize(300, 600)}) {
      for (double t = 0; t < 900; t += 5.9) {
        const QImage img = aurora(size.width(), size.height(), t);
        for (int y = 0; y < size.height(); y += 3)
          for (int x = 0; x < size.width(); x += 3)
            darkest = std::min(darkest, _relative_luminance(img.pixelColor(x, y)));
      }
    }
    QVERIFY2(darkest >= floor, qPrintable(QStringLiteral("%1 < %2").arg(darkest).arg(floor)));
    // And the floor is close: not a guess far below what the aurora does.
    QVERIFY2(darkest < floor + 0.02, qPrintable(QStringLiteral("%1 vs %2").arg(darkest).arg(floor)));
  }

  // Likewise text on the dark glass is held to its lightest ground.
  void dark_aurora_never_gets_lighter_than_its_ceiling() {
    apply_theme(QStringLiteral("dark"));
    const double ceiling = _relative_luminance(_AURORA_DARK_CEILING);
    double lightest = 0.0;
    for (const QSize& size : {QSize(280, 390), QSize(530, 350), QSize(720, 360), QSize(300, 600)}) {
      for (double t = 0; t < 900; t += 5.9) {
        const QImage img = aurora(size.width(), size.height(), t);
        for (int y = 0; y < size.height(); y += 3)
          for (int x = 0; x < size.width(); x += 3)
            lightest = std::max(lightest, _relative_luminance(img.pixelColor(x, y)));
      }
    }
    QVERIFY2(lightest <= ceiling, qPrintable(QStringLiteral("%1 > %2").arg(lightest).arg(ceiling)));
    QVERIFY2(lightest > ceiling - 0.06, qPrintable(QStringLiteral("%1 vs %2").arg(lightest).arg(ceiling)));
  }

  // The setup's progress bar is held to the background's extremes in the window's top tenth,
  // where it lies: sampled like the whole window's, over the setup window's half-size images
  // (its tall shape, and shorter ones where the screen is low), row by row of that tenth.
  void top_tenth_stays_within_its_extremes_data() {
    QTest::addColumn<QString>("theme");
    QTest::newRow("light") << "light";
    QTest::newRow("dark") << "dark";
  }
  void top_tenth_stays_within_its_extremes() {
    QFETCH(QString, theme);
    apply_theme(theme);
    const bool light = theme == QLatin1String("light");
    const double bound = _relative_luminance(light ? _AURORA_LIGHT_TOP_FLOOR : _AURORA_DARK_TOP_CEILING);
    double extreme = light ? 1.0 : 0.0;
    for (const QSize& size : {QSize(280, 390), QSize(280, 350), QSize(300, 360), QSize(280, 330)}) {
      for (double t = 0; t < 900; t += 5.9) {
        const QImage img = aurora(size.width(), size.height(), t);
        for (int y = 0; y < size.height() / 10; ++y)
          for (int x = 0; x < size.width(); x += 2) {
            const double l = _relative_luminance(img.pixelColor(x, y));
            extreme = light ? std::min(extreme, l) : std::max(extreme, l);
          }
      }
    }
    if (light) {
      QVERIFY2(extreme >= bound - 0.002, qPrintable(QStringLiteral("%1 < %2").arg(extreme).arg(bound)));
      QVERIFY2(extreme < bound + 0.02, qPrintable(QStringLiteral("%1 vs %2").arg(extreme).arg(bound)));
    } else {
      QVERIFY2(extreme <= bound + 0.002, qPrintable(QStringLiteral("%1 > %2").arg(extreme).arg(bound)));
      QVERIFY2(extreme > bound - 0.02, qPrintable(QStringLiteral("%1 vs %2").arg(extreme).arg(bound)));
    }
  }

  void tiny_body_gets_only_the_base_fill() {
    // Narrow enough for the gloss, shade and rim to be skipped: the middle is the plain base.
    const QImage tiny = body(4, 60, false);
    const QColor c = tiny.pixelColor(2, 30);
    QVERIFY2(qAbs(c.alpha() - 220) <= 1 && qAbs(c.red() - 22) <= 1 && qAbs(c.blue() - 27) <= 1,
             qPrintable(c.name(QColor::HexArgb)));
    // A wider body gets the shade: its bottom differs from its middle.
    const QImage wide = body(60, 60, false);
    QVERIFY(wide.pixelColor(30, 30) != wide.pixelColor(30, 57));
    const QImage solid = body(3, 40, true);
    QCOMPARE(solid.pixelColor(1, 20), QColor(19, 19, 23));
  }

  void larger_body_has_gloss_shade_and_rim() {
    const QImage img = body(200, 120, true);
    const QColor mid_top = img.pixelColor(100, 20);
    const QColor mid_bottom = img.pixelColor(100, 112);
    const QColor centre = img.pixelColor(150, 60);
    // Gloss lifts the upper left, the shade darkens the bottom; the base is (19, 19, 23).
    QVERIFY(luma(img.pixelColor(20, 20)) > luma(QColor(19, 19, 23)));
    QVERIFY(luma(mid_bottom) < luma(mid_top));
    QCOMPARE(img.pixelColor(0, 0).alpha(), 0);  // rounded corner
    QCOMPARE(centre.alpha(), 255);
    // Rim: the top edge is lit, the bottom edge is not.
    QVERIFY(luma(img.pixelColor(100, 0)) > luma(img.pixelColor(100, 3)));
  }

  void opaque_grab_of_a_glass_card_has_no_transparency() {
    for (const QString& mode : {QStringLiteral("dark"), QStringLiteral("light")}) {
      apply_theme(mode);
      InlaidCard card;
      card.resize(120, 80);
      const QImage img = _opaque_grab(&card).convertToFormat(QImage::Format_ARGB32);
      QCOMPARE(img.size(), QSize(120, 80));
      for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) QCOMPARE(qAlpha(img.pixel(x, y)), 255);
      const QColor base = mode == QLatin1String("dark") ? QColor(19, 19, 23) : QColor(250, 250, 251);
      QCOMPARE(img.pixelColor(0, 0), base);
      QCOMPARE(img.pixelColor(119, 79), base);
    }
  }
};

OSTREL_QTEST_MAIN(TestPaintedSurfaces)
#include "test_painted_surfaces.moc"
