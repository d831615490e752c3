#include "ui/theme.h"

namespace ostrel {

QList<unsigned> _dark_titlebar_attempts(const std::function<long(unsigned)>& set_attr) {
  QList<unsigned> tried;
  if (!set_attr) return tried;
  try {
    tried << 20u;
    if (set_attr(20u) != 0) {
      tried << 19u;
      set_attr(19u);
    }
  } catch (...) {
    // A refused or missing window manager leaves the default title bar.
  }
  return tried;
}

#if !defined(Q_OS_WIN)
// Only the Windows desktop window manager draws title bars we can darken.
void _enable_dark_titlebar(QWidget*) {}
#endif

}  // namespace ostrel
