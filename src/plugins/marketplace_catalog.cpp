/*
 * Gathers marketplace entries from two sources, package folders on disk and remote JSON lists, and
 * downloads the pictures that remote entries name into a disk cache. The local scan reads each
 * plugin.json, derives flags from the package's files and sorts the result. The worker thread
 * tries the catalog locations in order, then the legacy list, and emits either finished or error
 * unless it was cancelled. The address a list was asked from is kept in _home and later decides
 * which hosts its pictures may come from. Process-wide state sits in function-local statics: the
 * tables, the catalog locations and the per-file picture locks.
 */
#include "plugins/marketplace_catalog.h"

#include "core/fetch_failures.h"

#include "core/disk_cache.h"
#include "core/http_client.h"
#include "core/json_truth.h"
#include "core/maker_api.h"
#include "core/paths.h"
#include "core/picture_decoder.h"
#include "core/public_address.h"
#include "plugins/package_digest.h"
#include "plugins/plugin_manifest.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

namespace ostrel {

namespace {

// The accessors hand out references into the one instance, and the test setter assigns over it as
// a whole, so a reference taken earlier sees the new rows while iterators into the old ones are no
// longer valid.
struct Tables {
  std::map<QString, QString> category;
  QStringList featured;
  std::set<QString> hidden, coming_soon;
};
Tables& tables() {
  static Tables t;
  return t;
}

// `read` tells whether the two optionals have been filled from the environment; it is needed
// because an empty optional is itself a valid result of the reading.
struct Locations {
  std::mutex m;
  bool read = false;
  std::optional<QString> primary, fallback;  // nothing: the variable is not set
};
Locations& locations() {
  static Locations l;
  return l;
}

// Keeps an unset variable apart from one set to an empty text: the first gives nothing, so the
// default location applies, and the second gives an empty string, which removes the location from
// the list.
std::optional<QString> env_value(const char* name) {
  if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
  return QString::fromLocal8Bit(qgetenv(name));
}

// QString's own comparison goes by UTF-16 units, where a surrogate pair sorts before U+E000 to
// U+FFFF. Comparing UCS-4 gives true code point order: U+1F600 comes after U+FF01 here, though its
// first unit 0xD83D is the smaller number.
bool code_point_less(const QString& a, const QString& b) { return a.toUcs4() < b.toUcs4(); }

// A file that cannot be opened and one that is not JSON both give nothing. Valid JSON of another
// kind, such as an array or a number, does come back, so callers check is_object() themselves.
std::optional<Json> read_json_file(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  bool ok = false;
  Json j = json_parse(f.readAll().toStdString(), &ok);
  if (!ok) return std::nullopt;
  return j;
}

// Python's truth of a manifest value, for the "x or default" readings of the local scan.
QString text_or(const Json& m, const char* key, const QString& def) {
  // A key that is present but falsy, such as an empty version text, takes the default just as a
  // missing key does.
  const Json* v = json_member(m, key);
  return v && json_truthy(*v) ? json_to_qstring(*v) : def;
}

// An empty result stands for a missing or falsy id alike; the cache path puts "x" in its place.
QString entry_id(const Json& e) {
  const Json* v = json_member(e, "id");
  return v && json_truthy(*v) ? json_to_qstring(*v) : QString();
}

// Unwanted characters are dropped, not replaced, so no path separator survives: "../a b" becomes
// "..ab". The result can be empty, which the caller has to handle.
QString safe_name_part(const QString& text) {
  QString out;
  for (const QChar ch : text)
    if (ch.isLetterOrNumber() || ch == QLatin1Char('.') || ch == QLatin1Char('_') || ch == QLatin1Char('-')) out += ch;
  return out;
}

// The client's own error text wins; the status number is used only when there is no such text.
QString http_failure(const HttpResponse& r) {
  if (!r.error.isEmpty()) return r.error;
  return QStringLiteral("HTTP error %1").arg(r.status);
}

}  // namespace

const std::map<QString, QString>& _BUNDLED_CATEGORY() { return tables().category; }
const QStringList& _BUNDLED_FEATURED() { return tables().featured; }
const std::set<QString>& _BUNDLED_HIDDEN() { return tables().hidden; }
const std::set<QString>& _BUNDLED_COMING_SOON() { return tables().coming_soon; }

void _set_bundled_tables_for_tests(std::map<QString, QString> category, QStringList featured,
                                   std::set<QString> hidden, std::set<QString> coming_soon) {
  tables() = Tables{std::move(category), std::move(featured), std::move(hidden), std::move(coming_soon)};
}

// These are looked for as plain, case-sensitive substrings anywhere in a source, comments
// included. The wmi entry carries the word import because the three letters alone could also turn
// up inside longer words.
const QStringList& _WIN_ONLY_SIGNALS() {
  static const QStringList s = {
      QStringLiteral("winreg"),       QStringLiteral("win32api"),     QStringLiteral("win32con"),
      QStringLiteral("win32gui"),     QStringLiteral("win32com"),     QStringLiteral("win32process"),
      QStringLiteral("pythoncom"),    QStringLiteral("pycaw"),        QStringLiteral("comtypes"),
      QStringLiteral("winrt"),        QStringLiteral("msvcrt"),       QStringLiteral("import wmi"),
      QStringLiteral("ctypes.windll"), QStringLiteral("ctypes.WinDLL")};
  return s;
}

// Collects the widget.json paths the manifest points to, or those found under widgets/ when it
// names none, and answers true at the first one whose `ostw` is 2 or more.
bool _pkg_is_v2(const QString& package_dir, const Json& manifest) {
  const QDir pkg(package_dir);
  QStringList candidates;
  auto add = [&](const Json& id) {
    // Null is also what a list element without an id is turned into below, so such elements add no
    // path.
    if (id.is_null() || (id.is_string() && id.get<std::string>().empty())) return;
    candidates << pkg.filePath(QStringLiteral("widgets/%1/widget.json").arg(json_to_qstring(id)));
  };
  if (const Json* w = json_member(manifest, "widgets"); w && w->is_array()) {
    // Elements may be plain ids or objects with an id: ["clock", {"id": "cpu"}] gives
    // widgets/clock/widget.json and widgets/cpu/widget.json.
    for (const Json& el : *w) add(el.is_object() ? (json_member(el, "id") ? el["id"] : Json()) : el);
  } else if (w && w->is_object()) {
    for (auto it = w->begin(); it != w->end(); ++it) add(Json(it.key()));  // walking a map gives its keys
  }
  // The folder is listed only when the manifest gave no usable id. Ids that point to missing files
  // do not lead here; they are skipped in the loop below.
  if (candidates.isEmpty()) {
    QDir widgets(pkg.filePath(QStringLiteral("widgets")));
    if (!widgets.exists()) return false;
    // Plain files are listed as well; the path built from one cannot be opened and is passed over
    // later.
    const QStringList items = widgets.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QString& item : items) candidates << widgets.filePath(item + QStringLiteral("/widget.json"));
  }
  for (const QString& c : candidates) {
    const auto spec = read_json_file(c);
    if (!spec || !spec->is_object()) continue;
    const Json* ostw = json_member(*spec, "ostw");
    // A spec without `ostw` counts as generation 1 and so never makes the package v2, while a
    // value that cannot be read as a number rules out only this candidate.
    long long gen = 1;
    if (ostw) {
      const auto n = json_to_int64(*ostw, JsonNumber::Text);
      if (!n) continue;
      gen = *n;
    }
    if (gen >= 2) return true;
  }
  return false;
}

