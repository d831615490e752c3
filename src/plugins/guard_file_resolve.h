#pragma once
// How the guard follows a path to what it names (guard_file_paths.h), one way per system:
// POSIX follows ".." and symbolic links as the kernel does and reads open descriptors back to
// their files; Windows compares the paths as written.
#include "plugins/guard_file_paths.h"

#include <string>
#include <vector>

namespace ostrel::guard {

struct Resolved {
  bool ok = false;        // false: it cannot be followed (a loop, a path too long, a closed descriptor)
  // Absolute, "/" between parts, no "." or "..": the name itself (its folders followed, not a
  // final link), and what it leads to (a final link followed too; only when asked). Empty for
  // a descriptor of no file.
  std::string name, target;
  bool via_proc = false;  // a link in /proc was followed on the way
  bool relative = false;  // the path was relative to a folder
};

// One walk along the path; `follow_final`: also what a final symbolic link leads to.
Resolved resolve(const PathArg& arg, bool follow_final);
// The text of the symbolic link at `path` (an absolute path from resolve), or empty when it is
// none.
std::string link_text_at(const std::string& path);

std::vector<std::string> split_path(const std::string& s);

}  // namespace ostrel::guard
