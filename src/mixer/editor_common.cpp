#include "mixer/editor_common.h"

#include "ui/kit.h"

#include <QColor>
#include <QPushButton>

namespace ostrel {

QString _stored_colour(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty() || !QColor::isValidColor(t)) return QString();
  return QColor(t).name(QColor::HexRgb).toUpper();
}

QString _cut_name(const QString& name) { return name.size() > 18 ? name.left(16) + QStringLiteral("...") : name; }

QPushButton* _editor_back_button(const QString& text) {
  auto* b = new QPushButton(text);
  QFont f(MONO(), 10);
  f.setBold(true);
  b->setFont(f);
  b->setStyleSheet(_caret_header_ss());
  b->setCursor(Qt::PointingHandCursor);
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

}  // namespace ostrel
