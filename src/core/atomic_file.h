#pragma once
// Replacing a file in one step. The platform files do the replacing; atomic_file.cpp keeps the
// rules every write follows (a held file is never replaced, every outcome reaches the window's
// list of failed writes).
#include <QString>

#include <stdexcept>
#include <string>

namespace ostrel {

// Why a write failed, in the terms the user is told.
enum class WriteFailureKind { DiskFull, ReadOnly, Permission, Other };

class FileWriteError : public std::runtime_error {
 public:
  // `system_text`: the system's own words for the error.
  FileWriteError(QString path, WriteFailureKind kind, QString system_text, const std::string& what)
      : std::runtime_error(what), _path(std::move(path)), _kind(kind), _system_text(std::move(system_text)) {}
  const QString& path() const { return _path; }
  WriteFailureKind kind() const { return _kind; }
  const QString& system_text() const { return _system_text; }
  // What the user is told.
  QString reason() const;

 private:
  QString _path;
  WriteFailureKind _kind;
  QString _system_text;
};

// The kind of an errno value.
WriteFailureKind _write_failure_kind(int errno_value);

// The user's words for a failure: "the disk is full", "the disk is read-only", "permission
// denied"; for anything else `detail` (the system's text).
QString _write_failure_reason(WriteFailureKind kind, const QString& detail);

// What the writes put between a target's name and the six random letters or digits of its
// temporary file: "profiles.json.ostrel-Ab12Cd.tmp". A name no one else makes, so that the
// sweep at start removes the program's own leftovers and nothing of the user's.
inline constexpr const char* kTemporaryMark = ".ostrel-";

// Writes `bytes` to a new temporary file with a unique name ending in ".tmp" in the folder of
// the file `path` names (which must exist), then renames it over that file. A symbolic link is
// written through to the file it points at and stays a link. A file that exists keeps its
// permission bits and, where the process may set them, its owner and group; a new file gets
// the permissions the user's umask allows. Buffers are flushed but no sync to the disk is
// forced: the rename alone keeps the file whole after a crash. Throws FileWriteError; `path`
// then keeps its previous content and the temporary file is gone. A file held as unreadable
// (core/held_files.h) is never replaced: that throws too. (On Windows a link is replaced by the
// file and the new file takes the folder's permissions.)
void _replace_file_atomically(const QString& path, const std::string& bytes);

// The platform's half of the above (no held check, no record of the outcome).
void _replace_file_natively(const QString& path, const std::string& bytes);

// Removes the temporary files that writes ended by a kill or a power loss left in `dir` (not
// its sub-folders): exactly the names those writes make beside the JSON files the program
// writes, "<name>.json.ostrel-XXXXXX.tmp"; any other name is left alone. Only safe while no write of this
// configuration can be under way: at start, once the single-instance lock is held.
// Returns the number removed.
int _sweep_stale_temporary_files(const QString& dir);

}  // namespace ostrel
