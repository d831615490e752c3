// The colours taken from a cover and the cover's pixels for the deck.
#include "feeds/album_palette.h"
#include "feeds/rgb565_image.h"

#include <QtTest>

using namespace ostrel;

namespace {

QImage solid(QColor c, int w = 120, int h = 120) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(c);
  return img;
}

}  // namespace

class TestAlbumPalette : public QObject {
  Q_OBJECT
 private slots:
  // Fixtures whose colours follow from the targets and the two modes by hand.
  void palette_fixtures_data() {
    QTest::addColumn<QImage>("cover");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("accent");
    QTest::addColumn<QString>("back");
    // Black: only DarkMuted takes the swatch; the flow swatch falls back to it and the
    // background is lifted to lightness 0.13, the bar to 0.08.
    QTest::newRow("black blend") << solid(Qt::black) << "BLEND" << "#141414" << "212121";
    // Mid-grey in ACCENT mode: a grey bar as it is, a background at 0.18 without saturation.
    QTest::newRow("grey accent") << solid(QColor(128, 128, 128)) << "ACCENT" << "#808080" << "2D2D2D";
    // One light swatch (lightness 0.95): the background clamps to 0.3, the bar to 0.2.
    QTest::newRow("light blend") << solid(QColor(229, 229, 255)) << "BLEND" << "#0F0F56" << "161682";
    // The same in ACCENT: a light accent goes to 0.55 at its own saturation.
    QTest::newRow("light accent") << solid(QColor(229, 229, 255)) << "ACCENT" << "#1919FF" << "0D0D4E";
    // Red is Vibrant; anything but ACCENT is BLEND.
    QTest::newRow("red other mode") << solid(Qt::red) << "whatever" << "#560F0F" << "821616";
    QTest::newRow("red accent") << solid(Qt::red) << "ACCENT" << "#FF0000" << "4E0D0D";
  }
  void palette_fixtures() {
    QFETCH(QImage, cover);
    QFETCH(QString, mode);
    QFETCH(QString, accent);
    QFETCH(QString, back);
    QCOMPARE(_extract_spotify_palette(cover, mode), std::make_pair(accent, back));
  }

  // A cover with a large grey area and a small vivid patch: the accent is the vivid colour,
  // the background comes from the grey that fills most of it.
  void vivid_accent_on_a_grey_cover() {
    QImage img = solid(QColor(90, 90, 90), 100, 100);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 30; ++x) img.setPixelColor(x, y, QColor(30, 200, 60));
    const auto [accent, back] = _extract_spotify_palette(img, "BLEND");
    const QColor bg("#" + back);
    QVERIFY2(std::abs(bg.red() - bg.green()) <= 2 && std::abs(bg.green() - bg.blue()) <= 2, qPrintable(back));
    QVERIFY2(bg.lightness() >= 70 && bg.lightness() <= 78, qPrintable(back));  // lightness held at 0.3
    QVERIFY2(QColor(accent).lightness() < bg.lightness(), qPrintable(accent));
    const auto accent_mode = _extract_spotify_palette(img, "ACCENT");
    QColor c(accent_mode.first);
    QVERIFY2(c.green() > c.red() && c.green() > c.blue(), qPrintable(accent_mode.first));
  }

  void scores_and_picks() {
    const SwatchTarget& vibrant = swatch_target("Vibrant");
    QCOMPARE(_score_swatch(0.34, 0.5, 10, 10, vibrant), -1.0);
    QCOMPARE(_score_swatch(0.35, 0.3, 10, 10, vibrant), 0.24 * 0.35 + 0.52 * 0.8 + 0.24);
    QCOMPARE(_score_swatch(1.0, 0.5, 5, 0, vibrant), 0.24 + 0.52);
    Swatch a, b;
    a.s = 0.9;
    a.l = 0.5;
    a.population = 1;
    b = a;
    b.population = 10;
    b.r = 7;
    QCOMPARE(_pick_swatch({a, b}, vibrant)->r, 7);
    a.population = 10;
    QCOMPARE(_pick_swatch({a, b}, vibrant)->r, 0);  // the first of equals
    QVERIFY(!_pick_swatch({}, vibrant));
  }

  // At most 16 entries; their counts add up to the pixels; distinct colours stay apart.
  void median_cut() {
    QImage img(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) img.setPixelColor(x, y, QColor((x * 4) % 256, (y * 4) % 256, ((x + y) * 2) % 256));
    const std::vector<Swatch> many = _median_cut(img, 16);
    QCOMPARE(int(many.size()), 16);
    int total = 0;
    for (const Swatch& s : many) total += s.population;
    QCOMPARE(total, 64 * 64);
    QImage two = solid(Qt::blue, 10, 10);
    for (int x = 0; x < 10; ++x) two.setPixelColor(x, 0, Qt::yellow);
    const std::vector<Swatch> pair = _median_cut(two, 16);
    QCOMPARE(int(pair.size()), 2);
    QCOMPARE(pair[0].population + pair[1].population, 100);
  }

  void dominant_colour_and_dim() {
    QCOMPARE(_extract_dominant_color(solid(Qt::white)), QString("#1DB954"));
    // Too bright a value is skipped like white.
    QCOMPARE(_extract_dominant_color(solid(Qt::red, 41, 41)), QString("#1DB954"));
    // A dark red falls in bucket (0, 10, 8): hue 5, saturation 255 (capped), value 212.
    QImage two = solid(QColor(200, 0, 0), 41, 41);
    two.setPixelColor(40, 40, QColor(0, 0, 200));
    QCOMPARE(_extract_dominant_color(two), QColor::fromHsv(5, 255, 212).name());
    QCOMPARE(_dim_color("#ff0000"), QColor::fromHsl(0, 178, 44).name().mid(1));
  }

  // A 300 x 300 cover on the tile: scaled to 200 x 200, rows 35 to 164 kept; on the page
  // 175 x 175.
  void deck_pixels() {
    QImage img(300, 300, QImage::Format_RGB32);
    for (int y = 0; y < 300; ++y)
      for (int x = 0; x < 300; ++x) img.setPixel(x, y, qRgb(0, y < 150 ? 0 : 255, 0));
    const QByteArray tile = _album_art_rgb565(img, 200, 130);
    QCOMPARE(tile.size(), 200 * 130 * 2);
    const QImage scaled = img.scaled(200, 200, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QCOMPARE(tile, _pack_rgb565(scaled.copy(0, 35, 200, 130).convertToFormat(QImage::Format_RGB888)));
    QCOMPARE(_album_art_rgb565(img, 175, 175).size(), 175 * 175 * 2);
    QCOMPARE(_album_art_rgb565(QImage(), 175, 175), QByteArray());
  }
};

QTEST_APPLESS_MAIN(TestAlbumPalette)
#include "test_album_palette.moc"
