#pragma once
// Slot snapshot, slot suggestions for a chosen macro, and the first-run default macros.
#include "core/json_fwd.h"
#include "macros/macro_config_manager.h"

#include <QString>
#include <optional>
#include <utility>

namespace ostrel {

inline constexpr int MACRO_SLOT_COUNT = 24;

// The 24 slots in global order, each {"label", "action", "color", "icon"} with the slot
// defaults filled in.
Json _collect_macro_data();

// The macro id a slot action names ("macro:<id>"), or nothing for any other action.
std::optional<QString> _slot_macro_id(const QString& action);

// (suggested label, suggested icon) for a macro; either may be absent.
std::pair<std::optional<QString>, std::optional<QString>> _get_macro_defaults(const QString& macro_id,
                                                                             const MacroConfigManager* manager);

// The first-run defaults (Play / Pause and Mute in slots 0 and 1), considered once.
void _seed_default_macros(const MacroConfigManager& manager);

// Whether an icon file of that name exists in the user icon folder or beside the program.
bool _icon_file_exists(const QString& name);

}  // namespace ostrel
