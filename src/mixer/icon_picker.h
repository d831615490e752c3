#pragma once
// The inline icon picker of the slot and slider editors: the deck's built-in symbols first,
// then every local icon file, in a filterable grid. A click emits the cell's IconRef ("SYM:<NAME>",
// a file name without ".png", or "" from Clear). GUI thread only.
//
// The icon folders are listed and the files decoded off the window's thread: the file cells
// appear when the listing arrives and their pictures as they are decoded, a few dozen at a time.
// Pictures are kept, shrunk to the cell's size, for the life of the process, so a file that has
// not changed since is not decoded again the next time a picker opens.
#include <QString>
#include <QWidget>

#include "ui/slice_builder.h"

#include <memory>
#include <utility>
#include <vector>

class QGridLayout;
class QLineEdit;
class QPushButton;

namespace ostrel {

class _InlineIconPicker : public QWidget {
  Q_OBJECT
 public:
  explicit _InlineIconPicker(const QString& current = QString(), QWidget* parent = nullptr);

  struct Cell {
    QPushButton* button;
    QString value;   // what a click emits
    QString search;  // lower-cased text the filter looks in
  };
  const std::vector<Cell>& cells() const { return _cells; }
  QLineEdit* filter_edit() const { return _filter; }
  QPushButton* clear_button() const { return _clear; }
  // True until every file cell is in the grid with its picture (or none, for a file that
  // cannot be read).
  bool loading() const { return _loading; }
  // Files decoded by all pickers since start (tests, benchmarks).
  static int _decoded_count();
  // Of those, the ones decoded on the window's thread (none should be).
  static int _decoded_on_window_thread_count();

 signals:
  void iconPicked(const QString& icon_ref);

 private:
  void _add_cell(const QString& value, const QString& search, const QIcon& icon, const QString& tooltip);
  void _apply_filter(const QString& text);
  struct IconFile;
  void _list_files();
  void _add_file_cells(std::shared_ptr<std::vector<IconFile>> files);
  void _decode_next();

  QString _current;
  QGridLayout* _grid = nullptr;
  QWidget* _grid_host = nullptr;
  SliceBuilder _cell_slices;
  bool _loading = true;
  // File cells still without a picture: (cell index, path), decoded in order.
  std::vector<std::pair<int, QString>> _to_decode;
  size_t _decoded_upto = 0;
  QLineEdit* _filter = nullptr;
  QPushButton* _clear = nullptr;
  std::vector<Cell> _cells;
};

}  // namespace ostrel
