#include "app/window_chrome.h"

#include "ui/painted_surfaces.h"
#include "ui/palette.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QColor>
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
  if (_aurora_animate) _aurora_timer.start(AURORA_TICK_MS);
}

WindowChrome::~WindowChrome() {
  if (_installed && qApp) qApp->removeEventFilter(this);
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
  if (_w->rect().contains(p)) shape = _edge_cursor(_edge_at(p));
  if (!shape) {
    _clear_edge_cursor();
    return;
  }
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
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::Enter: {
      auto* button = qobject_cast<QAbstractButton*>(obj);
      if (button && button->isEnabled()) disturb_aurora(event->type() == QEvent::Enter ? 2.0 : 6.0);
      break;
    }
    default:
      break;
  }
  switch (event->type()) {
    case QEvent::MouseMove: {
      auto* me = static_cast<QMouseEvent*>(event);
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

void WindowChrome::window_state_changed() {
  if (_w->isMinimized()) {
    _aurora_timer.stop();
  } else if (_aurora_animate && !_aurora_timer.isActive()) {
    _aurora_timer.start(AURORA_TICK_MS);
  }
}

void WindowChrome::_tick_aurora() {
  _aurora_t += 0.05 * (1.0 + _aurora_kick);
  if (_aurora_kick > 0.0) {
    _aurora_kick *= 0.88;
    if (_aurora_kick < 0.02) _aurora_kick = 0.0;
  }
  _w->update();
}

void WindowChrome::disturb_aurora(double amount) { _aurora_kick = std::min(_aurora_kick + amount, 10.0); }

void WindowChrome::set_aurora_animation(bool on) {
  _aurora_animate = on;
  if (!on) {
    _aurora_timer.stop();
  } else if (!_w->isMinimized() && !_aurora_timer.isActive()) {
    _aurora_timer.start(AURORA_TICK_MS);
  }
}

const QImage& WindowChrome::_aurora_pixmap() {
  const int w = std::max(2, _w->width());
  const int h = std::max(2, _w->height());
  const int sw = std::max(1, w / 2);
  const int sh = std::max(1, h / 2);
  const double t = std::round(_aurora_t * 1000.0) / 1000.0;
  const bool light = _is_light_mode();
  if (_aurora_cache.isNull() || _aurora_cache.size() != QSize(sw, sh) || _aurora_cache_t != t ||
      _aurora_cache_light != light) {
    QImage img(sw, sh, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    _paint_aurora(p, QRectF(0, 0, sw, sh), _aurora_t);
    p.end();
    _aurora_cache = img;
    _aurora_cache_t = t;
    _aurora_cache_light = light;
  }
  return _aurora_cache;
}

void WindowChrome::paint(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing, true);
  const QRectF rect(0.5, 0.5, _w->width() - 1, _w->height() - 1);
  QPainterPath clip;
  clip.addRoundedRect(rect, _CORNER_R, _CORNER_R);
  p.setClipPath(clip);
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  p.drawImage(QRectF(0, 0, _w->width(), _w->height()), _aurora_pixmap());
  p.setClipping(false);
  p.setPen(QPen(QColor(SEP), 1.0));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(rect, _CORNER_R, _CORNER_R);
}

}  // namespace ostrel
