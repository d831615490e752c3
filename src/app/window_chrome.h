#pragma once
// The frameless window's own chrome: the rounded, painted background with its drifting
// aurora, moving by the title bar, and resizing by any edge or corner, also over child
// widgets (an event filter on the whole application).
#include "app/chrome_geometry.h"

#include <QImage>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QTimer>
#include <optional>

class QMouseEvent;
class QPainter;
class QWidget;
class TestWindowChrome;

namespace ostrel {

class WindowChrome : public QObject {
  Q_OBJECT
 public:
  static constexpr int _CORNER_R = 14;
  static constexpr int _GRIP = 6;
  static constexpr int TITLE_BAR_HEIGHT = 42;
  static constexpr int AURORA_TICK_MS = 50;

  // `window` is the frameless top-level window; `animate` the stored aurora_animate switch.
  WindowChrome(QWidget* window, bool animate);
  ~WindowChrome() override;

  // Starts watching every event of the application.
  void install();

  // Window hooks (the window forwards its own handlers here).
  void paint(QPainter& p);
  void mouse_press(QMouseEvent* e);
  void mouse_move(QMouseEvent* e);
  void mouse_release(QMouseEvent* e);
  void window_state_changed();

  Edges _edge_at(const QPoint& pos) const;
  void _apply_edge_resize(const QPoint& global_pos);
  void _update_edge_cursor(const QPoint& global_pos);
  void _clear_edge_cursor();

  const QImage& _aurora_pixmap();
  void set_aurora_animation(bool on);
  void disturb_aurora(double amount = 6.0);

  bool eventFilter(QObject* obj, QEvent* event) override;

 public slots:
  void _tick_aurora();

 private:
  friend class ::TestWindowChrome;

  void begin_resize(const Edges& edges, const QPoint& global_pos);

  std::optional<QPoint> _drag_pos;
  std::optional<Edges> _resize_edges;
  QPoint _resize_origin;
  QRect _resize_geo;
  bool _edge_cursor_on = false;
  double _aurora_t = 0.0;
  double _aurora_kick = 0.0;
  bool _aurora_animate = true;
  QTimer _aurora_timer;

  QWidget* _w;
  bool _installed = false;
  QImage _aurora_cache;
  double _aurora_cache_t = -1.0;
  bool _aurora_cache_light = false;
};

}  // namespace ostrel
