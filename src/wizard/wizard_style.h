#pragma once
// The common look of the setup pages: title and subtitle labels, and the "ink" their own
// texts and panels are drawn in.
//
// The pages read in white over the dark theme's background. Under the light theme the window
// paints a light background behind them, so the same tones are drawn in near-black instead.
// Pages are built once at start and setup can be re-run after a theme switch: a widget styled
// through _wz_style keeps its style template and _wz_restyle (each page's show) fills it in
// again with the ink of the moment. Painted parts read the ink when they paint.
#include <QColor>
#include <QString>

class QAbstractAnimation;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace ostrel {

// The ink at `alpha` (0-255): white under the dark theme, near-black under the light one.
QColor _wz_ink(int alpha = 255);
// The same as a style-sheet colour.
QString _wz_rgba(int alpha = 255);
// Percent of opacity to alpha (90 -> 230).
int _wz_alpha(int percent);

// The veil the window lays over the drifting background while a setup page shows: the setup
// pages put their texts straight on the background, which passes under them from its darkest
// to its lightest; the veil holds what shows through to a range their texts read on.
QColor _wz_veil();
// The hardest ground a setup page shows: the veil over the background's extreme, with a fill of
// the ink at `alpha` (0-255; none at 0) over that.
QColor _wz_ground(int alpha = 0);
// The hardest ground a setup text can have: the veil over the background's extreme, with a
// card's faint fill of the ink (up to 12 %) over that.
QColor _wz_worst_ground();
// The hardest ground under the setup's progress bar: the veil over the background's extreme in
// the window's top tenth, where the bar lies.
QColor _wz_top_ground();
// The ink at `alpha` as a text colour: laid over `ground` (by default the hardest a setup text
// can have) and moved just far enough toward the full ink to read at 4.5:1 there. Opaque.
QColor _wz_text(int alpha = 255, const QColor& ground = QColor());

// The panel behind texts that must read whatever the drifting background shows under them
// (the port page's terminal): opaque, dark under the dark theme and light under the light one.
QColor _wz_plate();
// `color` (any alpha) as it reads on the plate: laid over it, then moved just far enough
// toward the ink to reach 4.5:1 there, also under a row's hover or selection fill. Opaque.
QColor _wz_on_plate(const QColor& color);

// Styles `w` from a template in which "{ink}" stands for the full ink, "{ink:NN}" for the
// ink at NN percent, "{accent}" for the accent as a text that reads on the hardest ground and
// "{plate}" for the plate; the template is kept for _wz_restyle. As a
// text colour ("color: {ink:NN}") the ink is given as _wz_text gives it.
void _wz_style(QWidget* w, const QString& css_template);
// Fills in every kept template below `root` (and its own) with the current ink.
void _wz_restyle(QWidget* root);

// A secondary action of a setup page ("Back", "Skip"): the kit's flat text button, in the grey
// of the dark theme and, under the light theme, the ink at 65 %, which reads on the light
// background where that grey would not; the full ink under the mouse. Restyled with the page.
QPushButton* _wz_ghost_btn(const QString& text);

// The page title: centred, `FONT` 22 pt bold asked for as "Bricolage Grotesque".
QLabel* _wz_title(const QString& text);
// The subtitle: centred, word-wrapped, `FONT` at `pt` points in the ink at `percent`.
QLabel* _wz_subtitle(const QString& text, int pt = 13, int percent = 90);

// A page whose content scrolls when the window is short: a transparent scroll area filling
// `page`, holding a column with the pages' margins (48 px left and right, 36 top, 28 bottom)
// and no spacing, which is returned.
QVBoxLayout* _wz_scroll_column(QWidget* page);

// One item of a page's entrance: `w` waits transparent, drawn `dy` px below its place, then
// after `delay_ms` fades in over `fade_ms` while rising over `rise_ms` (both OutCubic). Only its
// painting moves: the layout places the widget throughout. The item leaves the waiting state
// at once; the returned animation deletes itself when it ends.
QAbstractAnimation* _wz_rise_in(QWidget* w, int delay_ms, int dy, int fade_ms, int rise_ms);

}  // namespace ostrel
