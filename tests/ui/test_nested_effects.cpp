// Graphics effects inside one another: what the window's own backing store shows (a grab of
// the widget renders apart from it and hides the faults), with no painter failure logged.
#include "support/log_capture.h"
#include "support/test_env.h"
#include "ui/layer_cache.h"
#include "ui/opacity_effect.h"

#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>

using namespace ostrel;

namespace {

class Fill : public QWidget {
 public:
  explicit Fill(QColor colour, QWidget* parent = nullptr) : QWidget(parent), _colour(colour) {}

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), _colour); }

 private:
  QColor _colour;
};

// A plain box inside `parent`, kept off its edges so a misplaced paint shows.
QWidget* nest_in(QWidget* parent) {
  auto* lay = new QVBoxLayout(parent);
  lay->setContentsMargins(9, 23, 9, 9);
  auto* w = new QWidget;
  lay->addWidget(w);
  return w;
}

QGraphicsOpacityEffect* fade(QWidget* w, double opacity) {
  auto* fx = new OpacityEffect(w);
  fx->setOpacity(opacity);
  w->setGraphicsEffect(fx);
  return fx;
}

// The window's own pixels, as painted onto its backing store.
QImage on_screen(QWidget& top) { return QGuiApplication::primaryScreen()->grabWindow(top.winId()).toImage(); }

// Where the red swatch shows: pixels clearly redder than the white window.
QRect red_box(const QImage& im) {
  QRect box;
  for (int y = 0; y < im.height(); ++y)
    for (int x = 0; x < im.width(); ++x) {
      const QColor c = im.pixelColor(x, y);
      if (c.red() - c.green() > 60) box |= QRect(x, y, 1, 1);
    }
  return box;
}

bool painter_failure(const QString& m) {
  return m.contains(QLatin1String("Painter not active")) || m.contains(QLatin1String("QPainter::begin")) ||
         m.contains(QLatin1String("Unbalanced save/restore"));
}

}  // namespace

using Build = std::function<void(QWidget* mid, QWidget* inner, QList<LayerCache*>& layers)>;
Q_DECLARE_METATYPE(Build)

class TestNestedEffects : public QObject {
  Q_OBJECT
 private slots:
  void nested_effects_paint_their_content_in_place_data() {
    QTest::addColumn<Build>("build");
    QTest::addColumn<bool>("reuse");
    // The outer effect on `mid`, the inner one on `inner`, the swatch inside `inner`.
    QTest::newRow("layer over a translucent fade") << Build([](QWidget* mid, QWidget* inner, QList<LayerCache*>& l) {
      l << new LayerCache(mid);
      fade(inner, 0.6);
    }) << false;
    QTest::newRow("layer over an opaque fade") << Build([](QWidget* mid, QWidget* inner, QList<LayerCache*>& l) {
      l << new LayerCache(mid);
      fade(inner, 1.0);
    }) << false;
    QTest::newRow("layer picture over an opaque fade")
        << Build([](QWidget* mid, QWidget* inner, QList<LayerCache*>& l) {
             l << new LayerCache(mid);
             fade(inner, 1.0);
           })
        << true;
    QTest::newRow("opaque fade over a translucent fade") << Build([](QWidget* mid, QWidget* inner, QList<LayerCache*>&) {
      fade(mid, 1.0);
      fade(inner, 0.6);
    }) << false;
    QTest::newRow("opaque fade over an opaque fade") << Build([](QWidget* mid, QWidget* inner, QList<LayerCache*>&) {
      fade(mid, 1.0);
      fade(inner, 1.0);
    }) << false;
    QTest::newRow("layer over two fades") << Build([](QWidget* mid, QWidget* inner, QList<LayerCache*>& l) {
      l << new LayerCache(mid);
      fade(inner, 1.0);
      fade(inner->findChild<QWidget*>(QStringLiteral("deep")), 0.6);
    }) << false;
  }
  void nested_effects_paint_their_content_in_place() {
    QFETCH(Build, build);
    QFETCH(bool, reuse);
    Fill top(Qt::white);
    top.resize(220, 260);
    QWidget* mid = nest_in(&top);
    QWidget* inner = nest_in(mid);
    QWidget* deep = nest_in(inner);
    deep->setObjectName(QStringLiteral("deep"));
    auto* swatch = new Fill(QColor(220, 0, 0));
    (new QVBoxLayout(deep))->addWidget(swatch);
    QList<LayerCache*> layers;
    build(mid, inner, layers);

    test::LogCapture log;
    top.show();
    QVERIFY(ostrel::test::window_exposed(&top));
    const auto paint = [&](QWidget* w) {
      LayerCache::ReusePass pass(reuse ? layers : QList<LayerCache*>());
      w->repaint();
    };
    // Reused: the layer's picture is painted once the layer has been quiet for a moment (the
    // window's first paints count as changes, however late they come), and drawn below.
    if (reuse)
      QVERIFY(test::wait_until(
          [&] {
            paint(&top);
            return layers.first()->picture_valid();
          },
          3000));
    const QRect where(swatch->mapTo(&top, QPoint(0, 0)), swatch->size());
    for (QWidget* w : QList<QWidget*>{&top, swatch, &top}) {
      paint(w);
      QCoreApplication::processEvents();
      QCOMPARE(red_box(on_screen(top)), where);
    }
    if (reuse) QVERIFY(layers.first()->pictures_painted() > 0);
    for (const QString& m : log.messages()) QVERIFY2(!painter_failure(m), qPrintable(m));
  }

  // Without a second effect the opaque fade is Qt's own, and hidden or separate windows do
  // not count as nested.
  void only_shown_effects_in_the_same_window_count_as_nested() {
    QVERIFY(!paints_nested_effect(nullptr));
    QWidget top;
    QWidget* mid = nest_in(&top);
    QWidget* inner = nest_in(mid);
    QWidget* deep = nest_in(inner);
    QVERIFY(!paints_nested_effect(mid));
    auto* fx = fade(inner, 1.0);
    QVERIFY(paints_nested_effect(mid));   // below it
    QVERIFY(paints_nested_effect(deep));  // above it
    QVERIFY(!paints_nested_effect(inner));  // its own effect is not nested
    fx->setEnabled(false);
    QVERIFY(!paints_nested_effect(mid));
    QVERIFY(!paints_nested_effect(deep));
    fx->setEnabled(true);
    inner->hide();
    QVERIFY(!paints_nested_effect(mid));
    inner->show();
    inner->setWindowFlag(Qt::Window);
    QVERIFY(!paints_nested_effect(mid));
  }
};

OSTREL_QTEST_MAIN(TestNestedEffects)
#include "test_nested_effects.moc"
