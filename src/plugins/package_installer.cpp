/*
 * Unpacks a plugin package, from a downloaded zip or a folder on disk, and puts it in the plugins
 * folder under its manifest's id. The worker's run() calls install() and turns its result, or the
 * exception it threw, into one signal. Everything is prepared in a staging folder first: fetch and
 * unpack or copy, read the manifest, take the digest, compare ids. The installed folder is touched
 * only after those checks, by renames that can be undone. Small guard objects remove the staging
 * folders on every way out of install(), so the code throws freely.
 */
#include "plugins/package_installer.h"

#include "core/account_token.h"
#include "core/http_client.h"
#include "core/maker_api.h"
#include "core/paths.h"
#include "core/zip_caps.h"
#include "plugins/package_digest.h"
#include "plugins/plugin_manifest.h"
#include "plugins/trust_gate.h"

#include <zip.h>

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace ostrel {

namespace {

// Carries a message meant for the user from deep inside install() up to run(), which catches it as
// a std::exception. The text travels as UTF-8 both ways (toStdString here, fromUtf8 there), so the
// long dash in the hash message survives.
struct InstallFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const QString& text) { throw InstallFailure(text.toStdString()); }

// A fresh "<prefix><random>" folder in `root`; "" when it cannot be made.
QString make_staging(const QString& root, const char* prefix = kPluginStagingPrefix) {
  QDir().mkpath(root);
  // QTemporaryDir replaces the XXXXXX with random characters and creates the folder. Auto-removal
  // is turned off below because the folder must outlive this object; from then on the caller has
  // to remove it.
  QTemporaryDir dir(QDir(root).filePath(QString::fromLatin1(prefix) + QStringLiteral("XXXXXX")));
  if (!dir.isValid()) return QString();
  dir.setAutoRemove(false);
  return dir.path();
}

void remove_tree(const QString& path) {
  // An empty path means that no folder was made, or that the guard was told to leave it alone.
  // Errors are dropped, since this runs in destructors, also while an exception is under way.
  if (path.isEmpty()) return;
  std::error_code ec;
  std::filesystem::remove_all(_fs_path(path), ec);
}

// The member's place below `root` as the file system would resolve it, or "" when it lies
// outside. Nothing below the staging folder is a link (every member is written as a plain
// file), so resolving the name's own "." and ".." parts is resolving it fully. A backslash
// separates too, as it does on Windows.
QString member_target(const QString& root, const QString& name) {
  QString n = name;
  n.replace(QLatin1Char('\\'), QLatin1Char('/'));
  // Absolute names and drive names such as "C:x" are refused before the join, which would
  // otherwise make them look relative.
  if (n.startsWith(QLatin1Char('/')) || (n.size() > 1 && n.at(1) == QLatin1Char(':'))) return QString();
  const QString target = QDir::cleanPath(root + QLatin1Char('/') + n);
  // The slash in the prefix matters: with root "/s/ab", the name "../abc/f" resolves to
  // "/s/abc/f", which starts with "/s/ab" but not with "/s/ab/". "x/../f" resolves to "/s/ab/f"
  // and is accepted.
  if (target == root || target.startsWith(root + QLatin1Char('/'))) return target;
  return QString();
}

}  // namespace

