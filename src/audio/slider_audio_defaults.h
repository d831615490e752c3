#pragma once
// What a slider controls when the user has chosen nothing: the default application groups of
// Apps mode and the default System target. The mixer page routes with these, and the meters
// must resolve a slider exactly as the routing drives it.
#include <QString>
#include <QStringList>

namespace ostrel {

// Keyword group of slider idx (0-3) in Apps mode with no stored list; slider 0 has none.
QStringList _app_keywords(int idx);

// Target column of SYSTEM_SLIDER_CONFIG: "__master__", "__mic__", "", "".
QString _default_system_target(int idx);

// `ch_app_<idx>` of the slider store as a list of process names: a stored list as it is; ""
// gives []; text that parses as a JSON list gives that list; other text a one-element list.
// Absent: ["__master__"] for slider 0, [] for the others.
QStringList _load_app_list(int idx);

}  // namespace ostrel
