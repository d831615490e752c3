/*
 * Fills palette colours into numbered placeholders to produce style sheets, and builds small
 * widgets that already carry theirs. The sheet builders only return text, which the caller has to
 * set; _style_combo_view changes a combo box it is given, and the factories return new objects
 * without a parent. Plain names such as CARD follow the theme, while the S5_ ones serve the flat
 * look. The save and cancel row is made of two _s5p_btn buttons, whose callbacks run through
 * run_contained.
 */
#include "ui/style_builders.h"

#include "ui/painted_surfaces.h"

#include <QColor>

#include "core/log.h"
#include "ui/legible.h"
#include "ui/palette.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

namespace ostrel {

namespace {
// Fixed when the program starts, whatever the theme later becomes: the flat look's grey
// (S5_GREY), which reads on the dark glass the ghost buttons' forms sit on (#98989e did not).
const QString kGhostDefault = QStringLiteral("#b1b1b7");
}  // namespace

// The right padding of 30px keeps the chosen text clear of the 28px drop-down area, whose arrow is
// hidden. The :on state holds while the list is open, so the box keeps its CARD2 ground until the
// list closes.
QString _brand_combo_qss() {
  return QStringLiteral(
             "QComboBox { background: %1; color: %2; border: none; border-radius: 12px; "
             "padding: 9px 30px 9px 13px; font-size: 14px; }\n"
             "QComboBox:focus, QComboBox:on { background: %3; }\n"
             "QComboBox::drop-down { border: none; width: 28px; }\n"
             "QComboBox::down-arrow { image: none; width: 0px; height: 0px; }\n")
      .arg(CARD, WHITE, CARD2);
}

// The colour goes through QColor::name(), which gives lower-case six-digit form, so "#FFF" becomes
// "ffffff" and matches a picture; mid(1) drops the hash sign.
QString _spin_arrow_image(bool up, const QString& color) {
  // Drawn in three colours; a grey moved to read as text takes the grey picture's nearest.
  QString name = QColor(color).name().mid(1);
  if (name != QLatin1String("000000") && name != QLatin1String("98989e") && name != QLatin1String("ffffff")) {
    // For example, "#b1b1b7" has channels from 177 to 183, hence lightness 180, and takes the grey
    // picture. Below 64 gives black and above 224 white; 64 and 224 themselves are still grey.
    const int l = QColor(color).lightness();
    name = l < 64 ? QStringLiteral("000000") : l > 224 ? QStringLiteral("ffffff") : QStringLiteral("98989e");
  }
  return QStringLiteral(":/ostrel/ui/spin_%1_%2.svg").arg(up ? QStringLiteral("up") : QStringLiteral("down"), name);
}

// The arrow part is appended to the end of the selector, so pass a single selector, not a
// comma-separated list: in "A, B" only B would get the arrow part.
QString _spin_arrow_rules(const QString& selector, const QString& idle, const QString& hover) {
  QString s;
  for (const bool up : {true, false}) {
    const QString arrow = selector + (up ? QStringLiteral("::up-arrow") : QStringLiteral("::down-arrow"));
    s += QStringLiteral("%1 { image: url(%2); width: 8px; height: 5px; border: none; }\n")
             .arg(arrow, _spin_arrow_image(up, idle));
    s += QStringLiteral("%1:hover { image: url(%2); }\n").arg(arrow, _spin_arrow_image(up, hover));
  }
  return s;
}

QString _EDITOR_COMBO_STYLE() { return _brand_combo_qss(); }

QString _popup_style() {
  return QStringLiteral(
             "QDialog { background: %1; border: none; border-radius: 14px; }\n"
             "QLabel { background: transparent; }\n"
             "QComboBox { background: %2; color: %3; border: none; border-radius: 10px; padding: 8px 12px; "
             "font-size: 13px; }\n"
             "QComboBox::drop-down { border: none; width: 24px; }\n"
             "QComboBox::down-arrow { image: none; border: none; }\n"
             "QComboBox QAbstractItemView { background: %1; color: %3; border: none; "
             "selection-background-color: %4; selection-color: %5; padding: 4px; }\n"
             "QSpinBox { background: %2; color: %3; border: none; border-radius: 8px; padding: 6px 10px; "
             "font-size: 13px; }\n"
             "QSpinBox::up-button, QSpinBox::down-button { width: 20px; }\n"
             "QSpinBox::up-arrow, QSpinBox::down-arrow { width: 12px; height: 12px; }\n")
      .arg(CARD, CARD2, WHITE, ACCENT, ON_ACCENT);
}

QString _test_button_qss() {
  return QStringLiteral(
             "QPushButton { background: %1; color: %2; border: none; border-radius: 8px; padding: 0 16px; "
             "font-size: 11pt; font-weight: bold; }\n"
             "QPushButton:hover { color: %3; }\n"
             "QPushButton:disabled { color: %4; }")
      .arg(CARD2, WHITE, ACCENT_TEXT, _disabled_ink(CARD2));
}

QString _EDITOR_TEXT_STYLE() {
  return QStringLiteral(
             "QTextEdit { background: %1; color: %2; border: none; border-radius: 10px; padding: 8px; "
             "font-size: 13px; }")
      .arg(CARD2, WHITE);
}

QString _card_frame_style(const QString& border_color) {
  const QString border =
      border_color.isEmpty() ? QStringLiteral("border: none;") : QStringLiteral("border: 1px solid %1;").arg(border_color);
  // A QLabel is also a QFrame, so the first rule reaches the labels inside the card. The second
  // rule has equal weight and wins by coming later; swapped, the labels would draw the card's
  // ground and border themselves.
  return QStringLiteral("QFrame { background: %1; border-radius: 14px; %2 }\n"
                        "QLabel { border: none; background: transparent; }")
      .arg(CARD, border);
}

QString _caret_header_ss() {
  return QStringLiteral(
             "QPushButton { background: transparent; color: %1; border: none; text-align: left; padding: 0px; "
             "letter-spacing: 1px; }\n"
             "QPushButton:hover { color: %2; }")
      .arg(GRAY, WHITE);
}

// The spacing values match _caret_header_ss; a change to them has to be made in both builders to
// keep the headers alike.
QString _s5_caret_header_ss() {
  return QStringLiteral(
             "QPushButton { background: transparent; color: %1; border: none; text-align: left; padding: 0px; "
             "letter-spacing: 1px; }\n"
             "QPushButton:hover { color: %2; }")
      .arg(S5_GREY, S5_WHITE);
}

QString _s5p_input_ss() {
  return QStringLiteral(
             "QLineEdit { background: %1; color: %2; border: none; border-radius: 8px; padding: 0px 12px; "
             "font-size: 13px; }")
      .arg(S5_CARD2, S5_WHITE);
}

void _style_combo_view(QComboBox* combo) {
  if (!combo || !combo->view()) return;
  QAbstractItemView* view = combo->view();
  if (QWidget* container = view->parentWidget()) {
    // The list sits in a container widget, whose own ground would otherwise show around it. A
    // sheet without a selector applies to child widgets too, so the view gets its own sheet below
    // for its colours.
    container->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(CARD));
  }
  view->setStyleSheet(QStringLiteral(
                          "QAbstractItemView { background: %1; color: %2; border: none; "
                          "selection-background-color: %3; selection-color: %4; padding: 4px; }")
                          .arg(CARD, WHITE, ACCENT, ON_ACCENT));
}

