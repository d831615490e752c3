// The cheap pictures of the drifting background: blended calm frames stay close to the
// exact aurora and paint few keyframes; the window picture keeps the rounded outline; a
// kept layer picture is reused until something inside it paints.
#include "support/test_env.h"
#include "ui/aurora_frames.h"
#include "ui/layer_cache.h"
#include "ui/painted_surfaces.h"
#include "ui/theme.h"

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
    // On a keyframe the blend is the exact picture.
    const double key_t = 40 * AuroraFrames::kKeySpacing;
    QCOMPARE(frames.blended(key_t, size, light), AuroraFrames::exact(key_t, size));
    // Between keyframes it stays within a few levels of it: the soft blooms move far less
    // than their size in one key spacing.
    for (double f : {0.25, 0.5, 0.75}) {
      const double t = key_t + f * AuroraFrames::kKeySpacing;
      const int worst = max_level_difference(frames.blended(t, size, light), AuroraFrames::exact(t, size));
      QVERIFY2(worst <= 24, qPrintable(QStringLiteral("%1 levels off at %2").arg(worst).arg(t)));
    }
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

  void a_layer_picture_is_reused_until_something_inside_paints() {
    QWidget window;
    window.resize(200, 120);
    auto* panel = new QWidget(&window);
    panel->setGeometry(0, 0, 200, 120);
    auto* label = new QLabel(QStringLiteral("one"), panel);
    label->setGeometry(10, 10, 150, 30);
    auto* layer = new LayerCache(panel);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(LayerCache::kQuietMs + 50);
    const auto repaint_reusing = [&] {
      LayerCache::ReusePass pass({layer});
      window.repaint();
    };
    repaint_reusing();
    QCOMPARE(layer->pictures_painted(), 1);
    QVERIFY(layer->picture_valid());
    repaint_reusing();
    repaint_reusing();
    QCOMPARE(layer->pictures_painted(), 1);

    // A change inside is painted the usual way, which makes the picture stale; the layer
    // is painted directly until it has been quiet for a moment, then pictured again.
    label->setText(QStringLiteral("two"));
    label->repaint();
    QVERIFY(!layer->picture_valid());
    repaint_reusing();
    QCOMPARE(layer->pictures_painted(), 1);
    QTest::qWait(LayerCache::kQuietMs + 50);
    repaint_reusing();
    QCOMPARE(layer->pictures_painted(), 2);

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
