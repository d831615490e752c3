#pragma once
// Turning package folders into registered plugins: the start-up scan, the module loader
// (every load runs the entry file anew, under a module name of its own that is not entered
// among the imported modules), the package's icons, and its ready-made macro page.
// GUI thread.
#include "core/json_fwd.h"
#include "plugins/python_plugin.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

class QSettings;

namespace ostrel {

struct PackageSnapshot;

// Names of the old-format plugins the last start-up scan found.
QStringList _ignored_legacy_plugins();

// The start-up scan over the plugins folder; `skip` holds the package folders the trust gate
// blocked.
void load_plugins(QSettings& settings, const QSet<QString>& skip);

// Runs the entry file and makes one instance of every plugin class it holds (names in
// ascending order), each with its source set and on_load called; on_load is handed a settings
// object that writes only the keys of `plugin_id` (the manifest's id; empty: the class's).
// With a snapshot, the entry's bytes are the snapshot's, not the file's now. All of it runs
// under the package's mark. Never throws.
std::vector<PythonPluginPtr> _load_plugin_module(const QString& entry_file, QSettings& settings,
                                                 const QString& plugin_id = QString(),
                                                 const PackageSnapshot* snapshot = nullptr);

// The icon-file prefix of a plugin id: the id up to its first "_".
QString _plugin_icon_prefix(const QString& plugin_id);
// Copies the package's PNG icons into the program's icons folder as 32x32 device icons,
// named "<prefix>_<file>"; names already there are kept. Returns at once: the icons are
// decoded and written off the calling thread, one package's installation after another.
void _install_plugin_icons(PythonPlugin& plugin, const QString& entry_file);

// The manifest overlay, the icons and the registration of one loaded instance. False when
// the registry refused it; throws when a step fails.
bool _attach_plugin(const PythonPluginPtr& plugin, const Json& manifest, const QString& package_dir,
                    const QString& entry_file);

// Installs macro_page.json into the first free macro page: (page 0-3, macros installed).
// Throws std::runtime_error with the message the Plugins page shows.
std::pair<int, int> _install_plugin_macro_page(const QString& package_dir);

// Why a package may not load under its manifest id ("" when it may): another package owns the
// id, or a plugin with the id is already registered.
QString _plugin_id_conflict(const QString& plugin_id, const QString& package_dir);

}  // namespace ostrel
