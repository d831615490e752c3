/*
 * Styles a push button as a white capsule: the fixed 48 px height is twice the 24 px corner
 * radius, so both ends are half circles.
 */
#include "ui/pill_button.h"

#include "ui/palette.h"

namespace ostrel {

_PillButton::_PillButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setCursor(Qt::PointingHandCursor);
  QFont f(FONT(), 12);
  f.setWeight(QFont::DemiBold);
  setFont(f);
  setFixedHeight(48);
  setStyleSheet(QStringLiteral(
      "QPushButton { background: #ffffff; color: #111111; border: none; border-radius: 24px; "
      "padding: 0px 36px; }\n"
      "QPushButton:hover { background: #f3f3f3; }"));
}

}  // namespace ostrel
