#pragma once
// Covers and thumbnails for the deck: downloaded through the shared HTTP session, packed as
// Rgb565Image, kept on disk under art_cache (one file per URL and size, at most 800 files and
// 16 MiB, least recently used go first) and, for 32 x 32 track thumbnails, in a memory cache
// that a background prefetch fills. One picture is fetched once at a time (a second asker
// waits for the first one's result), and one that could not be had is left alone for a while
// (core/fetch_failures.h: a refused one for ten minutes, one that failed on its way for a wait
// that starts at 15 s and grows): the deck's repeated requests, the prefetch and the pre-cache
// never fetch the same picture side by side or again and again.
//
// Any thread. Disk entries are written whole (a reader that meets a file of the wrong
// length ignores it); only the eviction is serialised. Background work (eviction, prefetch)
// runs on threads this module owns; _stop_cover_jobs() ends and joins them at quit.
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>

namespace ostrel {

inline constexpr int _COVER_DISK_CACHE_MAX_FILES = 800;
// 800 covers of 80 x 80 take 10 MB; the rest is room for what else the folder holds.
inline constexpr qint64 _COVER_DISK_CACHE_MAX_BYTES = 16ll * 1024 * 1024;
// Successful writes between two evictions.
inline constexpr int _COVER_DISK_EVICT_EVERY = 50;

// The cache folder (created on first use), or "" when it cannot be made: the cache is then
// off for the rest of the process; downloads still work.
QString _cover_disk_cache_dir();
// "<dir>/<sha1 of 'url|size' in lower-case hex>.bin", or "" when the cache is off.
QString _cover_disk_cache_path(const QString& url, int size);
// The stored bytes (the entry becomes the most recently used), or nothing.
std::optional<QByteArray> _cover_disk_cache_get(const QString& url, int size);
// Stores the bytes; every 50th successful write starts an eviction in the background.
void _cover_disk_cache_put(const QString& url, int size, const QByteArray& data);
// Trims the folder to its most recently used entries within its count and size.
void _cover_disk_cache_evict_if_needed();

// A size x size Rgb565Image of the picture at `url` (from the disk cache when it holds an
// entry of the right length, else downloaded, stretched to the square and stored), or
// nothing. Blocks for the download, or for the same picture's download another thread runs.
std::optional<QByteArray> _spot_fetch_cover_rgb565(const QString& url, int size);
std::optional<QByteArray> _spot_fetch_one_thumb(const QString& url, int size = 32);

// URL -> 32 x 32 thumbnail, oldest first. Each call is atomic with respect to the others.
class ThumbCache {
 public:
  std::optional<QByteArray> get(const QString& url) const;
  bool contains(const QString& url) const;
  void insert(const QString& url, const QByteArray& pixels);
  void clear();
  int size() const;
  // Drops the `count` oldest entries.
  void drop_oldest(int count);
  QStringList urls() const;  // oldest first

 private:
  mutable std::mutex _m;
  QStringList _order;
  QHash<QString, QByteArray> _pixels;
};
ThumbCache& _spot_thumb_cache();

// Returns at once; downloads the given URLs that are neither empty nor cached yet, four at a
// time, into the thumbnail cache.
void _spot_prefetch_thumbs(const QStringList& urls);

// Quit: running downloads of this module give up, background jobs are joined, and nothing
// new starts.
void _stop_cover_jobs();

// Tests: the cache folder is worked out again, the write counter starts at 0, failures are
// forgotten, jobs may start again.
void _reset_cover_cache_for_tests();
// Tests: waits for the background jobs started so far.
void _wait_cover_jobs_for_tests();

}  // namespace ostrel
