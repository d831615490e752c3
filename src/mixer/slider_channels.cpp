/*
 * Works out what a slider channel is bound to and which colour it gets, from the stored
 * "<key>_<i>" entries and built-in defaults. _slider_mode() gives the mode, and the caller passes
 * it to _color_for_slider(), which tries the stored colour, then the built-in modes, and leaves
 * what remains to the plugin registry. Nothing is cached here, so a changed entry shows at the
 * next call.
 */
#include "mixer/slider_channels.h"

#include "audio/slider_audio_defaults.h"
#include "core/file_config.h"
#include "core/log.h"
#include "core/plugin_registry.h"
#include "core/plugin_hook_timing.h"
#include "mixer/slider_plugin_hooks.h"
#include "ui/palette.h"

namespace ostrel {

bool _is_builtin_slider_mode(const QString& mode) {
  return mode == TAB_APPS || mode == TAB_SYSTEM || mode == TAB_DEVICES || mode == TAB_MIDI || mode == TAB_HA ||
         mode == TAB_DISCORD;
}

// Index 3 and any index outside 0 to 3 share the last entry.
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

// For example, "ch_mode" and 2 give "ch_mode_2".
std::string _slider_key(const char* key, int i) { return std::string(key) + "_" + std::to_string(i); }

QStringList _load_ha_entity_list(QSettings* settings, int index) {
  (void)settings;
  return json_to_qstring_list(_sl_get(_slider_key("ha_entity", index), Json("")));
}

QString _slider_mode(int i) {
  const Json v = _sl_get(_slider_key("ch_mode", i), Json(TAB_APPS.toStdString()));
  const QString mode = json_string_value(v);
  return mode.isEmpty() ? TAB_APPS : mode;
}

QString _color_for_slider(int i, const QString& mode) {
  const QString stored = json_to_qstring(_sl_get(_slider_key("ch_color", i), Json("")));
  if (!stored.isEmpty()) return stored;
  if (mode == TAB_APPS) return SLIDER_CONFIG(i).color;
  if (mode == TAB_SYSTEM) {
    // The target picks the colour: "__mic__" gives GREEN, while a target not named below gives the
    // neutral CARD2. With none stored, the slider's default target decides.
    const QString target =
        json_to_qstring(_sl_get(_slider_key("sys_target", i), Json(_default_system_target(i).toStdString())));
    if (target == QLatin1String("__master__")) return ACCENT;
    if (target == QLatin1String("__mic__")) return GREEN;
    if (target == QLatin1String("__active_window__")) return ORANGE;
    return CARD2;
  }
  if (mode == TAB_DEVICES) {
    return json_to_qstring(_sl_get(_slider_key("dev_device_id", i), Json(""))).isEmpty() ? CARD2 : PURPLE;
  }
  if (mode == TAB_MIDI) return ORANGE;
  if (mode == TAB_HA) return GREEN;
  if (mode == TAB_DISCORD) return QStringLiteral("#5865F2");
  return _plugin_mode_color(i, mode);
}

QString _plugin_mode_color(int i, const QString& mode) {
  QString color;
  // The colour is declared outside the contained call, so a plugin that throws leaves it empty and
  // ACCENT is returned.
  run_contained(
      [&] {
        auto plugin = PluginRegistry::instance().get_slider_plugin(mode);
        // The cast gives null both for a missing plugin and for one without colour hooks.
        if (auto* hooks = dynamic_cast<SliderModeHooks*>(plugin.get())) {
          _time_plugin_hook(plugin, "get_slider_color", [&] {
            if (auto c = hooks->get_slider_color(i)) color = *c;
          });
        }
      },
      QStringLiteral("slider colour of a plugin mode"));
  return color.isEmpty() ? ACCENT : color;
}

}  // namespace ostrel
