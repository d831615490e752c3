// The cheap pictures of the drifting background: blended calm frames stay close to the
// exact aurora and paint few keyframes; the window picture keeps the rounded outline; a
// kept layer picture is reused until something inside it paints.
#include "support/test_env.h"
#include "ui/aurora_frames.h"
#include "ui/layer_cache.h"
#include "ui/painted_surfaces.h"
#include "ui/theme.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <QtTest>

#include <algorithm>
#include <cstdlib>

using namespace ostrel;

namespace {
int max_level_difference(const QImage& a, const QImage& b) {
  int worst = 0;
  for (int y = 0; y < a.height(); ++y) {
    const uchar* pa = a.constScanLine(y);
    const uchar* pb = b.constScanLine(y);
    for (int x = 0; x < a.width() * 4; ++x) worst = std::max(worst, std::abs(int(pa[x]) - int(pb[x])));
  }
  return worst;
}
}  // namespace

class TestAuroraFrames : public QObject {
  Q_OBJECT
 private slots:
  void cleanup() { apply_theme(QStringLiteral("dark")); }

  void blended_frames_stay_close_to_the_exact_aurora_data() {
    QTest::addColumn<QString>("theme");
    QTest::newRow("dark") << "dark";
    QTest::newRow("light") << "light";
  }
  void blended_frames_stay_close_to_the_exact_aurora() {
    QFETCH(QString, theme);
    apply_theme(theme);
    const bool light = theme == QLatin1String("light");
    AuroraFrames frames;
    const QSize size(265, 175);
    // On a keyframe the blend is the keyframe's picture.
    const double key_t = 40 * AuroraFrames::kKeySpacing;
    QCOMPARE(frames.blended(key_t, size, light), frames.painted(key_t, size, light));
    // Between keyframes it stays within a few levels of it: the soft blooms move far less
    // than their size in one key spacing.
    for (double f : {0.25, 0.5, 0.75}) {
      const double t = key_t + f * AuroraFrames::kKeySpacing;
      const int worst = max_level_difference(frames.blended(t, size, light), AuroraFrames::exact(t, size));
      QVERIFY2(worst <= 24, qPrintable(QStringLiteral("%1 levels off at %2").arg(worst).arg(t)));
    }
  }

