/*
 * Keeps the state and the knob's drawn position apart: a press or a changing setChecked flips the
 * state at once, starts a slide and then emits toggled. The slide writes the offset property
 * through setOffset, and each write asks for the repaint that paintEvent serves.
 */
#include "ui/toggle_switch.h"

#include "ui/meaningful_marks.h"

#include "ui/palette.h"

#include <QPainter>
#include <QPainterPath>

namespace ostrel {

ToggleSwitch::ToggleSwitch(bool checked, QWidget* parent, const QString& on_color, const QString& knob_on_color)
    : QWidget(parent),
      _checked(checked),
      _offset(checked ? _RIGHT_X : _LEFT_X),
      _on_color(on_color.isEmpty() ? ACCENT : on_color),
      _knob_on_color(knob_on_color) {
  setFixedSize(51, 31);
  setCursor(Qt::PointingHandCursor);
  _mark_meaningful(this, QStringLiteral("switch"));
}

void ToggleSwitch::setChecked(bool val) {
  if (val == _checked) return;
  _checked = val;
  animate();
  emit toggled(val);
}

void ToggleSwitch::setOffset(qreal x) {
  _offset = x;
  update();
}

void ToggleSwitch::mousePressEvent(QMouseEvent*) {
  _checked = !_checked;
  animate();
  emit toggled(_checked);
}

void ToggleSwitch::animate() {
  if (_anim) _anim->stop();
  auto* anim = new QPropertyAnimation(this, "offset", this);
  anim->setDuration(180);
  anim->setEasingCurve(QEasingCurve::InOutCubic);
  // The slide starts where the knob is now, so a press halfway through turns it round without a
  // jump.
  anim->setStartValue(_offset);
  anim->setEndValue(_checked ? _RIGHT_X : _LEFT_X);
  if (_anim) _anim->deleteLater();
  _anim = anim;
  anim->start();
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  QPainterPath track;
  // The 1px margin leaves room for the outer half of the 1.5px outline, 0.75px. The radius of 14.5
  // is half the height of 29, which makes the ends fully round.
  track.addRoundedRect(QRectF(1, 1, 49, 29), 14.5, 14.5);
  if (_checked) {
    p.fillPath(track, QColor(_on_color));
  } else {
    p.fillPath(track, QColor(CARD2));
    p.setPen(QPen(QColor(SEP), 1.5));
    p.drawPath(track);
  }
  p.setPen(Qt::NoPen);
  p.setBrush(QColor((_checked && !_knob_on_color.isEmpty()) ? _knob_on_color : QStringLiteral("#ffffff")));
  p.drawEllipse(QPointF(_offset, 15.5), _KNOB_R, _KNOB_R);
}

}  // namespace ostrel
