/*
 * Converts stored icon text into what the deck is sent and what the desktop draws. Parsing sorts
 * the text into none, symbol or file, and the later conversions depend on that kind alone. Symbols
 * are translated through one constant table, searched in either direction, while file names pass
 * through the drive naming rule of the icon files code. Nothing here checks that a symbol or file
 * exists, so an unknown one still yields a deck text.
 */
#include "core/icon_ref.h"

#include "core/icon_files.h"

namespace ostrel {

// Each icon name occurs once, so translating a symbol to its icon and back returns the same
// symbol. The size must match the number of rows: with too few rows the code still compiles and
// the rest hold null pointers.
const std::array<LvglSymbol, 58> _LVGL_SYMBOLS = {{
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
}};

// The match is exact and case-sensitive: "PLAY" gives "fa5s.play", "play" gives an empty string.
QString _lvgl_symbol_icon(const QString& name) {
  for (const LvglSymbol& s : _LVGL_SYMBOLS) {
    if (name == QLatin1String(s.name)) return QString::fromLatin1(s.icon);
  }
  return QString();
}

// "fa5s.cog" gives "SYM:SETTINGS", a form that IconRef::parse reads back as a symbol.
QString _symbol_ref_for_icon(const QString& icon_name) {
  for (const LvglSymbol& s : _LVGL_SYMBOLS) {
    if (icon_name == QLatin1String(s.icon)) return QStringLiteral("SYM:") + QLatin1String(s.name);
  }
  return QString();
}

// Blank input gives ".png", so callers must rule out an empty name first; IconRef does so by
// parsing blank text as None.
QString _icon_filename(const QString& name) {
  const QString n = name.trimmed();
  if (n.endsWith(QLatin1String(".png"), Qt::CaseInsensitive)) return n;
  return n + QStringLiteral(".png");
}

IconRef IconRef::parse(const QString& stored) {
  IconRef r;
  const QString s = stored.trimmed();
  if (s.isEmpty()) return r;
  // The prefix is case-sensitive, so "sym:PLAY" is taken as a file name. The symbol's name is not
  // looked up here: "SYM:FOO" is still a symbol, with a deck text but no desktop icon.
  if (s.startsWith(QLatin1String("SYM:"))) {
    r._kind = Kind::Symbol;
    r._name = s.mid(4);
  } else {
    r._kind = Kind::File;
    r._name = s;
  }
  return r;
}

QString IconRef::device_text() const {
  switch (_kind) {
    // The stored prefix is replaced, not kept: "SYM:PLAY" is sent as "LV_SYMBOL_PLAY".
    case Kind::Symbol: return QStringLiteral("LV_SYMBOL_") + _name;
    // The deck draws the file its drive holds: under the name the icon sync gave it there.
    case Kind::File: return _drive_icon_filename(_icon_filename(_name));
    case Kind::None: break;
  }
  return QString();
}

QString IconRef::desktop_icon() const { return _kind == Kind::Symbol ? _lvgl_symbol_icon(_name) : QString(); }

}  // namespace ostrel
