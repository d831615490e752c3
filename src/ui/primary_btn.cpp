#include "ui/primary_btn.h"

#include "ui/legible.h"
#include "ui/palette.h"
#include "ui/theme.h"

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

QColor PrimaryBtn::_dimmed_ink() const {
  // The dimmed fill is see-through: the grey is moved to read on it over the darkest and the
  // lightest ground of the theme's pages (the setup's veiled background at both ends).
  // A form's body is dark glass in the light theme too: its ground is dark there.
  bool light = _is_light_mode();
  for (const QWidget* w = parentWidget(); w && light; w = w->parentWidget())
    if (w->property("ostrel_dark_ground").toBool()) light = false;
  const QColor fill = _fill_color();
  QColor ink(GRAY);
  const QColor light_grounds[] = {QColor(250, 250, 251), QColor(0xc0, 0xbf, 0xbf)};
  const QColor dark_grounds[] = {QColor(19, 19, 23), QColor(0x69, 0x67, 0x64)};
  const QColor* grounds = light ? light_grounds : dark_grounds;
  for (int i = 0; i < 2; ++i) {
    const QColor& under = grounds[i];
    const double a = fill.alphaF();
    const QColor laid(qRound(fill.red() * a + under.red() * (1 - a)), qRound(fill.green() * a + under.green() * (1 - a)),
                      qRound(fill.blue() * a + under.blue() * (1 - a)));
    ink = _legible_on(ink, laid, 4.8);
  }
  return ink;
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
  p.setPen((!isEnabled() || _dimmed) ? _dimmed_ink() : QColor(ON_ACCENT));
  p.drawText(rect(), Qt::AlignCenter, text());
}

}  // namespace ostrel
