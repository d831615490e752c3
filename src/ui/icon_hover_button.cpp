#include "ui/icon_hover_button.h"

#include "ui/meaningful_marks.h"

#include "ui/fa_icon.h"
#include "ui/palette.h"

namespace ostrel {

IconHoverButton::IconHoverButton(const QString& icon_name, int size, QWidget* parent, double icon_ratio)
    : QPushButton(parent), _icon_name(icon_name), _icon_ratio(icon_ratio) {
  setFixedSize(size, size);
  setCursor(Qt::PointingHandCursor);
  setFlat(true);
  setAutoDefault(false);
  setDefault(false);
  setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
  // Its icon is all it says.
  _mark_meaningful(this, icon_name.section(QLatin1Char('.'), 1));
  _set_icon(GRAY);
}

void IconHoverButton::_set_icon(const QString& color) {
  const int side = int(width() * _icon_ratio);
  // Disabled, it keeps the idle colour (picked to read on its ground): the style's own greying
  // of the picture sinks it under 3:1.
  // (The font icon's own engine keeps no added pictures: the icon is made of pictures.)
  const qreal dpr = devicePixelRatioF();
  const QSize px = QSize(side > 0 ? side : width(), side > 0 ? side : height()) * dpr;
  auto picture = [&](const QString& c) {
    QPixmap pm = _fa(_icon_name, c).pixmap(px);
    pm.setDevicePixelRatio(dpr);
    return pm;
  };
  QIcon icon;
  icon.addPixmap(picture(color), QIcon::Normal);
  icon.addPixmap(picture(idle_color()), QIcon::Disabled);
  setIcon(icon);
  setIconSize(QSize(side, side));
}

void IconHoverButton::_set_hover_colors(const QString& idle, const QString& hover) {
  _idle_override = idle;
  _hover_override = hover;
  _set_icon(underMouse() ? hover_color() : idle_color());
}

QString IconHoverButton::idle_color() const { return _idle_override.isEmpty() ? GRAY : _idle_override; }
QString IconHoverButton::hover_color() const { return _hover_override.isEmpty() ? WHITE : _hover_override; }

void IconHoverButton::enterEvent(QEvent* event) {
  _set_icon(hover_color());
  QPushButton::enterEvent(event);
}

void IconHoverButton::leaveEvent(QEvent* event) {
  _set_icon(idle_color());
  QPushButton::leaveEvent(event);
}

}  // namespace ostrel
