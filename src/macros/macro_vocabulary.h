#pragma once
// The fixed vocabularies of macro steps: step types, condition kinds, service actions and the
// slot suggestions of the built-in step types. Editors list the labels, the runner acts on ids.
#include "core/json_fwd.h"
#include "core/plugin_registry.h"

#include <QString>
#include <vector>

namespace ostrel {

struct VocabEntry {
  QString id;
  QString label;
};

struct VocabGroup {
  QString name;
  std::vector<VocabEntry> entries;
};

struct BuiltinStepIcon {
  QString type;
  QString icon;   // IconRef
  QString label;
};

extern const std::vector<MacroStepTypeInfo> MACRO_STEP_TYPES;
extern const std::vector<VocabEntry> CONDITION_TYPES;
extern const std::vector<VocabEntry> HA_SERVICE_ACTIONS;
extern const std::vector<VocabEntry> MEDIA_KEY_ACTIONS;
extern const std::vector<QString> HTTP_METHODS;
extern const std::vector<VocabEntry> DISCORD_MACRO_ACTIONS;
extern const std::vector<VocabGroup> DISCORD_ACTION_GROUPS;
extern const std::vector<VocabEntry> OBS_MACRO_ACTIONS;
extern const std::vector<VocabGroup> OBS_ACTION_GROUPS;
extern const std::vector<VocabEntry> SPOTIFY_MACRO_ACTIONS;
extern const std::vector<VocabGroup> SPOTIFY_ACTION_GROUPS;
extern const std::vector<BuiltinStepIcon> _BUILTIN_STEP_ICONS;

// MACRO_STEP_TYPES followed by the plugin step types the registry reports.
std::vector<MacroStepTypeInfo> _all_macro_step_types();

// A new step as the builder adds it: every field of its type filled with its starting value
// and delay_after_ms 0. A plugin type starts with the plugin's step defaults and an empty
// "<plugin id>_action". Unknown types get only type and delay_after_ms.
Json _new_macro_step(const QString& type);

// The row of _BUILTIN_STEP_ICONS for a type, or nullptr.
const BuiltinStepIcon* _builtin_step_icon(const QString& type);

}  // namespace ostrel
