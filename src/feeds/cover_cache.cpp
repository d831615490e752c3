/*
 * Gets square cover pixels by trying the disk first, then joining a download of the same picture
 * already running, and only then downloading. Callers of one URL and size meet in a shared flight
 * record, whose owner stores the file, notes success or failure and wakes the others. Prefetch and
 * eviction run as background jobs that check one stop flag, which also makes waiting callers give
 * up. Separate mutexes guard the folder, the job start, the flights with the failure list, and
 * each flight's result.
 */
#include "feeds/cover_cache.h"

#include "core/disk_cache.h"
#include "core/fetch_failures.h"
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
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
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

// The entries, and what a writer ended by a kill left behind.
const DiskCacheLimits kCoverLimits{_COVER_DISK_CACHE_MAX_FILES, _COVER_DISK_CACHE_MAX_BYTES,
                                   {QStringLiteral("*.bin"), QStringLiteral("*.part")}};
// Pictures that could not be had lately; the oldest is forgotten first.
constexpr int kFailedMax = 512;
FetchFailures& failures() {
  static FetchFailures f(kFailedMax);
  return f;
}

// One download of a picture at a time: whoever asks while it runs waits for its result.
struct Flight {
  // Guards `done` and `pixels`; `pixels` counts only once `done` is true, and stays empty after a
  // failed download.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<QByteArray> pixels;
};

// Guards the map and also failures(), so both can be checked and changed in one step.
std::mutex g_flights_mutex;
QHash<QString, std::shared_ptr<Flight>> g_flights;

// Fetches the body, decodes it with the wanted square as size hint and packs it. On failure `why`
// tells the caller how to record it: the fetch fills it in for a missing body, this function for a
// body that gives no picture.
std::optional<QByteArray> download_cover(const QString& url, int size, FetchFailure* why) {
  const std::optional<QByteArray> body = _fetch_image_body(url, 5.0, &keep_going, why);
  if (!body) return std::nullopt;
  std::optional<QByteArray> pixels =
      _image_to_rgb565(_decode_image_bytes(*body, QStringLiteral("the cover at ") + url, QSize(size, size)), size, size);
  if (!pixels) *why = FetchFailure::Refused;  // not a picture, or one the decoder refuses
  return pixels;
}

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
    // The flag is already set here, so a folder that cannot be made is remembered as "" and not
    // tried again at each lookup.
    const QString dir = ART_CACHE_DIR();
    g_dir = (!dir.isEmpty() && QDir().mkpath(dir) && QFileInfo(dir).isDir()) ? dir : QString();
  }
  return g_dir;
}

QString _cover_disk_cache_path(const QString& url, int size) {
  const QString dir = _cover_disk_cache_dir();
  if (dir.isEmpty()) return QString();
  // The size is part of the key, so the 32 and 80 pixel forms of one URL get separate files.
  // Hashing turns any URL into a plain file name of fixed length.
  const QByteArray key = (url + QLatin1Char('|') + QString::number(size)).toUtf8();
  const QString name = QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex());
  return dir + QLatin1Char('/') + name + QStringLiteral(".bin");
}

std::optional<QByteArray> _cover_disk_cache_get(const QString& url, int size) {
  const QString path = _cover_disk_cache_path(url, size);
  if (path.isEmpty()) return std::nullopt;
  // Recency is the modification time: a cover shown often must survive the eviction. An
  // entry longer than the size's pixels is not read at all (it is fetched again).
  return _read_disk_cache_entry(path, qint64(size) * size * 2);
}

void _cover_disk_cache_put(const QString& url, int size, const QByteArray& data) {
  const QString path = _cover_disk_cache_path(url, size);
  if (path.isEmpty()) return;
  // The writer never waits for the eviction: it runs in the background now and then.
  if (!_store_disk_cache_entry(path, data, kCoverLimits, false)) return;
  // fetch_add returns the count before this write, hence the + 1: the 50th write reads 49, reaches
  // 50 and starts the eviction.
  if (_cover_disk_evict_counter.fetch_add(1) + 1 >= _COVER_DISK_EVICT_EVERY) {
    _cover_disk_evict_counter.store(0);
    start_job(&_cover_disk_cache_evict_if_needed, QStringLiteral("cover cache eviction"));
  }
}

void _cover_disk_cache_evict_if_needed() {
  std::lock_guard<std::mutex> lock(_cover_disk_evict_lock);
  const QString dir = _cover_disk_cache_dir();
  if (dir.isEmpty()) return;
  _trim_disk_cache(dir, kCoverLimits);
}

