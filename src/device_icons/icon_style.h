#pragma once
// Small style helpers shared by the icon dialogs.
#include "ui/palette.h"

#include <QLabel>
#include <QPushButton>
#include <QString>

class QGridLayout;
class QScrollArea;

namespace ostrel {

inline QString _icon_font_css(int pt, bool bold = false) {
  return QStringLiteral("font-family:'%1'; font-size:%2pt;%3")
      .arg(FONT())
      .arg(pt)
      .arg(bold ? QStringLiteral(" font-weight:bold;") : QString());
}

// File and device names must never be read as markup.
inline QLabel* _plain_label(const QString& text, QWidget* parent = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  return l;
}

// A filled button with a 12 px icon and two blanks before its text, as the icon dialogs'
// toolbars draw them. `fg` colours text and icon: ON_ACCENT on the accent, ON_GREEN on the
// green, white on the danger fills, the theme's WHITE on CARD2.
QPushButton* _icon_tool_button(const QString& text, const QString& fa_name, const QString& bg, const QString& hover,
                               int height, int pt, bool bold = false, const QString& fg = QStringLiteral("#ffffff"));

// The body of an icon card: a 32x32 place for the picture over its caption (GRAY, size `pt`).
// `caption` is the form of the name the card shows (the file name, or its stem), `name` the
// whole file name; a caption wider than the card ends in "…" (an ElidedLabel), and the whole
// name is the caption's tooltip whenever the two differ. Returns the picture's label: the
// picture is decoded off the window's thread (IconThumbLoader) and set there when it arrives.
QLabel* _fill_icon_card(QWidget* card, const QString& caption, const QString& name, int pt, int bottom_margin);

// A frameless transparent scroll area over a top-left grid of cards; `host` and `grid` are
// set to the widget the cards go into and its layout. `thin_bar`: an 8 px scroll bar of our
// own look, else the shared scroll area's.
QScrollArea* _icon_grid_scroll(int spacing, int margins, bool thin_bar, QWidget*& host, QGridLayout*& grid);

}  // namespace ostrel
