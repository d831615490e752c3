#pragma once
// Replacing a file in one step, one implementation per platform.
#include <QString>

#include <string>

namespace ostrel {

// Writes `bytes` to a new temporary file with a unique name ending in ".tmp" in the folder of
// `path` (which must exist), then renames it over `path`. Buffers are flushed but no sync to
// the disk is forced: the rename alone keeps the file whole after a crash. Throws
// std::runtime_error; `path` then keeps its previous content and the temporary file is gone.
// A file held as unreadable (core/held_files.h) is never replaced: that throws too.
void _replace_file_atomically(const QString& path, const std::string& bytes);

}  // namespace ostrel
