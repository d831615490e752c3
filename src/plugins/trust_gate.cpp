/*
 * Decides which plugin packages may load and remembers that decision for later runs. Each folder
 * is read into a snapshot, its signature checked against the publisher keys and its digest looked
 * up in the trust cache; unsigned packages the cache does not know go to the maker service.
 * Folders held back come back in a skip set, and those needing the user's trust are also listed as
 * pending. Callers either wait for the service or use the functions ending in without_asking and
 * later hand its answer to _gate_answer. Cache writes, id claims, publisher keys and the closed
 * state each have their own mutex; the pending list has none.
 */
#include "plugins/trust_gate.h"

#include "core/file_config.h"
#include "core/http_client.h"
#include "core/maker_api.h"
#include "core/paths.h"
#include "macros/macro_config_manager.h"
#include "plugins/canonical_json.h"
#include "plugins/package_digest.h"
#include "plugins/plugin_guard.h"
#include "plugins/plugin_manifest.h"

#include <openssl/evp.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#ifndef OSTREL_PUBLISHER_KEY_OFFICIAL
// A key set by the build wins over the one in the publisher keys file; read_publisher_keys applies
// them in that order.
#define OSTREL_PUBLISHER_KEY_OFFICIAL ""
#endif
#ifndef OSTREL_PUBLISHER_KEY_REGISTRY
#define OSTREL_PUBLISHER_KEY_REGISTRY ""
#endif

namespace ostrel {

namespace {

// Held over the whole load, change and write of the trust cache, so two updates cannot lose each
// other's entries. It is not recursive: a change function given to TrustCache::update must not
// call update or _save_trusted_hashes.
std::mutex& trust_mutex() {
  static std::mutex m;
  return m;
}

// cleanPath drops a trailing slash first; without that, "plugins/demo/" would give an empty name
// instead of "demo".
QString folder_name(const QString& dir) { return QFileInfo(QDir::cleanPath(dir)).fileName(); }

// Characters outside the base64 alphabet, such as line breaks, are dropped first; what remains
// must decode strictly and have a length divisible by 4. A 32-byte key is thus 44 characters with
// its padding and a 64-byte signature 88. Empty text passes as ok, and the size check in
// ed25519_verify is what turns it down.
QByteArray decode_base64(const QString& text, bool* ok) {
  QByteArray kept;
  for (const QChar ch : text) {
    const ushort u = ch.unicode();
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '+' || u == '/' || u == '=')
      kept += static_cast<char>(u);
  }
  const auto r = QByteArray::fromBase64Encoding(kept, QByteArray::AbortOnBase64DecodingErrors);
  *ok = r.decodingStatus == QByteArray::Base64DecodingStatus::Ok && kept.size() % 4 == 0;
  return r.decoded;
}

bool ed25519_verify(const QByteArray& key, const QByteArray& sig, const QByteArray& message) {
  // The sizes are checked first because OpenSSL is handed bare pointers with the fixed lengths 32
  // and 64 and would read past a shorter array.
  if (key.size() != 32 || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                                  32),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest type is given, and the message has to be verified
  // in one call rather than in pieces.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means the signature holds. 0 is a mismatch and other values are errors, so testing for
  // non-zero would accept a failure.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.constData()), 64,
                          reinterpret_cast<const unsigned char*>(message.constData()),
                          static_cast<size_t>(message.size())) == 1;
}

// Owners are stored as cleaned absolute paths, so a comparison must use a path put into the same
// form. The mutex guards the map and is taken by each function that touches it.
struct IdClaims {
  std::mutex m;
  std::map<QString, QString> owner;  // plugin id -> package folder
};
IdClaims& id_claims() {
  static IdClaims c;
  return c;
}

}  // namespace

QString PUBLISHER_KEYS_FILE() { return QDir(CONFIG_ROOT()).filePath(QStringLiteral("publisher_keys.json")); }

