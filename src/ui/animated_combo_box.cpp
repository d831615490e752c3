#include "ui/animated_combo_box.h"

#include "ui/meaningful_marks.h"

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
  // The popup's look changes its rows' height: it is styled before the combo box sizes the
  // popup for its rows, or the last rows fall below its edge with no way to reach them.
  QWidget* container = view() ? view()->window() : nullptr;
  const bool own_window = view() && container && container != window();
  if (own_window) {
    if (auto* lv = qobject_cast<QListView*>(view())) lv->setSpacing(2);
    view()->setStyleSheet(QStringLiteral(
        "QAbstractItemView { background: %1; color: %2; border: none; outline: none; padding: 6px; }\n"
        "QAbstractItemView::item { min-height: 30px; padding: 6px 10px; border-radius: 8px; }\n"
        "QAbstractItemView::item:hover { background: %3; color: %4; }\n"
        "QAbstractItemView::item:selected { background: rgba(255,77,20,0.18); color: %4; }")
                              .arg(CARD, GRAY, CARD2, WHITE));
    container->setStyleSheet(QStringLiteral("background: %1; border: none; border-radius: 12px;").arg(CARD));
    container->setWindowOpacity(0.0);
  }
  QComboBox::showPopup();
  _open = true;
  update();
  if (own_window) {
    auto* fade = new QPropertyAnimation(container, "windowOpacity", container);
    fade->setDuration(130);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->setEasingCurve(QEasingCurve::OutCubic);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
  } else if (container) {
    // Never leave the popup invisible when it could not be styled.
    container->setWindowOpacity(1.0);
  }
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
  if (!_marks_hidden(this)) p.drawPolyline(pts, 3);
  _declare_marks(this, {{QStringLiteral("list opens"), QRectF(cx - 6, cy - 4, 12, 8).toAlignedRect()}});
}

}  // namespace ostrel
