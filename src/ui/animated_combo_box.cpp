#include "ui/animated_combo_box.h"

#include "ui/palette.h"
#include "ui/style_builders.h"

#include <QAbstractItemView>
#include <QListView>
#include <QPainter>
#include <QPropertyAnimation>

namespace ostrel {

AnimatedComboBox::AnimatedComboBox(QWidget* parent) : QComboBox(parent) {
  setCursor(Qt::PointingHandCursor);
  setStyleSheet(_brand_combo_qss());
}

void AnimatedComboBox::showPopup() {
  QComboBox::showPopup();
  _open = true;
  update();
  QWidget* container = view() ? view()->window() : nullptr;
  bool styled = false;
  if (view() && container && container != window()) {
    if (auto* lv = qobject_cast<QListView*>(view())) lv->setSpacing(2);
    view()->setStyleSheet(QStringLiteral(
        "QAbstractItemView { background: %1; color: %2; border: none; outline: none; padding: 6px; }\n"
        "QAbstractItemView::item { min-height: 30px; padding: 6px 10px; border-radius: 8px; }\n"
        "QAbstractItemView::item:hover { background: %3; color: %4; }\n"
        "QAbstractItemView::item:selected { background: rgba(255,77,20,0.18); color: %4; }")
                              .arg(CARD, GRAY, CARD2, WHITE));
    container->setStyleSheet(QStringLiteral("background: %1; border: none; border-radius: 12px;").arg(CARD));
    container->setWindowOpacity(0.0);
    auto* fade = new QPropertyAnimation(container, "windowOpacity", container);
    fade->setDuration(130);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->setEasingCurve(QEasingCurve::OutCubic);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
    styled = true;
  }
  // Never leave the popup invisible when it could not be styled.
  if (!styled && container) container->setWindowOpacity(1.0);
}

void AnimatedComboBox::hidePopup() {
  QComboBox::hidePopup();
  _open = false;
  update();
}

void AnimatedComboBox::paintEvent(QPaintEvent* event) {
  QComboBox::paintEvent(event);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  QPen pen{QColor(_open ? ACCENT : GRAY), 2.0};
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  const double cx = rect().right() - 15;
  const double cy = rect().center().y();
  const double s = _open ? -1.0 : 1.0;  // mirrored while open: points up
  const QPointF pts[3] = {{cx - 4, cy - 2 * s}, {cx, cy + 2 * s}, {cx + 4, cy - 2 * s}};
  p.drawPolyline(pts, 3);
}

}  // namespace ostrel
