#include "core/settings.h"

namespace ostrel {

std::unique_ptr<QSettings> open_settings() {
  return std::make_unique<QSettings>(QString::fromLatin1(SETTINGS_ORG), QString::fromLatin1(SETTINGS_APP));
}

bool settings_flag(const QSettings& s, const QString& key, bool def) {
  const QVariant v = s.value(key);
  if (!v.isValid()) return def;
  const QString t = v.toString().trimmed().toLower();
  if (t == QLatin1String("true")) return true;
  if (t == QLatin1String("false")) return false;
  return def;
}

}  // namespace ostrel
