#pragma once
// The favicon cache: small web icons of outside services and plugins, one file per domain in
// the config folder's icon_cache, fetched once from a public favicon lookup service and kept
// (the most recently used, within the cache's count and size). A domain whose icon could not
// be had is left alone for a while (core/fetch_failures.h: ten minutes when the answer was
// refused, a growing wait from 15 s when the way failed).
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <array>
#include <functional>
#include <utility>

class QLabel;
class QObject;

namespace ostrel {

// Settings key holding the favicon service's base address (scheme and host); the lookup path
// "/s2/favicons" is appended.
inline constexpr const char* FAVICON_SERVICE_KEY = "favicon_service_base";
inline constexpr const char* FAVICON_SERVICE_DEFAULT = "https://www.google.com";

// (keyword, web domain), first match wins.
extern const std::array<std::pair<const char*, const char*>, 28> _PLUGIN_FAVICON_MAP;

inline constexpr int FAVICON_CACHE_FILES = 256;
inline constexpr qint64 FAVICON_CACHE_BYTES = 8ll * 1024 * 1024;

// icon_cache/favicon_<domain>.png (the file may not exist).
QString _favicon_path(const QString& domain);

// Only letters, digits, dots and hyphens (after lower-casing) reach a URL or a file name.
bool _favicon_domain_valid(const QString& domain);

// Blocking, for worker threads: the cached file's path, downloading it first when missing;
// empty when no icon could be had. Only a 2xx answer that decodes as an image is kept.
QString _fetch_favicon(const QString& domain);

// The domain of the first keyword found in the lower-cased plugin name; empty when none.
QString _plugin_favicon_domain(const QString& name);

// Fetches the icons of `domains` on one background thread (stopped at quit like every batch),
// then calls `done` on the GUI thread with domain -> cached file for each success; nothing
// is called when `context` (when given) is gone by then. Returns at once.
void _fetch_favicons_async(const QStringList& domains, QObject* context,
                           std::function<void(const QHash<QString, QString>&)> done);

// Fetches the missing icons on one background thread, then (on the GUI thread) sets each
// still-existing label's picture scaled to size x size. Returns at once.
void _apply_favicons_async(const QList<QPair<QLabel*, QString>>& swaps, int size = 22);

// Quit: aborts the downloads in flight, skips the domains left and joins every batch's
// thread. Batches started afterwards run normally.
void _stop_favicon_fetches();
// Batch threads still fetching.
int _favicon_batches_running();
// Tests: the domains that failed are forgotten (as after a success).
void _forget_favicon_failures_for_tests();

}  // namespace ostrel