QScrollArea* _make_scroll_area(bool scrollbar) {
  (void)scrollbar;  // kept for callers; the look is the same either way
  auto* area = new QScrollArea;
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  // The first level under the area is the viewport and the second is the content widget; the child
  // rule clears the content's ground so that what lies behind the area shows through.
  area->setStyleSheet(QStringLiteral(
      "QScrollArea { background: transparent; border: none; }\n"
      "QScrollArea > QWidget > QWidget { background: transparent; }\n"
      "QScrollBar:vertical { background: rgba(255,255,255,0.06); width: 6px; border-radius: 3px; margin: 2px; }\n"
      "QScrollBar::handle:vertical { background: rgba(255,255,255,0.50); border-radius: 3px; min-height: 28px; }\n"
      "QScrollBar::handle:vertical:hover { background: rgba(255,255,255,0.72); }\n"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }\n"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
  return area;
}

QLabel* _section_label(const QString& text) {
  auto* l = new QLabel(text);
  QFont f(FONT(), 10);
  f.setBold(true);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
  l->setFont(f);
  l->setStyleSheet(QStringLiteral("color: %1;").arg(GRAY));
  // Lets a dialog on dark glass find its captions and keep them readable in the light theme.
  l->setProperty("ostrel_role", QStringLiteral("section_label"));
  return l;
}

QPushButton* _ghost_btn(const QString& text, const QString& color) {
  auto* b = new QPushButton(text);
  b->setFixedHeight(38);
  b->setCursor(Qt::PointingHandCursor);
  b->setFont(QFont(FONT(), 13));
  // A push button in a dialog is auto-default by itself, so Enter in a text field could press it;
  // clearing both flags prevents that.
  b->setAutoDefault(false);
  b->setDefault(false);
  const QString c = color.isEmpty() ? kGhostDefault : color;
  // A little room either side of the text: a button exactly as wide as its text loses the
  // last letter's edge, and the click target grows with it.
  b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: %1; padding: 0 10px; }\n"
                                  "QPushButton:hover { color: %2; }")
                       .arg(c, WHITE));
  return b;
}

