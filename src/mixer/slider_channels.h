#pragma once
// What a slider channel is bound to: the mode names, the built-in defaults per slider, the
// list-key reading rule and the channel colour. The routing itself lives in SliderRouter.
#include "core/json_fwd.h"

#include <QString>
#include <QStringList>

class QSettings;

namespace ostrel {

inline const QString TAB_APPS = QStringLiteral("apps");
inline const QString TAB_SYSTEM = QStringLiteral("system");
inline const QString TAB_DEVICES = QStringLiteral("devices");
inline const QString TAB_MIDI = QStringLiteral("midi");
inline const QString TAB_HA = QStringLiteral("homeassistant");
inline const QString TAB_DISCORD = QStringLiteral("discord");

// True for the six modes the program routes itself; any other text names a plugin mode.
bool _is_builtin_slider_mode(const QString& mode);

inline constexpr int SLIDER_COUNT = 4;

struct SliderDefaults {
  const char* label;
  int value;
  QString color;  // one of the fixed palette colours
};
// Label, start value and default colour of slider i (0-3).
SliderDefaults SLIDER_CONFIG(int i);

// The nine per-mode keys of a channel (without the "_<i>" suffix), in profile-entry order,
// each with the profile-entry field that carries it.
struct ChannelModeKey {
  const char* store_key;
  const char* entry_field;
};
extern const ChannelModeKey CHANNEL_MODE_KEYS[9];

// "<key>_<i>" as the store's key text.
std::string _slider_key(const char* key, int i);

// `ha_entity_<i>` by the list rule; the settings argument is not used.
QStringList _load_ha_entity_list(QSettings* settings, int index);

// `ch_mode_<i>`, "apps" when absent or not text.
QString _slider_mode(int i);


// The colour of channel i in `mode`: the stored `ch_color_<i>`, else the colour by mode.
QString _color_for_slider(int i, const QString& mode);

// What the plugin of `mode` colours slider i with; ACCENT when it gives nothing or fails, or
// no plugin has the mode.
QString _plugin_mode_color(int i, const QString& mode);

}  // namespace ostrel
