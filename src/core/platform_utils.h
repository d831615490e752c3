#pragma once
#include <QString>

namespace ostrel::platform_utils {

// Opens `path` (made absolute, links resolved) in the file manager and waits for the opener.
// Throws std::runtime_error when the opener cannot start or fails. The path is passed as one
// argument, never through a shell.
void open_folder(const QString& path);

// The per-OS folder for an application name ("Ostrel" by default); on Linux always
// ~/.config/<name>, without looking at XDG_CONFIG_HOME.
QString get_config_dir(const QString& app_name = QStringLiteral("Ostrel"));

}  // namespace ostrel::platform_utils