QPushButton* _s5p_btn(const QString& text, const QString& kind, const std::function<void()>& cb, int height) {
  auto* b = new QPushButton(text.toUpper());
  QFont f(S5_DISP(), 10);
  f.setWeight(QFont::DemiBold);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
  b->setFont(f);
  b->setCursor(Qt::PointingHandCursor);
  b->setFixedHeight(height);
  // Cleared for the same reason as in _ghost_btn, so Enter in a dialog does not trigger Save or
  // Cancel by accident.
  b->setAutoDefault(false);
  b->setDefault(false);
  QString bg, fg, hover;
  if (kind == QLatin1String("pri")) {
    bg = S5_WHITE, fg = S5_BG, hover = QStringLiteral("#ffffff");
  } else if (kind == QLatin1String("accent")) {
    bg = S5_ORANGE, fg = ON_ACCENT, hover = ACCENT_HOVER;
  } else if (kind == QLatin1String("danger")) {
    bg = QStringLiteral("transparent"), hover = QStringLiteral("rgba(255,82,71,0.12)");
    // The alpha of 31 is the hover wash's 0.12 of 255 (30.6) rounded, so the text colour is picked
    // with the same tint the button shows under the mouse. Keep the two values in step.
    fg = _legible_on_glass(S5_RED, QColor(255, 82, 71, 31));
  } else {
    bg = S5_CARD2, fg = S5_WHITE, hover = QStringLiteral("#2a2a30");
  }
  b->setStyleSheet(QStringLiteral(
                       "QPushButton { background: %1; color: %2; border: none; border-radius: 8px; "
                       "padding: 0px 14px; letter-spacing: 0.5px; }\n"
                       "QPushButton:hover { background: %3; }")
                       .arg(bg, fg, hover));
  // The lambda holds its own copy of the callback, and the connection ends with the button.
  // Whatever the callback captures by reference has to outlive the button. An empty callback
  // leaves clicked unconnected.
  if (cb) QObject::connect(b, &QPushButton::clicked, b, [cb] { run_contained(cb, QStringLiteral("button")); });
  return b;
}

QLabel* _s5p_label(const QString& text) {
  auto* l = new QLabel(text.toUpper());
  QFont f(S5_MONO(), 8);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 2);
  l->setFont(f);
  l->setStyleSheet(
      QStringLiteral("color: %1; background: transparent; letter-spacing: 2px;").arg(_legible_on_glass(S5_DIM)));
  return l;
}

// Neither the row nor its buttons have a parent yet; the buttons become children of the widget the
// layout is later installed on. Deleting the row before that would not delete them.
QHBoxLayout* _make_s5_save_cancel_row(const std::function<void()>& save_slot,
                                      const std::function<void()>& cancel_slot) {
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  row->addWidget(_s5p_btn(QStringLiteral("Cancel"), QStringLiteral("ghost"), cancel_slot));
  row->addStretch();
  QPushButton* save = _s5p_btn(QStringLiteral("Save"), QStringLiteral("pri"), save_slot);
  save->setFixedWidth(110);
  row->addWidget(save);
  return row;
}

}  // namespace ostrel
