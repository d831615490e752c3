#include "feeds/cover_cache.h"

#include "core/log.h"
#include "core/owned_threads.h"
#include "core/paths.h"
#include "feeds/rgb565_image.h"
#include "feeds/shared_http.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

namespace ostrel {

namespace {

std::mutex g_dir_mutex;
bool g_dir_known = false;
QString g_dir;

std::mutex _cover_disk_evict_lock;
std::atomic<int> _cover_disk_evict_counter{0};

std::mutex g_jobs_mutex;  // a job never starts after the quit's join began
std::atomic<bool> g_stopping{false};
OwnedThreads& jobs() {
  static OwnedThreads threads;
  return threads;
}

bool keep_going() { return !g_stopping.load(); }

void start_job(std::function<void()> body, const QString& what) {
  std::lock_guard<std::mutex> lock(g_jobs_mutex);
  if (g_stopping.load()) return;
  jobs().start([body = std::move(body), what] { run_contained(body, what); });
}

}  // namespace

QString _cover_disk_cache_dir() {
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  if (!g_dir_known) {
    g_dir_known = true;
    const QString dir = ART_CACHE_DIR();
    g_dir = (!dir.isEmpty() && QDir().mkpath(dir) && QFileInfo(dir).isDir()) ? dir : QString();
  }
  return g_dir;
}

QString _cover_disk_cache_path(const QString& url, int size) {
  const QString dir = _cover_disk_cache_dir();
  if (dir.isEmpty()) return QString();
  const QByteArray key = (url + QLatin1Char('|') + QString::number(size)).toUtf8();
  const QString name = QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex());
  return dir + QLatin1Char('/') + name + QStringLiteral(".bin");
}

std::optional<QByteArray> _cover_disk_cache_get(const QString& url, int size) {
  const QString path = _cover_disk_cache_path(url, size);
  if (path.isEmpty()) return std::nullopt;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray data = f.readAll();
  if (f.error() != QFileDevice::NoError) return std::nullopt;
  // Recency is the modification time: a cover shown often must survive the eviction.
  const QDateTime now = QDateTime::currentDateTime();
  f.setFileTime(now, QFileDevice::FileModificationTime);
  f.setFileTime(now, QFileDevice::FileAccessTime);
  return data;
}

void _cover_disk_cache_put(const QString& url, int size, const QByteArray& data) {
  const QString path = _cover_disk_cache_path(url, size);
  if (path.isEmpty()) return;
  // Written aside and renamed over the entry, so no reader meets half a file.
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return;
  if (f.write(data) != data.size() || !f.commit()) return;
  if (_cover_disk_evict_counter.fetch_add(1) + 1 >= _COVER_DISK_EVICT_EVERY) {
    _cover_disk_evict_counter.store(0);
    start_job(&_cover_disk_cache_evict_if_needed, QStringLiteral("cover cache eviction"));
  }
}

void _cover_disk_cache_evict_if_needed() {
  std::lock_guard<std::mutex> lock(_cover_disk_evict_lock);
  const QString dir = _cover_disk_cache_dir();
  if (dir.isEmpty()) return;
  struct Entry {
    QString path;
    qint64 mtime;
  };
  std::vector<Entry> entries;
  const QFileInfoList infos = QDir(dir).entryInfoList({QStringLiteral("*.bin")}, QDir::Files, QDir::Name);
  for (const QFileInfo& fi : infos) {
    const QDateTime m = fi.lastModified();
    if (!m.isValid()) continue;  // vanished meanwhile
    entries.push_back({fi.absoluteFilePath(), m.toMSecsSinceEpoch()});
  }
  if (static_cast<int>(entries.size()) <= _COVER_DISK_CACHE_MAX_FILES) return;
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  const size_t excess = entries.size() - _COVER_DISK_CACHE_MAX_FILES;
  for (size_t i = 0; i < excess; ++i) QFile::remove(entries[i].path);
}