namespace {

std::mutex& publisher_keys_mutex() {
  static std::mutex m;
  return m;
}
// The optional tells "not read yet" from "read, and there are no keys", so an empty result is not
// read again at every call. Use it only with publisher_keys_mutex held.
std::optional<std::map<QString, QString>>& publisher_keys_read() {
  static std::optional<std::map<QString, QString>> keys;
  return keys;
}

// Later values replace earlier ones and blank ones are passed over: the file's keys go in first,
// then the build's on top. A file that is absent or does not parse leaves just the build's keys.
std::map<QString, QString> read_publisher_keys() {
  std::map<QString, QString> keys;
  auto put = [&](const char* id, const QString& value) {
    if (!value.trimmed().isEmpty()) keys[QString::fromLatin1(id)] = value.trimmed();
  };
  QFile f(PUBLISHER_KEYS_FILE());
  if (f.open(QIODevice::ReadOnly)) {
    bool ok = false;
    const Json given = json_parse(f.read(64 * 1024).toStdString(), &ok);
    // Only the two key ids exist; the file can give them values, never add a publisher.
    if (ok && given.is_object())
      for (const char* id : {PUBLISHER_OFFICIAL, PUBLISHER_REGISTRY}) put(id, json_string(given, id));
  }
  put(PUBLISHER_OFFICIAL, QString::fromLatin1(OSTREL_PUBLISHER_KEY_OFFICIAL));
  put(PUBLISHER_REGISTRY, QString::fromLatin1(OSTREL_PUBLISHER_KEY_REGISTRY));
  return keys;
}

}  // namespace

// The file is read at the first call and the result kept for the run, so later edits to it have no
// effect. A copy is returned, which the caller can use after the lock is released.
std::map<QString, QString> _PUBLISHER_KEYS() {
  std::lock_guard<std::mutex> l(publisher_keys_mutex());
  auto& keys = publisher_keys_read();
  if (!keys) keys = read_publisher_keys();
  return *keys;
}

void _reset_publisher_keys_for_tests() {
  std::lock_guard<std::mutex> l(publisher_keys_mutex());
  publisher_keys_read().reset();
}

// Unsigned and Invalid lead to different ends in gate_snapshots: an unsigned package may still be
// vouched for by the maker service, while an invalid signature goes straight to the user. So only
// a missing manifest or an empty "sig" counts as Unsigned; an unknown publisher, a missing digest
// or text that does not decode is Invalid.
SignatureCheck _verify_plugin_signature(const std::optional<Json>& manifest, const std::optional<QString>& digest) {
  if (!manifest) return SignatureCheck::Unsigned;
  const QString sig = json_text(*manifest, "sig");
  if (sig.isEmpty()) return SignatureCheck::Unsigned;
  const Json* id_v = json_member(*manifest, "id");
  const QString id = id_v && !id_v->is_null() ? json_to_qstring(*id_v) : QStringLiteral("?");
  const Json* pub_v = json_member(*manifest, "publisher");
  const QString publisher = pub_v && !pub_v->is_null() ? json_to_qstring(*pub_v) : QString();
  const auto keys = _PUBLISHER_KEYS();
  // Only a JSON string can name a publisher. A number or an object has a text form too, but that
  // is used for the log and never looked up.
  const auto key_it = pub_v && pub_v->is_string() ? keys.find(publisher) : keys.end();
  if (key_it == keys.end()) {
    qWarning().noquote() << QStringLiteral("Plugin '%1': signed by unknown publisher %2 — treating signature as invalid")
                                .arg(id, pub_v ? _py_literal(*pub_v) : QStringLiteral("None"));
    return SignatureCheck::Invalid;
  }
  if (!digest) return SignatureCheck::Invalid;
  bool key_ok = false, sig_ok = false;
  const QByteArray key = decode_base64(key_it->second, &key_ok);
  const QByteArray raw_sig = decode_base64(sig, &sig_ok);
  // The signed message is the digest's text, character for character, not the bytes that text may
  // stand for.
  if (key_ok && sig_ok && ed25519_verify(key, raw_sig, digest->toLatin1())) return SignatureCheck::Valid;
  qWarning().noquote() << QStringLiteral("Plugin '%1': signature FAILED verification against publisher %2")
                              .arg(id, publisher);
  return SignatureCheck::Invalid;
}

