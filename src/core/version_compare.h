#pragma once
// Comparing version texts for the update checks and the plugin code.
#include <QString>

namespace ostrel {

// True when `remote` is strictly newer than `local`: by release-version order when both
// parse as release versions ("v" prefix, epochs, pre-, post- and dev-releases; 1.2 equals
// 1.2.0); else as dot-separated whole numbers; else whenever the two texts differ.
bool _version_newer(const QString& remote, const QString& local);

// True when the text parses as a release version by the grammar above.
bool _is_release_version(const QString& text);

// -1, 0 or 1 by release-version order; `ok` false when either text is no release version.
int compare_release_versions(const QString& a, const QString& b, bool* ok);

}  // namespace ostrel
