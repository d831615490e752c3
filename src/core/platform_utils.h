#pragma once
#include <QString>

#include <functional>

namespace ostrel::platform_utils {

// Says why nothing was opened.
using OpenFailed = std::function<void(const QString& why)>;

// Opens `path` (made absolute, links resolved) in the file manager without waiting for it: the
// desktop's opener is started detached, the path passed as one argument, never through a
// shell. `failed` runs when nothing was opened: at once, on the calling thread, when no opener
// could be started (none installed); later, on another thread, when the opener ended with an
// error within a few seconds (it found no program for a folder). An opener still running after
// that has opened something.
void open_folder(const QString& path, OpenFailed failed = {});
// A web address in the browser, the same way.
void open_address(const QString& url, OpenFailed failed = {});

// The per-OS folder for an application name ("Ostrel" by default); on Linux always
// ~/.config/<name>, without looking at XDG_CONFIG_HOME.
QString get_config_dir(const QString& app_name = QStringLiteral("Ostrel"));

}  // namespace ostrel::platform_utils
