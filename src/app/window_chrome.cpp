/*
 * Paints and moves a frameless window: one timer advances the aurora, and pointer events become
 * edge resizes or title-bar drags. Input arrives on two paths: the application filter, once
 * installed, sees events before child widgets do, and the window forwards its own mouse handlers
 * for what the filter lets through; both share the resize and drag state, so a press starts one or
 * the other. Visibility changes and surges lead to _update_drift, which sets the timer; a tick
 * advances the drift time, then _aurora_pixmap and _aurora_frame rebuild their cached pictures for
 * the repaint.
 */
#include "app/window_chrome.h"

#include "app/obscured_watch.h"
#include "ui/layer_cache.h"
#include "ui/painted_surfaces.h"
#include "ui/palette.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QColor>
#include <QWindow>
#include <QCursor>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace ostrel {

WindowChrome::WindowChrome(QWidget* window, bool animate) : QObject(window), _aurora_animate(animate), _w(window) {
  connect(&_aurora_timer, &QTimer::timeout, this, &WindowChrome::_tick_aurora);
  _obscured = new ObscuredWatch(window);
  connect(_obscured, &ObscuredWatch::changed, this, [this] { _update_drift(); });
  // The drift starts when the window is first seen.
  _update_drift();
}

WindowChrome::~WindowChrome() {
  if (_installed && qApp) qApp->removeEventFilter(this);
  // The override cursor belongs to the application and would outlive this object.
  if (_edge_cursor_on) QApplication::restoreOverrideCursor();
}

void WindowChrome::install() {
  if (_installed || !qApp) return;
  qApp->installEventFilter(this);
  _installed = true;
}

Edges WindowChrome::_edge_at(const QPoint& pos) const { return ostrel::_edge_at(pos, _w->size(), _GRIP); }

void WindowChrome::begin_resize(const Edges& edges, const QPoint& global_pos) {
  _resize_edges = edges;
  _resize_origin = global_pos;
  // The starting rectangle stays fixed for the whole resize, and a move applies the pointer's
  // total offset from the press to it: 10 px, then 20 px, not 10 added twice. Being held at the
  // minimum size therefore leaves no lasting error.
  _resize_geo = _w->geometry();
  _drag_pos.reset();
}

void WindowChrome::_apply_edge_resize(const QPoint& global_pos) {
  if (!_resize_edges) return;
  _w->setGeometry(_resize_geometry(_resize_geo, *_resize_edges, global_pos - _resize_origin, _w->minimumSize()));
}

void WindowChrome::_update_edge_cursor(const QPoint& global_pos) {
  if (!_w->isVisible() || _w->isMaximized()) {
    _clear_edge_cursor();
    return;
  }
  const QPoint p = _w->mapFromGlobal(global_pos);
  std::optional<Qt::CursorShape> shape;
  // The filter also sees moves over the application's other windows; outside this one the shape
  // stays empty and the override is cleared.
  if (_w->rect().contains(p)) shape = _edge_cursor(_edge_at(p));
  if (!shape) {
    _clear_edge_cursor();
    return;
  }
  // setOverrideCursor pushes onto a stack, so it is called once and later shapes replace the top
  // entry; a single restore then undoes it.
  if (!_edge_cursor_on) {
    QApplication::setOverrideCursor(QCursor(*shape));
    _edge_cursor_on = true;
  } else {
    QApplication::changeOverrideCursor(QCursor(*shape));
  }
}

void WindowChrome::_clear_edge_cursor() {
  if (_edge_cursor_on) QApplication::restoreOverrideCursor();
  _edge_cursor_on = false;
}

