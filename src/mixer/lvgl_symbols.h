#pragma once
// The symbols the device firmware draws itself, each with the icon-font glyph the desktop
// uses to draw the same symbol. Offered in this order by the icon picker.
#include <QString>
#include <utility>
#include <vector>

namespace ostrel {

// (symbol name, icon-font name) in table order.
const std::vector<std::pair<QString, QString>>& _LVGL_SYMBOLS();
// The icon-font name of a symbol, "" when the table has no such symbol.
QString _LVGL_SYM_FA(const QString& symbol);

// Path of an icon file by name: only the text after a first "/" counts, ".png" is added
// unless the name already ends with it (any case); the user's icon folder wins over the one
// beside the program. "" when neither holds the file.
QString _resolve_icon_path(const QString& name);

}  // namespace ostrel
