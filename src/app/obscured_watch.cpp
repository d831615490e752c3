#include "app/obscured_watch.h"

#include <QWidget>

namespace ostrel {

void ObscuredWatch::set_obscured(bool on) {
  if (on == _obscured) return;
  _obscured = on;
  emit changed(on);
}

// Elsewhere than on Linux the window system's own expose state (Qt's isExposed) is all
// there is: a covered window is never reported here.
#if !defined(Q_OS_LINUX)
struct ObscuredWatch::Native {};

ObscuredWatch::ObscuredWatch(QWidget* window) : QObject(window), _window(window) {}
ObscuredWatch::~ObscuredWatch() = default;
void ObscuredWatch::attach() {}
#endif

}  // namespace ostrel