bool WindowChrome::eventFilter(QObject* obj, QEvent* event) {
  // Whether the window can be seen: shown or hidden (the tray), exposed or not (Qt's word on
  // minimised, occluded or switched-off screens), its native window made anew.
  if (obj == _w) {
    switch (event->type()) {
      case QEvent::Show:
        _obscured->attach();
        _update_drift();
        break;
      case QEvent::Hide:
        _update_drift();
        break;
      case QEvent::WinIdChange:
        if (_w->isVisible()) _obscured->attach();
        break;
      default:
        break;
    }
  } else if (event->type() == QEvent::Expose && obj == _w->windowHandle()) {
    // Expose is delivered to the QWindow, not to the widget, so it needs its own comparison.
    _update_drift();
  }
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::Enter: {
      auto* button = qobject_cast<QAbstractButton*>(obj);
      // This does not consume the event: a press on a button near the edge still reaches the
      // resize check below.
      if (button && button->isEnabled()) disturb_aurora(event->type() == QEvent::Enter ? 2.0 : 6.0);
      break;
    }
    default:
      break;
  }
  switch (event->type()) {
    case QEvent::MouseMove: {
      auto* me = static_cast<QMouseEvent*>(event);
      // With the left button down and no resize running, the move passes on, so a title-bar drag
      // still reaches mouse_move.
      if (me->buttons() & Qt::LeftButton) {
        if (_resize_edges) {
          _apply_edge_resize(me->globalPos());
          return true;
        }
      } else {
        _update_edge_cursor(me->globalPos());
      }
      break;
    }
    case QEvent::MouseButtonPress: {
      auto* me = static_cast<QMouseEvent*>(event);
      // While a dialog or another window is active its presses are left alone, even where it lies
      // over this window's edge.
      if (me->button() != Qt::LeftButton || _w->isMaximized() || !_w->isActiveWindow()) break;
      const QPoint p = _w->mapFromGlobal(me->globalPos());
      if (!_w->rect().contains(p)) break;
      const Edges edges = _edge_at(p);
      if (!edges.any()) break;
      begin_resize(edges, me->globalPos());
      return true;
    }
    case QEvent::MouseButtonRelease:
      if (_resize_edges) {
        _resize_edges.reset();
        // When the filter took the press, the widget below never saw it, so the release is kept
        // from it too.
        return true;
      }
      break;
    default:
      break;
  }
  return QObject::eventFilter(obj, event);
}

void WindowChrome::mouse_press(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const Edges edges = _edge_at(e->pos());
  if (edges.any()) {
    begin_resize(edges, e->globalPos());
  } else if (e->pos().y() <= TITLE_BAR_HEIGHT) {
    // The pointer's offset inside the frame is kept for the whole drag: with the window at (100,
    // 100), a press at (150, 120) stores (50, 20), and moving the pointer to (170, 125) puts the
    // window at (120, 105).
    _drag_pos = e->globalPos() - _w->frameGeometry().topLeft();
    _resize_edges.reset();
  }
  e->accept();
}

void WindowChrome::mouse_move(QMouseEvent* e) {
  const bool left = e->buttons() & Qt::LeftButton;
  if (_resize_edges && left) {
    _apply_edge_resize(e->globalPos());
  } else if (_drag_pos && left) {
    _w->move(e->globalPos() - *_drag_pos);
  } else {
    const auto shape = _edge_cursor(_edge_at(e->pos()));
    _w->setCursor(shape ? *shape : Qt::ArrowCursor);
  }
}

void WindowChrome::mouse_release(QMouseEvent*) {
  _drag_pos.reset();
  _resize_edges.reset();
  _w->unsetCursor();
}

void WindowChrome::window_state_changed() { _update_drift(); }

void WindowChrome::set_layers(const QList<QWidget*>& widgets) {
  for (QWidget* w : widgets) {
    // Null entries are skipped, and a further call adds to the list.
    if (w) _layers << new LayerCache(w);
  }
}

bool WindowChrome::can_be_seen() const {
  if (!_w->isVisible() || _w->isMinimized() || _obscured->obscured()) return false;
  const QWindow* handle = _w->windowHandle();
  // Without a native window there is no exposure to ask about, so the checks above decide.
  return !handle || handle->isExposed();
}

void WindowChrome::_update_drift() {
  if (!_aurora_animate || !can_be_seen()) {
    _aurora_timer.stop();
    return;
  }
  const int interval = _aurora_kick > 0.0 ? AURORA_TICK_MS : AURORA_CALM_MS;
  // Starting a running timer resets its countdown, and frequent events could then hold off the
  // next tick; it is restarted just for a new interval.
  if (!_aurora_timer.isActive() || _aurora_timer.interval() != interval) _aurora_timer.start(interval);
}

