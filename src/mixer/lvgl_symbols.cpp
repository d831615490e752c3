/*
 * Turns an icon name into a PNG path, searching USER_ICONS_DIR before ICONS_DIR, so the first
 * folder's file wins; an empty result means neither has it.
 */
#include "mixer/lvgl_symbols.h"

#include "core/paths.h"

#include <QDir>
#include <QFileInfo>

namespace ostrel {

QString _resolve_icon_path(const QString& name) {
  QString file = name;
  const int slash = file.indexOf(QLatin1Char('/'));
  // "set/bulb" becomes "bulb".
  if (slash >= 0) file = file.mid(slash + 1);
  if (file.isEmpty()) return QString();
  if (!file.endsWith(QLatin1String(".png"), Qt::CaseInsensitive)) file += QLatin1String(".png");
  for (const QString& dir : {USER_ICONS_DIR(), ICONS_DIR()}) {
    const QString path = QDir(dir).filePath(file);
    if (QFileInfo(path).isFile()) return path;
  }
  return QString();
}

}  // namespace ostrel
