#pragma once
// Placeholder until the theme subsystem lands: the default font family and apply_theme.
#include <QString>

namespace ostrel {
QString FONT();
void apply_theme(const QString& mode);
}  // namespace ostrel