// Unpacks into a new folder below dest_root and reports failures through `reason` instead of
// throwing. `staging` is set as soon as the folder exists, also when unpacking fails later, and
// the caller must remove it; `package` is set only on success.
ExtractResult _extract_plugin_zip(const QByteArray& content, const QString& dest_root) {
  ExtractResult out;
  if (content.isEmpty()) {
    out.reason = QStringLiteral("not a valid .zip package");
    return out;
  }
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer: it reads straight from `content`, which must stay
  // alive and unchanged until the archive is closed.
  zip_source_t* src = zip_source_buffer_create(content.constData(), static_cast<zip_uint64_t>(content.size()), 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!za) {
    // The archive takes over the source only when opening succeeds, so after a failure it still
    // has to be freed here.
    if (src) zip_source_free(src);
    zip_error_fini(&err);
    out.reason = QStringLiteral("not a valid .zip package");
    return out;
  }
  zip_error_fini(&err);
  // Nothing is written back, so the archive is discarded rather than closed, on every return from
  // here on. `za` stays in use below as a plain pointer to the same archive.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(za, &zip_discard);

  const QString staging = make_staging(dest_root);
  if (staging.isEmpty()) {
    out.reason = QStringLiteral("cannot create a staging folder in %1").arg(dest_root);
    return out;
  }
  out.staging = staging;
  // A canonical path is already clean, so the cleanPath in member_target leaves this prefix as it
  // is and its comparison with root holds.
  const QString root = QFileInfo(staging).canonicalFilePath();

  try {
    const zip_int64_t count = zip_get_num_entries(za, 0);
    if (count < 0) throw std::runtime_error("the archive cannot be read");
    // The sizes the archive declares are checked before anything is written, and the bytes
    // actually unpacked are counted as well (a declared size can lie).
    if (const auto refused = _zip_caps_refusal(za, QStringLiteral("package")))
      throw std::runtime_error(refused->toStdString());
    qint64 written = 0;
    std::vector<char> buf(65536);
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
      if (!raw) throw std::runtime_error(zip_strerror(za));
      const QString name = QString::fromUtf8(raw);
      // Folder members are skipped; the folders come into being through the mkpath for the files
      // in them. A folder that is empty in the archive is therefore not created.
      if (name.endsWith(QLatin1Char('/'))) continue;
      const QString target = member_target(root, name);
      // One member outside the staging folder refuses the whole package. What was already unpacked
      // stays in `staging` for the caller to remove.
      if (target.isEmpty()) {
        out.reason = QStringLiteral("unsafe path in package: '%1'").arg(name);
        return out;
      }
      if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        throw std::runtime_error(QStringLiteral("cannot create the folder of %1").arg(name).toStdString());
      std::unique_ptr<zip_file_t, decltype(&zip_fclose)> zf(zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0),
                                                          &zip_fclose);
      if (!zf) throw std::runtime_error(zip_strerror(za));
      // A plain new file, whatever the member says it is: a link member becomes a file
      // holding its target's name.
      QFile f(target);
      if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error(f.errorString().toStdString());
      for (;;) {
        const zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
        if (n < 0) throw std::runtime_error(zip_file_strerror(zf.get()));
        if (n == 0) break;
        // The count runs over all members, not per file, and is tested before the write, so the
        // block that would pass the limit never reaches the disk.
        written += n;
        if (written > _PLUGIN_UNPACKED_MAX) throw std::runtime_error("package unpacks to more than 64 MB");
        if (f.write(buf.data(), n) != n) throw std::runtime_error(f.errorString().toStdString());
      }
      // QFile buffers its writes, so a full disk may show only here. Left to the destructor, that
      // error would be lost and a cut-off file would pass as unpacked.
      if (!f.flush()) throw std::runtime_error(f.errorString().toStdString());
    }
  } catch (const std::exception& e) {
    out.reason = QString::fromUtf8(e.what());
    return out;
  }

  // Two layouts are accepted: plugin.json at the top, or inside the only top-level folder. In the
  // first case the package is the staging folder itself, which install() then moves away whole.
  const QDir st(staging);
  if (QFileInfo(st.filePath(QStringLiteral("plugin.json"))).isFile()) {
    out.package = staging;
    return out;
  }
  // Only folders are counted, hidden ones too: "clock/" beside a loose readme.txt is accepted,
  // while "clock/" beside "__MACOSX/" makes two and is refused.
  const QStringList subs = st.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
  if (subs.size() == 1 && QFileInfo(st.filePath(subs.front() + QStringLiteral("/plugin.json"))).isFile()) {
    out.package = st.filePath(subs.front());
    return out;
  }
  out.reason = QStringLiteral("no plugin.json found in the package");
  return out;
}

_PluginInstallWorker::_PluginInstallWorker(CatalogEntry entry, QObject* parent)
    : MarketWorker(parent), _entry(std::move(entry)) {}

// The call stands in this class's own destructor because _entry, which install() reads, is still
// alive here; in the base destructor it would already be gone.
_PluginInstallWorker::~_PluginInstallWorker() { _end_before_destroy(); }

// No exception leaves this method; each becomes the text of the error signal. Once the worker is
// cancelled neither signal is sent, whatever install() did.
void _PluginInstallWorker::run() {
  QString dest, failure;
  try {
    dest = install();
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  } catch (...) {
    failure = QStringLiteral("unknown error");
  }
  if (cancelled()) return;
  if (failure.isEmpty()) emit finished(dest);
  else emit error(failure);
}