// A `platforms` array settles the question alone, and the sources are searched only when there is
// none. So ["Windows"] gives false even for portable code, and [" Linux "] gives true after
// trimming and lowering.
bool _pkg_linux_ok(const QString& package_dir, const Json& manifest) {
  if (const Json* p = json_member(manifest, "platforms"); p && p->is_array()) {
    for (const Json& e : *p) {
      const QString t = json_to_qstring(e).trimmed().toLower();
      if (t == QLatin1String("linux") || t == QLatin1String("all")) return true;
    }
    // An empty array ends here too and means not for Linux, unlike in _os_compatible, where an
    // empty array means every system.
    return false;
  }
  // Without this check a missing folder would yield no files and pass as compatible.
  if (!QFileInfo(package_dir).isDir()) return false;
  QDirIterator it(package_dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (!path.endsWith(QLatin1String(".py"))) continue;
    QFile f(path);
    // A source that cannot be opened does not count against the package.
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QString text = QString::fromUtf8(f.readAll());
    for (const QString& sig : _WIN_ONLY_SIGNALS())
      if (text.contains(sig)) return false;
  }
  // Also reached by a package that holds no Python file at all.
  return true;
}

// The tokens must stay lower case, since _os_compatible compares them with lowered platform names.
// A build for neither Windows nor macOS counts as linux.
QString _current_os_token() {
#if defined(Q_OS_WIN)
  return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
  return QStringLiteral("macos");
#else
  return QStringLiteral("linux");
#endif
}

