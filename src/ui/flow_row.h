#pragma once
// A row of widgets (tabs, fields and the button beside them) laid left to right at their own
// widths, going on to a further line where the width runs out, so a narrow panel shows each one
// whole instead of cutting the row at its edge. It places its widgets itself; hidden ones take
// no room.
#include <QList>
#include <QWidget>

namespace ostrel {

class FlowRow : public QWidget {
  Q_OBJECT
 public:
  explicit FlowRow(int spacing, QWidget* parent = nullptr);

  void add(QWidget* item);

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Places the items for `width` (or only measures, with `apply` false); the height they take.
  int lay_out(int width, bool apply) const;

  QList<QWidget*> _items;
  int _spacing;
};

}  // namespace ostrel
