#include "ui/primary_btn.h"

#include "ui/palette.h"

#include <QPainter>
#include <QPainterPath>

namespace ostrel {

PrimaryBtn::PrimaryBtn(const QString& text, const QString& color, QWidget* parent)
    : QPushButton(text, parent), _color(color.isEmpty() ? ACCENT : color) {
  setFixedHeight(50);
  QFont f(FONT(), 14);
  f.setWeight(QFont::Medium);
  setFont(f);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
  setAutoDefault(false);
  setDefault(false);
}

void PrimaryBtn::setDimmed(bool d) {
  _dimmed = d;
  update();
}

QColor PrimaryBtn::_fill_color() const {
  QColor c(_color);
  if (!isEnabled() || _dimmed) {
    c.setAlphaF(0.3);
    return c;
  }
  const bool accent = c == QColor(ACCENT);
  if (isDown()) return accent ? QColor(ACCENT_PRESSED) : c.darker(115);
  if (_hover) return accent ? QColor(ACCENT_HOVER) : c.lighter(112);
  return c;
}

void PrimaryBtn::enterEvent(QEvent* event) {
  _hover = true;
  update();
  QPushButton::enterEvent(event);
}

void PrimaryBtn::leaveEvent(QEvent* event) {
  _hover = false;
  update();
  QPushButton::leaveEvent(event);
}

void PrimaryBtn::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(r, 14, 14);
  p.fillPath(path, _fill_color());
  p.setFont(font());
  p.setPen(QColor((!isEnabled() || _dimmed) ? GRAY : ON_ACCENT));
  p.drawText(rect(), Qt::AlignCenter, text());
}

}  // namespace ostrel
