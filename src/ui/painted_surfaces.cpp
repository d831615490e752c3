/*
 * Paints a drifting backdrop of colour blooms and the rounded glass bodies that lie on it, and
 * works out inks that read on that glass. _paint_aurora asks for each bloom's state at time t,
 * blends its gradient into the ground and finishes with the vignette. No state is kept between
 * frames: the same rect, time and theme give the same picture. _legible_on_glass measures against
 * the same translucent fills that _paint_inlaid_body paints, so a change to a fill also moves the
 * inks.
 */
#include "ui/painted_surfaces.h"

#include "ui/legible.h"

#include "ui/theme.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace ostrel {

const QColor _AURORA_LIGHT_FLOOR(0x38, 0x34, 0x34);

const QColor _AURORA_DARK_CEILING(0xeb, 0xe5, 0xd9);

const QColor _AURORA_LIGHT_TOP_FLOOR(0x4e, 0x75, 0x7a);

const QColor _AURORA_DARK_TOP_CEILING(0x51, 0x76, 0x77);

namespace {
// Source-over blending worked out by hand, so a contrast can be measured without painting. The
// alpha of `under` is ignored and the result is opaque.
QColor laid_over(const QColor& top, const QColor& under) {
  const double a = top.alphaF();
  auto mix = [a](int t, int u) { return static_cast<int>(std::lround(t * a + u * (1 - a))); };
  return QColor(mix(top.red(), under.red()), mix(top.green(), under.green()), mix(top.blue(), under.blue()));
}
}  // namespace

// The translucent base fills of _paint_inlaid_body over the extremes.
// The glass bodies' translucent bases. The dark one lets less through than it first did
// (168): over the background's lightest patch the captions' greys could not read on it.
const QColor kLightGlass(255, 255, 255, 205);
const QColor kDarkGlass(22, 22, 27, 220);
// White at alpha 205 over (56, 52, 52) gives (216, 215, 215): the ground that inks are measured on
// in the light theme.
QColor _light_glass_floor() { return laid_over(kLightGlass, _AURORA_LIGHT_FLOOR); }
// Alpha 220 is about 0.863, so red becomes 22 * 0.863 + 235 * 0.137, or 51; the whole ground is
// (51, 50, 53).
QColor _dark_glass_ceiling() { return laid_over(kDarkGlass, _AURORA_DARK_CEILING); }

QColor _laid_over(const QColor& top, const QColor& under) { return laid_over(top, under); }

// The layers are flattened from the bottom up: tint over glass, then ink over that ground. A
// translucent ink has to be flattened first, because _legible_on just sets its alpha to 255 and
// would measure a stronger colour than the one seen. An invalid tint means bare glass.
QColor _legible_on_glass(const QColor& ink, const QColor& tint, double ratio) {
  const QColor glass = _is_light_mode() ? _light_glass_floor() : _dark_glass_ceiling();
  const QColor ground = tint.isValid() ? laid_over(tint, glass) : glass;
  return _legible_on(ink.alpha() < 255 ? laid_over(ink, ground) : ink, ground, ratio);
}

const AuroraBloom _AURORA_BLOOMS[4] = {
    {0.36, 0.34, 88, 145, 118, 0.5, 22, 15, 0.26, 0.24, 0.0, 0.82, 1.0, 0.0},
    {0.64, 0.36, 72, 108, 168, 0.5, 26, 17, 0.3, 0.24, 2.1, 0.78, 0.95, 1.2},
    {0.4, 0.66, 195, 88, 72, 0.47, 19, 13, 0.27, 0.26, 4.0, 0.7, 0.88, 2.6},
    {0.62, 0.64, 220, 195, 150, 0.47, 24, 16, 0.25, 0.27, 5.4, 0.75, 0.98, 4.1},
};

namespace {
constexpr double kTau = 6.283185307179586;

// For example 88 becomes 88 + 167 * 0.22 = 124.74, cut to 124.
int lift(int c) { return int(c + (255 - c) * 0.22); }  // toward white, rounded toward zero

QColor with_alpha(int r, int g, int b, double a) {
  QColor c(r, g, b);
  c.setAlphaF(std::clamp(a, 0.0, 1.0));
  return c;
}
}  // namespace

