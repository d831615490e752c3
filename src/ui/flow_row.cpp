/*
 * One routine, lay_out, both measures and places the items, so the height promised to the parent
 * and the real positions come from the same arithmetic. Adding an item, a resize and a layout
 * request run it to place; the hints and heightForWidth only measure.
 */
#include "ui/flow_row.h"

#include <QEvent>

#include <algorithm>

namespace ostrel {

namespace {
QSize item_size(const QWidget* w) { return w->sizeHint().expandedTo(w->minimumSize()).expandedTo(w->minimumSizeHint()); }
}  // namespace

FlowRow::FlowRow(int spacing, QWidget* parent) : QWidget(parent), _spacing(spacing) {
  QSizePolicy p(QSizePolicy::Preferred, QSizePolicy::Preferred);
  p.setHeightForWidth(true);
  setSizePolicy(p);
}

void FlowRow::add(QWidget* item) {
  item->setParent(this);
  _items << item;
  if (isVisible() && !item->isHidden()) item->show();
  updateGeometry();
  lay_out(width(), true);
}

// With spacing 8 and width 100, items 40, 50 and 30 wide and 20 high go to x 0, x 48 and, as 106 +
// 30 passes 100, the next line at y 28; the result is 48.
int FlowRow::lay_out(int width, bool apply) const {
  int x = 0, y = 0, line_h = 0;
  for (QWidget* w : _items) {
    if (w->isHidden()) continue;
    const QSize s = item_size(w);
    // An item wider than the row stays first on its line instead of leaving an empty one above.
    if (x > 0 && x + s.width() > width) {  // on to the next line
      x = 0;
      y += line_h + _spacing;
      line_h = 0;
    }
    if (apply) w->setGeometry(x, y, std::min(s.width(), std::max(1, width)), s.height());
    x += s.width() + _spacing;
    line_h = std::max(line_h, s.height());
  }
  return y + line_h;
}

QSize FlowRow::minimumSizeHint() const {
  int widest = 0;
  for (const QWidget* w : _items)
    if (!w->isHidden()) widest = std::max(widest, item_size(w).width());
  return QSize(widest, heightForWidth(widest));
}

QSize FlowRow::sizeHint() const {
  int w = 0;
  for (const QWidget* item : _items)
    if (!item->isHidden()) w += item_size(item).width() + (w > 0 ? _spacing : 0);
  return QSize(w, heightForWidth(w));
}

int FlowRow::heightForWidth(int width) const { return lay_out(width, false); }

bool FlowRow::event(QEvent* event) {
  // A widget's text, font or visibility changed: the lines with it.
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    lay_out(width(), true);
  }
  return QWidget::event(event);
}

void FlowRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  lay_out(width(), true);
}

}  // namespace ostrel