// A missing, empty or non-array `platforms` means no restriction; otherwise one entry must name
// this system or "all".
bool _os_compatible(const CatalogEntry& entry) {
  const Json* p = json_member(entry, "platforms");
  if (!p || !p->is_array() || p->empty()) return true;
  const QString me = _current_os_token();
  for (const Json& e : *p) {
    const QString t = json_to_qstring(e).trimmed().toLower();
    if (t == QLatin1String("all") || t == me) return true;
  }
  return false;
}

// A folder without a readable manifest is skipped by itself, while an exception ends the loop. The
// entries gathered until then are still sorted and returned.
std::vector<CatalogEntry> _scan_bundled_catalog() {
  std::vector<CatalogEntry> out;
  try {
    QDir dir(_BUNDLED_PLUGINS_DIR());
    if (!dir.exists()) return out;
    QStringList names = dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    // Fixes the order in which entries with equal names finally appear, because the sort at the
    // end is stable.
    std::sort(names.begin(), names.end(), code_point_less);
    for (const QString& name : names) {
      const QString folder = dir.filePath(name);
      const QString manifest_path = QDir(folder).filePath(QStringLiteral("plugin.json"));
      if (!QFileInfo(manifest_path).isFile()) continue;
      const auto m = read_json_file(manifest_path);
      if (!m || !m->is_object()) continue;
      const QString id = text_or(*m, "id", QString());
      if (id.isEmpty() || _BUNDLED_HIDDEN().count(id)) continue;
      CatalogEntry e = Json::object();
      e["id"] = to_std(id);
      e["name"] = to_std(text_or(*m, "name", name));
      e["version"] = to_std(text_or(*m, "version", QStringLiteral("1.0.0")));
      e["author"] = to_std(text_or(*m, "author", QStringLiteral("Ostrel Works")));
      e["description"] = to_std(text_or(*m, "description", QString()));
      const auto cat = _BUNDLED_CATEGORY().find(id);
      e["category"] = to_std(cat != _BUNDLED_CATEGORY().end() ? cat->second : QStringLiteral("Utilities"));
      e["icon"] = to_std(text_or(*m, "icon", QString()));
      e["image_color"] = to_std(text_or(*m, "icon_color", QString()));
      const QString hero = QDir(folder).filePath(QStringLiteral("hero.jpg"));
      e["image"] = to_std(QFileInfo::exists(hero) ? hero : QString());
      e["plugin_filename"] = to_std(id);
      e["first_party"] = true;
      e["featured"] = _BUNDLED_FEATURED().contains(id);
      e["coming_soon"] = _BUNDLED_COMING_SOON().count(id) > 0;
      e["is_v2"] = _pkg_is_v2(folder, *m);
      e["linux_ok"] = _pkg_linux_ok(folder, *m);
      // Copied only when the manifest has it, so that its absence still reads as no restriction in
      // _os_compatible.
      if (const Json* p = json_member(*m, "platforms"); p && !p->is_null()) e["platforms"] = *p;
      // The presence of this key is what makes _catalog_picture_of take `image` as a file on disk
      // and not as a web address.
      e["_local_path"] = to_std(folder);
      out.push_back(std::move(e));
    }
  } catch (const std::exception& e) {
    qWarning().noquote() << QStringLiteral("[CATALOG] local scan failed:") << QString::fromUtf8(e.what());
  }
  const QStringList& featured = _BUNDLED_FEATURED();
  // Featured entries come first in the order of their table, the rest follow by lowered name. With
  // featured b, a and two others named Beta and alpha, the result is b, a, alpha, Beta. An index
  // of -1 means not featured, hence the two early returns.
  std::stable_sort(out.begin(), out.end(), [&](const CatalogEntry& a, const CatalogEntry& b) {
    const int fa = featured.indexOf(json_text(a, "id")), fb = featured.indexOf(json_text(b, "id"));
    if (fa >= 0 || fb >= 0) {
      if (fa < 0) return false;
      if (fb < 0) return true;
      return fa < fb;
    }
    return json_text(a, "name").toLower() < json_text(b, "name").toLower();
  });
  return out;
}