// Waits for the answer in the calling thread. Each kind of failure sets offline and leaves
// verified empty, so a caller cannot take a broken answer for a list of unknown packages. No
// digests means no request, and that is not counted as offline.
OnlineVerdict _verify_plugins_online(const QStringList& digests) {
  OnlineVerdict out;
  if (digests.isEmpty()) return out;
  const QUrl base(maker_base_url());
  // The answer decides what code runs: only an authenticated service may give it.
  if (base.scheme() != QLatin1String("https")) {
    qDebug() << "Plugin verification API unreachable: the maker service address is not HTTPS";
    out.offline = true;
    return out;
  }
  QUrl url(maker_base_url() + QStringLiteral("/dashboard/api/plugin-verify.php"));
  QUrlQuery q;
  q.addQueryItem(QStringLiteral("hashes"), digests.join(QLatin1Char(',')));
  url.setQuery(q);
  HttpClient client;
  const HttpResponse r = client.get(url.toString(QUrl::FullyEncoded), {{"User-Agent", "OstrelControl"}}, 8.0);
  bool parsed = false;
  const Json body = r.ok() ? json_parse(r.body.toStdString(), &parsed) : Json();
  if (!r.ok() || !parsed || !body.is_object()) {
    qDebug().noquote() << "Plugin verification API unreachable" << r.error << r.status;
    out.offline = true;
    return out;
  }
  // An answer that reports no success is treated like no answer: its lists are not read at all.
  if (!json_bool(body, "success", false)) {
    out.offline = true;
    return out;
  }
  if (const Json* v = json_member(body, "verified"); v && v->is_object()) {
    // Being listed is what verifies a digest. An entry that is not an object becomes an empty one,
    // and the gate then uses the folder's name for the plugin.
    for (auto it = v->begin(); it != v->end(); ++it)
      out.verified[QString::fromStdString(it.key())] = it.value().is_object() ? it.value() : Json::object();
  }
  // The gate itself decides by verified alone, so a digest found in neither list is treated the
  // same as one listed here.
  if (const Json* u = json_member(body, "unknown"); u && u->is_array()) {
    for (const Json& d : *u)
      if (d.is_string()) out.unknown << QString::fromStdString(d.get<std::string>());
  }
  return out;
}

QString TrustCache::path() { return QDir(CONFIG_DIR()).filePath(QStringLiteral("trusted_plugins.json")); }

Json TrustCache::load() {
  // A list that cannot be opened is held, so an update never writes a shorter one over it.
  Json j = _read_json_file(path(), Json::value_t::object);
  return j.is_object() ? j : Json::object();
}

namespace {
// A list the next read would cut is not written: a trust it left out would be asked again.
void write_trust_cache(const Json& cache) {
  _refuse_unless_read_back_whole(TrustCache::path(), cache, QStringLiteral("Remove entries of plugins you no longer use from it"));
  _atomic_json_write(TrustCache::path(), cache);
}
}  // namespace

// The file is read again under the lock, so change works on the list as it is now and not on a
// copy loaded earlier. An exception from change or from the write goes on to the caller, and the
// gate catches it.
void TrustCache::update(const std::function<void(Json&)>& change) {
  std::lock_guard<std::mutex> lock(trust_mutex());
  Json cache = load();
  change(cache);
  write_trust_cache(cache);
}

// The presence of "files" counts, not its content: a record that has it is compared with the
// package, one without it gets its pins from the gate's next run.
bool TrustCache::has_pins(const Json& record) { return json_member(record, "files") != nullptr; }

// A record without pins matches no package, so callers that want to accept such records have to
// ask has_pins first.
bool TrustCache::record_matches(const Json& record, const QString& package_dir) {
  const Json* files = json_member(record, "files");
  return files && _package_matches_pins(package_dir, *files);
}

// Replaces the whole file with the given list, so entries added since the caller loaded it are
// lost. TrustCache::update is the way to add or change single entries.
void _save_trusted_hashes(const Json& cache) {
  std::lock_guard<std::mutex> lock(trust_mutex());
  write_trust_cache(cache);
}

QString _iso_now() { return _macro_timestamp_now(); }

// A vector rather than a map, so packages stay in the order in which they were added. It has no
// lock, so calls that touch it must not overlap.
std::vector<std::pair<QString, PendingPackage>>& _PENDING_UNVERIFIED() {
  static std::vector<std::pair<QString, PendingPackage>> pending;
  return pending;
}

// A digest appears at most once: a known one has its record replaced and keeps its place in the
// list.
void _set_pending(const QString& digest, const PendingPackage& record) {
  for (auto& p : _PENDING_UNVERIFIED()) {
    if (p.first == digest) {
      p.second = record;
      return;
    }
  }
  _PENDING_UNVERIFIED().emplace_back(digest, record);
}

