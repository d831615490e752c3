#pragma once
// Icons of the macro tiles: the deck's built-in symbols (the table lives with the icon
// references in core) and icon files by name (core/icon_files.h).
#include "core/icon_files.h"
#include "core/icon_ref.h"

#include <QString>

namespace ostrel {

// The icon-font name of a symbol, "" when the table has no such symbol.
inline QString _LVGL_SYM_FA(const QString& symbol) { return _lvgl_symbol_icon(symbol); }

}  // namespace ostrel
