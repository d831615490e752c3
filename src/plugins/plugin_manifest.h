#pragma once
// Plugin packages: one folder in the plugins folder holding the manifest `plugin.json` and an
// entry module. Validation runs no package code; the other helpers tie package folders to
// loaded plugins (the manifest overlay, the disabled list, the folder of an id, and the
// containment test that guards every deletion in the plugins folder).
#include "core/json_fwd.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

class QSettings;

namespace ostrel {

struct PackageSnapshot;

// A plugin id names a folder, an icon prefix and settings keys: one path segment of
// letters, digits, "_", "-" and "." (not "." or "..").
bool _is_valid_plugin_id(const QString& id);
// A device widget id: 2 to 24 of a-z, 0-9, "_" and "-".
bool _is_valid_widget_id(const QString& id);

// (manifest, "") when the package's plugin.json is valid, else (nothing, reason).
std::pair<std::optional<Json>, QString> _read_plugin_manifest(const QString& package_dir);
// The same over the package as the trust gate read it.
std::pair<std::optional<Json>, QString> _read_plugin_manifest(const PackageSnapshot& snapshot);

// What the manifest overlay reads and writes on a plugin instance.
class PluginAttributes {
 public:
  virtual ~PluginAttributes() = default;
  // The attribute's value (null when it is missing or has no JSON form).
  virtual Json attr(const char* name) const = 0;
  virtual void set_attr(const char* name, const Json& value) = 0;
};

// Applies the manifest after the instance's on_load: its texts override the class values,
// then the host attributes (_manifest, _manifest_widgets, _manifest_screen, _pkg_dir).
void _apply_manifest_to_instance(PluginAttributes& instance, const Json& manifest, const QString& package_dir);

// The package folders the user switched off (setting plugins_disabled_files).
QSet<QString> _plugins_disabled_files(const QSettings* settings);
void _set_plugins_disabled_files(QSettings& settings, const QSet<QString>& names);

// The folder name under which a plugin is disabled.
QString _plugin_disable_key(const QString& pkg_dir, const QString& ostrel_source, const QString& plugin_id);
QString _plugin_disable_key(const PluginAttributes& plugin, const QString& plugin_id);

// The package folder of a plugin id: the plugins folder's, else a first-party package's;
// "" when none.
QString _plugin_pkg_dir(const QString& plugin_id);
// The first-party packages beside the program.
QString _BUNDLED_PLUGINS_DIR();

// True only when the path, symbolic links followed, lies strictly inside the plugins folder.
bool _is_inside_plugins_dir(const QString& path);
// The same containment below any folder (the path need not exist).
bool _is_strictly_inside(const QString& path, const QString& root);

}  // namespace ostrel
