/*
 * Turns the flat per-slot settings into a JSON snapshot, suggests a label and icon for a macro
 * from its first step, and gives free slots two starter macros once. A slot points to its macro
 * through an action text, "macro:" plus the id, which seeding writes and _slot_macro_id takes
 * apart. Suggestions and seeding both read macro files through a MacroConfigManager, while slot
 * values go through _mac_cfg() and the _mac_set calls.
 */
#include "macros/macro_defaults.h"

#include "core/file_config.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/plugin_registry.h"
#include "macros/macro_vocabulary.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#include <exception>

namespace ostrel {

// The position in the array is the slot's global number, which the executor computes as page * 6 +
// button: button 3 on page 2 is entry 15. Unset slots still get an entry, so later ones never
// shift.
Json _collect_macro_data() {
  Json out = Json::array();
  for (int g = 0; g < MACRO_SLOT_COUNT; ++g) {
    const std::string n = std::to_string(g);
    const _FileConfig& cfg = _mac_cfg();
    Json slot = Json::object();
    slot["label"] = to_std(cfg.get_str("mac_label_" + n, QString()));
    slot["action"] = to_std(cfg.get_str("mac_action_" + n, QStringLiteral("none")));
    slot["color"] = to_std(cfg.get_str("mac_color_" + n, QString()));
    slot["icon"] = to_std(cfg.get_str("mac_icon_" + n, QString()));
    out.push_back(std::move(slot));
  }
  return out;
}

// The prefix match is case-sensitive and the rest is not checked: "macro:def_mute" gives
// "def_mute", while a bare "macro:" gives an empty id rather than nothing.
std::optional<QString> _slot_macro_id(const QString& action) {
  static const QString prefix = QStringLiteral("macro:");
  if (!action.startsWith(prefix)) return std::nullopt;
  return action.mid(prefix.size());
}

// Only the text up to the first slash is dropped, so "set/play" is looked up as "play.png".
bool _icon_file_exists(const QString& name) {
  QString file = name;
  const int slash = file.indexOf(QLatin1Char('/'));
  if (slash >= 0) file = file.mid(slash + 1);
  if (file.isEmpty()) return false;
  if (!file.endsWith(QStringLiteral(".png"), Qt::CaseInsensitive)) file += QStringLiteral(".png");
  for (const QString& dir : {USER_ICONS_DIR(), ICONS_DIR()}) {
    if (QFileInfo(QDir(dir).filePath(file)).isFile()) return true;
  }
  return false;
}

namespace {

std::optional<QString> non_empty(const QString& s) {
  if (s.isEmpty()) return std::nullopt;
  return s;
}

}  // namespace

// Only the first step is looked at. A registered plugin's own description wins, then the built-in
// step table, then the macro's name alone.
std::pair<std::optional<QString>, std::optional<QString>> _get_macro_defaults(const QString& macro_id,
                                                                             const MacroConfigManager* manager) {
  if (!manager) return {std::nullopt, std::nullopt};
  const auto record = manager->load_macro(macro_id);
  if (!record) return {std::nullopt, std::nullopt};
  const QString name = record->contains("name") ? json_to_qstring((*record)["name"]) : QString();
  const Json steps = record->contains("steps") ? (*record)["steps"] : Json::array();
  if (!steps.is_array() || steps.empty()) return {non_empty(name), std::nullopt};
  const Json& first = steps.front();
  const QString type = first.is_object() && first.contains("type") ? json_to_qstring(first["type"]) : QString();

  if (type.startsWith(QStringLiteral("plugin:"))) {
    if (PluginPtr plugin = PluginRegistry::instance().get_macro_plugin(type)) {
      QString label;
      QString plugin_id;
      try {
        label = plugin->describe_macro_step(first);
        // Cuts a leading category off the description: "Lights: Toggle" becomes "Toggle". Later
        // colons stay.
        const int colon = label.indexOf(QLatin1Char(':'));
        if (colon >= 0) label = label.mid(colon + 1).trimmed();
      } catch (...) {
        label.clear();
      }
      // Caught apart from the description, so a failure here costs only the icon prefix and keeps
      // the label.
      try {
        plugin_id = plugin->plugin_id();
      } catch (...) {
        plugin_id.clear();
      }
      // An id "foo_bar" gives "foo"; with a field value "toggle", "foo_toggle" is tried first and
      // then "toggle".
      const QString prefix = plugin_id.section(QLatin1Char('_'), 0, 0);
      std::optional<QString> icon;
      for (auto it = first.begin(); it != first.end(); ++it) {
        if (!QString::fromStdString(it.key()).endsWith(QStringLiteral("_action"))) continue;
        const QString value = json_to_qstring(it.value());
        // An empty value does not use up the search; the next "_action" field may still decide.
        if (value.isEmpty()) continue;
        const QString prefixed = prefix + QLatin1Char('_') + value;
        if (_icon_file_exists(prefixed)) {
          icon = prefixed;
        } else if (_icon_file_exists(value)) {
          icon = value;
        }
        break;  // only the first such field decides
      }
      if (!label.isEmpty()) return {label, icon};
      return {non_empty(name), icon};
    }
  }
  if (const BuiltinStepIcon* row = _builtin_step_icon(type)) {
    // A name the user chose is kept; only an empty or untouched one gives way to the step's label.
    const bool generic = name.isEmpty() || name == QStringLiteral("Untitled Macro");
    return {generic ? row->label : name, row->icon};
  }
  return {non_empty(name), std::nullopt};
}

void _seed_default_macros(const MacroConfigManager& manager) {
  if (_mac_cfg().get_str("defaults_seeded") == QStringLiteral("true")) return;
  try {
    // Set before any work, so a failure further down is not retried at the next start.
    _mac_set("defaults_seeded", "true");
    struct Default {
      int slot;
      const char* id;
      const char* name;
      const char* action;
      const char* color;
      const char* icon;
    };
    static const Default defaults[] = {
        {0, "def_playpause", "Play / Pause", "play_pause", "#30d158", "SYM:PLAY"},
        {1, "def_mute", "Mute", "mute", "#ff9f0a", "SYM:MUTE"},
    };
    // Slot values are gathered and written together after the loop: if a save throws, neither slot
    // is assigned.
    Json batch = Json::object();
    for (const Default& d : defaults) {
      const std::string n = std::to_string(d.slot);
      const QString current = _mac_cfg().get_str("mac_action_" + n, QString());
      // An unset action and "none" both count as free; an occupied slot is left alone and gets no
      // macro file.
      if (!current.isEmpty() && current != QStringLiteral("none")) continue;
      // A macro file of that id is the user's (the defaults edited, then the slot store reset
      // or kept aside): the slot gets it back as it is, never the one-step default over it.
      const QString file = QDir(manager._dir).filePath(QString::fromLatin1(d.id) + QStringLiteral(".json"));
      QString name = QString::fromUtf8(d.name), color = QString::fromLatin1(d.color), icon = QString::fromLatin1(d.icon);
      // exists() follows links and is false for a dangling one, so the link test keeps that from
      // being saved over too. If the file cannot be loaded, the built-in name, color and icon
      // label the slot.
      if (QFileInfo::exists(file) || QFileInfo(file).isSymLink()) {
        if (std::optional<MacroRecord> mine = manager.load_macro(QString::fromLatin1(d.id))) {
          name = json_text(*mine, "name", name);
          color = json_text(*mine, "color", color);
          icon = json_text(*mine, "icon", icon);
        }
      } else {
        MacroRecord record = {{"id", d.id},
                              {"name", d.name},
                              {"color", d.color},
                              {"icon", d.icon},
                              {"steps", Json::array({Json{{"type", "media_key"}, {"action", d.action}}})}};
        manager.save_macro(record);
      }
      batch["mac_label_" + n] = to_std(name);
      batch["mac_action_" + n] = std::string("macro:") + d.id;
      batch["mac_color_" + n] = to_std(color);
      batch["mac_icon_" + n] = to_std(icon);
    }
    if (!batch.empty()) _mac_set_many(batch);
  } catch (...) {
    qWarning().noquote() << QStringLiteral("seeding default macros failed\n") +
                                describe_exception(std::current_exception());
  }
}

}  // namespace ostrel
