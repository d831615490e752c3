#pragma once
// The frameless window's own chrome: the rounded, painted background with its drifting
// aurora, moving by the title bar, and resizing by any edge or corner, also over child
// widgets (an event filter on the whole application).
//
// The drift is kept cheap enough to run all day: it runs only while the window can be seen
// (shown, not minimised, exposed, not covered), ticks 20 times a second only while a surge
// runs and less often while calm, paints a calm frame as one blend of the kept window
// pictures of two keyframes straight onto the window, builds the other frames' background
// picture once per change, and repaints only that background: the panels on it are drawn
// from their kept pictures (LayerCache) while they do not change.
#include "app/chrome_geometry.h"
#include "ui/aurora_frames.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QTimer>
#include <optional>

class QMouseEvent;
class QPainter;
class QWidget;
class TestWindowChrome;
class TestTextWalk;

namespace ostrel {

class LayerCache;
class ObscuredWatch;

class WindowChrome : public QObject {
  Q_OBJECT
 public:
  static constexpr int _CORNER_R = 14;
  static constexpr int _GRIP = 6;
  static constexpr int TITLE_BAR_HEIGHT = 42;
  static constexpr int AURORA_TICK_MS = 50;    // while a surge runs
  static constexpr int AURORA_CALM_MS = 200;   // while calm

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
  // The widgets that lie on the background (title bar, page stack, ...): each is kept as a
  // picture that background repaints reuse.
  void set_layers(const QList<QWidget*>& widgets);
  // True while the drift runs (on, and the window can be seen).
  bool drifting() const { return _aurora_timer.isActive(); }
  // True while the window can be seen: shown, not minimised, exposed and not covered. What
  // serves only the window's own look (meter bars, animations) rests while it is false.
  bool seen() const { return _seen; }
  double drift_time() const { return _aurora_t; }

  Edges _edge_at(const QPoint& pos) const;
  void _apply_edge_resize(const QPoint& global_pos);
  void _update_edge_cursor(const QPoint& global_pos);
  void _clear_edge_cursor();

  const QImage& _aurora_pixmap();
  // The whole window background built from _aurora_pixmap(): stretched, clipped, outlined.
  const QImage& _aurora_frame();
  void set_aurora_animation(bool on);
  void disturb_aurora(double amount = 6.0);

  bool eventFilter(QObject* obj, QEvent* event) override;

 signals:
  void seen_changed(bool seen);

 public slots:
  void _tick_aurora();

 private:
  friend class ::TestWindowChrome;
  friend class ::TestTextWalk;

  void begin_resize(const Edges& edges, const QPoint& global_pos);
  bool can_be_seen() const;
  // While calm the background is a blend of keyframes; a surge and a still aurora show the
  // picture painted for their own drift time.
  bool calm_blend() const;
  // The half-size aurora's size for the window's.
  QSize aurora_size() const;
  // What the background shows now: a repaint that would show the same is skipped.
  struct FrameState {
    double t = -1.0;
    bool light = false;
    bool blended = false;
    QSize size;
    qreal dpr = 0;
    QString outline;
    bool operator==(const FrameState& o) const {
      return t == o.t && light == o.light && blended == o.blended && size == o.size && dpr == o.dpr &&
             outline == o.outline;
    }
  };
  FrameState frame_state() const;
  // Starts or stops the drift timer for the switch and the window's visibility; picks the
  // surge or calm interval.
  void _update_drift();
  void repaint_background();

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
  bool _aurora_cache_blended = false;
  AuroraFrames _frames;
  QImage _frame;
  qint64 _frame_source_key = 0;
  QSize _frame_size;
  qreal _frame_dpr = 0;
  QString _frame_outline;
  FrameState _painted;
  QList<LayerCache*> _layers;
  ObscuredWatch* _obscured = nullptr;
  bool _seen = false;
};

}  // namespace ostrel
