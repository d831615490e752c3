#include "ui/theme.h"

#if !defined(Q_OS_WIN)
namespace ostrel {
// Only the Windows desktop window manager draws title bars we can darken.
void _enable_dark_titlebar(QWidget*) {}
}  // namespace ostrel
#endif
