#pragma once
// What a crash leaves of an install it cut short: the staging folders of plugin installs and
// icon pack downloads (up to 64 MiB each), and, between the two moves of a plugin update, the
// installed package only inside its staging folder. Cleared at start, after the
// single-instance lock (no other run installs anything now) and before any plugin loads.
#include <QString>
#include <QStringList>

namespace ostrel {

// Puts back every plugin whose folder is missing and whose previous copy is staged, and
// answers the plugin staging folders left to remove. A staged copy that cannot go back stays
// where it is (and is named in the log). On the window's thread at start, before the plugins
// load: a rename per package put back.
QStringList _recover_plugin_staging();

// The staging folders of icon pack downloads left in `icons_dir`.
QStringList _icon_pack_staging(const QString& icons_dir);

// Removes `folders` whole on a thread off the window's; quit ends the work between folders.
void _remove_leftovers_off_gui(const QStringList& folders);

// All of the above for this run's folders.
void _clear_install_leftovers();

}  // namespace ostrel
