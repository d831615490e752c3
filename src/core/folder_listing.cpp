#include "core/folder_listing.h"

#include <QDirIterator>
#include <QtDebug>

#include <algorithm>
#include <mutex>
#include <queue>
#include <set>
#include <utility>
#include <vector>

namespace ostrel {

namespace {

// Told once for a folder as it stands: a listing that runs at every press would repeat it.
bool first_telling(const QString& dir, std::size_t left_out) {
  static std::mutex m;
  static std::set<std::pair<QString, std::size_t>> told;
  std::lock_guard<std::mutex> lock(m);
  return told.insert({dir, left_out}).second;
}

}  // namespace

FolderListing _list_folder(const QString& dir, QDir::Filters filters, const QStringList& name_filters,
                           std::size_t max_entries, const char* what) {
  FolderListing out;
  if (max_entries == 0) return out;
  // The first `max_entries` names: a heap whose top is the greatest kept so far, so a folder
  // of any size is read in one pass holding no more than the bound.
  const auto before = [](const QString& a, const QString& b) { return a.compare(b) < 0; };
  std::priority_queue<QString, std::vector<QString>, decltype(before)> kept(before);
  QDirIterator it(dir, name_filters, filters);
  while (it.hasNext()) {
    it.next();
    QString name = it.fileName();
    if (kept.size() < max_entries) {
      kept.push(std::move(name));
    } else {
      ++out.left_out;
      if (before(name, kept.top())) {
        kept.pop();
        kept.push(std::move(name));
      }
    }
  }
  out.names.reserve(static_cast<int>(kept.size()));
  while (!kept.empty()) {
    out.names.append(kept.top());
    kept.pop();
  }
  std::reverse(out.names.begin(), out.names.end());
  if (out.left_out > 0 && first_telling(dir, out.left_out)) {
    qWarning().noquote() << QStringLiteral("Folder %1 holds more %2 than are read: the first %3 by name are read, %4 "
                                           "left out")
                                .arg(dir, QString::fromLatin1(what))
                                .arg(max_entries)
                                .arg(out.left_out);
  }
  return out;
}

}  // namespace ostrel
