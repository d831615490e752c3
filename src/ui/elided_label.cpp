/*
 * Keeps a label's text cut to its present width. The stored form is cut afresh after each change
 * of text, width, font or style, so a label that widens gets its letters back. The size hints
 * measure that stored form or a lone "…", not the text on display.
 */
#include "ui/elided_label.h"

#include <QEvent>
#include <QFontMetrics>

namespace ostrel {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  set_full_text(text);
}

void ElidedLabel::set_full_text(const QString& text, const QString& shown) {
  _full = text;
  _shown = shown.isEmpty() ? text : shown;
  updateGeometry();
  _fit();
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics fm(font());
  const QMargins m = contentsMargins();
  return QSize(fm.horizontalAdvance(_shown) + 2 * margin() + m.left() + m.right() + 1,
               QLabel::sizeHint().height());
}

QSize ElidedLabel::minimumSizeHint() const {
  const QFontMetrics fm(font());
  const QMargins m = contentsMargins();
  return QSize(fm.horizontalAdvance(QStringLiteral("…")) + 2 * margin() + m.left() + m.right() + 1,
               QLabel::minimumSizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  _fit();
}

void ElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    updateGeometry();
    _fit();
  }
}

void ElidedLabel::_fit() {
  // contentsRect() still includes QLabel's own margin on both sides: a width of 100 with a margin
  // of 4 leaves 92 for text.
  const int room = contentsRect().width() - 2 * margin();
  const QString shown = fontMetrics().elidedText(_shown, Qt::ElideRight, std::max(0, room));
  if (text() != shown) setText(shown);
  // Compared with the whole name, so a form shortened beforehand has the tooltip even where it
  // fits.
  setToolTip(shown == _full ? QString() : _full);
}

}  // namespace ostrel
