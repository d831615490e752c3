#pragma once
// Where a change to the file system lands, for the capability guard: the program's own files
// (the configuration root with everything in it, and the settings files Qt reads beside it)
// are out of reach of plugin code. A path is followed the way the kernel follows it, from the
// folder it is relative to (the working folder, or a folder's file descriptor), through "..",
// symbolic links and /proc's links to open files, down to what it names. No Python here.
#include <QStringList>

#include <string>
#include <utility>
#include <vector>

namespace ostrel::guard {

// The folders and files that plugin code may not change. Set once, before any package runs.
void set_program_files(const QStringList& folders, const QStringList& files);
// Whether any is set (the watch is in place).
bool program_files_known();

// The program's private files, which plugin code may not read either: the configuration root
// with its stores and settings, the settings Qt reads beside it, the answers file and the
// plugins folder (where each package may read its own folder only). The program itself and
// its resources stay readable. Set once, before any package runs.
void set_private_files(const QStringList& folders, const QStringList& files, const QString& plugins_root);

// One path operand of a change, as the call named it.
struct PathArg {
  enum class Kind { Path, Fd, Unknown } kind = Kind::Unknown;
  std::string path;  // Path: the bytes as given
  int fd = -1;       // Fd: the descriptor; Path: the folder descriptor a relative path starts
                     // from (negative: the working folder)
  static PathArg of_path(std::string p, int dir_fd = -1) { return {Kind::Path, std::move(p), dir_fd}; }
  static PathArg of_fd(int fd) { return {Kind::Fd, std::string(), fd}; }
  static PathArg unknown() { return {}; }
};

// What a call does with one operand.
enum class Use {
  Name,    // makes, removes or moves the name itself (a final link is not followed)
  Target,  // writes what the name leads to (and, where a call may not follow, the name)
  Within,  // removes empty folders up the path, or makes missing ones
};

struct Change {
  Change() = default;
  Change(PathArg where_, Use use_, const char* what_, bool holders_ = false)
      : where(std::move(where_)), use(use_), what(what_), holders(holders_) {}
  PathArg where;
  Use use = Use::Target;
  const char* what = "";  // "open for writing", "rename", ...
  // A folder that holds the program's files counts too: moving, removing or changing the mode
  // of it takes them along (writing to it, or making a name that exists already, cannot).
  bool holders = false;
  // A symbolic link ends up at `where`: a new one with `link_text` (Text), or whatever is
  // moved or linked there from `link_from` when that is a link (From). Where it will point is
  // checked from its new place.
  enum class Link { None, Text, From } link = Link::None;
  std::string link_text;
  PathArg link_from;
};

// Why a change was refused, or empty when it leaves the program's files alone. A deferred
// change (a name kept to be written later: a settings object, a lock, a printer's output)
// must name an absolute path that no link in /proc leads through, since those can point
// elsewhere by the time it is written.
std::string refusal_of(const Change& change, bool deferred = false);

// The same for a change whose target cannot be told (an argument that is no path).
std::string unknown_target(const char* what);

// What reading a path reaches: an empty refusal when it leaves the private files (and every
// process's memory) alone; else the refusal and, when what it reaches lies inside one
// package's folder, that folder (the package itself may read it).
struct ReadReach {
  std::string refusal;
  std::string package;
};
ReadReach read_reach(const PathArg& where, const char* what);

// A process's memory under /proc (/proc/<pid>/mem, /proc/<pid>/task/<tid>/mem), as a resolved
// path: writing it rewrites the running program, its checks included.
bool is_process_memory(const std::string& resolved);

// Readable form of a path operand for the guard's record.
std::string describe(const PathArg& arg);

}  // namespace ostrel::guard