QStringList _catalog_locations() {
  Locations& l = locations();
  {
    std::lock_guard<std::mutex> lock(l.m);
    if (!l.read) {
      l.primary = env_value("OSTREL_PLUGIN_CATALOG");
      l.fallback = env_value("OSTREL_PLUGIN_CATALOG_FALLBACK");
      l.read = true;
    }
  }
  QStringList out;
  // Only the environment values are remembered; the default is built from maker_base_url() at each
  // call.
  const QString primary = l.primary ? *l.primary : maker_base_url() + QStringLiteral("/api/plugins/catalog");
  const QString fallback = l.fallback ? *l.fallback : QString::fromLatin1(DEFAULT_CATALOG_FALLBACK);
  // With both locations empty the list is empty, which _fetch_github reports as "no catalog url".
  if (!primary.isEmpty()) out << primary;
  if (!fallback.isEmpty()) out << fallback;
  return out;
}

void _reset_catalog_locations_for_tests() {
  std::lock_guard<std::mutex> lock(locations().m);
  // Clearing the flag is enough: the next call overwrites both values from the environment.
  locations().read = false;
}

// The version in the name gives a new release its own file instead of the old picture. Id "my
// clock" with version "1.2/3" becomes myclock-1.23.png, and without a version myclock-.png.
QString _plugin_image_cache_path(const CatalogEntry& entry) {
  QString id = safe_name_part(entry_id(entry));
  if (id.isEmpty()) id = QStringLiteral("x");
  const Json* v = json_member(entry, "version");
  // The version is part of a file name too: it keeps only what the id may keep.
  const QString version = v && !v->is_null() ? safe_name_part(json_to_qstring(*v)) : QString();
  return QDir(PLUGIN_CACHE_DIR()).filePath(QStringLiteral("%1-%2.png").arg(id, version));
}

QImage _read_catalog_picture(const QString& path, const QSize& box) {
  // Not a pipe or a device, which could keep the reader waiting for good.
  const QFileInfo info(path);
  // A file of exactly CATALOG_IMAGE_MAX bytes still passes, which matters because a longer
  // download is cut to that very size before it is stored.
  if (!info.isFile() || info.size() > CATALOG_IMAGE_MAX) return QImage();
  // A tile or the carousel shows it a few hundred pixels high: it is decoded no larger than
  // the box it covers, whatever size the file claims.
  return _decode_picture_file(path, box, PictureBox::Fill);
}

