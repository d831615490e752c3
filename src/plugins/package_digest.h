#pragma once
// A package's identity: the SHA-256 over its manifest (canonical form, `sig` emptied), its
// entry file, settings.schema.json and the code and data files below widgets/, screen/ and
// icons/. Publishers sign this digest, so its form is fixed. What it leaves out (further
// modules beside the entry, macro_page.json, pictures) is pinned locally instead: the trust
// record keeps a digest of every file the package had when it was trusted.
#include "core/json.h"

#include <QString>

#include <filesystem>
#include <optional>

namespace ostrel {

// Lowercase hex SHA-256, or nothing when the folder holds no plugin.json.
std::optional<QString> _plugin_package_digest(const QString& package_dir);

// Every file of the package at any depth: relative name ("/" between parts) -> hex SHA-256 of
// its bytes; folder links are not entered, unreadable files are left out.
Json _package_file_pins(const QString& package_dir);

// Does the package still hold what `pins` recorded? Every pinned file must be there with the
// same bytes. A file added since may be data the plugin keeps in its own folder, but not code
// the interpreter could run nor macro_page.json, which installs macros that run commands.
bool _package_matches_pins(const QString& package_dir, const Json& pins);

// A file-system path of a Qt path, in the encoding the system's file names use.
std::filesystem::path _fs_path(const QString& path);

}  // namespace ostrel
