// Speed of the two hot paths of the UI kit:
//  - the aurora at the half-size cache of a 1060x700 window (530x350): goal < 3 ms a frame,
//    so the 20 frames a second of the drift cost under 6 % of a core; the same drawn from its
//    kept parts (the window's keyframes and surge frames), and one calm frame of the window;
//  - a cached _fa lookup: goal < 2 us;
//  - the nested-effect check a layer makes on each direct paint, over a page stack of six
//    pages of 600 widgets each, one shown and none with an effect (the full walk): goal < 20 us,
//    well under a frame of the drift.
// Runs off screen; prints one line per figure.
#include "bench_goals.h"
#include "ui/aurora_frames.h"
#include "ui/fa_icon.h"
#include "ui/opacity_effect.h"
#include "ui/painted_surfaces.h"
#include "ui/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QStackedWidget>
#include <QTemporaryDir>

#include <cstdio>

using namespace ostrel;

namespace {
double aurora_ms(int frames) {
  QImage img(530, 350, QImage::Format_ARGB32_Premultiplied);
  // Warm-up: gradients and the raster engine's first allocations.
  for (int i = 0; i < 5; ++i) {
    QPainter p(&img);
    _paint_aurora(p, QRectF(0, 0, 530, 350), i * 0.05);
  }
  QElapsedTimer t;
  t.start();
  for (int i = 0; i < frames; ++i) {
    QPainter p(&img);
    _paint_aurora(p, QRectF(0, 0, 530, 350), i * 0.05);  // the 50 ms drift step
  }
  return t.nsecsElapsed() / 1e6 / frames;
}

// The same aurora drawn from its kept parts (what the window paints for a keyframe or a surge
// frame), and one calm frame of a 1060x700 window: the blend of two kept window pictures.
double aurora_parts_ms(int frames) {
  AuroraFrames parts;
  for (int i = 0; i < 5; ++i) parts.painted(i * 0.05, QSize(530, 350), _is_light_mode());
  QImage img;
  QElapsedTimer t;
  t.start();
  for (int i = 0; i < frames; ++i) img = parts.painted(i * 0.05, QSize(530, 350), _is_light_mode(), std::move(img));
  return t.nsecsElapsed() / 1e6 / frames;
}
double calm_frame_ms(int frames) {
  AuroraFrames parts;
  QImage window(1060, 700, QImage::Format_ARGB32_Premultiplied);
  const auto frame = [&](int i) {
    QPainter p(&window);
    AuroraFrames::paint_blend(p, parts.window_blend(10.1 + 0.002 * i, QSize(530, 350), _is_light_mode(), QSize(1060, 700),
                                                    1.0, 14, QColor(60, 60, 66)));
  };
  frame(0);
  QElapsedTimer t;
  t.start();
  for (int i = 0; i < frames; ++i) frame(i);  // within one pair of keyframes
  return t.nsecsElapsed() / 1e6 / frames;
}

double fa_us(int lookups) {
  const QString names[4] = {QStringLiteral("fa5s.cog"), QStringLiteral("fa5s.play"), QStringLiteral("fa5b.spotify"),
                            QStringLiteral("fa5s.times")};
  const QString colour = QStringLiteral("#98989e");
  for (const QString& n : names) _fa(n, colour);  // fill the cache
  qint64 sink = 0;
  QElapsedTimer t;
  t.start();
  for (int i = 0; i < lookups; ++i) sink += _fa(names[i & 3], colour).cacheKey();
  const double us = t.nsecsElapsed() / 1e3 / lookups;
  if (sink == 42) std::puts("");
  return us;
}
// A page as deep as the real ones: rows of cards, each card a few labels and buttons.
void fill_page(QWidget* page, int widgets) {
  int made = 0;
  while (made < widgets) {
    auto* row = new QWidget(page);
    ++made;
    for (int c = 0; c < 4 && made < widgets; ++c) {
      auto* card = new QWidget(row);
      ++made;
      for (int k = 0; k < 8 && made < widgets; ++k, ++made) new QWidget(card);
    }
  }
}

double nested_check_us(int checks) {
  QStackedWidget stack;
  for (int i = 0; i < 6; ++i) {
    auto* page = new QWidget;
    fill_page(page, 600);
    stack.addWidget(page);
  }
  stack.resize(800, 600);
  stack.show();
  QCoreApplication::processEvents();
  int sink = 0;
  QElapsedTimer t;
  t.start();
  for (int i = 0; i < checks; ++i) sink += paints_nested_effect(&stack);
  const double us = t.nsecsElapsed() / 1e3 / checks;
  if (sink == 42) std::puts("");
  return us;
}
}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Keep the theme switch away from the user's real settings.
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  qputenv("HOME", home.path().toUtf8());
  QApplication app(argc, argv);

  apply_theme(QStringLiteral("dark"));
  const double dark = aurora_ms(400);
  apply_theme(QStringLiteral("light"));
  const double light = aurora_ms(400);
  const double light_parts = aurora_parts_ms(400);
  const double light_calm = calm_frame_ms(400);
  apply_theme(QStringLiteral("dark"));
  const double dark_parts = aurora_parts_ms(400);
  const double dark_calm = calm_frame_ms(400);
  std::printf("aurora 530x350 dark : %.3f ms/frame (%.1f %% of a core at 20 fps)\n", dark, dark * 2.0);
  std::printf("aurora 530x350 light: %.3f ms/frame (%.1f %% of a core at 20 fps)\n", light, light * 2.0);
  std::printf("aurora 530x350 from kept parts: dark %.3f, light %.3f ms/frame\n", dark_parts, light_parts);
  std::printf("calm frame of a 1060x700 window (blend of two kept pictures): dark %.3f, light %.3f ms\n", dark_calm,
              light_calm);
  const double fa = fa_us(2000000);
  const double nested = nested_check_us(20000);
  std::printf("_fa cached lookup   : %.3f us\n", fa);
  std::printf("nested-effect check  : %.3f us over 600 shown widgets\n", nested);
  // Each figure is the mean of one run of many frames or calls, which a busy moment of the
  // machine can move: a goal missed is measured again, up to a few runs, and judged on the best.
  ostrel::bench::Goals goals;
  goals.at_most_best_of("aurora 530x350, dark, a frame", dark, [] {
    apply_theme(QStringLiteral("dark"));
    return aurora_ms(400);
  }, 3, "ms");
  goals.at_most_best_of("aurora 530x350, light, a frame", light, [] {
    apply_theme(QStringLiteral("light"));
    return aurora_ms(400);
  }, 3, "ms");
  goals.at_most_best_of("_fa cached lookup", fa, [] { return fa_us(2000000); }, 2, "us");
  goals.at_most_best_of("nested-effect check over 600 shown widgets", nested, [] { return nested_check_us(20000); }, 20,
                        "us");
  return goals.finish();
}
