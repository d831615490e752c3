/*
 * Changes the primary screen by sending Qt the event a platform plugin would send, then reports
 * how a window lies against the result. The two size setters share one path: use_test_screen()
 * picks a size and set_screen_area() applies it and waits until Qt shows it. The window checks
 * only read geometry, and the settling helpers poll it until it stops changing.
 */
#include "support/screen_area.h"

#include "support/deadline.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

// The platform side of a screen change, as a platform plugin reports a new monitor
// arrangement; exported by Qt Gui (its private API, whose header Debian ships apart).
class QWindowSystemInterface {
 public:
  // The linker finds Qt's function by class, name and parameter types, so this declaration must
  // stay outside the namespace and match Qt's signature exactly.
  static void handleScreenGeometryChange(QScreen* screen, const QRect& newGeometry, const QRect& newAvailableGeometry);
};

namespace ostrel::test {

bool set_screen_area(const QRect& geometry, const QRect& available) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen || geometry.isEmpty()) return false;
  const QRect free = available.isEmpty() ? geometry : available;
  QWindowSystemInterface::handleScreenGeometryChange(screen, geometry, free);
  // Both rectangles are compared because a change may alter only one of them, such as a panel that
  // shrinks the free area.
  return wait_until([&] { return screen->geometry() == geometry && screen->availableGeometry() == free; }, 5000);
}

void use_test_screen() {
  if (QGuiApplication::platformName() != QLatin1String("offscreen")) return;
  QSize size(1920, 1080);
  const QStringList asked = qEnvironmentVariable("OSTREL_TEST_SCREEN").split(QLatin1Char('x'));
  // "1280x720" splits into two positive numbers and is used; an unset variable, "1280" or "0x720"
  // leaves 1920x1080.
  if (asked.size() == 2 && asked[0].toInt() > 0 && asked[1].toInt() > 0) size = QSize(asked[0].toInt(), asked[1].toInt());
  if (!set_screen_area(QRect(QPoint(0, 0), size))) qWarning("the test screen could not be set to %dx%d", size.width(), size.height());
}

QStringList off_screen_faults(const QWidget* window) {
  QStringList out;
  if (!window || !window->isVisible()) return out;
  const QWidget* top = window->window();
  // The centre of the frame decides which screen counts when a window straddles two; if the centre
  // is on none, the window's own screen is used.
  QScreen* screen = QGuiApplication::screenAt(top->frameGeometry().center());
  if (!screen) screen = top->screen();
  if (!screen) return {QStringLiteral("%1 lies on no screen").arg(QString::fromLatin1(top->metaObject()->className()))};
  const QRect area = screen->availableGeometry();
  const QRect frame = top->frameGeometry();
  const QString name = top->windowTitle().isEmpty() ? QString::fromLatin1(top->metaObject()->className())
                                                    : QStringLiteral("\"%1\"").arg(top->windowTitle());
  auto rect_text = [](const QRect& r) {
    return QStringLiteral("%1x%2 at (%3, %4)").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
  };
  // Both checks can report the same window, since moving it cures the first but not the second.
  if (!area.contains(frame))
    out << QStringLiteral("%1: %2 reaches beyond the screen's free area %3").arg(name, rect_text(frame), rect_text(area));
  const QSize min = top->minimumSize();
  // One side is enough: a minimum of 1300x600 does not fit a free area of 1280x720.
  if (min.width() > area.width() || min.height() > area.height())
    out << QStringLiteral("%1: its smallest size %2x%3 is larger than the screen's free area %4x%5")
               .arg(name).arg(min.width()).arg(min.height()).arg(area.width()).arg(area.height());
  return out;
}

QRect settled_frame(const QWidget* window) {
  return settled_rect([window] { return window->frameGeometry(); });
}

QString rect_text(const QRect& r) { return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()); }

QRect settled_rect(const std::function<QRect()>& read) {
  QRect last;
  int same = 0;
  wait_until(
      [&] {
        const QRect now = read();
        // Any change restarts the count: the reads A, B, B, B, B give 0, 0, 1, 2, 3 and end the
        // wait.
        same = now == last ? same + 1 : 0;
        last = now;
        return same >= 3;
      },
      3000, 30);
  // After a timeout this is the latest reading, even if the place was still changing.
  return last;
}

}  // namespace ostrel::test
