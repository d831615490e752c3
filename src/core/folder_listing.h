#pragma once
// A folder read as a list: at most a given number of its entries, the first by name in plain
// character order (the order every listing of the program uses). A folder a user, a pack or a
// drive filled with a million files costs the reading of their names, never a million of
// anything kept or built; what is beyond is left out and logged.
#include <QDir>
#include <QString>
#include <QStringList>

#include <cstddef>

namespace ostrel {

struct FolderListing {
  QStringList names;          // file names, in plain character order
  std::size_t left_out = 0;   // entries that matched but are beyond the bound
};

// The entries of `dir` that `filters` and `name_filters` take (as QDir's own listing would),
// at most `max_entries`. `what` names them in the log line told when some are left out.
FolderListing _list_folder(const QString& dir, QDir::Filters filters, const QStringList& name_filters,
                           std::size_t max_entries, const char* what);

}  // namespace ostrel
