// The Widgets page in a narrow window: a rail of icons alone, rows with their control under
// their name, long buttons shortened with their whole label as the tooltip.
#include "settings/widgets_page.h"

#include "core/whole_characters.h"
#include "ui/elided_button.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QEvent>
#include <QFrame>
#include <QPushButton>

#include <algorithm>

namespace ostrel {

namespace {

// A settings row (its name, and a control on its right) that puts the control under the name
// where the row is too narrow for both side by side; its smallest width is then the wider of
// the two, not their sum.
class StackWhenNarrow : public QObject {
 public:
  using QObject::QObject;

  static void fit(QWidget* row) {
    auto* lay = qobject_cast<QBoxLayout*>(row->layout());
    if (!lay || lay->count() < 2) return;
    const QMargins m = lay->contentsMargins();
    QLayoutItem* name = lay->itemAt(0);
    QLayoutItem* control = lay->itemAt(lay->count() - 1);
    // The name keeps room for a short line beside the control, or goes above it.
    const int name_wish = std::max(name->minimumSize().width(), std::min(name->sizeHint().width(), 140));
    const int beside = m.left() + m.right() + lay->spacing() + name_wish + control->minimumSize().width();
    row->setMinimumWidth(m.left() + m.right() + std::max(name->minimumSize().width(), control->minimumSize().width()));
    const auto dir = row->width() < beside ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
    if (lay->direction() != dir) lay->setDirection(dir);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show) fit(static_cast<QWidget*>(watched));
    return false;
  }
};

// A button whose label is longer than a narrow page is wide: the label shortened with "…" to
// the room the button has, its whole text as the tooltip.
class ElideWhenNarrow : public QObject {
 public:
  ElideWhenNarrow(QPushButton* b) : QObject(b), _whole(b->text()) {
    // As wide as its whole label where there is room, down to a short word and its "…" where
    // there is not: the page decides, not the label shown last.
    b->setMaximumWidth(b->sizeHint().width());
    b->setMinimumWidth(b->fontMetrics().horizontalAdvance(_first_code_points(_whole, 6) + QChar(0x2026)) + 32);
    QSizePolicy p = b->sizePolicy();
    p.setHorizontalPolicy(QSizePolicy::Expanding);
    b->setSizePolicy(p);
  }
  void fit(QPushButton* b) const {
    const QString shown = ElidedButton::fitted(b, _whole);
    if (b->text() != shown) b->setText(shown);
    b->setToolTip(shown == _whole ? QString() : _whole);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize) fit(static_cast<QPushButton*>(watched));
    return false;
  }

 private:
  QString _whole;
};

}  // namespace

void WidgetsPage::elide_when_narrow(QPushButton* button) {
  auto* e = new ElideWhenNarrow(button);
  button->installEventFilter(e);
  // Its row's room goes to it first (up to its whole label), what is left to the row's stretch.
  if (QWidget* holder = button->parentWidget())
    if (auto* box = qobject_cast<QBoxLayout*>(holder->layout())) box->setStretchFactor(button, 1000);
}

void WidgetsPage::stack_when_narrow(QWidget* row) {
  row->installEventFilter(new StackWhenNarrow(row));
  StackWhenNarrow::fit(row);
}

void WidgetsPage::fit_rail(int page_width) {
  if (!_rail_frame || !_root || !_root->layout()) return;
  const QMargins m = _root->layout()->contentsMargins();
  const int beside = page_width - m.left() - m.right() - kRailGap - kRailWide;
  const bool compact = beside < kContentMin;
  if (compact == _rail_compact) return;
  _rail_compact = compact;
  int icon_only = 0;
  for (QAbstractButton* b : _rail->buttons()) {
    const QString label = b->property("rail_label").toString();
    static_cast<ElidedButton*>(b)->set_full_text(compact ? QString() : QStringLiteral("  ") + label,
                                                 compact ? label : QString());
    icon_only = std::max(icon_only, b->sizeHint().width());
  }
  // Icons alone sit closer together, and closer to the settings beside them.
  _rail_lay->setContentsMargins(compact ? QMargins(4, 8, 4, 8) : QMargins(8, 8, 8, 8));
  _root->layout()->setSpacing(compact ? 6 : kRailGap);
  const QMargins rm = _rail_lay->contentsMargins();
  _rail_frame->setFixedWidth(compact ? icon_only + rm.left() + rm.right() : kRailWide);
}

}  // namespace ostrel
