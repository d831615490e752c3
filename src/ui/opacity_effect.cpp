#include "ui/opacity_effect.h"

#include <QPainter>
#include <QWidget>

namespace ostrel {

namespace {

bool has_enabled_effect(const QWidget* w) {
  const QGraphicsEffect* fx = w->graphicsEffect();
  return fx && fx->isEnabled();
}

// Runs on every paint of a layer: walks the children in place, without collecting them, and
// skips hidden subtrees and other windows, which are not painted with it.
bool subtree_has_effect(const QWidget* w) {
  for (const QObject* o : w->children()) {
    if (!o->isWidgetType()) continue;
    const auto* child = static_cast<const QWidget*>(o);
    if (child->isHidden() || child->isWindow()) continue;
    if (has_enabled_effect(child) || subtree_has_effect(child)) return true;
  }
  return false;
}

}  // namespace

bool paints_nested_effect(const QWidget* widget) {
  if (!widget) return false;
  for (const QWidget* p = widget; !p->isWindow() && p->parentWidget();) {
    p = p->parentWidget();
    if (has_enabled_effect(p)) return true;
  }
  return subtree_has_effect(widget);
}

OpacityEffect::OpacityEffect(QWidget* widget) : QGraphicsOpacityEffect(widget), _widget(widget) {}

void OpacityEffect::draw(QPainter* painter) {
  const bool fully_opaque = qFuzzyIsNull(opacity() - 1) && opacityMask().style() == Qt::NoBrush;
  if (!fully_opaque || !paints_nested_effect(_widget)) {
    QGraphicsOpacityEffect::draw(painter);
    return;
  }
  // Qt's own translucent path at full opacity.
  QPoint offset;
  const Qt::CoordinateSystem system = sourceIsPixmap() ? Qt::LogicalCoordinates : Qt::DeviceCoordinates;
  const QPixmap pixmap = sourcePixmap(system, &offset, QGraphicsEffect::NoPad);
  if (pixmap.isNull()) return;
  painter->save();
  if (system == Qt::DeviceCoordinates) painter->setWorldTransform(QTransform());
  painter->drawPixmap(offset, pixmap);
  painter->restore();
}

}  // namespace ostrel
