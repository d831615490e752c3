#pragma once
// The arithmetic of the frameless window's edges: which resize band a point lies in, the
// cursor for it, and the geometry an edge drag gives.
#include <QPoint>
#include <QRect>
#include <QSize>
#include <Qt>
#include <optional>

namespace ostrel {

struct Edges {
  bool left = false, top = false, right = false, bottom = false;
  bool any() const { return left || top || right || bottom; }
  bool operator==(const Edges& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
};

// Bands are inclusive: with grip 6, x = 6 is on the left edge and x = 7 is not.
Edges _edge_at(const QPoint& pos, const QSize& window_size, int grip);

// Diagonal, horizontal or vertical size cursor; nothing off the bands.
std::optional<Qt::CursorShape> _edge_cursor(const Edges& e);

// The window geometry for a drag of `edges` that began with geometry `start` and has moved
// the pointer by `delta`. A left or top edge that would shrink the window below `min_size`
// stays where the drag began; right and bottom stop at the minimum. The opposite edge of a
// dragged left or top edge never moves.
QRect _resize_geometry(const QRect& start, const Edges& edges, const QPoint& delta, const QSize& min_size);

}  // namespace ostrel
