/*
 * Builds a row of four equally stretched buttons and switches them between icon with label and
 * label alone as the card width changes. Each button carries its icon name, plain label and
 * finished icon as dynamic properties, so restyling and mode changes can rebuild its look from
 * these. The small update dot is a child of the last button and sits outside the layout, so its
 * place is worked out again after a resize, a mode change or being shown.
 */
#include "mixer/mixer_toolbar.h"

#include "core/log.h"
#include "ui/fa_icon.h"
#include "ui/palette.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVariant>

#include <algorithm>

namespace ostrel {

namespace {
// The card's side margins around the toolbar, and the room a button keeps beside its text.
constexpr int kCardSides = 24;
constexpr int kButtonSides = 8;

QFont tool_font(bool compact) {
  QFont f(MONO(), 9);
  f.setBold(true);
  // Compact, the labels close up so that all four still read on the narrowest card.
  f.setLetterSpacing(QFont::PercentageSpacing, compact ? 100 : 110);
  return f;
}
}  // namespace

MixerToolbar::MixerToolbar(Actions actions, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("macToolbar"));
  auto* lay = new QHBoxLayout(this);
  lay->setContentsMargins(0, 6, 0, 0);
  lay->setSpacing(6);
  // The order matters: the other methods reach Settings through _btns.back(), so a button added
  // after it would take over the dot's position and resize handling.
  _btns = {_make_tool_btn(QStringLiteral("fa5s.layer-group"), QStringLiteral("Profiles"), std::move(actions.profiles)),
           _make_tool_btn(QStringLiteral("fa5s.th-large"), QStringLiteral("Widgets"), std::move(actions.widgets)),
           _make_tool_btn(QStringLiteral("fa5s.puzzle-piece"), QStringLiteral("Plugins"), std::move(actions.plugins)),
           _make_tool_btn(QStringLiteral("fa5s.cog"), QStringLiteral("Settings"), std::move(actions.settings))};
  for (QPushButton* b : _btns) lay->addWidget(b, 1);

  QPushButton* settings_btn = _btns.back();
  _dot = new QLabel(QStringLiteral("\u25CF"), settings_btn);
  _dot->setObjectName(QStringLiteral("settingsUpdateDot"));
  _dot->setAttribute(Qt::WA_TransparentForMouseEvents);
  _dot->setStyleSheet(QStringLiteral("color: %1; font-size: 9px; background: transparent;").arg(ACCENT));
  _dot->hide();
  // No layout moves the dot, so the button's resize events are watched to trigger a new placement.
  settings_btn->installEventFilter(this);
  restyle();
}

QPushButton* MixerToolbar::_make_tool_btn(const QString& icon, const QString& label, std::function<void()> action) {
  auto* b = new QPushButton(QStringLiteral("  ") + label.toUpper(), this);
  b->setObjectName(QStringLiteral("toolbtn_") + label.toLower());
  b->setProperty("icon_name", icon);
  b->setProperty("label", label);
  b->setCursor(Qt::PointingHandCursor);
  b->setFocusPolicy(Qt::NoFocus);
  b->setAutoDefault(false);
  b->setFixedHeight(30);
  b->setIconSize(QSize(14, 14));
  b->setFont(tool_font(false));
  // An action left empty makes the click do nothing, so callers may fill in just some of the
  // Actions.
  connect(b, &QPushButton::clicked, this, [action, label] {
    if (action) run_contained(action, QStringLiteral("toolbar ") + label);
  });
  return b;
}

void MixerToolbar::restyle() {
  for (QPushButton* b : _btns) {
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none; "
                                    "border-radius: 8px; }"
                                    "QPushButton:hover { background: rgba(255,255,255,0.07); color: %2; }")
                         .arg(GRAY, WHITE));
    const QIcon icon = _fa(b->property("icon_name").toString(), GRAY);
    // Stored even while compact, when the button shows no icon, so that leaving compact mode finds
    // the icon in the current theme colour.
    b->setProperty("full_icon", QVariant::fromValue(icon));
    if (!_compact) b->setIcon(icon);
  }
}

// Measures with the wide font and the stored labels, not with what the buttons show now. The
// result is thus the same in both modes, and the switch cannot flip back and forth at one width.
// Each button needs its text plus 14 + 4 + 8 = 26 px, and the three gaps add 18.
int MixerToolbar::_full_width_needed() const {
  const QFontMetrics fm(tool_font(false));
  int need = 0;
  for (QPushButton* b : _btns) {
    const QString label = QStringLiteral("  ") + b->property("label").toString().toUpper();
    need += fm.horizontalAdvance(label) + b->iconSize().width() + 4 + kButtonSides;
  }
  return need + static_cast<int>(_btns.size() - 1) * 6;
}

void MixerToolbar::_update_toolbar_compact(int card_width) {
  // Icons and labels together only where every label then fits its button.
  const bool compact = card_width < kCompactBelow || card_width - kCardSides < _full_width_needed();
  if (compact == _compact) return;
  _compact = compact;
  for (QPushButton* b : _btns) {
    const QString label = b->property("label").toString().toUpper();
    b->setFont(tool_font(compact));
    if (compact) {
      b->setIcon(QIcon());
      b->setText(label);
    } else {
      b->setIcon(b->property("full_icon").value<QIcon>());
      b->setText(QStringLiteral("  ") + label);
    }
  }
  // The text width has changed even if the button's size has not, so no resize event can be relied
  // on to move the dot.
  _pin_settings_dot();
}

void MixerToolbar::_pin_settings_dot() {
  QPushButton* b = _btns.back();
  _dot->adjustSize();
  const int content = 20 + QFontMetrics(b->font()).horizontalAdvance(b->text());
  int x = b->width() / 2 + content / 2 + 2;
  // Keeps the dot inside the button. At width 100 with 60 px of text, content is 80 and x is 50 +
  // 40 + 2 = 92; a 9 px dot is then pulled back to 89.
  x = std::min(x, b->width() - _dot->width() - 2);
  _dot->move(x, 3);
}

void MixerToolbar::_set_update_dot(bool on) {
  _dot->setVisible(on);
  if (on) {
    _pin_settings_dot();
    _dot->raise();
  }
}

bool MixerToolbar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _btns.back() && event->type() == QEvent::Resize) _pin_settings_dot();
  // The base filter lets the event through, so the button still handles its own resize.
  return QWidget::eventFilter(watched, event);
}

}  // namespace ostrel
