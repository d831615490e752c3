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

#include <functional>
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
// anything but a regular file of a sane size; a larger picture is decoded to cover `box`.
// Reads a disk: never on the GUI thread.
QImage _read_catalog_picture(const QString& path, const QSize& box = QSize(1600, 1600));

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

// The most entries a catalog brings in: the Discover page shows at most this many plugins, and
// what a catalog lists beyond them is left out (and logged). A catalog is a few dozen packages;
// one of thousands is a fault or an attack, and every entry costs the window a tile.
inline constexpr int CATALOG_MAX_ENTRIES = 500;
// The entries of a remote catalog list as the program keeps them: its objects that have a
// non-empty id, in order, the first CATALOG_MAX_ENTRIES of them, each holding only the fields
// the program reads, its texts cut to what a page shows or searches. A picture is kept only as
// a web address, with the address of the catalog it came from (`home`); nothing else an entry
// names is kept (a package folder, a file). `listed` (when given) receives how many usable
// entries the list held, beyond the bound too.
CatalogList _catalog_entries_kept(const Json& list, const CatalogHome& home, int* listed = nullptr);
// One entry as the door keeps it.
CatalogEntry _catalog_entry_kept(const Json& entry, const CatalogHome& home);
// A catalog's bytes read into what the door keeps, by a parse that builds only that: the
// document itself when it is an array, else its `plugins` member (none: an empty list), of
// which the first CATALOG_MAX_ENTRIES items are read (more are logged as left out).
// Nothing, with `reason` set, for bytes that are no JSON (or nested deeper than any JSON the
// program reads) and for a catalog that is no list. `legacy`: the maker's legacy list, an
// object that must also say `success` true. Any thread.
std::optional<CatalogList> _read_catalog_list(const char* begin, const char* end, const CatalogHome& home,
                                              QString* reason = nullptr, bool legacy = false);
// Where a catalog entry's picture comes from: a file of a first-party package beside the
// program, or the web address of a remote entry, cached in `file`. Empty for none.
struct CatalogPicture {
  QString file;     // the picture on disk (for a remote entry, its cache file, there or not)
  QString url;      // a remote entry's web address; empty for a local file
  CatalogHome home; // the catalog the remote entry came from
  bool empty() const { return file.isEmpty(); }
};
CatalogPicture _catalog_picture_of(const CatalogEntry& entry);
// Caches the web picture of `picture` in its file, unless the file is there already (then it
// counts as used now): fetched only where _catalog_picture_allowed lets it, one fetch of a file
// at a time, not again for a while after the way to it failed (core/fetch_failures.h), at most
// CATALOG_IMAGE_MAX bytes kept, the cache kept within its bounds (below). False (and logged at
// debug level, naming `what`) when it could not be cached. `cancelled` (when given) ends a
// download. Never on the GUI thread.
bool _cache_catalog_picture(const CatalogPicture& picture, const QString& what,
                            const std::function<bool()>& cancelled = {});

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
  // askers share it), and one that failed is not fetched again for a while. The fetch itself
  // no longer caches pictures: the Discover page asks for each one when its tile is shown.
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

}  // namespace ostrel

Q_DECLARE_METATYPE(ostrel::CatalogList)
