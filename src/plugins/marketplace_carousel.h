#pragma once
// The scroll area of the Discover page's featured carousel.
#include <QScrollArea>

namespace ostrel {

// The carousel's horizontal scroll area, dragged sideways with the left button. The moved
// flag tells whether the last drag travelled more than 3 px; the wheel is left to the page.
class _GrabScroll : public QScrollArea {
  Q_OBJECT
 public:
  explicit _GrabScroll(QWidget* parent = nullptr);
  bool moved() const { return _moved; }
  // A drag may also begin on a card (which then forwards the pointer here).
  void _drag_press(int global_x);
  void _drag_move(int global_x);
  void _drag_release();
  bool dragging() const { return _dragging; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  bool _dragging = false;
  bool _moved = false;
  int _press_x = 0;
  int _press_value = 0;
};

}  // namespace ostrel