void _remove_pending(const QString& digest) {
  auto& v = _PENDING_UNVERIFIED();
  v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& p) { return p.first == digest; }), v.end());
}

// Returns the folder that owns the id after the call, so the caller has won only if that equals
// its own cleaned absolute path. If folder A holds "demo" and B claims it, B gets A's path back
// for as long as A's manifest still says "demo"; after that the id passes to B.
QString _claim_plugin_id(const QString& plugin_id, const QString& package_dir) {
  const QString dir = QDir::cleanPath(QFileInfo(package_dir).absoluteFilePath());
  IdClaims& c = id_claims();
  // Held while the owner's manifest is read, so the check and the handover are one step and two
  // packages cannot both win the id.
  std::lock_guard<std::mutex> lock(c.m);
  auto it = c.owner.find(plugin_id);
  if (it != c.owner.end() && it->second != dir) {
    // The owner keeps the id while its package still claims it, as the gate read it: what
    // another package writes into its manifest since changes nothing.
    const PackageSnapshotPtr kept = _kept_package_snapshot(it->second);
    const auto [m, reason] = kept ? _read_plugin_manifest(*kept) : _read_plugin_manifest(it->second);
    if (m && json_string(*m, "id") == plugin_id) return it->second;
  }
  // Reached when the id is free, when this folder already holds it, or when the former owner no
  // longer claims it.
  c.owner[plugin_id] = dir;
  return dir;
}

QString _plugin_id_owner(const QString& plugin_id) {
  IdClaims& c = id_claims();
  std::lock_guard<std::mutex> lock(c.m);
  const auto it = c.owner.find(plugin_id);
  // An empty string means that nobody has claimed the id.
  return it == c.owner.end() ? QString() : it->second;
}

QStringList _claimed_plugin_ids() {
  IdClaims& c = id_claims();
  std::lock_guard<std::mutex> lock(c.m);
  QStringList ids;
  for (const auto& [id, owner] : c.owner) ids << id;
  return ids;
}

void _reset_plugin_id_claims() {
  IdClaims& c = id_claims();
  std::lock_guard<std::mutex> lock(c.m);
  c.owner.clear();
}