void WindowChrome::_tick_aurora() {
  // The drift time goes on in real seconds while calm; each 50 ms surge tick adds up to 11
  // times as much while the surge decays.
  const double step = (_aurora_kick > 0.0 ? AURORA_TICK_MS : AURORA_CALM_MS) / 1000.0;
  // A kick of 6 turns a 0.05 s tick into 0.35 s of drift, then decays to 5.28.
  _aurora_t += step * (1.0 + _aurora_kick);
  if (_aurora_kick > 0.0) {
    _aurora_kick *= 0.88;
    // The calm interval and the blended picture wait for exactly 0.0, which the decay alone would
    // take very long to reach. From a kick of 10 this cut-off comes after 49 ticks, about 2.5 s.
    if (_aurora_kick < 0.02) _aurora_kick = 0.0;
  }
  // Moves the timer to the calm interval when the surge has ended; a direct call while it is
  // stopped leaves it stopped.
  if (_aurora_timer.isActive()) _update_drift();
  repaint_background();
}

void WindowChrome::repaint_background() {
  if (!_w->isVisible()) return;
  if (_aurora_frame().cacheKey() == _painted_frame_key) return;
  // What changed on the panels is painted first, the usual way, so the panels know their
  // pictures are stale; then the window repaints with the panels drawn from their pictures.
  QCoreApplication::sendPostedEvents(_w, QEvent::UpdateRequest);
  LayerCache::ReusePass pass(_layers);
  _w->repaint();
  _painted_frame_key = _frame.cacheKey();
}

void WindowChrome::disturb_aurora(double amount) {
  // The cap bounds the speed: two presses of 6 give 10, not 12. While the timer is stopped the
  // surge is kept, and it plays once the drift starts.
  _aurora_kick = std::min(_aurora_kick + amount, 10.0);
  if (_aurora_timer.isActive()) _update_drift();
}

void WindowChrome::set_aurora_animation(bool on) {
  _aurora_animate = on;
  _update_drift();
}

const QImage& WindowChrome::_aurora_pixmap() {
  const int w = std::max(2, _w->width());
  const int h = std::max(2, _w->height());
  // The aurora is made at half the window's size, never below 1 px: 901 x 600 gives 450 x 300.
  const int sw = std::max(1, w / 2);
  const int sh = std::max(1, h / 2);
  const double t = std::round(_aurora_t * 1000.0) / 1000.0;
  const bool light = _is_light_mode();
  // A calm drift shows keyframes blended; a surge (and a still aurora) the exact picture.
  const bool blended = _aurora_timer.isActive() && _aurora_kick == 0.0;
  if (_aurora_cache.isNull() || _aurora_cache.size() != QSize(sw, sh) || _aurora_cache_t != t ||
      _aurora_cache_light != light || _aurora_cache_blended != blended) {
    _aurora_cache = blended ? _frames.blended(_aurora_t, QSize(sw, sh), light) : AuroraFrames::exact(_aurora_t, QSize(sw, sh));
    _aurora_cache_t = t;
    _aurora_cache_light = light;
    _aurora_cache_blended = blended;
  }
  return _aurora_cache;
}

const QImage& WindowChrome::_aurora_frame() {
  const QImage& aurora = _aurora_pixmap();
  const qreal dpr = _w->devicePixelRatioF();
  // The window size is compared as well as the aurora's key, because widths of 900 and 901 both
  // halve to 450 yet need different frames.
  if (_frame.isNull() || _frame_source_key != aurora.cacheKey() || _frame_size != _w->size() || _frame_dpr != dpr ||
      _frame_outline != SEP) {
    _frame = _frames.window_picture(aurora, _w->size(), dpr, _CORNER_R, QColor(SEP));
    _frame_source_key = aurora.cacheKey();
    _frame_size = _w->size();
    _frame_dpr = dpr;
    _frame_outline = SEP;
  }
  return _frame;
}

void WindowChrome::paint(QPainter& p) {
  // The window's bottom layer: its picture is copied, not blended, over what the paint
  // covers.
  const QImage& frame = _aurora_frame();
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.drawImage(QPointF(0, 0), frame);
  // The painter is the caller's: left in Source mode, its later drawing would replace the
  // background instead of blending with it.
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

}  // namespace ostrel
