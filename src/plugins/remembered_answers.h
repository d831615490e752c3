#pragma once
// The user's remembered consent answers, plugin_permissions.json: one JSON object, plugin
// identity -> object capability -> "allow" or "deny".
#include "core/json.h"

#include <QString>

namespace ostrel {

// Reads the answers that can be read. A file that cannot be parsed, or whose top level is not
// an object, is kept aside under another name (nothing remembered, every question asked
// again, nothing written over it); a file with some entries that are not answers keeps its
// answers, and the file as it was is copied aside before the next answer rewrites it. Either
// way the window is told: no remembered "deny" is lost without a word. A file that cannot be
// opened is held (never written over).
Json _read_remembered_answers(const QString& path);

}  // namespace ostrel