// Each offset mixes a main swing with a slower one. The weights 0.7 and 0.3 add up to 1, so a
// centre never strays further than ax * w or ay * h from its resting place. The opacity swings
// between omin and omax on its own period, and the radius follows the longer side.
AuroraBloomState _aurora_bloom_state(const AuroraBloom& b, double w, double h, double t) {
  const double ang = kTau * t / b.period + b.phase;
  const double dx = (0.7 * std::sin(ang) + 0.3 * std::sin(0.5 * ang + 1.3)) * b.ax * w;
  const double dy = (0.7 * std::cos(0.85 * ang) + 0.3 * std::cos(0.4 * ang + 0.6)) * b.ay * h;
  const double bo = b.omin + (b.omax - b.omin) * 0.5 * (1 + std::sin(kTau * t / b.bperiod + b.bphase));
  return {b.cx * w + dx, b.cy * h + dy, b.rad * std::max(w, h), bo};
}

void _paint_aurora(QPainter& p, const QRectF& rect, double t) {
  const double x0 = rect.x(), y0 = rect.y(), w = rect.width(), h = rect.height();
  if (w <= 0 || h <= 0) return;
  const bool light = _is_light_mode();
  // The ground has to suit the blend mode: multiply shows colour on white and screen shows it on
  // near black. Swapped, the blooms would all but vanish.
  p.fillRect(rect, light ? QColor(255, 255, 255) : QColor(8, 9, 11));
  const QPainter::CompositionMode blend =
      light ? QPainter::CompositionMode_Multiply : QPainter::CompositionMode_Screen;
  p.setCompositionMode(blend);
  for (const AuroraBloom& b : _AURORA_BLOOMS) {
    const AuroraBloomState st = _aurora_bloom_state(b, w, h, t);
    const QPointF centre(x0 + st.x, y0 + st.y);
    const double bo = st.opacity;
    const double r = st.r;
    const QRadialGradient g = _aurora_bloom_gradient(b, centre, r, bo, light);
    // Outside 0.78 r the gradient is fully transparent, which leaves the ground unchanged in
    // both screen and multiply: fill only the square around that circle (same picture, and
    // about a quarter less work per frame).
    const double reach = 0.78 * r + 1.0;
    // Flooring the corner can move the box left by almost a pixel, and the extra 1 in the size
    // makes up for it. With a centre at 100.5 and a reach of 40, the box runs from 60 to 141 and
    // still covers 140.5.
    const QRectF box(std::floor(centre.x() - reach), std::floor(centre.y() - reach), std::ceil(2 * reach) + 1,
                     std::ceil(2 * reach) + 1);
    const QRectF area = rect.intersected(box);
    if (!area.isEmpty()) p.fillRect(area, g);
  }
  // The vignette must be laid on normally, not multiplied or screened. The painter is left in this
  // mode whatever mode the caller had set.
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  _paint_aurora_vignette(p, rect, light);
}

// Alpha falls from the centre to nothing at 0.78 r, a limit _paint_aurora's fill box relies on, so
// change both together. At bo = 0.5 the light theme has alpha 0.5 in the centre and 0.31 at 0.4 r;
// the dark one has 0.475 and 0.21.
QRadialGradient _aurora_bloom_gradient(const AuroraBloom& b, const QPointF& centre, double r, double bo, bool light) {
  QRadialGradient g(centre, r);
  if (light) {
    const int cr = lift(b.r), cg = lift(b.g), cb = lift(b.b);
    g.setColorAt(0.0, with_alpha(cr, cg, cb, 1.0 * bo));
    g.setColorAt(0.4, with_alpha(cr, cg, cb, 0.62 * bo));
    g.setColorAt(0.78, with_alpha(cr, cg, cb, 0.0));
  } else {
    g.setColorAt(0.0, with_alpha(b.r, b.g, b.b, 0.95 * bo));
    g.setColorAt(0.4, with_alpha(b.r, b.g, b.b, 0.42 * bo));
    g.setColorAt(0.78, with_alpha(b.r, b.g, b.b, 0.0));
  }
  g.setSpread(QGradient::PadSpread);  // beyond 0.78 the last (transparent) stop holds
  return g;
}