bool _catalog_picture_allowed(const CatalogHome& home, const QUrl& url, const QHostAddress& address) {
  // An IPv4 address seen as IPv6 (a dual-stack socket) is the same address.
  auto plain = [](const QHostAddress& a) {
    bool v4 = false;
    const quint32 n = a.toIPv4Address(&v4);
    return v4 ? QHostAddress(n) : a;
  };
  const bool public_address = _is_public_address(address);
  // An unknown home skips this branch, which leaves only https from a public address. Inside it
  // the scheme needs no check of its own, since same_origin has tied it to the catalog's.
  if (home.url.isValid() && !home.url.host().isEmpty() && HttpClient::same_origin(home.url, url)) {
    if (public_address) return true;
    // A catalog on the local network, named by its address: its pictures are where it is.
    const QHostAddress named(home.url.host());
    // A location given by host name parses to a null address and is refused here, so a name that
    // resolves into the local network opens no way there.
    return !named.isNull() && plain(named) == plain(address);
  }
  return public_address && url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

CatalogPicture _catalog_picture_of(const CatalogEntry& entry) {
  CatalogPicture p;
  const QString image = json_string(entry, "image");
  if (image.isEmpty()) return p;
  // Tested before the web prefixes, because a local picture is a plain path and would fail them.
  if (json_member(entry, "_local_path")) {
    // A first-party package's own picture, beside the program.
    p.file = image;
    return p;
  }
  // Any other text, a bare path included, gives an empty picture, so a remote entry cannot point
  // at a file on this machine.
  if (!image.startsWith(QLatin1String("http://")) && !image.startsWith(QLatin1String("https://"))) return p;
  p.url = image;
  p.file = _plugin_image_cache_path(entry);
  p.home = CatalogHome{QUrl(json_string(entry, "_picture_home"))};
  return p;
}

_MarketplaceFetchWorker::_MarketplaceFetchWorker(QObject* parent) : MarketWorker(parent) {
  // Needed for `finished` to carry the list across threads: a queued connection can copy only
  // registered types.
  qRegisterMetaType<ostrel::CatalogList>("ostrel::CatalogList");
}

// Called here and not left to the base destructor, because run() uses _home and the members of
// this class are already gone when the base destructor starts.
_MarketplaceFetchWorker::~_MarketplaceFetchWorker() { _end_before_destroy(); }

// The first location that yields a readable list wins, and lists are not merged. Each failure
// overwrites `reason`, so the last one is what the caller sees.
std::optional<std::vector<CatalogEntry>> _MarketplaceFetchWorker::_fetch_github(QString* reason) {
  const QStringList urls = _catalog_locations();
  if (urls.isEmpty()) {
    if (reason) *reason = QStringLiteral("no catalog url");
    return std::nullopt;
  }
  HttpClient client;
  for (const QString& url : urls) {
    if (cancelled()) break;
    HttpRequest req;
    req.url = url;
    req.headers = {{"User-Agent", "OstrelControl"}};
    req.timeout_s = 15.0;
    req.follow_redirects = true;
    // Returning false gives up the transfer, so a cancelled worker need not wait for the whole
    // download.
    req.on_progress = [this](qint64, qint64) { return !cancelled(); };
    const HttpResponse r = client.request(req);
    if (!r.ok()) {
      if (reason) *reason = http_failure(r);
      continue;
    }
    // Read as it is kept: no document of the whole catalog is built.
    const CatalogHome home{QUrl(url)};
    std::optional<CatalogList> list = _read_catalog_list(r.body.constData(), r.body.constData() + r.body.size(), home, reason);
    if (!list) continue;
    // Set only together with a list that is returned, so _home names the source of the entries
    // handed out and not of a location that failed.
    _home = home;
    return list;
  }
  return std::nullopt;
}

namespace {

// One lock per picture file: a second worker waits for the first one's download and then
// finds the file. Failures are remembered by file (bounded like the cache itself).
struct PictureFetches {
  // Guards the map alone and is held just for a lookup; the downloads run under the per-file
  // mutexes.
  std::mutex m;
  std::map<QString, std::shared_ptr<std::mutex>> locks;
  FetchFailures failed{CATALOG_PICTURE_CACHE_FILES};
};
PictureFetches& picture_fetches() {
  static PictureFetches p;
  return p;
}

// Two askers for one path get the same mutex. It is handed out unlocked and locked by the caller
// after `m` is released, so a slow download holds up only those who want the same file.
std::shared_ptr<std::mutex> picture_lock(const QString& path) {
  PictureFetches& p = picture_fetches();
  std::lock_guard<std::mutex> l(p.m);
  auto& slot = p.locks[path];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

const DiskCacheLimits& catalog_picture_limits() {
  static const DiskCacheLimits limits{CATALOG_PICTURE_CACHE_FILES, CATALOG_PICTURE_CACHE_BYTES};
  return limits;
}

}  // namespace

bool _cache_catalog_picture(const CatalogPicture& picture, const QString& what, const std::function<bool()>& cancelled) {
  if (picture.url.isEmpty() || picture.file.isEmpty()) return false;
  FetchFailures& failed = picture_fetches().failed;
  const QString& path = picture.file;
  // Declared before the guard so that it is destroyed after it: the mutex must outlive its
  // unlocking.
  const auto lock = picture_lock(path);
  std::lock_guard<std::mutex> one_at_a_time(*lock);
  try {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) throw std::runtime_error("cannot create the picture cache");
    // Checked under the file's lock, so a worker that waited for another's download finds the
    // result here and sends no request.
    if (QFileInfo::exists(path)) {
      _touch_disk_cache_entry(path);  // shown again: among the last to go
      return true;
    }
    // Comes after the check for the file, so an earlier failure does not hide a picture that is on
    // disk.
    if (failed.waiting(path)) throw std::runtime_error("it could not be had a moment ago");
    HttpRequest req;
    req.url = picture.url;
    req.headers = {{"User-Agent", "OstrelControl"}};
    req.timeout_s = 10.0;
    req.follow_redirects = true;
    // A little over the limit, so that a larger picture still arrives whole up to it.
    req.max_body_bytes = CATALOG_IMAGE_MAX + 65536;
    // The callback is captured by value, and an empty one means the download cannot be cancelled.
    req.on_progress = [cancelled](qint64, qint64) { return !(cancelled && cancelled()); };
    const CatalogHome home = picture.home;
    req.allow_connection = [home](const QUrl& at, const QHostAddress& address) {
      return _catalog_picture_allowed(home, at, address);
    };
    HttpClient client;
    HttpResponse r = client.request(req);
    const bool given_up = cancelled && cancelled();
    // An oversized reply is judged by its status alone: with 200 it goes on and is cut below, with
    // 404 it is a failure. A reply within the limit must simply be ok().
    if ((!r.too_large && !r.ok()) || (r.too_large && (r.status < 200 || r.status > 299))) {
      // A download the user gave up says nothing about the server, so it is not recorded and the
      // picture can be asked for again at once.
      if (!given_up) failed.failed(path, FetchFailure::Transient);
      throw std::runtime_error(http_failure(r).toStdString());
    }
    const QByteArray bytes = r.body.left(CATALOG_IMAGE_MAX);
    // Whole, through a file of this writer's own; the cache then keeps its most recently used
    // pictures within its bounds.
    if (!_store_disk_cache_entry(path, bytes, catalog_picture_limits()))
      throw std::runtime_error("cannot write the picture cache");
    // Reached only with the file stored. A failed write leaves through the exception and is not
    // counted as a failure of the address.
    failed.succeeded(path);
    return true;
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[CATALOG] picture of '%1' not cached:").arg(what) << QString::fromUtf8(e.what());
    return false;
  }
}

void _MarketplaceFetchWorker::_cache_plugin_image(CatalogEntry& entry) {
  if (!json_member(entry, "image")) return;
  // The checks work on a copy, so the caller's entry changes in its `image` field only.
  CatalogEntry seen = entry;
  // An entry that did not pass the door is looked at as the door would keep it.
  if (!json_member(seen, "_picture_home")) seen = _catalog_entry_kept(entry, _home);
  const CatalogPicture picture = _catalog_picture_of(seen);
  const bool cached = !picture.url.isEmpty() &&
                      _cache_catalog_picture(picture, entry_id(entry), [this] { return cancelled(); });
  // `image` ends as a cache file or empty, so the page is never left with a web address in it.
  entry["image"] = cached ? to_std(picture.file) : std::string();
}

void _MarketplaceFetchWorker::run() {
  // One catalog read at a time in the process (the Discover page and the Plugins page each ask
  // for it): a long catalog's parse is held in memory by one reader, not by two side by side.
  static std::timed_mutex one_at_a_time;
  std::unique_lock<std::timed_mutex> turn(one_at_a_time, std::defer_lock);
  // Waits in steps of 20 ms rather than blocking, so that a worker cancelled while queued leaves
  // promptly. The lock is then held until run() returns, the legacy request included.
  while (!turn.try_lock_for(std::chrono::milliseconds(20))) {
    if (cancelled()) return;
  }
  QString reason;
  std::optional<std::vector<CatalogEntry>> list = _fetch_github(&reason);
  // A list that was read but holds no entries counts as a catalog; the legacy service is asked
  // only when no location gave a list.
  if (!list && !cancelled()) {
    qInfo().noquote() << QStringLiteral("[CATALOG] catalog unavailable (%1) — trying the legacy API").arg(reason);
    // The maker service's list, read as the door keeps it, like a catalog location's.
    HttpRequest req;
    req.url = maker_base_url() + QStringLiteral("/dashboard/api/plugin-list.php");
    req.headers = {{"User-Agent", "OstrelControl"}, {"Content-Type", "application/json"}};
    req.timeout_s = 10.0;
    req.follow_redirects = true;
    req.on_progress = [this](qint64, qint64) { return !cancelled(); };
    HttpClient client;
    const HttpResponse r = client.request(req);
    // The maker service's list comes from the maker service's own address.
    const CatalogHome home{QUrl(maker_base_url())};
    QString why;
    // An empty body with a good status is told apart only so that the log names the right cause.
    if (r.ok() && !r.body.isEmpty()) {
      list = _read_catalog_list(r.body.constData(), r.body.constData() + r.body.size(), home, &why, true);
      if (list) _home = home;
    } else {
      why = r.ok() ? QStringLiteral("empty reply") : http_failure(r);
    }
    if (!list) qDebug().noquote() << QStringLiteral("[CATALOG] the legacy list gave no catalog:") << why;
  }
  // A cancelled run emits neither finished nor error, so a receiver must not count on one of them
  // arriving.
  if (cancelled()) return;
  if (!list) {
    emit error(QStringLiteral("Could not reach the plugin catalog.\nCheck your internet connection."));
    return;
  }
  // No picture is fetched here: the Discover page asks for a picture when its tile is shown.
  emit finished(*list);
}

}  // namespace ostrel
