#pragma once
// The one way the program bounds what it keeps on disk for later (covers, favicons, catalog
// pictures): every cache folder has a most count of files and a most total of bytes, and what
// stays is the most recently used within both. Recency is a file's modification time; an
// entry that is used again is marked as just used. A cache's entries are the files directly
// in its folder whose names match its patterns (all of them by default, a writer's leftover
// included); subfolders are not the cache's.
//
// Any thread. Writes are whole (a temporary file of the writer's own beside the entry, its
// name ending ".part", renamed over it), so a reader never meets half an entry; trims of one
// folder run one at a time.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

namespace ostrel {

struct DiskCacheLimits {
  int max_files = 0;
  qint64 max_bytes = 0;
  QStringList names = {QStringLiteral("*")};  // what counts as an entry
};

// What a cache folder holds now.
struct DiskCacheUse {
  int files = 0;
  qint64 bytes = 0;
};
DiskCacheUse _disk_cache_use(const QString& folder, const QStringList& names = {QStringLiteral("*")});

// Removes the least recently used files of `folder` until the rest is within `limits`. The
// file named `keep` (an entry just written) is never among those removed.
void _trim_disk_cache(const QString& folder, const DiskCacheLimits& limits, const QString& keep = QString());

// Stores `data` as the entry `path` (whole, replacing an older one) and, when `trim` is set,
// trims its folder at once, keeping it. False when nothing was stored: the entry alone is
// larger than the cache may hold, or the write failed.
bool _store_disk_cache_entry(const QString& path, const QByteArray& data, const DiskCacheLimits& limits,
                             bool trim = true);

// The entry `path` when it is a regular file of at most `max_bytes` (read without waiting on
// a pipe or a device put in its place), marked as just used; else nothing.
std::optional<QByteArray> _read_disk_cache_entry(const QString& path, qint64 max_bytes);

// Marks the entry `path` as just used (a failure is ignored: it only ages sooner).
void _touch_disk_cache_entry(const QString& path);

}  // namespace ostrel