void _paint_aurora_vignette(QPainter& p, const QRectF& rect, bool light) {
  const double x0 = rect.x(), y0 = rect.y(), w = rect.width(), h = rect.height();
  const double longer = std::max(w, h);
  // Centred a little above the middle. With a longer side of 1000, the light veil starts 382.5
  // from here and the dark one 256.
  const QPointF vc(x0 + 0.5 * w, y0 + 0.42 * h);
  if (light) {
    QRadialGradient v(vc, 0.85 * longer);
    v.setColorAt(0.45, QColor(255, 255, 255, 0));
    v.setColorAt(1.0, QColor(210, 210, 220, 90));
    p.fillRect(rect, v);
    return;
  }
  QRadialGradient v(vc, 0.8 * longer);
  v.setColorAt(0.32, QColor(0, 0, 0, 0));
  v.setColorAt(1.0, QColor(0, 0, 0, 130));
  p.fillRect(rect, v);
  // The dark theme also dims the top and bottom edges, on top of the radial shade.
  QLinearGradient edges(QPointF(x0, y0), QPointF(x0, y0 + h));
  edges.setColorAt(0.0, QColor(0, 0, 0, 80));
  edges.setColorAt(0.45, QColor(0, 0, 0, 0));
  edges.setColorAt(1.0, QColor(0, 0, 0, 100));
  p.fillRect(rect, edges);
}

// Draws from the painter's origin, so a caller wanting the body elsewhere translates first. The
// layers build up in order: base, gloss, lower shade, rim.
void _paint_inlaid_body(QPainter& p, double w, double h, double rad, bool opaque) {
  const bool light = _is_light_mode();
  QPainterPath body;
  body.addRoundedRect(QRectF(0, 0, w, h), rad, rad);
  QColor base;
  if (opaque) {
    base = light ? QColor(250, 250, 251) : QColor(19, 19, 23);
  } else {
    base = light ? kLightGlass : kDarkGlass;
  }
  p.fillPath(body, base);
  // A body this small gets its base fill alone.
  if (w <= 4 || h <= 4) return;

  QLinearGradient gloss(QPointF(0, 0), QPointF(0.7 * w, h));
  gloss.setColorAt(0.0, QColor(255, 255, 255, light ? 20 : 16));
  gloss.setColorAt(0.55, QColor(255, 255, 255, 0));
  p.fillPath(body, gloss);

  QLinearGradient shade(QPointF(0, 0.5 * h), QPointF(0, h));
  shade.setColorAt(0.0, QColor(0, 0, 0, 0));
  shade.setColorAt(1.0, QColor(0, 0, 0, light ? 18 : 46));
  p.fillPath(body, shade);

  p.save();
  QLinearGradient rim(QPointF(0, 0), QPointF(0, 0.45 * h));
  rim.setColorAt(0.0, QColor(255, 255, 255, light ? 34 : 26));
  rim.setColorAt(1.0, QColor(255, 255, 255, 0));
  p.setPen(QPen(QBrush(rim), 1.0));
  p.setBrush(Qt::NoBrush);
  // The 0.6 inset keeps the outer half of the 1 px pen inside the body's edge.
  p.drawRoundedRect(QRectF(0.6, 0.6, w - 1.2, h - 1.2), rad, rad);
  p.restore();
}

QImage _opaque_grab(QWidget* widget) {
  if (!widget) return QImage();
  const QSize size = widget->size();
  if (size.isEmpty()) return QImage();
  QImage img(size, QImage::Format_ARGB32_Premultiplied);
  // The fill matches the opaque base of _paint_inlaid_body. Rendering leaves out the window
  // background, so this colour shows wherever the widget paints nothing or paints translucently.
  img.fill(_is_light_mode() ? QColor(250, 250, 251) : QColor(19, 19, 23));
  QPainter p(&img);
  widget->render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
  return img;
}

}  // namespace ostrel
