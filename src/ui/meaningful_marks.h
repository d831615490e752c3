#pragma once
// Graphics that carry meaning (a state, a place in a sequence, a choice, a mark of trust) have
// to stand out from what is behind them at 3:1, as words have to at 4.5:1. A widget names them
// here, so that whoever checks the look of a screen can find and measure each one against the
// ground it is actually drawn on:
// - a widget whose whole painting is such a graphic (a status dot, a page bar, a check mark) is
//   marked once with `_mark_meaningful`;
// - a widget that paints several among other things (a progress bar's segments, a choice's
//   picture) declares each one's box with `_declare_marks` as it paints them, and leaves them
//   out while `_marks_hidden` is true, which is how the ground under them is seen.
// Colours for such graphics come from `_legible_on(ink, ground, 3.0)` (ui/legible.h).
#include <QList>
#include <QRect>
#include <QString>

class QWidget;

namespace ostrel {

// A graphic a widget paints: what it tells, and its box in the widget's coordinates.
struct MeaningfulMark {
  QString what;
  QRect box;
};

// The contrast a graphic that carries meaning needs against what lies behind it.
constexpr double kMarkContrast = 3.0;

void _mark_meaningful(QWidget* w, const QString& what);
QString _meaning_of(const QWidget* w);

void _declare_marks(QWidget* w, const QList<MeaningfulMark>& marks);
QList<MeaningfulMark> _declared_marks(const QWidget* w);
void _set_marks_hidden(QWidget* w, bool hidden);
bool _marks_hidden(const QWidget* w);

}  // namespace ostrel
