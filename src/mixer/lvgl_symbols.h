#pragma once
// Icons of the macro tiles: the deck's built-in symbols (the table lives with the icon
// references in core) and icon files by name.
#include "core/icon_ref.h"

#include <QString>

namespace ostrel {

// The icon-font name of a symbol, "" when the table has no such symbol.
inline QString _LVGL_SYM_FA(const QString& symbol) { return _lvgl_symbol_icon(symbol); }

// Path of an icon file by name: only the text after a first "/" counts, ".png" is added
// unless the name already ends with it (any case); the user's icon folder wins over the one
// beside the program. "" when neither holds the file.
QString _resolve_icon_path(const QString& name);

}  // namespace ostrel
