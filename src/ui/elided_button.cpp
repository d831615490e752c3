#include "ui/elided_button.h"

#include "core/whole_characters.h"
#include "ui/shortcut_marks.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>

namespace ostrel {

ElidedButton::ElidedButton(const QString& text, QWidget* parent) : QPushButton(parent) {
  // A plain button never shrinks below its text; this one shrinks down to a few letters.
  QSizePolicy p = sizePolicy();
  p.setHorizontalPolicy(QSizePolicy::Preferred);
  setSizePolicy(p);
  set_full_text(text);
}

void ElidedButton::set_full_text(const QString& text, const QString& tip) {
  _full = text;
  _tip = tip;
  updateGeometry();
  _fit();
}

QSize _elided_button_size(const QAbstractButton* b, QStyle::ContentsType type, QStyleOptionButton& opt,
                          const QString& shown) {
  opt.text = _literal_ampersands(shown);
  const QFontMetrics fm = b->fontMetrics();
  // A pixel more than the rounded advance: shortening measures the text to the fraction.
  int w = fm.horizontalAdvance(shown) + 1;
  int h = fm.height();
  if (!b->icon().isNull()) {
    w += b->iconSize().width() + 4;
    h = std::max(h, b->iconSize().height());
  }
  return b->style()->sizeFromContents(type, &opt, QSize(w, h), b).expandedTo(QApplication::globalStrut());
}

QString _least_form(const QString& full, int least) {
  const QString t = full.trimmed();
  if (_code_point_count(t) <= least) return full;
  return _first_code_points(t, least).trimmed() + QChar(0x2026);
}

QSize ElidedButton::_size_for(const QString& shown) const {
  QStyleOptionButton opt;
  initStyleOption(&opt);
  return _elided_button_size(this, QStyle::CT_PushButton, opt, shown);
}

// The hints follow the whole name, never the shortened text shown: a hint that followed the
// text shown would shrink a letter at each layout pass.
QSize ElidedButton::sizeHint() const { return _size_for(_full); }

// A shortened name keeps a few letters before its "…" at the least, so it still says something
// where its panel is narrowest.
QSize ElidedButton::minimumSizeHint() const { return _size_for(_least_form(_full, _least)); }

void ElidedButton::set_least_letters(int n) {
  _least = std::max(0, n);
  updateGeometry();
}

void ElidedButton::resizeEvent(QResizeEvent* event) {
  QPushButton::resizeEvent(event);
  _fit();
}

void ElidedButton::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    updateGeometry();
    _fit();
  }
}

QString ElidedButton::fitted(const QPushButton* b, const QString& whole) {
  QStyleOptionButton opt;
  opt.initFrom(b);
  opt.text = _literal_ampersands(whole);
  opt.icon = b->icon();
  opt.iconSize = b->iconSize();
  int room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b).width();
  if (!b->icon().isNull()) room -= b->iconSize().width() + 4;
  return b->fontMetrics().elidedText(whole, Qt::ElideRight, std::max(0, room));
}

void ElidedButton::_fit() {
  const QString shown = fitted(this, _full);
  const QString text = _literal_ampersands(shown);
  if (QPushButton::text() != text) setText(text);
  QString tip = _tip;
  if (shown != _full) tip = _tip.isEmpty() ? _full : _full + QLatin1Char('\n') + _tip;
  if (toolTip() != tip) setToolTip(tip);
}

}  // namespace ostrel