namespace {

// The gate over packages as read once: every decision is on these bytes, and the packages it
// lets load keep them for the loader.
// The maker service's answer for the digests of the waiting packages, or nothing when the
// caller asks later, off the window's thread (the packages then wait in `asking`).
using OnlineAsk = std::function<std::optional<OnlineVerdict>(const QStringList& digests)>;

// Asks the service on the spot and always returns a verdict, possibly an offline one. An empty
// OnlineAsk is the other choice: gate_snapshots then reports the packages through asking.
OnlineAsk ask_now() {
  return [](const QStringList& digests) { return std::optional<OnlineVerdict>(_verify_plugins_online(digests)); };
}

// Returns the folders that must not load. A digest in the cache passes if its pinned files match,
// and goes to pending if they differ. One not in the cache passes with a valid signature, goes to
// pending with an invalid one, and is put to the service if unsigned. Folders without a digest are
// skipped without being listed as pending.
QSet<QString> gate_snapshots(const std::vector<std::pair<QString, PackageSnapshotPtr>>& packages,
                             const OnlineAsk& ask = ask_now(),
                             std::vector<std::pair<QString, QString>>* asking = nullptr) {
  QSet<QString> skip;
  if (packages.empty()) return skip;

  struct Seen {
    QString folder, digest;
    PackageSnapshotPtr snap;
    std::optional<Json> manifest;
    QString id;
    bool owner = false;
    SignatureCheck sig = SignatureCheck::Unsigned;
  };
  std::vector<Seen> seen;
  seen.reserve(packages.size());
  PluginGuard& guard = plugin_guard();
  for (const auto& [folder, snap] : packages) {
    if (!snap || !snap->digest) {
      skip.insert(folder);
      continue;
    }
    Seen s;
    s.folder = folder;
    s.digest = *snap->digest;
    s.snap = snap;
    s.manifest = _read_plugin_manifest(*snap).first;
    s.id = s.manifest ? json_string(*s.manifest, "id") : QString();
    s.sig = _verify_plugin_signature(s.manifest, s.digest);
    // Only the package that owns the id may set an alias or mark the id as signed. Without this, a
    // signed package could lend its mark to another package that holds the same id. Losing the
    // claim does not by itself hold a package back.
    s.owner = !s.id.isEmpty() && _claim_plugin_id(s.id, folder) == QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    if (s.owner) {
      if (s.id != folder_name(folder)) guard.set_alias(folder_name(folder), s.id);
      if (s.sig == SignatureCheck::Valid) guard.mark_signed(s.id);
    }
    seen.push_back(std::move(s));
  }

  const Json cache = TrustCache::load();
  // These hold pointers into seen, which must not grow or be reordered from here on. As its
  // elements lie in scan order, sorting the pointers restores that order.
  std::vector<const Seen*> untrusted, pending, to_pin;
  for (const Seen& s : seen) {
    const std::string key = to_std(s.digest);
    // A digest in the cache is not judged by its signature again, whatever the check said; what is
    // left to compare is its files.
    if (!cache.contains(key)) {
      untrusted.push_back(&s);
    } else if (!TrustCache::has_pins(cache[key])) {
      to_pin.push_back(&s);  // trusted by a record that never saw the files: they are taken now
    } else if (!_snapshot_matches_pins(*s.snap, *json_member(cache[key], "files"))) {
      // Neither a signature nor the web service vouches for what the digest leaves out: the
      // user looks at the package again.
      qWarning().noquote() << QStringLiteral("Plugin package '%1': files changed since it was trusted — requires "
                                             "explicit user trust")
                                  .arg(folder_name(s.folder));
      pending.push_back(&s);
    }
  }
  // Nothing to ask, list or save: the snapshots are kept for the loader and the cache file is not
  // written. The skip set may still name folders that had no digest.
  if (untrusted.empty() && pending.empty() && to_pin.empty()) {
    for (const Seen& s : seen) _keep_package_snapshot(s.snap);
    return skip;
  }

  // New records are gathered here and written in a single update further down, not one by one.
  Json added = Json::object();
  std::vector<const Seen*> waiting;
  for (const Seen* s : untrusted) {
    if (s->sig == SignatureCheck::Valid) {
      Json rec = Json::object();
      rec["name"] = to_std(s->manifest ? json_text(*s->manifest, "name", folder_name(s->folder)) : folder_name(s->folder));
      rec["verified_at"] = to_std(_iso_now());
      rec["version"] = to_std(s->manifest ? json_text(*s->manifest, "version") : QString());
      rec["signed_by"] = to_std(s->manifest ? json_text(*s->manifest, "publisher") : QString());
      // The pins come from the same snapshot as the digest, so the record describes exactly the
      // bytes that were judged.
      rec["files"] = s->snap->pins;
      added[to_std(s->digest)] = rec;
      if (s->owner) guard.mark_signed(s->id);
    } else if (s->sig == SignatureCheck::Invalid) {
      qWarning().noquote() << QStringLiteral("Plugin package '%1': signature INVALID — requires explicit user trust")
                                  .arg(folder_name(s->folder));
      pending.push_back(s);
    } else {
      waiting.push_back(s);
    }
  }

  // Stays false unless the service was asked in this call and failed; it is then noted in each
  // package made pending below.
  bool offline = false;
  if (!waiting.empty()) {
    QStringList digests;
    // Two folders with the same content share a digest. It is asked about once, and the answer is
    // applied to both.
    for (const Seen* s : waiting)
      if (!digests.contains(s->digest)) digests << s->digest;
    const std::optional<OnlineVerdict> answer = ask ? ask(digests) : std::nullopt;
    if (!answer) {
      // Asked later: these wait, unloaded, for the answer (_gate_answer).
      for (const Seen* s : waiting) {
        if (asking) asking->emplace_back(s->folder, s->digest);
        skip.insert(s->folder);
      }
      // Cleared so that the loop below does not turn packages whose answer is still to come into
      // pending ones.
      waiting.clear();
    }
    const OnlineVerdict v = answer ? *answer : OnlineVerdict();
    offline = v.offline;
    for (const Seen* s : waiting) {
      auto it = v.verified.find(s->digest);
      // No answer and an answer without this digest both leave the decision to the user; the
      // offline flag tells the two apart.
      if (offline || it == v.verified.end()) {
        pending.push_back(s);
        continue;
      }
      Json rec = Json::object();
      const QString name = json_text(it->second, "name");
      rec["name"] = to_std(name.isEmpty() ? folder_name(s->folder) : name);
      rec["verified_at"] = to_std(_iso_now());
      rec["version"] = to_std(json_text(it->second, "version"));
      rec["files"] = s->snap->pins;
      added[to_std(s->digest)] = rec;
    }
  }

  // Pending packages are listed in the scan's order, whichever check held them back.
  std::sort(pending.begin(), pending.end());

  Json pins = Json::object();
  for (const Seen* s : to_pin) pins[to_std(s->digest)] = s->snap->pins;

  try {
    TrustCache::update([&](Json& c) {
      for (auto it = added.begin(); it != added.end(); ++it) c[it.key()] = it.value();
      for (auto it = pins.begin(); it != pins.end(); ++it) {
        auto rec = c.find(it.key());
        // Tested again on the freshly loaded list, as it may have changed since the gate read it:
        // a record removed meanwhile is not brought back, and pins added meanwhile are not
        // overwritten.
        if (rec != c.end() && rec->is_object() && !TrustCache::has_pins(*rec)) (*rec)["files"] = it.value();
      }
    });
  } catch (const std::exception& e) {
    // This run's decisions stand; the packages trusted now are asked about again next time.
    qWarning().noquote() << QStringLiteral("Could not save trusted_plugins.json: %1").arg(QString::fromUtf8(e.what()));
  }

  for (const Seen* s : pending) {
    const auto& m = s->manifest;
    PendingPackage rec;
    rec.path = s->folder;
    rec.name = m ? json_text(*m, "name", folder_name(s->folder)) : folder_name(s->folder);
    rec.id = m ? json_text(*m, "id") : QString();
    rec.offline = offline;
    // Keyed by digest, so gating the same package again updates its entry instead of adding a
    // second.
    _set_pending(s->digest, rec);
    skip.insert(s->folder);
  }
  // Only packages that may load keep their snapshot, so the loader works from the bytes that were
  // judged and not from what the folder holds by then.
  for (const Seen& s : seen)
    if (!skip.contains(s.folder)) _keep_package_snapshot(s.snap);
  return skip;
}

// Each folder read once, in the scan's order.
std::vector<std::pair<QString, PackageSnapshotPtr>> read_packages(const std::vector<QString>& folders) {
  std::vector<std::pair<QString, PackageSnapshotPtr>> out;
  for (const QString& folder : folders) {
    // Tested before the snapshot, so a folder without a manifest is not read at all.
    if (!QFileInfo(QDir(folder).filePath(QStringLiteral("plugin.json"))).isFile()) continue;  // no package
    PackageSnapshotPtr snap = _read_package_snapshot(folder);
    if (snap->digest) out.emplace_back(folder, std::move(snap));
  }
  return out;
}

std::vector<QString> package_folders() {
  std::vector<QString> out;
  QDir dir(PLUGINS_DIR());
  // Creates the plugins folder if it is missing, so a first run finds an empty one; if that fails
  // there are no packages.
  if (!dir.mkpath(QStringLiteral("."))) return out;
  QStringList names = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  // Sorted by code point, where QString's own comparison goes by UTF-16 units: U+FF21 comes before
  // U+1F600 here, but after it by units, as the latter starts with 0xD83D. The order matters
  // because the first package to claim an id holds it.
  std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a.toUcs4() < b.toUcs4(); });
  for (const QString& name : names) out.push_back(dir.filePath(name));
  return out;
}

}  // namespace

