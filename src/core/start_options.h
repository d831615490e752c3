#pragma once
#include <QByteArray>
#include <QString>

namespace ostrel {

// Start minimised only on an exact "1" in OSTREL_START_MINIMIZED or an exact "true" in the
// start_minimized setting; "yes" or "True" are not asked for and show the window.
inline bool _should_start_minimized(const QByteArray& env_value, const QString& setting_value) {
  return env_value == "1" || setting_value == QLatin1String("true");
}

}  // namespace ostrel
