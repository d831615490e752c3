#pragma once
// Small rules the slot editor and the slider editor share.
#include <QString>

class QPushButton;

namespace ostrel {

// A colour as the stores keep it: "#RRGGBB" in capitals for any text the toolkit reads as a
// colour ("red", "#fff", "#ff4d14"), "" for anything else. The deck is sent the same six
// digits the desktop draws.
QString _stored_colour(const QString& text);

// A name for a label field: its first 16 characters and "..." when it is longer than 18.
QString _cut_name(const QString& name);

// The editors' back header ("‹  Macros", "‹  Channels"): monospace 10 pt bold, caret style.
QPushButton* _editor_back_button(const QString& text);

}  // namespace ostrel
