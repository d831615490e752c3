#include "ui/elided_check_box.h"

#include "ui/elided_button.h"
#include "ui/shortcut_marks.h"

#include <QEvent>
#include <QFontMetrics>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>

namespace ostrel {

namespace {
// The letters a shortened label keeps before its "…" where its form is narrowest.
constexpr int kLeastLetters = 6;
}  // namespace

ElidedCheckBox::ElidedCheckBox(const QString& text, QWidget* parent) : QCheckBox(parent) {
  QSizePolicy p = sizePolicy();
  p.setHorizontalPolicy(QSizePolicy::Preferred);
  setSizePolicy(p);
  set_full_text(text);
}

void ElidedCheckBox::set_full_text(const QString& text) {
  _full = text;
  updateGeometry();
  _fit();
}

QSize ElidedCheckBox::_size_for(const QString& shown) const {
  QStyleOptionButton opt;
  initStyleOption(&opt);
  return _elided_button_size(this, QStyle::CT_CheckBox, opt, shown);
}

// The hints follow the whole label, never the shortened text shown: a hint that followed the
// text shown would shrink a letter at each layout pass.
QSize ElidedCheckBox::sizeHint() const { return _size_for(_full); }

QSize ElidedCheckBox::minimumSizeHint() const { return _size_for(_least_form(_full, kLeastLetters)); }

void ElidedCheckBox::resizeEvent(QResizeEvent* event) {
  QCheckBox::resizeEvent(event);
  _fit();
}

void ElidedCheckBox::changeEvent(QEvent* event) {
  QCheckBox::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    updateGeometry();
    _fit();
  }
}

void ElidedCheckBox::_fit() {
  QStyleOptionButton opt;
  initStyleOption(&opt);
  opt.text = _literal_ampersands(_full);
  int room = style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, this).width();
  if (!icon().isNull()) room -= iconSize().width() + 4;
  const QString shown = fontMetrics().elidedText(_full, Qt::ElideRight, std::max(0, room));
  const QString text = _literal_ampersands(shown);
  if (QCheckBox::text() != text) setText(text);
  const QString tip = shown != _full ? _full : QString();
  if (toolTip() != tip) setToolTip(tip);
}

}  // namespace ostrel
