#include "ui/animated_combo_box.h"

#include "ui/palette.h"
#include "ui/style_builders.h"

#include <QAbstractItemView>
#include <QListView>
#include <QPainter>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QStyleOptionComboBox>
#include <QStylePainter>

#include <algorithm>

namespace ostrel {

AnimatedComboBox::AnimatedComboBox(QWidget* parent) : QComboBox(parent) {
  setCursor(Qt::PointingHandCursor);
  setStyleSheet(_brand_combo_qss());
  connect(this, &QComboBox::currentTextChanged, this, [this] { fit_tooltip(); });
}

void AnimatedComboBox::resizeEvent(QResizeEvent* event) {
  QComboBox::resizeEvent(event);
  fit_tooltip();
}

void AnimatedComboBox::changeEvent(QEvent* event) {
  QComboBox::changeEvent(event);
  const auto t = event->type();
  if (t == QEvent::FontChange || t == QEvent::StyleChange || t == QEvent::ToolTipChange) fit_tooltip();
}

int AnimatedComboBox::label_room(const QStyleOptionComboBox& opt) const {
  // The room the style gives the name: the field less the icon and its spacing (the style
  // sheet's 6 px, the plain style's 4) and the 1 px the plain style keeps on each side.
  const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
  int room = field.width() - 2;
  if (!opt.currentIcon.isNull()) room -= opt.iconSize.width() + 6;
  return std::max(0, room);
}

void AnimatedComboBox::fit_tooltip() {
  QStyleOptionComboBox opt;
  initStyleOption(&opt);
  const QString name = currentText();
  const bool shortened = !isEditable() && fontMetrics().horizontalAdvance(name) > label_room(opt);
  // A tooltip the owner set after this box's own is the owner's from then on.
  if (toolTip() != _shown_tip) {
    _owner_tip = toolTip();
    _shown_tip = _owner_tip;
  }
  // The whole name leads the tooltip while it is shortened; the owner's own words follow it.
  QString tip = _owner_tip;
  if (shortened && !_owner_tip.contains(name)) tip = _owner_tip.isEmpty() ? name : name + QLatin1Char('\n') + _owner_tip;
  _shown_tip = tip;
  if (tip != toolTip()) setToolTip(tip);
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
  (void)event;
  // As the base draws it, the chosen entry's name shortened with "…" where the field is
  // narrower than it (the base cuts it off at the field's edge); the whole name is the tooltip.
  {
    QStylePainter sp(this);
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    sp.drawComplexControl(QStyle::CC_ComboBox, opt);
    if (!isEditable()) opt.currentText = fontMetrics().elidedText(opt.currentText, Qt::ElideRight, label_room(opt));
    sp.drawControl(QStyle::CE_ComboBoxLabel, opt);
  }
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