std::optional<QByteArray> _spot_fetch_cover_rgb565(const QString& url, int size) {
  if (url.isEmpty() || size < 1) return std::nullopt;
  const int expected = size * size * 2;
  if (std::optional<QByteArray> hit = _cover_disk_cache_get(url, size)) {
    if (hit->size() == expected) return hit;
  }
  if (!keep_going()) return std::nullopt;
  const std::optional<QByteArray> body = _fetch_image_body(url, 5.0, &keep_going);
  if (!body) return std::nullopt;
  std::optional<QByteArray> pixels = _image_to_rgb565(_decode_image_bytes(*body, QStringLiteral("the cover at ") + url, QSize(size, size)), size, size);
  if (!pixels) return std::nullopt;
  _cover_disk_cache_put(url, size, *pixels);
  return pixels;
}

std::optional<QByteArray> _spot_fetch_one_thumb(const QString& url, int size) {
  return _spot_fetch_cover_rgb565(url, size);
}

std::optional<QByteArray> ThumbCache::get(const QString& url) const {
  std::lock_guard<std::mutex> lock(_m);
  auto it = _pixels.constFind(url);
  if (it == _pixels.constEnd()) return std::nullopt;
  return it.value();
}

bool ThumbCache::contains(const QString& url) const {
  std::lock_guard<std::mutex> lock(_m);
  return _pixels.contains(url);
}

void ThumbCache::insert(const QString& url, const QByteArray& pixels) {
  std::lock_guard<std::mutex> lock(_m);
  if (!_pixels.contains(url)) _order.append(url);
  _pixels.insert(url, pixels);
}

void ThumbCache::clear() {
  std::lock_guard<std::mutex> lock(_m);
  _order.clear();
  _pixels.clear();
}

int ThumbCache::size() const {
  std::lock_guard<std::mutex> lock(_m);
  return _order.size();
}

void ThumbCache::drop_oldest(int count) {
  std::lock_guard<std::mutex> lock(_m);
  for (int i = 0; i < count && !_order.isEmpty(); ++i) _pixels.remove(_order.takeFirst());
}

QStringList ThumbCache::urls() const {
  std::lock_guard<std::mutex> lock(_m);
  return _order;
}

ThumbCache& _spot_thumb_cache() {
  static ThumbCache cache;
  return cache;
}

void _spot_prefetch_thumbs(const QStringList& urls) {
  QStringList todo;
  for (const QString& u : urls) {
    if (!u.isEmpty() && !todo.contains(u) && !_spot_thumb_cache().contains(u)) todo.append(u);
  }
  if (todo.isEmpty()) return;
  start_job(
      [todo] {
        std::mutex m;
        std::deque<QString> queue(todo.begin(), todo.end());
        auto worker = [&] {
          for (;;) {
            QString url;
            {
              std::lock_guard<std::mutex> lock(m);
              if (queue.empty() || !keep_going()) return;
              url = queue.front();
              queue.pop_front();
            }
            run_contained(
                [&] {
                  if (std::optional<QByteArray> px = _spot_fetch_one_thumb(url)) _spot_thumb_cache().insert(url, *px);
                },
                QStringLiteral("thumbnail prefetch"));
          }
        };
        // A pool of four; its threads belong to this job, which joins them.
        std::vector<std::thread> pool;
        const int n = std::min<int>(4, static_cast<int>(todo.size()));
        for (int i = 0; i < n; ++i) {
          try {
            pool.emplace_back(worker);
          } catch (const std::system_error&) {
            break;  // no more threads: the ones there are (or this one) do the rest
          }
        }
        if (pool.empty()) worker();
        for (std::thread& t : pool) t.join();
      },
      QStringLiteral("thumbnail prefetch"));
}

void _stop_cover_jobs() {
  {
    std::lock_guard<std::mutex> lock(g_jobs_mutex);
    g_stopping.store(true);
  }
  jobs().join_all();
}

void _reset_cover_cache_for_tests() {
  jobs().join_all();
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  g_dir_known = false;
  g_dir.clear();
  _cover_disk_evict_counter.store(0);
  g_stopping.store(false);
}

void _wait_cover_jobs_for_tests() { jobs().join_all(); }

}  // namespace ostrel
