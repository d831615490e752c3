#include "ui/screen_fit.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace ostrel {

namespace {

const char* const kFreePlacement = "ostrel_free_placement";

QScreen* screen_of(const QWidget* window) {
  const QWidget* top = window->window();
  const QWidget* over = top->parentWidget() ? top->parentWidget()->window() : nullptr;
  if (over && over->isVisible())
    if (QScreen* s = QGuiApplication::screenAt(over->frameGeometry().center())) return s;
  if (QScreen* s = QGuiApplication::screenAt(top->frameGeometry().center())) return s;
  if (QScreen* s = top->screen()) return s;
  return QGuiApplication::primaryScreen();
}

const char* const kFitMargins = "ostrel_fit_margins";
const char* const kPlacedAt = "ostrel_placed_at";
const char* const kFitSize = "ostrel_fit_size";

// What a window's frame adds around it (a window manager's title bar and borders), once the
// window manager has put it around the window: none before.
QMargins frame_margins(const QWidget* window) {
  const QRect frame = window->frameGeometry();
  const QRect inner = window->geometry();
  return QMargins(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                  frame.bottom() - inner.bottom());
}

// A window that shows itself as a part of the program's own windows would not: a menu, a list
// that drops down, a tooltip. Those the toolkit places against the screen itself.
bool placed_by_the_toolkit(const QWidget* w) {
  const Qt::WindowType type = w->windowType();
  return type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen || type == Qt::Desktop ||
         type == Qt::SubWindow;
}

class KeepOnScreen : public QObject {
 public:
  using QObject::QObject;

 private:
  // A frameless dialog is placed by the program alone (it centres on its window, the user drags
  // it by its own title bar, which the program follows): a place the window system gives it by
  // itself (a manager placing it as it maps it, or a position reported while the manager wraps
  // it, at the screen's corner) is not the program's. Put back where the program put it, it
  // also grows from there instead of from that corner. True when it was the window system's.
  // (The main window has no parent: the desktop may place it, snap it, restore it.)
  static bool stays_where_put(QWidget* w, QEvent* event) {
    if (!event->spontaneous()) {
      w->setProperty(kPlacedAt, w->pos());
      return false;
    }
    const QVariant placed = w->property(kPlacedAt);
    if (!placed.isValid() || !w->isVisible() || w->pos() == placed.toPoint() ||
        (w->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)))
      return false;
    QPointer<QWidget> held(w);
    QTimer::singleShot(0, w, [held] {
      if (!held || !held->isVisible()) return;
      const QPoint placed = held->property(kPlacedAt).toPoint();
      if (held->pos() != placed) held->move(placed);
      _keep_on_screen(held);
    });
    return true;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::Show && type != QEvent::Move && type != QEvent::Resize) return false;
    if (!watched->isWidgetType()) return false;
    auto* w = static_cast<QWidget*>(watched);
    if (!w->isWindow() || placed_by_the_toolkit(w)) return false;
    if (type == QEvent::Move && w->parentWidget() && w->windowFlags().testFlag(Qt::FramelessWindowHint) &&
        stays_where_put(w, event))
      return false;
    // Once shown, a window is brought within the screen again when the window manager has
    // framed it since (its title bar now above what was measured) or it has grown; a move of
    // the user's leaves it where it was put.
    if (type != QEvent::Show) {
      if (!w->isVisible() || !w->property(kFitSize).isValid()) return false;
      const QSize fitted = w->property(kFitSize).toSize();
      const QRect was = w->property(kFitMargins).toRect();
      const QMargins now = frame_margins(w);
      const bool framed = QRect(now.left(), now.top(), now.right(), now.bottom()) != was;
      const bool grew = w->width() > fitted.width() || w->height() > fitted.height();
      if (!framed && !grew) return false;
    }
    // After the window's own handling of its show: a dialog centres itself on its parent and a
    // message box takes its size there, both after this filter has seen the event.
    QPointer<QWidget> shown(w);
    QTimer::singleShot(0, w, [shown] {
      if (shown && shown->isVisible()) _keep_on_screen(shown);
    });
    return false;
  }
};

}  // namespace

QRect _screen_area_for(const QWidget* window) {
  if (!window) return QRect();
  QScreen* s = screen_of(window);
  return s ? s->availableGeometry() : QRect();
}

QRect _placed_within(const QRect& frame, const QRect& area) {
  if (area.isEmpty()) return frame;
  QRect out(frame.topLeft(), frame.size().boundedTo(area.size()));
  if (out.right() > area.right()) out.moveRight(area.right());
  if (out.bottom() > area.bottom()) out.moveBottom(area.bottom());
  if (out.left() < area.left()) out.moveLeft(area.left());
  if (out.top() < area.top()) out.moveTop(area.top());
  return out;
}

QSize _screen_room_for(const QWidget* window) {
  const QRect area = _screen_area_for(window);
  if (area.isEmpty()) return QSize();
  const QMargins m = frame_margins(window->window());
  return QSize(std::max(1, area.width() - m.left() - m.right()), std::max(1, area.height() - m.top() - m.bottom()));
}

void _keep_on_screen(QWidget* window) {
  if (!window) return;
  QWidget* top = window->window();
  if (top->property(kFreePlacement).toBool() || (top->windowState() & (Qt::WindowFullScreen | Qt::WindowMaximized)))
    return;
  const QRect area = _screen_area_for(top);
  if (area.isEmpty()) return;
  const QSize room = _screen_room_for(top);
  const QSize min = top->minimumSize();
  if (min.width() > room.width() || min.height() > room.height()) top->setMinimumSize(min.boundedTo(room));
  if (top->width() > room.width() || top->height() > room.height()) top->resize(top->size().boundedTo(room));
  const QRect frame = top->frameGeometry();
  const QRect placed = _placed_within(frame, area);
  if (placed.topLeft() != frame.topLeft()) top->move(placed.topLeft());
  // What it was fitted with: a frame or a size that differs later asks for another fit.
  const QMargins m = frame_margins(top);
  top->setProperty(kFitMargins, QRect(m.left(), m.top(), m.right(), m.bottom()));
  top->setProperty(kFitSize, top->size());
}

void _fit_before_framed(QWidget* window) {
  if (!window) return;
  const QRect area = _screen_area_for(window);
  if (area.isEmpty()) return;
  // Room for a title bar and borders of any common size, and no more than most of the area.
  const QSize room(area.width() * 9 / 10, area.height() * 17 / 20);
  window->setMinimumSize(window->minimumSize().boundedTo(room));
  window->resize(window->size().boundedTo(room));
}

void _place_freely(QWidget* window) {
  if (window) window->setProperty(kFreePlacement, true);
}

void _keep_windows_on_screen() {
  static QPointer<QObject> installed;
  if (installed || !qApp) return;
  auto* filter = new KeepOnScreen(qApp);
  qApp->installEventFilter(filter);
  installed = filter;
}

}  // namespace ostrel
