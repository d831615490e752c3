#pragma once
// The names of the deck's icons, free of any window: the deck's list reply and error lines,
// and the rule a name must pass before it goes to the deck.
#include <QString>
#include <QStringList>

#include <optional>

namespace ostrel {

// The reason of a device reply line in words, or the line itself.
QString _friendly_error(const QString& line);
// Icon names of an "ICON_LIST," reply, sorted without regard to case; nothing when the
// reply is malformed.
std::optional<QStringList> _parse_icon_list(const QString& reply);

// The deck's rule for stream names plus the ".png" ending every icon name needs.
bool _validate_icon_name(const QString& name);
// A stream name derived from a file's name: lower case, odd runs folded to "_", at most 28
// stem characters, "icon" when nothing is left.
QString _suggest_icon_name(const QString& path);

}  // namespace ostrel
