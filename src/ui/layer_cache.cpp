/*
 * Replaces a subtree's painting with a stored pixmap during a ReusePass. The application-wide
 * event filter and sourceChanged both lead to invalidate, which drops the pixmap and restarts the
 * quiet timer; draw then decides between painting directly, taking a new picture and showing the
 * stored one.
 */
#include "ui/layer_cache.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPainter>
#include <QWidget>

namespace ostrel {

LayerCache::LayerCache(QWidget* widget) : QGraphicsEffect(widget), _widget(widget) {
  widget->setGraphicsEffect(this);
  if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

LayerCache::~LayerCache() {
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

void LayerCache::invalidate() {
  _picture = QPixmap();
  _since_change.start();
}

// The flag is a plain bool and the pointers are raw: passes over one layer must not overlap, and
// the layers must outlive the pass.
LayerCache::ReusePass::ReusePass(const QList<LayerCache*>& layers) : _layers(layers) {
  for (LayerCache* l : _layers) l->_reuse = true;
}

LayerCache::ReusePass::~ReusePass() {
  for (LayerCache* l : _layers) l->_reuse = false;
}

bool LayerCache::eventFilter(QObject* obj, QEvent* event) {
  // A widget inside that paints outside our own drawing shows something the picture lacks.
  if (event->type() == QEvent::Paint && !_painting_picture && obj->isWidgetType()) {
    auto* w = static_cast<QWidget*>(obj);
    if (w == _widget || _widget->isAncestorOf(w)) invalidate();
  }
  return false;
}

void LayerCache::draw(QPainter* painter) {
  if (!_reuse) {
    drawSource(painter);
    return;
  }
  // Paints within a reuse pass are ours, not changes.
  _painting_picture = true;
  // A timer never started means no change was seen yet, so the first picture needs no wait.
  if (_picture.isNull() && (!_since_change.isValid() || _since_change.elapsed() >= kQuietMs)) {
    _picture = sourcePixmap(Qt::LogicalCoordinates, &_offset, QGraphicsEffect::NoPad);
    ++_pictures;
  }
  if (_picture.isNull()) {
    drawSource(painter);
  } else {
    painter->drawPixmap(_offset, _picture);
  }
  _painting_picture = false;
}

void LayerCache::sourceChanged(ChangeFlags) { invalidate(); }

}  // namespace ostrel
