#pragma once
// The two hand-painted surfaces of the main window: the drifting aurora background and the
// frosted-glass panel body. Pure painting on a caller's painter; each call picks its dark or
// light variant from the current theme. GUI thread only.
#include <QColor>
#include <QImage>
#include <QRadialGradient>
#include <QRectF>

class QPainter;
class QWidget;

namespace ostrel {

struct AuroraBloom {
  double cx, cy;       // resting centre, fractions of the rectangle
  int r, g, b;         // colour
  double rad;          // radius, fraction of the longer side
  double period;       // drift period, s
  double bperiod;      // breathing period, s
  double ax, ay;       // drift amplitude, fractions of width / height
  double phase;        // drift phase, rad
  double omin, omax;   // breathing opacity range
  double bphase;       // breathing phase, rad
};

// The four blooms in painting order: green, blue, red, sand.
extern const AuroraBloom _AURORA_BLOOMS[4];

// Where bloom `b` sits at drift time t in a w x h rectangle at (0, 0): its centre, radius
// and breathing opacity.
struct AuroraBloomState {
  double x, y, r, opacity;
};
AuroraBloomState _aurora_bloom_state(const AuroraBloom& b, double w, double h, double t);

// The radial gradient of bloom `b` centred at `centre` with radius `r` at breathing opacity
// `opacity`, in the current theme's colours.
QRadialGradient _aurora_bloom_gradient(const AuroraBloom& b, const QPointF& centre, double r, double opacity,
                                       bool light);
// The vignette laid over the blooms (source-over), in `rect`.
void _paint_aurora_vignette(QPainter& p, const QRectF& rect, bool light);

// Paints the aurora into `rect` for drift time `t` (seconds). Leaves the painter in
// source-over composition; an empty rectangle paints nothing and changes nothing.
void _paint_aurora(QPainter& p, const QRectF& rect, double t);
inline void _paint_aurora(QPainter* p, const QRectF& rect, double t) { _paint_aurora(*p, rect, t); }

// Paints the glass body into (0, 0, w, h). The caller turns on antialiasing.
void _paint_inlaid_body(QPainter& p, double w, double h, double rad = 14, bool opaque = false);
inline void _paint_inlaid_body(QPainter* p, double w, double h, double rad = 14, bool opaque = false) {
  _paint_inlaid_body(*p, w, h, rad, opaque);
}

// The darkest the light theme's aurora gets anywhere at any drift time (where the blooms
// overlap most), and the translucent glass body's base over it: the darkest ground that text
// on a light panel can have. Text colours that must read on the light glass are held to it.
extern const QColor _AURORA_LIGHT_FLOOR;
QColor _light_glass_floor();
// The lightest the dark theme's aurora gets, and the translucent dark glass over it: the
// lightest ground that text on a dark panel can have.
extern const QColor _AURORA_DARK_CEILING;
QColor _dark_glass_ceiling();
// The same extremes within the window's top tenth (under the title bar and the setup's
// progress bar), where the vignette keeps the background nearer its ground.
extern const QColor _AURORA_LIGHT_TOP_FLOOR;
extern const QColor _AURORA_DARK_TOP_CEILING;

// `top` (translucent) laid over the opaque `under`: the colour the eye sees.
QColor _laid_over(const QColor& top, const QColor& under);

// `ink` as text on the current theme's see-through panels: moved just far enough to read at
// `ratio` (4.5:1 for text, 3:1 for a graphic that carries meaning) on the hardest ground they
// can show (the glass over the background's extreme, with `tint`, when given, laid over it: a
// button's hover fill). A translucent ink is taken as it shows there, laid over that ground.
QColor _legible_on_glass(const QColor& ink, const QColor& tint = QColor(), double ratio = 4.5);
inline QString _legible_on_glass(const QString& ink, const QColor& tint = QColor(), double ratio = 4.5) {
  return _legible_on_glass(QColor(ink), tint, ratio).name();
}

// The widget rendered over the theme's opaque glass base, so the image has no transparency.
QImage _opaque_grab(QWidget* widget);

}  // namespace ostrel
