#pragma once
// Equal cells (the buttons of a choice) in as many columns, up to a most, as the width gives
// each cell its whole content; fewer columns, down to one, where the width is narrower. Its
// smallest width is one cell's, so a narrow panel shows every choice whole in one column
// instead of cutting the second column off. It places its cells itself, row by row.
#include <QList>
#include <QWidget>

namespace ostrel {

class ColumnGrid : public QWidget {
  Q_OBJECT
 public:
  explicit ColumnGrid(int most_columns, int spacing, QWidget* parent = nullptr);

  void add(QWidget* cell);
  // The columns at the present width.
  int columns() const { return columns_for(width()); }

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  int columns_for(int width) const;
  int widest_cell() const;
  int cell_height() const;
  void place();

  QList<QWidget*> _cells;
  int _most;
  int _spacing;
};

}  // namespace ostrel