// The result joins the folders the gate holds back with those whose digest no longer matches the
// caller's. The latter are not judged here and do not become pending. May wait for the maker
// service.
QSet<QString> _gate_packages(const std::vector<std::pair<QString, QString>>& packages, QSettings* settings,
                             QWidget* parent) {
  (void)settings;
  (void)parent;
  std::vector<std::pair<QString, PackageSnapshotPtr>> read;
  QSet<QString> changed;
  for (const auto& [folder, digest] : packages) {
    PackageSnapshotPtr snap = _read_package_snapshot(folder);
    // The caller's digest is what it asks about; a package that no longer has it changed
    // meanwhile and is looked at again.
    if (snap->digest != digest) {
      changed.insert(folder);
      continue;
    }
    read.emplace_back(folder, std::move(snap));
  }
  return gate_snapshots(read) + changed;
}

// Gives the folder and digest pairs that _gate_packages takes. Folders without a digest are left
// out.
std::vector<std::pair<QString, QString>> _compute_plugin_hashes() {
  std::vector<std::pair<QString, QString>> out;
  for (const QString& folder : package_folders())
    if (const auto digest = _plugin_package_digest(folder)) out.emplace_back(folder, *digest);
  return out;
}

QSet<QString> _verify_and_gate_plugins(QSettings* settings) {
  (void)settings;
  _PUBLISHER_KEYS();  // read now, before any plugin code runs
  return gate_snapshots(read_packages(package_folders()));
}

