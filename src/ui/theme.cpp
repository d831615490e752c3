#include "ui/theme.h"

namespace ostrel {
QString FONT() {
#if defined(Q_OS_WIN)
  return QStringLiteral("Segoe UI");
#elif defined(Q_OS_MACOS)
  return QStringLiteral("-apple-system");
#else
  return QStringLiteral("sans-serif");
#endif
}
void apply_theme(const QString&) {}
}  // namespace ostrel
