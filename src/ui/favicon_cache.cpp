#include "ui/favicon_cache.h"

#include "core/off_gui.h"

#include "core/disk_cache.h"
#include "core/fetch_failures.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/owned_threads.h"
#include "core/paths.h"
#include "core/picture_decoder.h"
#include "core/settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace ostrel {

const std::array<std::pair<const char*, const char*>, 28> _PLUGIN_FAVICON_MAP = {{
    {"photoshop", "adobe.com"},
    {"premiere", "adobe.com"},
    {"govee", "govee.com"},
    {"bambu", "bambulab.com"},
    {"zoom", "zoom.us"},
    {"discord", "discord.com"},
    {"spotify", "spotify.com"},
    {"obs", "obsproject.com"},
    {"hue", "philips-hue.com"},
    {"philips", "philips-hue.com"},
    {"nanoleaf", "nanoleaf.me"},
    {"wled", "kno.wled.ge"},
    {"voicemod", "voicemod.net"},
    {"teams", "microsoft.com"},
    {"meet", "meet.google.com"},
    {"overwatch", "overwatch.blizzard.com"},
    {"home assistant", "home-assistant.io"},
    {"hass", "home-assistant.io"},
    {"elgato", "elgato.com"},
    {"streamlabs", "streamlabs.com"},
    {"twitch", "twitch.tv"},
    {"youtube", "youtube.com"},
    {"claude", "claude.ai"},
    {"cursor", "cursor.com"},
    {"github", "github.com"},
    {"canvas", "instructure.com"},
    {"vlc", "videolan.org"},
    {"openrgb", "openrgb.org"},
}};

