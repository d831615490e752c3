/*
 * Arranges child widgets in equal cells, in as many columns as the width holds up to a set
 * maximum. Every cell gets the height of the tallest, and the columns share the width. The height
 * reported for a width and the actual placement use the same column count, so they agree.
 */
#include "ui/column_grid.h"

#include <QEvent>

#include <algorithm>

namespace ostrel {

ColumnGrid::ColumnGrid(int most_columns, int spacing, QWidget* parent)
    : QWidget(parent), _most(std::max(1, most_columns)), _spacing(spacing) {
  QSizePolicy p(QSizePolicy::Preferred, QSizePolicy::Preferred);
  p.setHeightForWidth(true);
  setSizePolicy(p);
}

void ColumnGrid::add(QWidget* cell) {
  cell->setParent(this);
  _cells << cell;
  // Qt does not show a child added to an already visible parent by itself.
  if (isVisible()) cell->show();
  updateGeometry();
  place();
}

int ColumnGrid::widest_cell() const {
  int widest = 0;
  for (const QWidget* c : _cells) widest = std::max({widest, c->minimumSizeHint().width(), c->minimumWidth()});
  return widest;
}

int ColumnGrid::cell_height() const {
  int h = 0;
  for (const QWidget* c : _cells) h = std::max({h, c->sizeHint().height(), c->minimumHeight()});
  return h;
}

// The last column has no gap after it, hence the added spacing: cells of 100 with spacing 10 fit
// three times into 320 (330 / 110), but only twice into 319.
int ColumnGrid::columns_for(int width) const {
  const int cell = std::max(1, widest_cell());
  return std::clamp((width + _spacing) / (cell + _spacing), 1, _most);
}

QSize ColumnGrid::minimumSizeHint() const { return QSize(widest_cell(), heightForWidth(widest_cell())); }

QSize ColumnGrid::sizeHint() const {
  const int cols = std::clamp(static_cast<int>(_cells.size()), 1, _most);
  const int w = cols * widest_cell() + (cols - 1) * _spacing;
  return QSize(w, heightForWidth(w));
}

int ColumnGrid::heightForWidth(int width) const {
  if (_cells.isEmpty()) return 0;
  const int cols = columns_for(width);
  // Rounds up, so 7 cells in 3 columns take 3 rows.
  const int rows = (static_cast<int>(_cells.size()) + cols - 1) / cols;
  return rows * cell_height() + (rows - 1) * _spacing;
}

void ColumnGrid::place() {
  const int cols = columns_for(width());
  // Integer division can leave a few pixels unused at the right edge.
  const int cell_w = std::max(1, (width() - (cols - 1) * _spacing) / cols);
  const int cell_h = cell_height();
  for (int i = 0; i < _cells.size(); ++i) {
    const int row = i / cols;
    const int col = i % cols;
    _cells[i]->setGeometry(col * (cell_w + _spacing), row * (cell_h + _spacing), cell_w, cell_h);
  }
}

bool ColumnGrid::event(QEvent* event) {
  // A cell's text or font changed: its size with it.
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    place();
  }
  return QWidget::event(event);
}

void ColumnGrid::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

}  // namespace ostrel
