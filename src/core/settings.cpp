/*
 * Opens the settings store, sets an empty settings file aside and reads on/off switches with a
 * fallback.
 */
#include "core/settings.h"

#include "core/file_config.h"

#include <QFileInfo>

namespace ostrel {

std::unique_ptr<QSettings> open_settings() {
  return std::make_unique<QSettings>(QString::fromLatin1(SETTINGS_ORG), QString::fromLatin1(SETTINGS_APP));
}

void _keep_empty_settings_aside() {
  const QString path = QSettings(QString::fromLatin1(SETTINGS_ORG), QString::fromLatin1(SETTINGS_APP)).fileName();
  const QFileInfo info(path);
  // A path with no file fails isFile(), so a first start sets nothing aside.
  if (info.isFile() && info.size() == 0) _keep_config_file_aside(path);
}

bool settings_flag(const QSettings& s, const QString& key, bool def) {
  const QVariant v = s.value(key);
  if (!v.isValid()) return def;
  // " TRUE " reads as true, while "1" or "yes" falls through to def.
  const QString t = v.toString().trimmed().toLower();
  if (t == QLatin1String("true")) return true;
  if (t == QLatin1String("false")) return false;
  return def;
}

}  // namespace ostrel
