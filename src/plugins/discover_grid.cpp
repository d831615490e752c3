/*
 * Keeps a list of items beside two parallel lists holding each row's top and height, and sets
 * widget geometry straight from them without a layout. Adding an item appends to these lists,
 * places that one widget and then fits the grid's height. A refill runs from reset() through the
 * additions to settle(), with the old height as a lower bound in between. A new width recomputes
 * each row from the items.
 */
#include "plugins/discover_grid.h"

#include <QResizeEvent>

#include <algorithm>

namespace ostrel {

DiscoverGrid::DiscoverGrid(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // It grows at its foot as rows come: the rows already painted are not painted again.
  setAttribute(Qt::WA_StaticContents);
  setFixedHeight(0);
}

void DiscoverGrid::reset(int columns) {
  _cols = std::max(1, columns);
  _items.clear();
  _row_top.clear();
  _row_height.clear();
  _next_col = 0;
  _floor = height();
}

void DiscoverGrid::settle() {
  _floor = 0;
  _grow_to_rows();
}

// At width 500 with 3 columns, (500 - 28) / 3 gives 157; the pixel left over stays at the right
// edge.
int DiscoverGrid::_col_width() const { return std::max(1, (width() - (_cols - 1) * kSpacing) / _cols); }

int DiscoverGrid::tile_side() const { return std::max(kMinTile, _col_width()); }

namespace {

// The height a whole row's widget takes across `width`.
int discover_wide_height(QWidget* w, int width) {
  if (!w) return 0;
  const int hfw = w->hasHeightForWidth() ? w->heightForWidth(width) : -1;
  return std::max({hfw, w->sizeHint().height(), w->minimumSizeHint().height()});
}

}  // namespace

int DiscoverGrid::_height_of_row(int row) const {
  // A row never mixes tiles with a wide widget, so one item found decides for the row. A wide
  // widget since deleted gives height 0, though its spacing remains.
  for (auto it = _items.rbegin(); it != _items.rend(); ++it) {
    if (it->row == row) return it->wide ? discover_wide_height(it->w.data(), width()) : tile_side();
  }
  return 0;
}

void DiscoverGrid::_place(const Item& item) {
  QWidget* w = item.w.data();
  if (!w || item.row >= static_cast<int>(_row_top.size())) return;
  const int colw = _col_width();
  if (item.wide) {
    w->setGeometry(0, _row_top[size_t(item.row)], width(), _row_height[size_t(item.row)]);
  } else {
    w->setGeometry(item.col * (colw + kSpacing), _row_top[size_t(item.row)], colw, tile_side());
  }
}

void DiscoverGrid::_grow_to_rows() {
  const int rows = _row_top.empty() ? 0 : static_cast<int>(_row_top.size());
  const int h = std::max(rows ? _row_top.back() + _row_height.back() : 0, _floor);
  // The minimum is compared too, since the height can already match without being fixed there.
  if (height() != h || minimumHeight() != h) setFixedHeight(h);
}

void DiscoverGrid::add_tile(QWidget* tile) {
  if (!tile) return;
  if (tile->parentWidget() != this) tile->setParent(this);
  if (_row_top.empty() || _next_col == 0 || _items.empty() || _items.back().wide) {
    // A new row of tiles.
    const int top = _row_top.empty() ? 0 : _row_top.back() + _row_height.back() + kSpacing;
    _row_top.push_back(top);
    _row_height.push_back(tile_side());
    _next_col = 0;
  }
  Item item{tile, static_cast<int>(_row_top.size()) - 1, _next_col, false};
  _items.push_back(item);
  _place(item);
  // With 3 columns this runs 0, 1, 2, 0, and the 0 makes the next tile open a row.
  _next_col = (_next_col + 1) % _cols;
  _grow_to_rows();
}

void DiscoverGrid::add_row(QWidget* wide) {
  if (!wide) return;
  if (wide->parentWidget() != this) wide->setParent(this);
  const int top = _row_top.empty() ? 0 : _row_top.back() + _row_height.back() + kSpacing;
  Item item{wide, static_cast<int>(_row_top.size()), 0, true};
  _items.push_back(item);
  // The row must be in both lists before _place(), which ignores an item whose row is not there
  // yet.
  _row_top.push_back(top);
  _row_height.push_back(discover_wide_height(wide, width()));
  _next_col = 0;
  _place(item);
  _grow_to_rows();
}

void DiscoverGrid::place_all() {
  // Recorded first, so that a resize caused by the height set below does not start another pass at
  // the same width.
  _placed_width = width();
  int top = 0;
  for (size_t r = 0; r < _row_top.size(); ++r) {
    _row_top[r] = top;
    _row_height[r] = _height_of_row(static_cast<int>(r));
    top += _row_height[r] + kSpacing;
  }
  for (const Item& item : _items) _place(item);
  _grow_to_rows();
}

std::vector<std::vector<QWidget*>> DiscoverGrid::rows() const {
  std::vector<std::vector<QWidget*>> out(_row_top.size());
  for (const Item& item : _items) {
    if (item.w && item.row < static_cast<int>(out.size())) out[size_t(item.row)].push_back(item.w.data());
  }
  return out;
}

void DiscoverGrid::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (event->size().width() != _placed_width) place_all();
}

}  // namespace ostrel
