#pragma once
// The Discover page's grid: square tiles row by row in equal columns, with whole rows (the
// promotional cards) between them, 14 px apart both ways. Each item is placed once, where it
// goes, as it is added: a grid of hundreds of tiles filled a slice at a time costs each slice
// only its own tiles, where a layout would place every tile again whenever one is added or
// shown. A change of width places them all again.
#include <QPointer>
#include <QWidget>

#include <vector>

namespace ostrel {

class DiscoverGrid : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSpacing = 14;
  static constexpr int kMinTile = 118;

  explicit DiscoverGrid(QWidget* parent = nullptr);

  // Forgets what is placed (the widgets stay, for their owner to hide, reuse or delete) and
  // starts again with `columns` columns. The grid keeps its height meanwhile, so that a page
  // scrolled down stays where it is while the items are placed again; settle() ends that.
  void reset(int columns);
  // The items are all placed: the grid takes the height they need.
  void settle();
  // The next cell of the current row (a new row once it is full).
  void add_tile(QWidget* tile);
  // A row of its own across every column, after the tiles placed so far.
  void add_row(QWidget* wide);
  // Places everything again where it belongs (after something moved it, an animation).
  void place_all();

  int columns() const { return _cols; }
  // The rows as placed: each a list of its widgets (a whole row holds one).
  std::vector<std::vector<QWidget*>> rows() const;
  // A tile's side at the width now.
  int tile_side() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Item {
    QPointer<QWidget> w;
    int row = 0, col = 0;
    bool wide = false;
  };
  int _col_width() const;
  int _height_of_row(int row) const;
  void _place(const Item& item);
  void _grow_to_rows();

  int _cols = 2;
  std::vector<Item> _items;
  std::vector<int> _row_top;     // y of each row
  std::vector<int> _row_height;  // height of each row
  int _next_col = 0;             // the cell the next tile takes in the last row
  int _floor = 0;                // the height kept until the items placed again reach it
  int _placed_width = -1;
};

}  // namespace ostrel
