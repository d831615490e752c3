#pragma once
// The screen a test's windows open on, at the size the test chooses. The offscreen platform
// shows one screen of 800x600 whose whole area is free; a user's screen is often 1280x720 with
// a panel along one edge. set_screen_area gives the screen a new geometry and a new available
// area (what panels leave to windows), as a monitor change would, and waits until the
// application has taken them in. Windows shown afterwards are placed against it.
#include <QRect>
#include <QStringList>

#include <functional>

class QScreen;
class QWidget;

namespace ostrel::test {

// The screen every test program's windows open on unless the test sets another: on the
// offscreen platform 1920x1080, or the size OSTREL_TEST_SCREEN gives as <width>x<height> (run a
// test as on a small screen with OSTREL_TEST_SCREEN=1280x720). Other platforms keep their own
// (the X11 tests' screen is run-x11.sh's). Called by the test mains once the application exists.
void use_test_screen();

// False when the platform has no screen or did not take the change within the deadline.
// `available` empty: the whole screen.
bool set_screen_area(const QRect& geometry, const QRect& available = QRect());

// Where a shown top-level window breaks the screen's rules: part of it beyond the available
// area of the screen it lies on (its title bar above the top, an edge past the side), or a
// minimum size larger than that area (a user could never make it smaller). Empty when it fits.
QStringList off_screen_faults(const QWidget* window);

// Where a shown top-level window lies once nothing moves it any more (the window manager has
// framed and placed it, the program has fitted it): its frame, read when three turns of the
// event loop in a row found it the same.
QRect settled_frame(const QWidget* window);
// The same of any place `read` gives (a frame as the X server has it).
QRect settled_rect(const std::function<QRect()>& read);

// "x,y wxh", for a test's message.
QString rect_text(const QRect& r);

}  // namespace ostrel::test
