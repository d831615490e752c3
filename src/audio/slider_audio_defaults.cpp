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

namespace {

QString element_text(const Json& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  return QString::fromStdString(v.dump());
}

QStringList from_array(const Json& arr) {
  QStringList out;
  for (const Json& v : arr) out.append(element_text(v));
  return out;
}

}  // namespace

QStringList _load_app_list(int idx) {
  const std::string key = "ch_app_" + std::to_string(idx);
  if (!_sl_cfg().contains(key)) {
    return idx == 0 ? QStringList{QStringLiteral("__master__")} : QStringList();
  }
  const Json v = _sl_get(key);
  if (v.is_array()) return from_array(v);
  const QString text = element_text(v);
  if (text.isEmpty()) return {};
  const Json parsed = Json::parse(text.toStdString(), nullptr, false);
  if (!parsed.is_discarded() && parsed.is_array()) return from_array(parsed);
  return {text};
}

}  // namespace ostrel
