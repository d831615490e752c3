/*
 * Supplies a slider's fallback targets from fixed tables, and its stored application list when the
 * slider store holds one.
 */
#include "audio/slider_audio_defaults.h"

#include "core/file_config.h"
#include "core/json.h"

namespace ostrel {

QStringList _app_keywords(int idx) {
  switch (idx) {
    case 1:
      return {"spotify", "vlc", "groove", "foobar", "winamp", "musicbee", "itunes", "music", "tidal", "deezer",
              "pandora"};
    case 2:
      return {"chrome", "firefox", "msedge", "opera", "brave", "vivaldi", "safari", "browser"};
    case 3:
      return {"discord", "teams", "slack", "zoom", "skype", "voip"};
    default:
      return {};
  }
}

QString _default_system_target(int idx) {
  if (idx == 0) return QStringLiteral("__master__");
  if (idx == 1) return QStringLiteral("__mic__");
  return QString();
}

QStringList _load_app_list(int idx) {
  const std::string key = "ch_app_" + std::to_string(idx);
  // Presence is tested before reading so that a stored empty list stays empty. With `ch_app_0`
  // absent slider 0 gets `__master__`; with it stored as [] it gets no applications.
  if (!_sl_cfg().contains(key)) {
    return idx == 0 ? QStringList{QStringLiteral("__master__")} : QStringList();
  }
  // The same list rule as every stored list; a stored null reads as no applications.
  return json_to_qstring_list(_sl_get(key));
}

}  // namespace ostrel
