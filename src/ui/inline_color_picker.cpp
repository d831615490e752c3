/*
 * Offers a colour by swatch or by typed text, with both ways meeting in one current value that
 * also decides which swatch is outlined. A user's choice updates that value and the outlines first
 * and is then announced, so a listener that asks for the colour gets the new one. Setting it from
 * code takes the same steps without the signal.
 */
#include "ui/inline_color_picker.h"

#include "ui/palette.h"

#include <QColor>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrel {

const QStringList _InlineColorPicker::PALETTE = {
    QStringLiteral("#FF4D14"), QStringLiteral("#FF453A"), QStringLiteral("#FF9F0A"), QStringLiteral("#FFD60A"),
    QStringLiteral("#30D158"), QStringLiteral("#34C7B5"), QStringLiteral("#0A84FF"), QStringLiteral("#5E5CE6"),
    QStringLiteral("#BF5AF2"), QStringLiteral("#FF375F"), QStringLiteral("#64D2FF"), QStringLiteral("#AC8E68"),
    QStringLiteral("#8E8E93"), QStringLiteral("#FFFFFF"),
};

_InlineColorPicker::_InlineColorPicker(QWidget* parent) : QWidget(parent) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 4, 0, 0);
  col->setSpacing(8);
  auto* grid = new QGridLayout;
  grid->setSpacing(6);
  for (int i = 0; i < PALETTE.size(); ++i) {
    auto* sw = new QPushButton(this);
    sw->setFixedSize(30, 30);
    sw->setCursor(Qt::PointingHandCursor);
    sw->setAutoDefault(false);
    sw->setToolTip(PALETTE.at(i));
    const QString c = PALETTE.at(i);
    connect(sw, &QPushButton::clicked, this, [this, c] { on_swatch(c); });
    // Seven to a row: index 9 lands in row 1, column 2.
    grid->addWidget(sw, i / 7, i % 7);
    _swatches << sw;
  }
  col->addLayout(grid);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  auto* label = new QLabel(QStringLiteral("Hex"), this);
  label->setFont(QFont(FONT(), 11));
  label->setStyleSheet(QStringLiteral("color: %1;").arg(GRAY));
  _hex = new QLineEdit(this);
  _hex->setPlaceholderText(QStringLiteral("#RRGGBB"));
  _hex->setFixedHeight(32);
  // textEdited fires for typing only, not for setText, so filling the field from a swatch or
  // set_color does not come back as an edit.
  connect(_hex, &QLineEdit::textEdited, this, &_InlineColorPicker::on_edited);
  row->addWidget(label);
  row->addWidget(_hex, 1);
  col->addLayout(row);
  restyle_swatches();
}

// Case is ignored in the match, so a typed #ff4d14 outlines the first swatch.
void _InlineColorPicker::restyle_swatches() {
  for (int i = 0; i < _swatches.size(); ++i) {
    const QString c = PALETTE.at(i);
    const bool current = c.compare(_current, Qt::CaseInsensitive) == 0;
    _swatches.at(i)->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; border-radius: 8px; border: %2; }\n"
                       "QPushButton:hover { border: 2px solid %3; }")
            .arg(c, current ? QStringLiteral("2px solid #ffffff") : QStringLiteral("1px solid rgba(255,255,255,0.18)"),
                 WHITE));
  }
}

// An empty colour clears the choice and the outline but leaves the field's text as it was.
void _InlineColorPicker::set_color(const QString& hexc) {
  _current = hexc;
  if (!hexc.isEmpty()) _hex->setText(hexc);
  restyle_swatches();
}

void _InlineColorPicker::on_swatch(const QString& c) {
  _current = c;
  _hex->setText(c);
  restyle_swatches();
  emit colorChanged(c);
}

// Half-typed text is ignored and the last valid colour stays. On the way to #FF4D14 the
// three-digit #FF4 is already valid, so it is announced too.
void _InlineColorPicker::on_edited(const QString& text) {
  const QString t = text.trimmed();
  if (!QColor::isValidColor(t)) return;
  _current = t;
  restyle_swatches();
  emit colorChanged(t);
}

}  // namespace ostrel
