/*
 * Pure functions for one edge drag: the edges found under the pointer pick the cursor, and the
 * same edges decide which sides of the starting rectangle move.
 */
#include "app/chrome_geometry.h"

#include <algorithm>

namespace ostrel {

Edges _edge_at(const QPoint& pos, const QSize& window_size, int grip) {
  Edges e;
  e.left = pos.x() <= grip;
  e.top = pos.y() <= grip;
  e.right = pos.x() >= window_size.width() - grip;
  e.bottom = pos.y() >= window_size.height() - grip;
  return e;
}

std::optional<Qt::CursorShape> _edge_cursor(const Edges& e) {
  if ((e.top && e.left) || (e.bottom && e.right)) return Qt::SizeFDiagCursor;
  if ((e.top && e.right) || (e.bottom && e.left)) return Qt::SizeBDiagCursor;
  if (e.left || e.right) return Qt::SizeHorCursor;
  if (e.top || e.bottom) return Qt::SizeVerCursor;
  return std::nullopt;
}

QRect _resize_geometry(const QRect& start, const Edges& edges, const QPoint& delta, const QSize& min_size) {
  QRect r = start;
  // setLeft and setTop keep the opposite side, whereas setWidth and setHeight keep the top-left
  // corner. With a start width of 500 and a minimum of 400, pulling the left edge 150 inwards
  // would give 350, so that move is skipped.
  if (edges.left && start.width() - delta.x() >= min_size.width()) r.setLeft(start.left() + delta.x());
  if (edges.top && start.height() - delta.y() >= min_size.height()) r.setTop(start.top() + delta.y());
  if (edges.right) r.setWidth(std::max(min_size.width(), start.width() + delta.x()));
  if (edges.bottom) r.setHeight(std::max(min_size.height(), start.height() + delta.y()));
  return r;
}

}  // namespace ostrel
