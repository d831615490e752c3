#include "mixer/slider_channels.h"

#include "audio/slider_audio_defaults.h"
#include "core/file_config.h"
#include "core/log.h"
#include "core/plugin_registry.h"
#include "mixer/slider_plugin_hooks.h"
#include "ui/palette.h"

namespace ostrel {

bool _is_builtin_slider_mode(const QString& mode) {
  return mode == TAB_APPS || mode == TAB_SYSTEM || mode == TAB_DEVICES || mode == TAB_MIDI || mode == TAB_HA ||
         mode == TAB_DISCORD;
}

SliderDefaults SLIDER_CONFIG(int i) {
  switch (i) {
    case 0: return {"Master", 100, ACCENT};
    case 1: return {"Music", 80, GREEN};
    case 2: return {"Browser", 60, ORANGE};
    default: return {"System", 75, PURPLE};
  }
}

const ChannelModeKey CHANNEL_MODE_KEYS[9] = {
    {"ch_app", "app"},           {"sys_target", "sys_target"}, {"dev_device_id", "device_id"},
    {"midi_port", "midi_port"},  {"midi_ch", "midi_ch"},       {"midi_cc", "midi_cc"},
    {"ha_entity", "ha_entity"},  {"ha_control", "ha_control"}, {"discord_user", "discord_user"},
};

std::string _slider_key(const char* key, int i) { return std::string(key) + "_" + std::to_string(i); }

static QStringList strings_of(const Json& arr) {
  QStringList out;
  for (const auto& e : arr) {
    if (e.is_string()) out << QString::fromStdString(e.get<std::string>());
    else out << QString::fromStdString(e.dump());
  }
  return out;
}

QStringList _json_to_list(const Json& stored) {
  if (stored.is_array()) return strings_of(stored);
  if (stored.is_null()) return {};
  QString text;
  if (stored.is_string()) text = QString::fromStdString(stored.get<std::string>());
  else text = QString::fromStdString(stored.dump());
  if (text.isEmpty()) return {};
  const Json parsed = Json::parse(text.toStdString(), nullptr, false);
  if (!parsed.is_discarded() && parsed.is_array()) return strings_of(parsed);
  return {text};
}

QStringList _load_ha_entity_list(QSettings* settings, int index) {
  (void)settings;
  return _json_to_list(_sl_get(_slider_key("ha_entity", index), Json("")));
}

QString _json_to_text(const Json& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_null()) return QString();
  return QString::fromStdString(v.dump());
}

int _json_to_int(const Json& v, int def) {
  if (v.is_number_integer()) return static_cast<int>(v.get<long long>());
  if (v.is_number()) return static_cast<int>(v.get<double>());
  if (v.is_string()) {
    bool ok = false;
    const int n = QString::fromStdString(v.get<std::string>()).trimmed().toInt(&ok);
    if (ok) return n;
    const double d = QString::fromStdString(v.get<std::string>()).trimmed().toDouble(&ok);
    if (ok) return static_cast<int>(d);
  }
  return def;
}

QString _slider_mode(int i) {
  const Json v = _sl_get(_slider_key("ch_mode", i), Json(TAB_APPS.toStdString()));
  const QString mode = v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
  return mode.isEmpty() ? TAB_APPS : mode;
}

QString _color_for_slider(int i, const QString& mode) {
  const QString stored = _json_to_text(_sl_get(_slider_key("ch_color", i), Json("")));
  if (!stored.isEmpty()) return stored;
  if (mode == TAB_APPS) return SLIDER_CONFIG(i).color;
  if (mode == TAB_SYSTEM) {
    const QString target =
        _json_to_text(_sl_get(_slider_key("sys_target", i), Json(_default_system_target(i).toStdString())));
    if (target == QLatin1String("__master__")) return ACCENT;
    if (target == QLatin1String("__mic__")) return GREEN;
    if (target == QLatin1String("__active_window__")) return ORANGE;
    return CARD2;
  }
  if (mode == TAB_DEVICES) {
    return _json_to_text(_sl_get(_slider_key("dev_device_id", i), Json(""))).isEmpty() ? CARD2 : PURPLE;
  }
  if (mode == TAB_MIDI) return ORANGE;
  if (mode == TAB_HA) return GREEN;
  if (mode == TAB_DISCORD) return QStringLiteral("#5865F2");
  QString color;
  run_contained(
      [&] {
        auto plugin = PluginRegistry::instance().get_slider_plugin(mode);
        if (auto* hooks = dynamic_cast<SliderModeHooks*>(plugin.get())) {
          if (auto c = hooks->get_slider_color(i)) color = *c;
        }
      },
      QStringLiteral("slider colour of a plugin mode"));
  return color.isEmpty() ? ACCENT : color;
}

}  // namespace ostrel