namespace {

constexpr double kFetchTimeoutS = 10.0;
constexpr qint64 kMaxIconBytes = 1 << 20;
// The service is asked for 64 px icons.
constexpr int kFaviconPx = 64;

// Domains whose icon could not be had lately, each at the service it was asked of: not asked
// for again at every batch, while a service the user points to instead is asked at once.
// Bounded like the cache: the oldest failure is forgotten first.
FetchFailures& failures() {
  static FetchFailures f(FAVICON_CACHE_FILES);
  return f;
}

// One lock per domain: this batch and another fetch of the same domain never write one
// cache file at once, and the second finds the first one's file.
std::shared_ptr<std::mutex> domain_lock(const QString& domain) {
  static std::mutex guard;
  static std::map<QString, std::shared_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> g(guard);
  auto& m = locks[domain];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// The favicon batches' threads; at quit a download in flight is aborted and the domains
// left are skipped.
class FaviconBatches {
 public:
  ~FaviconBatches() { stop(); }
  void start(std::function<void()> body) { _threads.start(std::move(body)); }
  void stop() {
    _stopping = true;
    _threads.join_all();
    _stopping = false;
  }
  bool stopping() const { return _stopping.load(); }
  int running() const { return _threads.running(); }

 private:
  OwnedThreads _threads;
  std::atomic<bool> _stopping{false};
};

FaviconBatches& batches() {
  static FaviconBatches b;
  // However the program ends, downloads in flight end with the other background work,
  // while the folders and the application they use still exist.
  static const bool hooked = (_stop_with_off_gui_work([] { batches().stop(); }), true);
  (void)hooked;
  return b;
}

QString service_base() {
  QString base = open_settings()->value(QString::fromLatin1(FAVICON_SERVICE_KEY)).toString().trimmed();
  if (base.isEmpty()) base = QString::fromLatin1(FAVICON_SERVICE_DEFAULT);
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base;
}

}  // namespace

QString _favicon_path(const QString& domain) {
  return QDir(ICON_CACHE_DIR()).filePath(QStringLiteral("favicon_%1.png").arg(domain));
}

bool _favicon_domain_valid(const QString& domain) {
  static const QRegularExpression re(QStringLiteral("^[a-z0-9.-]{1,253}$"));
  return re.match(domain).hasMatch() && domain != QLatin1String(".") && domain != QLatin1String("..");
}

QString _fetch_favicon(const QString& domain_in) {
  const QString domain = domain_in.trimmed().toLower();
  if (!_favicon_domain_valid(domain)) {
    qDebug("favicon fetch failed: %s", qPrintable(domain_in));
    return QString();
  }
  const QString path = _favicon_path(domain);
  auto lock = domain_lock(domain);
  std::lock_guard<std::mutex> held(*lock);
  if (QFile::exists(path)) {
    _touch_disk_cache_entry(path);  // used again: among the last to go
    return path;
  }
  const QString base = service_base();
  const QString failure_key = base + QLatin1Char('\n') + domain;
  if (failures().waiting(failure_key)) return QString();
  QDir().mkpath(ICON_CACHE_DIR());
  bool ok = false;
  bool given_up = false;
  FetchFailure why = FetchFailure::Transient;
  run_contained(
      [&] {
        HttpClient http;
        HttpRequest req;
        req.url = base + QStringLiteral("/s2/favicons?domain=") + domain + QStringLiteral("&sz=64");
        req.timeout_s = kFetchTimeoutS;
        req.follow_redirects = true;
        req.max_redirects = 3;
        req.max_body_bytes = kMaxIconBytes;
        req.on_progress = [](qint64, qint64) { return !batches().stopping(); };
        const HttpResponse res = http.request(req);
        given_up = batches().stopping();
        if (!res.ok() || res.too_large) {
          why = _fetch_failure_of(res);
          return;
        }
        // An error page or a placeholder text is not an icon, nor is a picture above the pixel
        // limit: keep only what decodes.
        if (res.body.isEmpty() ||
            _decode_picture_bytes(res.body, QSize(kFaviconPx, kFaviconPx), QStringLiteral("the favicon of ") + domain)
                .isNull()) {
          why = FetchFailure::Refused;
          return;
        }
        // Whole, through a file of its own; the cache keeps its most recently used icons.
        static const DiskCacheLimits limits{FAVICON_CACHE_FILES, FAVICON_CACHE_BYTES, {QStringLiteral("favicon_*")}};
        ok = _store_disk_cache_entry(path, res.body, limits);
      },
      QStringLiteral("favicon fetch"));
  if (ok && QFileInfo(path).size() > 0) {
    failures().succeeded(failure_key);
    return path;
  }
  qDebug("favicon fetch failed: %s", qPrintable(domain));
  if (!given_up) failures().failed(failure_key, why);
  if (QFile::exists(path) && QFileInfo(path).size() == 0) QFile::remove(path);
  return QString();
}

void _stop_favicon_fetches() { batches().stop(); }

int _favicon_batches_running() { return batches().running(); }

void _forget_favicon_failures_for_tests() { failures().clear(); }

QString _plugin_favicon_domain(const QString& name) {
  const QString low = name.toLower();
  for (const auto& row : _PLUGIN_FAVICON_MAP) {
    if (low.contains(QLatin1String(row.first))) return QString::fromLatin1(row.second);
  }
  return QString();
}

void _fetch_favicons_async(const QStringList& domains, QObject* context,
                           std::function<void(const QHash<QString, QString>&)> done) {
  struct Batch {
    QHash<QString, QString> results;  // written by the worker only, read after it ends
    std::atomic<bool> done{false};
  };
  auto batch = std::make_shared<Batch>();
  QStringList unique;
  for (const QString& d : domains) {
    if (!unique.contains(d)) unique.append(d);
  }
  batches().start([batch, unique] {
    run_contained(
        [&] {
          for (const QString& d : unique) {
            if (batches().stopping()) break;
            const QString path = _fetch_favicon(d);
            if (!path.isEmpty()) batch->results.insert(d, path);
          }
        },
        QStringLiteral("favicon batch"));
    batch->done.store(true);
  });

  QPointer<QObject> alive(context);
  const bool has_context = context != nullptr;
  auto* timer = new QTimer(QCoreApplication::instance());
  timer->setInterval(200);
  QObject::connect(timer, &QTimer::timeout, timer, [batch, timer, alive, has_context, done] {
    if (!batch->done.load()) return;
    timer->stop();
    timer->deleteLater();
    if (has_context && !alive) return;  // its owner is gone: the results have nowhere to go
    run_contained([&] { done(batch->results); }, QStringLiteral("favicon results"));
  });
  timer->start();
}

void _apply_favicons_async(const QList<QPair<QLabel*, QString>>& swaps, int size) {
  if (swaps.isEmpty()) return;
  QList<QPair<QPointer<QLabel>, QString>> pairs;
  QStringList domains;
  for (const auto& s : swaps) {
    pairs.append({QPointer<QLabel>(s.first), s.second});
    domains.append(s.second);
  }
  _fetch_favicons_async(domains, nullptr, [pairs, size](const QHash<QString, QString>& results) {
    // The cached files are outside data: decoded off the window's thread, then set on the
    // labels that are still there.
    run_off_gui<QHash<QString, QImage>>(
        QCoreApplication::instance(),
        [results, size] {
          QHash<QString, QImage> images;
          for (auto it = results.constBegin(); it != results.constEnd(); ++it) {
            const QImage img = _decode_picture_file(it.value(), QSize(size, size));
            if (!img.isNull())
              images.insert(it.key(), img.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
          }
          return images;
        },
        [pairs](QHash<QString, QImage> images) {
          for (const auto& pair : pairs) {
            const QImage img = images.value(pair.second);
            if (img.isNull()) continue;
            if (!pair.first) return;  // a label is gone: leave the rest as they are
            pair.first->setPixmap(QPixmap::fromImage(img));
          }
        });
  });
}

}  // namespace ostrel
