#pragma once
// Graphics effects that sit inside one another. In Qt 5 an effect that paints its widget
// straight onto the window's painter (`drawSource`) breaks an effect inside it: the inner
// one cannot open its painter and its widgets are missing from that frame. The other way
// round, an effect that paints straight through while an outer one renders into a pixmap is
// placed off by its own offset. An effect that renders into its own pixmap has neither fault,
// so an effect with another enabled one above or below it takes that way. GUI thread only.
#include <QGraphicsOpacityEffect>

class QWidget;

namespace ostrel {

// Whether an enabled graphics effect sits on a widget that encloses `widget` or on a shown
// widget inside it (not counting `widget`'s own effect).
bool paints_nested_effect(const QWidget* widget);

// Qt's opacity effect, except that fully opaque it still renders through a pixmap while
// another effect is nested with it.
class OpacityEffect : public QGraphicsOpacityEffect {
  Q_OBJECT
 public:
  // Owned by `widget`; the caller makes it `widget`'s effect.
  explicit OpacityEffect(QWidget* widget);

 protected:
  void draw(QPainter* painter) override;

 private:
  QWidget* _widget;
};

}  // namespace ostrel
