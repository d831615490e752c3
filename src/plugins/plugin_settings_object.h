#pragma once
// The settings store as a plugin is handed it (on_load, prime_client, its settings page and
// slider pages): a PluginSettings object that reads every value like QSettings but writes and
// removes only the plugin's own keys, "plugin_<plugin id>_<name>". The host's own keys (the
// allow-all switch among them) are out of its reach, and it holds no reference to the host's
// QSettings object that plugin code could take from it: each call opens the same store anew.
// Another package that gets hold of it reaches nothing through it.
#include "plugins/python_runtime.h"

#include <QString>

class QSettings;

namespace ostrel {

// Whether `name` ("plugin_<id>_...") is the plugin `plugin_id`'s own: it starts with that
// prefix and is not also the prefix of another package's longer id that starts the same way
// ("plugin_a_b_c" is plugin a_b's key c, not plugin a's key b_c), whether that package is
// loaded or only seen by the trust gate in this run.
bool _is_plugins_own_name(const QString& plugin_id, const QString& name);

// A new PluginSettings object for the plugin `plugin_id` over the store behind `settings`,
// handed to the package `identity`: it answers that package's code only, at every call
// (host_callables.h). Interpreter lock held; throws PythonError.
py::Ref _plugin_settings_object(const QSettings& settings, const QString& plugin_id, const QString& identity);

}  // namespace ostrel