// Does not wait for the service. Packages that need its answer are both in skip, so they do not
// load yet, and in asking. The caller passes asking to _asking_digests, sends those to
// _verify_plugins_online on another thread, and gives the verdict to _gate_answer.
GateRun _verify_and_gate_plugins_without_asking() {
  _PUBLISHER_KEYS();  // read now, before any plugin code runs
  GateRun run;
  // The empty braces are an OnlineAsk that holds no function; leaving the argument out would
  // select ask_now and wait for the service.
  run.skip = gate_snapshots(read_packages(package_folders()), {}, &run.asking);
  return run;
}

GateRun _gate_packages_without_asking(const std::vector<std::pair<QString, QString>>& packages) {
  GateRun run;
  std::vector<std::pair<QString, PackageSnapshotPtr>> read;
  for (const auto& [folder, digest] : packages) {
    PackageSnapshotPtr snap = _read_package_snapshot(folder);
    if (snap->digest != digest) {
      run.skip.insert(folder);  // changed meanwhile: looked at again
      continue;
    }
    read.emplace_back(folder, std::move(snap));
  }
  // Added to the set, not assigned: it already holds the folders that changed since the caller
  // took their digest.
  run.skip += gate_snapshots(read, {}, &run.asking);
  return run;
}

// Finishes what a run without asking left open. It returns the folders that are now trusted, the
// opposite sense of the skip sets elsewhere in the gate. Unlike gate_snapshots it keeps no
// snapshots; a later gate run finds the new digests in the cache and does that.
QSet<QString> _gate_answer(const std::vector<std::pair<QString, QString>>& asking, const OnlineVerdict& verdict) {
  QSet<QString> trusted;
  if (asking.empty()) return trusted;
  Json added = Json::object();
  for (const auto& [folder, digest] : asking) {
    // A package changed or removed while the service was asked is gated again when it loads.
    const PackageSnapshotPtr snap = _read_package_snapshot(folder);
    // The verdict belongs to the digest that was asked about, so it must not be applied to a
    // folder whose content has another one by now. Such a folder is neither trusted nor made
    // pending.
    if (!snap || snap->digest != std::optional<QString>(digest)) continue;
    auto it = verdict.verified.find(digest);
    if (verdict.offline || it == verdict.verified.end()) {
      const auto m = _read_plugin_manifest(*snap).first;
      PendingPackage rec;
      rec.path = folder;
      rec.name = m ? json_text(*m, "name", folder_name(folder)) : folder_name(folder);
      rec.id = m ? json_text(*m, "id") : QString();
      rec.offline = verdict.offline;
      _set_pending(digest, rec);
      continue;
    }
    Json rec = Json::object();
    const QString name = json_text(it->second, "name");
    rec["name"] = to_std(name.isEmpty() ? folder_name(folder) : name);
    rec["verified_at"] = to_std(_iso_now());
    rec["version"] = to_std(json_text(it->second, "version"));
    rec["files"] = snap->pins;
    added[to_std(digest)] = rec;
    // Counted as trusted before the cache is written, so a failed save does not change what is
    // returned.
    trusted.insert(folder);
  }
  if (!added.empty()) {
    try {
      TrustCache::update([&](Json& c) {
        for (auto it = added.begin(); it != added.end(); ++it) c[it.key()] = it.value();
      });
    } catch (const std::exception& e) {
      // This run's decisions stand; the packages trusted now are asked about again next time.
      qWarning().noquote() << QStringLiteral("Could not save trusted_plugins.json: %1").arg(QString::fromUtf8(e.what()));
    }
  }
  return trusted;
}

