#pragma once
// A package's identity: the SHA-256 over its manifest (canonical form, `sig` emptied), its
// entry file, settings.schema.json and the code and data files below widgets/, screen/ and
// icons/. Publishers sign this digest, so its form is fixed. What it leaves out (further
// modules beside the entry, macro_page.json, pictures) is pinned locally instead: the trust
// record keeps a digest of every file the package had when it was trusted.
#include "core/json.h"

#include <QByteArray>
#include <QString>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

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

// A package as the host read it, each file once: its digest, the pins of every file, and the
// bytes the host goes on to use (the manifest, the Python files, the widgets' descriptions). The
// gate decides on these bytes and the loader compiles and runs these same bytes, so a file
// changed after the gate changes nothing that runs.
struct PackageSnapshot {
  QString dir;                           // clean absolute folder
  std::optional<QString> digest;         // nothing without plugin.json
  Json pins = Json::object();            // every readable file: relative name -> SHA-256 hex
  std::set<std::string> unreadable;      // files that could not be read
  std::set<std::string> code_files;      // files the interpreter could run
  std::map<QString, QByteArray> kept;    // relative name -> bytes, for what the host uses
  std::optional<QString> refusal;        // why the folder is past the bounds (then nothing else is read)
  bool has_file(const QString& rel) const;
  const QByteArray* bytes(const QString& rel) const;
};
using PackageSnapshotPtr = std::shared_ptr<const PackageSnapshot>;

// A package folder walked without reading its files: what it holds, or why it holds more than
// a package may. The user may copy any folder in by hand, so it is held to what an installed
// archive may unpack to (files and folders, depth, name length, bytes), and the walk stops
// once it is past them. Any thread.
struct PackageFolderScan {
  qint64 files = 0;
  qint64 bytes = 0;
  qint64 latest_ms = 0;                  // latest modification of a file
  std::optional<QString> refusal;
};
PackageFolderScan _scan_package_folder(const QString& package_dir);

// Reads the package folder (never null; a folder that cannot be read gives an empty one, and
// one past the scan's bounds gives one with only its refusal).
PackageSnapshotPtr _read_package_snapshot(const QString& package_dir);
bool _snapshot_matches_pins(const PackageSnapshot& snapshot, const Json& pins);

// The snapshot the trust gate let a package load with, for the loader and for the capability
// guard, which holds every later read of the package's code to these bytes. Any thread.
void _keep_package_snapshot(const PackageSnapshotPtr& snapshot);
PackageSnapshotPtr _kept_package_snapshot(const QString& package_dir);  // null when none
void _forget_package_snapshots();                                        // tests

// A file-system path of a Qt path, in the encoding the system's file names use.
std::filesystem::path _fs_path(const QString& path);

}  // namespace ostrel
