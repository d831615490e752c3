/*
 * Asks the loader for the program's path, then resolves its symbolic links.
 */
#include "core/executable_file.h"

#include <QFile>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mach-o/dyld.h>
#include <vector>

namespace ostrel {

QString _executable_file() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // says how much room the path needs
  std::vector<char> path(size + 1, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return QString();
  char resolved[PATH_MAX];
  // A path that cannot be resolved is still returned as the loader gave it.
  if (!::realpath(path.data(), resolved)) return QFile::decodeName(path.data());
  return QFile::decodeName(resolved);
}

}  // namespace ostrel
