#include "core/disk_cache.h"

#include "core/picture_decoder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QUuid>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace ostrel {

namespace {

// One lock per folder: two trims of one cache never remove each other's keepers.
std::shared_ptr<std::mutex> folder_lock(const QString& folder) {
  static std::mutex m;
  static QHash<QString, std::shared_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> l(m);
  const QString key = QDir::cleanPath(QDir(folder).absolutePath());
  auto& slot = locks[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

QFileInfoList entries_of(const QString& folder, const QStringList& names) {
  return QDir(folder).entryInfoList(names, QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort);
}

std::filesystem::path fs_path(const QString& path) {
#ifdef _WIN32
  return std::filesystem::path(path.toStdWString());
#else
  return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

}  // namespace

DiskCacheUse _disk_cache_use(const QString& folder, const QStringList& names) {
  DiskCacheUse use;
  for (const QFileInfo& fi : entries_of(folder, names)) {
    ++use.files;
    use.bytes += fi.size();
  }
  return use;
}

void _trim_disk_cache(const QString& folder, const DiskCacheLimits& limits, const QString& keep) {
  if (folder.isEmpty()) return;
  const auto lock = folder_lock(folder);
  std::lock_guard<std::mutex> held(*lock);
  struct Entry {
    QString path;
    std::filesystem::file_time_type mtime;
    qint64 size;
    bool kept;
  };
  std::vector<Entry> entries;
  const QString keep_name = keep.isEmpty() ? QString() : QFileInfo(keep).fileName();
  for (const QFileInfo& fi : entries_of(folder, limits.names)) {
    // The file system's own resolution: entries written within one millisecond still differ.
    std::error_code ec;
    const auto m = std::filesystem::last_write_time(fs_path(fi.absoluteFilePath()), ec);
    if (ec) continue;  // gone meanwhile
    entries.push_back({fi.absoluteFilePath(), m, fi.size(), fi.fileName() == keep_name});
  }
  // The one to keep first, then the most recently used.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.kept != b.kept) return a.kept;
    return a.mtime > b.mtime;
  });
  int files = 0;
  qint64 bytes = 0;
  bool full = false;
  for (const Entry& e : entries) {
    full = full || (!e.kept && (files + 1 > limits.max_files || bytes + e.size > limits.max_bytes));
    // Once the bounds are reached every older entry goes, however small. A file that cannot
    // be removed still counts.
    if (full && QFile::remove(e.path)) continue;
    ++files;
    bytes += e.size;
  }
}

bool _store_disk_cache_entry(const QString& path, const QByteArray& data, const DiskCacheLimits& limits, bool trim) {
  if (path.isEmpty() || data.size() > limits.max_bytes || limits.max_files < 1) return false;
  // Written to a file of this writer's own beside the entry and renamed over it: no reader
  // meets half a file, and two writers of one entry never write into each other's.
  const QString part = path + QLatin1Char('.') + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".part");
  {
    QFile f(part);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size() || !f.flush()) {
      f.close();
      QFile::remove(part);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(fs_path(part), fs_path(path), ec);
  if (ec) {
    QFile::remove(part);
    return false;
  }
  if (trim) _trim_disk_cache(QFileInfo(path).absolutePath(), limits, path);
  return true;
}

std::optional<QByteArray> _read_disk_cache_entry(const QString& path, qint64 max_bytes) {
  if (path.isEmpty()) return std::nullopt;
  std::optional<QByteArray> data = _read_regular_file(path, max_bytes);
  if (!data) return std::nullopt;
  _touch_disk_cache_entry(path);
  return data;
}

void _touch_disk_cache_entry(const QString& path) {
  std::error_code ec;
  std::filesystem::last_write_time(fs_path(path), std::filesystem::file_time_type::clock::now(), ec);
}

}  // namespace ostrel