// Each digest once, in order of first appearance: folders A, B and C with digests x, y and x give
// x, y.
QStringList _asking_digests(const std::vector<std::pair<QString, QString>>& asking) {
  QStringList digests;
  for (const auto& [folder, digest] : asking)
    if (!digests.contains(digest)) digests << digest;
  return digests;
}

namespace {
std::mutex& gate_state_mutex() {
  static std::mutex m;
  return m;
}
// An empty reason means that the gate is open. Read and write it only under gate_state_mutex.
QString& gate_closed_reason() {
  static QString reason;
  return reason;
}
}  // namespace

void _close_plugin_gate(const QString& reason) {
  std::lock_guard<std::mutex> l(gate_state_mutex());
  // An empty reason would read as an open gate, so a text is put in its place.
  gate_closed_reason() = reason.isEmpty() ? QStringLiteral("unknown error") : reason;
}

void _reopen_plugin_gate_for_tests() {
  std::lock_guard<std::mutex> l(gate_state_mutex());
  gate_closed_reason().clear();
}

// The package must get past a closed gate, then have a digest, then pass gate_snapshots, where it
// may wait for the maker service. False covers all three refusals; only the last can leave a
// pending entry.
bool _gate_single_package(const QString& package_dir, QSettings* settings, QWidget* parent) {
  {
    // The lock covers only the look at the reason and is released before the package is read and
    // the service asked, which may take long.
    std::lock_guard<std::mutex> l(gate_state_mutex());
    if (!gate_closed_reason().isEmpty()) {
      qWarning().noquote() << QStringLiteral("Plugin package '%1' not loaded: the trust gate failed at start-up (%2)")
                                  .arg(folder_name(package_dir), gate_closed_reason());
      return false;
    }
  }
  (void)settings;
  (void)parent;
  PackageSnapshotPtr snap = _read_package_snapshot(package_dir);
  if (!snap->digest) return false;
  return !gate_snapshots({{package_dir, snap}}).contains(package_dir);
}

// As _gate_single_package, but an unsigned package the cache does not know ends up in asking
// instead of being asked about here. A closed gate or a missing digest puts the folder in skip
// with asking left empty, so there is nothing to ask about.
GateRun _gate_single_package_without_asking(const QString& package_dir, PackageSnapshotPtr read) {
  GateRun run;
  {
    std::lock_guard<std::mutex> l(gate_state_mutex());
    if (!gate_closed_reason().isEmpty()) {
      qWarning().noquote() << QStringLiteral("Plugin package '%1' not loaded: the trust gate failed at start-up (%2)")
                                  .arg(folder_name(package_dir), gate_closed_reason());
      run.skip.insert(package_dir);
      return run;
    }
  }
  // A snapshot the caller has already read is judged as it is, so the decision concerns the bytes
  // the caller saw; a null one means the folder is read now.
  PackageSnapshotPtr snap = read ? std::move(read) : _read_package_snapshot(package_dir);
  if (!snap->digest) {
    run.skip.insert(package_dir);
    return run;
  }
  run.skip = gate_snapshots({{package_dir, snap}}, {}, &run.asking);
  return run;
}

// The keys of the result are in lower case, so look-ups must lower the plugin id too. Keys that
// differ only in case share one entry, and the one read last stays.
std::map<QString, Json> _load_quarantine_overrides() {
  std::map<QString, Json> out;
  // Written by hand: one that does not read as an object (empty, cut short, a typo) is kept
  // aside and told, as every store is, rather than taken for "no overrides" unseen.
  // Every override is read, however many: one left out would let a plugin it stops run.
  ConfigBounds all;
  all.max_items = SIZE_MAX;
  const Json j = _read_json_file(QDir(CONFIG_DIR()).filePath(QStringLiteral("quarantine.json")), Json::value_t::object,
                                 nullptr, all);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_object()) continue;
    QString safe = json_text(it.value(), "safe_version");
    // "safe" is accepted as a second spelling and counts only when "safe_version" is empty:
    // {"Demo": {"safe": "1.2"}} becomes "demo" with safe_version "1.2" and an empty reason.
    if (safe.isEmpty()) safe = json_text(it.value(), "safe");
    Json rec = Json::object();
    rec["reason"] = to_std(json_text(it.value(), "reason"));
    rec["safe_version"] = to_std(safe);
    out[QString::fromStdString(it.key()).toLower()] = rec;
  }
  return out;
}

}  // namespace ostrel