std::optional<QByteArray> _spot_fetch_cover_rgb565(const QString& url, int size) {
  // The upper bound also keeps the byte count within an int: 4096 x 4096 x 2 is 33,554,432.
  if (url.isEmpty() || size < 1 || size > 4096) return std::nullopt;
  const int expected = size * size * 2;
  if (std::optional<QByteArray> hit = _cover_disk_cache_get(url, size)) {
    // Two bytes per pixel, so size 32 needs exactly 2048 bytes. An entry of another length counts
    // as a miss and is downloaded again.
    if (hit->size() == expected) return hit;
  }
  if (!keep_going()) return std::nullopt;
  const QString key = url + QLatin1Char('|') + QString::number(size);
  std::shared_ptr<Flight> flight;
  bool mine = false;
  {
    std::lock_guard<std::mutex> lock(g_flights_mutex);
    // Checked under the lock that the owner holds while it removes its flight and records the
    // failure, so a caller arriving here sees either the running flight or its recorded outcome.
    if (failures().waiting(key)) return std::nullopt;
    std::shared_ptr<Flight>& slot = g_flights[key];
    if (!slot) {
      slot = std::make_shared<Flight>();
      mine = true;
    }
    // Takes a share of its own: `slot` refers into the hash, which other threads may change once
    // the lock is released.
    flight = slot;
  }
  // Stopping does not notify the flights, so a waiter wakes every 100 ms to look at the stop flag
  // itself.
  if (!mine) {
    std::unique_lock<std::mutex> l(flight->m);
    while (!flight->done && keep_going()) flight->cv.wait_for(l, std::chrono::milliseconds(100));
    return flight->done ? flight->pixels : std::nullopt;
  }
  std::optional<QByteArray> pixels;
  // The reason recorded if the download ends without setting one.
  FetchFailure why = FetchFailure::Transient;
  run_contained([&] { pixels = download_cover(url, size, &why); }, QStringLiteral("cover download"));
  // Stored before the flight is removed, so a caller that comes after the removal can find the
  // file.
  if (pixels) _cover_disk_cache_put(url, size, *pixels);
  {
    std::lock_guard<std::mutex> lock(g_flights_mutex);
    g_flights.remove(key);
    // Given up for quit is not a failure of the picture.
    if (pixels) failures().succeeded(key);
    else if (keep_going()) failures().failed(key, why);
  }
  {
    // Waiters hold their own share of the flight, so they still get the result though it has left
    // the map.
    std::lock_guard<std::mutex> l(flight->m);
    flight->pixels = pixels;
    flight->done = true;
  }
  flight->cv.notify_all();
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
  // A URL inserted again gets new pixels but keeps its place in the order, so the list holds each
  // URL once and matches the hash's keys.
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
    // Skips repeats within the request as well as URLs already in memory.
    if (!u.isEmpty() && !todo.contains(u) && !_spot_thumb_cache().contains(u)) todo.append(u);
  }
  if (todo.isEmpty()) return;
  start_job(
      [todo] {
        // The mutex and the queue live on the job's stack and the workers use them by reference,
        // so the job must join the workers before it returns.
        std::mutex m;
        std::deque<QString> queue(todo.begin(), todo.end());
        auto worker = [&] {
          for (;;) {
            QString url;
            {
              std::lock_guard<std::mutex> lock(m);
              // Stopping is noticed between pictures; URLs still queued are then dropped.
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
        // If not even one thread could be started, the job's own thread works through the queue.
        if (pool.empty()) worker();
        for (std::thread& t : pool) t.join();
      },
      QStringLiteral("thumbnail prefetch"));
}

void _stop_cover_jobs() {
  {
    // start_job checks the flag under this same mutex, so a job is either started before the flag
    // is set, and joined below, or refused.
    std::lock_guard<std::mutex> lock(g_jobs_mutex);
    g_stopping.store(true);
  }
  // Joined with the mutex released: a running prefetch may store a cover and call start_job, which
  // needs that mutex to finish.
  jobs().join_all();
}

void _reset_cover_cache_for_tests() {
  // Jobs end first, so none is still using the state cleared below.
  jobs().join_all();
  {
    std::lock_guard<std::mutex> lock(g_flights_mutex);
    failures().clear();
  }
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  g_dir_known = false;
  g_dir.clear();
  _cover_disk_evict_counter.store(0);
  g_stopping.store(false);
}

void _wait_cover_jobs_for_tests() { jobs().join_all(); }

}  // namespace ostrel
