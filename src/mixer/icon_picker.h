#pragma once
// The inline icon picker of the slot and slider editors: the deck's built-in symbols first,
// then every local icon file, in a filterable grid. A click emits the cell's IconRef ("SYM:<NAME>",
// a file name without ".png", or "" from Clear). GUI thread only.
#include <QString>
#include <QWidget>

#include <vector>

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

 signals:
  void iconPicked(const QString& icon_ref);

 private:
  void _add_cell(const QString& value, const QString& search, const QIcon& icon, const QString& tooltip);
  void _apply_filter(const QString& text);

  QString _current;
  QLineEdit* _filter = nullptr;
  QPushButton* _clear = nullptr;
  std::vector<Cell> _cells;
};

}  // namespace ostrel
