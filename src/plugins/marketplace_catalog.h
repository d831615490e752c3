#pragma once
// The marketplace's list of installable packages: the first-party packages beside the program
// (read on the caller's thread) and the remote catalog (a worker thread, with a fallback
// location and the legacy web-service list behind it), their platform and badge flags, and
// the picture cache. Runs no package code.
#include "core/json.h"
#include "plugins/market_workers.h"

#include <QHostAddress>
#include <QImage>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace ostrel {

// One package of the catalog, as a JSON object (fields the catalog leaves out read as empty).
using CatalogEntry = Json;
using CatalogList = std::vector<CatalogEntry>;

// The first-party tables. No first-party package ships beside the program yet, so they are
// empty; a package listed nowhere gets the category "Utilities".
const std::map<QString, QString>& _BUNDLED_CATEGORY();
const QStringList& _BUNDLED_FEATURED();
const std::set<QString>& _BUNDLED_HIDDEN();
const std::set<QString>& _BUNDLED_COMING_SOON();
// Tests give the tables rows (the product never calls this).
void _set_bundled_tables_for_tests(std::map<QString, QString> category, QStringList featured,
                                   std::set<QString> hidden, std::set<QString> coming_soon);

// Texts whose presence in a package's Python sources marks it as Windows-only.
const QStringList& _WIN_ONLY_SIGNALS();

std::vector<CatalogEntry> _scan_bundled_catalog();
bool _pkg_is_v2(const QString& package_dir, const Json& manifest);
bool _pkg_linux_ok(const QString& package_dir, const Json& manifest);
QString _current_os_token();
bool _os_compatible(const CatalogEntry& entry);

// The catalog locations in the order tried: the primary (OSTREL_PLUGIN_CATALOG, else the
// maker web service's catalog) and the fallback (OSTREL_PLUGIN_CATALOG_FALLBACK, else the
// static list in the maker's public plugin repository). A variable set to "" removes its
// location. The variables are read once.
QStringList _catalog_locations();
inline constexpr const char* DEFAULT_CATALOG_FALLBACK =
    "https://raw.githubusercontent.com/ostrel-io/ostrel-plugins/main/plugins.json";
void _reset_catalog_locations_for_tests();

// The picture cache file of an entry: <plugin_cache>/<safe id>-<safe version>.png.
QString _plugin_image_cache_path(const CatalogEntry& entry);
// A catalog picture decoded from its file (whatever its format), or a null image for
// anything but a regular file of a sane size. Reads a disk: never on the GUI thread.
QImage _read_catalog_picture(const QString& path);

// Where the catalog itself came from: its address as the program was told it (the location,
// or the maker service's address for its legacy list), never the address of whatever answered,
// which is a proxy's when one is in the path. Empty when not known.
struct CatalogHome {
  QUrl url;
};
// May a catalog picture for `url` be fetched from `address` (the server's own, checked after
// resolving, at every redirect)? Over https from a public address, yes. From the catalog's own
// origin (scheme, host name and port as its address names them) also over http, at a public
// address, or at the very address the catalog's location names as a number. Nothing else: a
// catalog never makes the program reach into the local network (a router's page, a printer,
// the host of a proxy) on its behalf, with or without a proxy.
bool _catalog_picture_allowed(const CatalogHome& home, const QUrl& url, const QHostAddress& address);

class _MarketplaceFetchWorker : public MarketWorker {
  Q_OBJECT
 public:
  explicit _MarketplaceFetchWorker(QObject* parent = nullptr);
  ~_MarketplaceFetchWorker() override;

  // The two catalog locations in order: the entries, or nothing with the last failure's text.
  std::optional<std::vector<CatalogEntry>> _fetch_github(QString* reason);
  // Caches one entry's web picture and points its `image` at the file ("" on failure, and
  // for anything but an http(s) address), fetched only where _catalog_picture_allowed lets
  // it for the catalog the last _fetch_github brought. One fetch of a picture at a time (two
  // workers share it), and one that failed is not fetched again for a while.
  void _cache_plugin_image(CatalogEntry& entry);
  const CatalogHome& catalog_home() const { return _home; }

 signals:
  void finished(const ostrel::CatalogList& entries);
  void error(const QString& text);

 protected:
  void run() override;

 private:
  CatalogHome _home;
};

inline constexpr qint64 CATALOG_IMAGE_MAX = 3145728;
// The picture cache keeps the most recently used pictures within these: a catalog that names
// a large picture for every entry, or a new file at every version, does not fill the disk.
inline constexpr int CATALOG_PICTURE_CACHE_FILES = 500;
inline constexpr qint64 CATALOG_PICTURE_CACHE_BYTES = 64ll * 1024 * 1024;
// How long a picture that could not be had is not fetched again.
inline constexpr int CATALOG_PICTURE_RETRY_AFTER_S = 600;

}  // namespace ostrel

Q_DECLARE_METATYPE(ostrel::CatalogList)
