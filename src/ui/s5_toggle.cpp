/*
 * Draws a sliding switch from two values: _checked picks the colours and changes at once, while
 * _knobx places the knob and follows over 180 ms. A press and setChecked slide the knob through
 * animate; show_state makes it jump.
 */
#include "ui/s5_toggle.h"

#include "ui/meaningful_marks.h"

#include "ui/palette.h"

#include <QPainter>

namespace ostrel {

S5Toggle::S5Toggle(bool checked, QWidget* parent)
    : QWidget(parent), _checked(checked), _knobx(checked ? _ON_X : _OFF_X) {
  setFixedSize(48, 27);
  setCursor(Qt::PointingHandCursor);
  _mark_meaningful(this, QStringLiteral("switch"));
}

void S5Toggle::setChecked(bool val, bool emit_signal) {
  if (val == _checked) return;
  _checked = val;
  animate();
  if (emit_signal) emit toggled(val);
}

void S5Toggle::show_state(bool val) {
  // A slide still running would go on writing knobx over the position set below.
  if (_anim) {
    _anim->stop();
    _anim->deleteLater();
  }
  _checked = val;
  setKnobx(val ? _ON_X : _OFF_X);
}

void S5Toggle::setKnobx(qreal x) {
  _knobx = x;
  update();
}

void S5Toggle::mousePressEvent(QMouseEvent*) {
  _checked = !_checked;
  animate();
  emit toggled(_checked);
}

void S5Toggle::animate() {
  if (_anim) {
    _anim->stop();
    _anim->deleteLater();
  }
  auto* anim = new QPropertyAnimation(this, "knobx", this);
  anim->setDuration(180);
  anim->setEasingCurve(QEasingCurve::InOutCubic);
  // Starting from where the knob is now lets a press in mid-slide turn it back without a jump.
  anim->setStartValue(_knobx);
  anim->setEndValue(_checked ? _ON_X : _OFF_X);
  _anim = anim;
  anim->start();
}

void S5Toggle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(_checked ? S5_WHITE : S5_WIRE));
  p.drawRoundedRect(QRectF(0, 0, 48, 27), 13, 13);
  p.setBrush(QColor(_checked ? QStringLiteral("#111114") : S5_KNOB));
  // At _ON_X the knob spans 24 to 45, leaving the same 3 px margin as at _OFF_X.
  p.drawRoundedRect(QRectF(_knobx, 3, 21, 21), 10, 10);
}

}  // namespace ostrel
