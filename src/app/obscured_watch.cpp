#include "app/obscured_watch.h"

// Elsewhere than on Linux the window system's own expose state (Qt's isExposed) is all
// there is: a covered window is never reported here.
#if !defined(Q_OS_LINUX)
#include <QWidget>

namespace ostrel {

struct ObscuredWatch::Native {};

ObscuredWatch::ObscuredWatch(QWidget* window) : QObject(window), _window(window) {}
ObscuredWatch::~ObscuredWatch() = default;
void ObscuredWatch::set_obscured(bool on) {
  if (on == _obscured) return;
  _obscured = on;
  emit changed(on);
}
void ObscuredWatch::attach() {}

}  // namespace ostrel
#endif
