/*
 * Stores what a widget's graphics mean as dynamic properties on the widget itself, so the entries
 * live and die with it and no widget class needs extra members. Setters ignore a null widget, and
 * getters answer it with an empty or false value.
 */
#include "ui/meaningful_marks.h"

#include <QVariant>
#include <QWidget>

namespace ostrel {

namespace {
const char* const kMeaning = "ostrel_meaning";
const char* const kMarks = "ostrel_marks";
const char* const kHidden = "ostrel_marks_hidden";
}  // namespace

void _mark_meaningful(QWidget* w, const QString& what) {
  if (w) w->setProperty(kMeaning, what);
}

QString _meaning_of(const QWidget* w) { return w ? w->property(kMeaning).toString() : QString(); }

void _declare_marks(QWidget* w, const QList<MeaningfulMark>& marks) {
  if (!w) return;
  QVariantList list;
  // Each mark travels as a two-element list, text then box; _declared_marks relies on that order.
  for (const MeaningfulMark& m : marks) list << QVariant(QVariantList{m.what, m.box});
  w->setProperty(kMarks, list);
}

QList<MeaningfulMark> _declared_marks(const QWidget* w) {
  QList<MeaningfulMark> out;
  if (!w) return out;
  for (const QVariant& v : w->property(kMarks).toList()) {
    const QVariantList pair = v.toList();
    if (pair.size() == 2) out.push_back({pair.at(0).toString(), pair.at(1).toRect()});
  }
  return out;
}

void _set_marks_hidden(QWidget* w, bool hidden) {
  // An invalid QVariant removes the dynamic property.
  if (w) w->setProperty(kHidden, hidden ? QVariant(true) : QVariant());
}

bool _marks_hidden(const QWidget* w) { return w && w->property(kHidden).toBool(); }

}  // namespace ostrel
