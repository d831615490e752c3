#pragma once
// Text colours chosen for what lies behind them: the contrast of two colours as the eye reads
// it (relative luminance), and a colour moved just far enough toward black or white to reach
// a ratio on a given ground. Fixed colours (the accent, the warning orange) are made for the
// dark theme's grounds; on the light theme's grounds, or on the panels the pages put behind
// text that sits over the drifting background, they are shown through these.
#include <QColor>
#include <QString>

namespace ostrel {

// WCAG relative luminance (0 black .. 1 white).
double _relative_luminance(const QColor& c);
// (lighter + 0.05) / (darker + 0.05): 1 for equal colours, 21 for black on white.
double _contrast_ratio(const QColor& a, const QColor& b);

// `ink` unchanged when it already reads at `ratio` on `ground`; otherwise the nearest colour
// of the same hue and saturation, darker on a light ground and lighter on a dark one, that
// reads a little above it (black or white when even they fall short).
QColor _legible_on(const QColor& ink, const QColor& ground, double ratio = 4.5);
QString _legible_on(const QString& ink, const QString& ground, double ratio = 4.5);

// The ink of a control's words while it is disabled, on `ground`: the system's dim grey as it
// reads there at 4.5:1. Never the theme's own inks: WHITE and GRAY are the same black in the
// light theme, so a control dimmed to GRAY would look just as it does enabled.
QString _disabled_ink(const QString& ground);

// The ink for words or a sign drawn on a solid `fill` (a button's, a badge's): white where it
// reads at `ratio` there, else the darkest shade of the fill's own hue (a dark text on a light
// brand colour), else black.
QColor _ink_on_fill(const QColor& fill, double ratio = 4.5);
// `fill` under the pointer: moved 12 % away from `ink` (lighter under a dark ink, darker under
// a light one), so the ink reads at least as well there as at rest.
QColor _fill_under_pointer(const QColor& fill, const QColor& ink);

}  // namespace ostrel
