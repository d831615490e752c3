#include "mixer/lvgl_symbols.h"

#include "core/paths.h"

#include <QDir>
#include <QFileInfo>

namespace ostrel {

const std::vector<std::pair<QString, QString>>& _LVGL_SYMBOLS() {
  static const std::vector<std::pair<QString, QString>> table = {
      {"AUDIO", "fa5s.music"},
      {"VIDEO", "fa5s.film"},
      {"LIST", "fa5s.list"},
      {"OK", "fa5s.check"},
      {"CLOSE", "fa5s.times"},
      {"POWER", "fa5s.power-off"},
      {"SETTINGS", "fa5s.cog"},
      {"HOME", "fa5s.home"},
      {"DOWNLOAD", "fa5s.download"},
      {"DRIVE", "fa5s.hdd"},
      {"REFRESH", "fa5s.sync-alt"},
      {"MUTE", "fa5s.volume-mute"},
      {"VOL_MID", "fa5s.volume-down"},
      {"VOL_MAX", "fa5s.volume-up"},
      {"IMAGE", "fa5s.image"},
      {"TINT", "fa5s.tint"},
      {"PREV", "fa5s.step-backward"},
      {"PLAY", "fa5s.play"},
      {"PAUSE", "fa5s.pause"},
      {"STOP", "fa5s.stop"},
      {"NEXT", "fa5s.step-forward"},
      {"EJECT", "fa5s.eject"},
      {"LEFT", "fa5s.chevron-left"},
      {"RIGHT", "fa5s.chevron-right"},
      {"PLUS", "fa5s.plus"},
      {"MINUS", "fa5s.minus"},
      {"WARNING", "fa5s.exclamation-triangle"},
      {"SHUFFLE", "fa5s.random"},
      {"UP", "fa5s.chevron-up"},
      {"DOWN", "fa5s.chevron-down"},
      {"LOOP", "fa5s.redo"},
      {"DIRECTORY", "fa5s.folder"},
      {"UPLOAD", "fa5s.upload"},
      {"CALL", "fa5s.phone"},
      {"CUT", "fa5s.cut"},
      {"COPY", "fa5s.copy"},
      {"SAVE", "fa5s.save"},
      {"BARS", "fa5s.bars"},
      {"ENVELOPE", "fa5s.envelope"},
      {"CHARGE", "fa5s.bolt"},
      {"PASTE", "fa5s.paste"},
      {"BELL", "fa5s.bell"},
      {"KEYBOARD", "fa5s.keyboard"},
      {"GPS", "fa5s.map-marker-alt"},
      {"FILE", "fa5s.file"},
      {"WIFI", "fa5s.wifi"},
      {"BATTERY_FULL", "fa5s.battery-full"},
      {"BATTERY_3", "fa5s.battery-three-quarters"},
      {"BATTERY_2", "fa5s.battery-half"},
      {"BATTERY_1", "fa5s.battery-quarter"},
      {"BATTERY_EMPTY", "fa5s.battery-empty"},
      // Font Awesome 5 has the USB glyph only among its brands.
      {"USB", "fa5b.usb"},
      {"BLUETOOTH", "fa5b.bluetooth"},
      {"TRASH", "fa5s.trash"},
      {"EDIT", "fa5s.edit"},
      {"BACKSPACE", "fa5s.backspace"},
      {"SD_CARD", "fa5s.sd-card"},
      {"NEW_LINE", "fa5s.level-down-alt"},
  };
  return table;
}

QString _LVGL_SYM_FA(const QString& symbol) {
  for (const auto& [name, icon] : _LVGL_SYMBOLS()) {
    if (name == symbol) return icon;
  }
  return QString();
}

QString _resolve_icon_path(const QString& name) {
  QString file = name;
  const int slash = file.indexOf(QLatin1Char('/'));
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
