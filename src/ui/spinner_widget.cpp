/*
 * A 16 ms timer steps the angle and asks for a repaint, which draws the arc from it.
 */
#include "ui/spinner_widget.h"

#include "ui/meaningful_marks.h"
#include "ui/palette.h"

#include <QPainter>

namespace ostrel {

SpinnerWidget::SpinnerWidget(int size, const QString& color, QWidget* parent)
    : QWidget(parent), _color(color.isEmpty() ? ACCENT : color) {
  setFixedSize(size, size);
  _mark_meaningful(this, QStringLiteral("busy"));
  _timer.setInterval(16);
  // The timer belongs to the widget, so a tick can never reach a destroyed spinner.
  connect(&_timer, &QTimer::timeout, this, &SpinnerWidget::_tick);
}

void SpinnerWidget::start() {
  _timer.start();
  show();
}

// Does not hide the widget; the arc freezes where it was.
void SpinnerWidget::stop() { _timer.stop(); }

void SpinnerWidget::_tick() {
  // Qt angles grow counter-clockwise, so subtracting turns clockwise; 0 becomes -8, wrapped to
  // 352.
  _angle = ((_angle - 8) % 360 + 360) % 360;
  update();
}

void SpinnerWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  QPen pen{QColor(_color), 3};
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  // Angles are in sixteenths of a degree; the inset leaves room for the 3-pixel pen.
  p.drawArc(rect().adjusted(4, 4, -4, -4), _angle * 16, 270 * 16);
}

}  // namespace ostrel