QString _PluginInstallWorker::install() {
  // This name serves the messages and, if the manifest has none, the trust record. The folder name
  // comes from the manifest's id instead.
  QString name = json_text(_entry, "name");
  if (name.isEmpty()) name = json_text(_entry, "id");
  if (name.isEmpty()) name = QStringLiteral("plugin");
  const QString plugins_dir = PLUGINS_DIR();
  QDir().mkpath(plugins_dir);

  QString staging;
  // Holds a pointer because `staging` is still empty here and is filled in by either branch below;
  // the destructor sees the value it has at the end. If the folder has been moved away by then,
  // there is simply nothing to remove.
  struct Cleanup {
    QString* path;
    ~Cleanup() { remove_tree(*path); }
  } cleanup{&staging};

  QString pkg;
  const QString local = json_string(_entry, "_local_path");
  const bool is_local = !local.isEmpty();
  if (is_local) {
    if (!QFileInfo(local).isDir()) fail(QStringLiteral("Bundled plugin '%1' is missing.").arg(name));
    staging = make_staging(CONFIG_DIR());
    if (staging.isEmpty()) fail(QStringLiteral("cannot create a staging folder in %1").arg(CONFIG_DIR()));
    // cleanPath drops a trailing slash first: for "/a/clock/" fileName() alone would be empty, and
    // the package would land in the staging folder itself instead of in "clock" below it.
    pkg = QDir(staging).filePath(QFileInfo(QDir::cleanPath(local)).fileName());
    std::filesystem::copy(_fs_path(local), _fs_path(pkg), std::filesystem::copy_options::recursive);
  } else {
    QString url = json_text(_entry, "download_url");
    if (url.isEmpty()) fail(QStringLiteral("No download URL available."));
    // Anything not starting with "http" is taken as a path on the maker's site. Its leading
    // slashes are removed so that exactly one is put in between: "//get/x.zip" becomes the base,
    // "/" and "get/x.zip".
    if (!url.startsWith(QLatin1String("http"))) {
      QString path = url;
      while (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
      url = maker_base_url() + QLatin1Char('/') + path;
    }
    // A ".py" file name in the entry does not count when the URL itself ends in ".zip": "clock.py"
    // with ".../clock.zip" goes on to the download.
    const QString lower_url = url.toLower();
    if (lower_url.endsWith(QLatin1String(".py")) ||
        (json_text(_entry, "plugin_filename").toLower().endsWith(QLatin1String(".py")) &&
         !lower_url.endsWith(QLatin1String(".zip"))))
      fail(QStringLiteral("'%1' is published in the old single-file format, which this version can no longer load.\n"
                          "It needs to be repackaged as a .zip plugin folder.")
               .arg(name));
    HttpRequest req;
    req.url = url;
    req.headers = {{"User-Agent", "OstrelControl"}};
    req.timeout_s = 60.0;
    req.follow_redirects = true;
    req.max_body_bytes = _PLUGIN_ZIP_MAX;
    req.on_progress = [this](qint64, qint64) { return !cancelled(); };
    HttpClient client;
    const HttpResponse r = client.request(req);
    // Tested before the general error, so that an oversized body gets its own message even if the
    // error text is set too.
    if (r.too_large) fail(QStringLiteral("Plugin package exceeds the 8 MB safety limit."));
    if (!r.error.isEmpty()) fail(r.error);
    if (r.status < 200 || r.status > 299) fail(QStringLiteral("HTTP error %1 for %2").arg(r.status).arg(url));
    // This hash covers the zip file's bytes and is compared only when the entry carries one,
    // `sha256` before `file_hash`. It is not the package digest computed further down, which
    // covers the unpacked content.
    QString expected = json_text(_entry, "sha256");
    if (expected.isEmpty()) expected = json_text(_entry, "file_hash");
    if (!expected.isEmpty()) {
      const QString actual = QString::fromLatin1(QCryptographicHash::hash(r.body, QCryptographicHash::Sha256).toHex());
      if (actual.compare(expected.trimmed(), Qt::CaseInsensitive) != 0)
        fail(QStringLiteral("Hash mismatch — the download may be corrupted or tampered with."));
    }
    const ExtractResult x = _extract_plugin_zip(r.body, CONFIG_DIR());
    // Handed to the cleanup guard before the result is judged, so a half-unpacked folder is
    // removed when the next line throws.
    if (x.staging) staging = *x.staging;
    if (!x.package) fail(QStringLiteral("Could not unpack '%1': %2").arg(name, x.reason.value_or(QString())));
    pkg = *x.package;
  }

  const auto [manifest, reason] = _read_plugin_manifest(pkg);
  if (!manifest) fail(QStringLiteral("'%1' is not a valid plugin package: %2").arg(name, reason));
  const auto digest = _plugin_package_digest(pkg);
  if (!digest || digest->isEmpty()) fail(QStringLiteral("Could not fingerprint '%1'.").arg(name));
  const QString id = json_string(*manifest, "id");
  // The entry names the plugin it installs: a package of another id would replace that other
  // plugin's folder, and its data, in its place.
  const QString entry_id = json_text(_entry, "id");
  if (id != entry_id)
    fail(QStringLiteral("'%1' holds the plugin '%2' instead of '%3'; nothing was installed.").arg(name, id, entry_id));

  // Only a package copied from a local folder gets its trust record here; a downloaded one is
  // installed without. A failure to store the record is logged and the installation goes on.
  if (is_local) {
    try {
      QString display = json_text(*manifest, "name");
      if (display.isEmpty()) display = name;
      Json rec = Json::object();
      rec["name"] = to_std(display);
      rec["trusted_at"] = to_std(_iso_now());
      // The pins use names relative to the package, so those taken in the staging folder still fit
      // after the move to `dest`.
      rec["files"] = _package_file_pins(pkg);
      TrustCache::update([&](Json& cache) { cache[to_std(*digest)] = rec; });
    } catch (const std::exception& e) {
      qWarning().noquote() << QStringLiteral("[INSTALL] could not record trust for %1").arg(id)
                           << QString::fromUtf8(e.what());
    }
  }

  const QString dest = QDir(plugins_dir).filePath(id);
  // Must come before any rename: QDir::filePath returns an absolute id unchanged and keeps "..",
  // so `dest` could point anywhere until both tests have passed.
  if (!_is_valid_plugin_id(id) || !_is_inside_plugins_dir(dest))
    fail(QStringLiteral("'%1' has an unsafe plugin id.").arg(name));

  // An update never loses the installed package: the old folder moves aside into a staging
  // folder of its own (on the same volume; never inside the new package, which a flat archive
  // unpacks into the staging folder itself), the new one moves in, and only then does the old
  // one go. A failed move puts the old folder back; one that cannot go back is kept aside.
  QString aside_root;
  // On success this guard is what deletes the old version, when install() returns. Clearing
  // aside_root keeps the folder.
  struct AsideCleanup {
    QString* path;
    ~AsideCleanup() { remove_tree(*path); }
  } aside_cleanup{&aside_root};
  QString aside;
  // exists() follows links and is false for one whose target is gone, hence the second test: such
  // a link still occupies the name and has to move aside too.
  if (QFileInfo::exists(dest) || QFileInfo(dest).isSymLink()) {
    aside_root = make_staging(CONFIG_DIR(), kPluginAsidePrefix);
    if (aside_root.isEmpty()) fail(QStringLiteral("cannot create a staging folder in %1").arg(CONFIG_DIR()));
    // Under its own name, so that a start after a crash right here can put it back.
    aside = QDir(aside_root).filePath(id);
    std::error_code ec;
    std::filesystem::rename(_fs_path(dest), _fs_path(aside), ec);
    if (ec) fail(QStringLiteral("Could not replace the installed '%1': %2").arg(name, QString::fromStdString(ec.message())));
  }
  std::error_code ec;
  std::filesystem::rename(_fs_path(pkg), _fs_path(dest), ec);
  if (ec) {
    if (!aside.isEmpty()) {
      std::error_code back;
      std::filesystem::rename(_fs_path(aside), _fs_path(dest), back);
      if (back) {
        // The path is copied for the message before it is cleared; clearing it stops the guard
        // from deleting what is now the only copy of the installed version.
        const QString kept = aside_root;
        aside_root.clear();
        fail(QStringLiteral("Could not replace the installed '%1': %2; the installed version is kept in %3")
                 .arg(name, QString::fromStdString(ec.message()), QDir::toNativeSeparators(kept)));
      }
    }
    // Reached when there was no earlier version or when it is back in its place, so the message
    // needs only the cause.
    fail(QString::fromStdString(ec.message()));
  }

  // The package is in place by now. The answer to this request is not looked at, so a refusal by
  // the service does not turn the installation into a failure; without a token it is skipped.
  const QString token = _get_ostrel_jwt();
  if (!token.isEmpty() && !cancelled()) {
    Json body = Json::object();
    body["plugin_id"] = to_std(json_text(_entry, "id"));
    body["status"] = "installed";
    _ostrel_api_request(QStringLiteral("add-to-library.php"), QStringLiteral("POST"), body, token, cancel_flag());
  }

  QString version = json_text(*manifest, "version");
  if (version.isEmpty()) version = QStringLiteral("?");
  qInfo().noquote() << QStringLiteral("[INSTALL] installed '%1' v%2 -> %3").arg(id, version, dest);
  return dest;
}

}  // namespace ostrel
