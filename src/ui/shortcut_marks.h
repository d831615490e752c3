#pragma once
// Buttons, tabs, check boxes, group boxes, menu entries and labels with a buddy read a lone
// "&" as the mark of a keyboard shortcut: they hide it and underline the next letter. A name
// from outside (a category "Media & Entertainment", a profile "Work & Play") goes into them
// through this, so it shows as it was written.
#include <QString>

namespace ostrel {

// `text` with each "&" doubled: shown as one "&", never a shortcut.
QString _literal_ampersands(const QString& text);

}  // namespace ostrel