  // The aurora drawn from its kept parts is the gradient-filled one to a few levels at the
  // window's sizes (mixer, setup pages, the smallest window); the parts are made once per
  // size and theme.
  void the_painted_aurora_is_the_exact_one_data() {
    QTest::addColumn<QString>("theme");
    QTest::addColumn<QSize>("size");
    for (const char* theme : {"dark", "light"}) {
      QTest::addRow("%s mixer", theme) << theme << QSize(530, 350);
      QTest::addRow("%s setup", theme) << theme << QSize(280, 390);
      QTest::addRow("%s smallest window", theme) << theme << QSize(210, 240);
    }
  }
  void the_painted_aurora_is_the_exact_one() {
    QFETCH(QString, theme);
    QFETCH(QSize, size);
    apply_theme(theme);
    const bool light = theme == QLatin1String("light");
    AuroraFrames frames;
    long total = 0, count = 0;
    for (double t : {0.0, 3.7, 11.2, 26.9, 58.35}) {
      const QImage painted = frames.painted(t, size, light);
      const QImage exact = AuroraFrames::exact(t, size);
      QCOMPARE(painted.size(), exact.size());
      QVERIFY2(max_level_difference(painted, exact) <= 6,
               qPrintable(QStringLiteral("%1 levels off at %2").arg(max_level_difference(painted, exact)).arg(t)));
      for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width() * 4; ++x) total += std::abs(painted.constScanLine(y)[x] - exact.constScanLine(y)[x]);
      }
      count += size.width() * size.height() * 4;
    }
    QVERIFY2(total < count, qPrintable(QStringLiteral("mean %1 levels off").arg(double(total) / count)));
    QCOMPARE(frames.parts_made(), 1);
    frames.painted(1.0, size, !light);
    QCOMPARE(frames.parts_made(), 2);
  }

  void a_calm_drift_paints_one_keyframe_per_key_spacing() {
    AuroraFrames frames;
    const QSize size(100, 60);
    // Ten drift seconds in 0.2 s steps: 51 frames from about 10 / spacing + 1 keyframes.
    for (int i = 0; i <= 50; ++i) frames.blended(3.0 + 0.2 * i, size, false);
    const int keys = static_cast<int>(10.0 / AuroraFrames::kKeySpacing) + 2;
    QVERIFY2(frames.keyframes_painted() <= keys, qPrintable(QString::number(frames.keyframes_painted())));
    // Another theme or size starts afresh.
    const int before = frames.keyframes_painted();
    frames.blended(13.0, size, true);
    QVERIFY(frames.keyframes_painted() > before);
  }

  void the_window_picture_is_rounded_outlined_and_filled_data() {
    QTest::addColumn<qreal>("dpr");
    QTest::newRow("1x") << 1.0;
    QTest::newRow("2x") << 2.0;
  }
  void the_window_picture_is_rounded_outlined_and_filled() {
    QFETCH(qreal, dpr);
    AuroraFrames frames;
    QImage aurora(50, 40, QImage::Format_ARGB32_Premultiplied);
    aurora.fill(QColor(20, 90, 160));
    const QColor outline(200, 10, 10);
    const QImage pic = frames.window_picture(aurora, QSize(100, 80), dpr, 14, outline);
    QCOMPARE(pic.size(), QSize(qRound(100 * dpr), qRound(80 * dpr)));
    QCOMPARE(pic.devicePixelRatio(), dpr);
    const auto at = [&](int x, int y) { return pic.pixelColor(qRound(x * dpr), qRound(y * dpr)); };
    // Outside the rounded corners: transparent.
    for (QPoint p : {QPoint(0, 0), QPoint(99, 0), QPoint(0, 79), QPoint(99, 79)}) QCOMPARE(at(p.x(), p.y()).alpha(), 0);
    // Inside: the aurora, opaque.
    QCOMPARE(at(50, 40), QColor(20, 90, 160));
    QCOMPARE(at(30, 5), QColor(20, 90, 160));
    // Along the straight edges: the outline blended over it.
    const QColor edge = at(50, 0);
    QVERIFY2(edge.red() > 100, qPrintable(edge.name(QColor::HexArgb)));
    // The same inputs give the same picture.
    QCOMPARE(frames.window_picture(aurora, QSize(100, 80), dpr, 14, outline), pic);
  }

  // The calm window background blends the keyframes' window pictures; that is the blended
  // aurora stretched, clipped and outlined, to a level or two, at any pixel ratio.
  void a_window_blend_shows_the_blended_aurora_data() {
    QTest::addColumn<QString>("theme");
    QTest::addColumn<qreal>("dpr");
    QTest::newRow("dark 1x") << "dark" << 1.0;
    QTest::newRow("light 1x") << "light" << 1.0;
    QTest::newRow("dark 2x") << "dark" << 2.0;
  }
  void a_window_blend_shows_the_blended_aurora() {
    QFETCH(QString, theme);
    QFETCH(qreal, dpr);
    apply_theme(theme);
    const bool light = theme == QLatin1String("light");
    const QSize window(300, 200), half(150, 100);
    const QColor outline(120, 120, 130);
    AuroraFrames frames, reference;
    for (double t : {7.0, 7.3, 7.8, 9.55}) {
      QImage painted(qRound(300 * dpr), qRound(200 * dpr), QImage::Format_ARGB32_Premultiplied);
      painted.fill(Qt::green);
      painted.setDevicePixelRatio(dpr);  // as the window's own backing store
      {
        QPainter p(&painted);
        p.setOpacity(0.5);  // the painter's own state is kept
        AuroraFrames::paint_blend(p, frames.window_blend(t, half, light, window, dpr, 14, outline));
        QCOMPARE(p.opacity(), 0.5);
      }
      QImage expected = reference.window_picture(reference.blended(t, half, light), window, dpr, 14, outline);
      const int worst = max_level_difference(painted, expected);
      QVERIFY2(worst <= 2, qPrintable(QStringLiteral("%1 levels off at %2").arg(worst).arg(t)));
    }
    // One window picture per keyframe, however many frames.
    QVERIFY2(frames.window_pictures_made() <= 4, qPrintable(QString::number(frames.window_pictures_made())));
  }

  // A kept buffer painted over shows nothing of what it held.
  void a_recycled_window_picture_is_the_fresh_one() {
    AuroraFrames frames;
    QImage first(50, 40, QImage::Format_ARGB32_Premultiplied);
    first.fill(QColor(200, 30, 30));
    QImage second(50, 40, QImage::Format_ARGB32_Premultiplied);
    second.fill(QColor(20, 90, 160));
    const QColor outline(240, 240, 240);
    QImage kept = frames.window_picture(first, QSize(100, 80), 2.0, 14, outline);
    const QImage fresh = frames.window_picture(second, QSize(100, 80), 2.0, 14, outline);
    const QImage recycled = frames.window_picture(second, QSize(100, 80), 2.0, 14, outline, std::move(kept));
    QCOMPARE(recycled.devicePixelRatio(), 2.0);
    QCOMPARE(recycled, fresh);
  }

  void a_layer_picture_is_reused_until_something_inside_paints() {
    QWidget window;
    window.resize(200, 120);
    auto* panel = new QWidget(&window);
    panel->setGeometry(0, 0, 200, 120);
    auto* label = new QLabel(QStringLiteral("one"), panel);
    label->setGeometry(10, 10, 150, 30);
    auto* layer = new LayerCache(panel);
    window.show();
    QVERIFY(ostrel::test::window_exposed(&window));
    const auto repaint_reusing = [&] {
      LayerCache::ReusePass pass({layer});
      window.repaint();
    };
    // The window's first paints count as changes, however late they come: the picture is
    // painted at the first pass once the layer has been quiet for a moment.
    QVERIFY(test::wait_until(
        [&] {
          repaint_reusing();
          return layer->pictures_painted() == 1;
        },
        3000));
    QVERIFY(layer->picture_valid());
    repaint_reusing();
    repaint_reusing();
    QCOMPARE(layer->pictures_painted(), 1);

    // A change inside is painted the usual way, which makes the picture stale; the layer
    // is painted directly until it has been quiet for a moment, then pictured again.
    label->setText(QStringLiteral("two"));
    QElapsedTimer since_change;  // started before the layer's own clock
    since_change.start();
    label->repaint();
    QVERIFY(!layer->picture_valid());
    repaint_reusing();
    // Within the quiet moment (a pass that a stalled machine makes later may picture it).
    if (since_change.elapsed() < LayerCache::kQuietMs) QCOMPARE(layer->pictures_painted(), 1);
    QVERIFY(test::wait_until(
        [&] {
          repaint_reusing();
          return layer->pictures_painted() == 2;
        },
        3000));

    // What the reused picture shows is what a direct paint shows.
    const QImage reused = [&] {
      LayerCache::ReusePass pass({layer});
      return window.grab().toImage();
    }();
    QCOMPARE(reused, window.grab().toImage());
  }
};

OSTREL_QTEST_MAIN(TestAuroraFrames)
#include "test_aurora_frames.moc"
