#pragma once
// The trust gate: no package code runs before its package is trusted, by an earlier decision
// kept in trusted_plugins.json, by a valid signature of a known publisher, or by the maker's
// web service vouching for its digest. Every other package waits as pending until the user
// approves or removes it. Runs on the GUI thread (at start-up before the window exists); the
// question to the maker's web service goes off that thread.
#include "core/json.h"
#include "plugins/package_digest.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

class QSettings;
class QWidget;

namespace ostrel {

inline constexpr const char* PUBLISHER_OFFICIAL = "ostrel-official-1";
inline constexpr const char* PUBLISHER_REGISTRY = "ostrel-registry-1";
// The file, beside the settings file, in which the user may give the two key ids their
// values (a JSON object key id -> base64 public key) when the build did not. No setting and
// nothing a plugin is handed reaches it.
QString PUBLISHER_KEYS_FILE();

// Key id -> base64 Ed25519 public key, for the two key ids that have a value: the build's,
// else the file's. Read once, at the first use (the start-up gate, before any plugin code).
std::map<QString, QString> _PUBLISHER_KEYS();
void _reset_publisher_keys_for_tests();

enum class SignatureCheck { Unsigned, Valid, Invalid };
SignatureCheck _verify_plugin_signature(const std::optional<Json>& manifest, const std::optional<QString>& digest);

struct OnlineVerdict {
  bool offline = false;
  std::map<QString, Json> verified;  // digest -> {name, version}
  QStringList unknown;
};
// One HTTPS request to the maker web service (8 s); "offline" on any failure.
OnlineVerdict _verify_plugins_online(const QStringList& digests);

// trusted_plugins.json: digest -> record. Its writers (the gate, the Plugins page, the
// installer on its worker thread) go through update(), which re-reads the file under one
// lock, so none loses another's records.
class TrustCache {
 public:
  static QString path();
  // An unreadable file, or one that is not an object, reads as empty.
  static Json load();
  // Re-reads under the lock, lets `change` edit the map and writes it back whole
  // (atomically). Throws std::runtime_error when the write fails. Any thread.
  static void update(const std::function<void(Json& cache)>& change);
  // Does the package on disk still hold the files this record pinned? A record without pins
  // (older, or written by hand) has nothing to compare: the gate pins it.
  static bool has_pins(const Json& record);
  static bool record_matches(const Json& record, const QString& package_dir);
};
inline Json _load_trusted_hashes() { return TrustCache::load(); }
void _save_trusted_hashes(const Json& cache);

// Local time as YYYY-MM-DDTHH:MM:SS[.ffffff].
QString _iso_now();

struct PendingPackage {
  QString path;
  QString name;
  QString id;
  bool offline = false;
};
// Packages blocked in this run, digest -> record, in the order they were first blocked.
// GUI thread.
std::vector<std::pair<QString, PendingPackage>>& _PENDING_UNVERIFIED();
void _set_pending(const QString& digest, const PendingPackage& record);
void _remove_pending(const QString& digest);

// The first package folder that claims a plugin id owns it for the run; a later package
// with the same id neither borrows its signed mark or alias nor loads. Returns the owner.
QString _claim_plugin_id(const QString& plugin_id, const QString& package_dir);
void _reset_plugin_id_claims();  // tests
// The package folder that claimed `plugin_id` in this run, or empty.
QString _plugin_id_owner(const QString& plugin_id);
// Every id a package claimed in this run.
QStringList _claimed_plugin_ids();

// Folder -> digest over the plugins folder, folders in code-point order.
std::vector<std::pair<QString, QString>> _compute_plugin_hashes();

// These three wait for the maker service's answer (up to its 8 s): never on the window's thread.
QSet<QString> _gate_packages(const std::vector<std::pair<QString, QString>>& packages, QSettings* settings,
                             QWidget* parent);
QSet<QString> _verify_and_gate_plugins(QSettings* settings);
bool _gate_single_package(const QString& package_dir, QSettings* settings, QWidget* parent);

// The gate without waiting for the maker service: unsigned packages it does not know yet are
// held back, listed in `asking` (folder, digest), for the caller to ask the service off the
// window's thread and hand the answer to _gate_answer().
struct GateRun {
  QSet<QString> skip;  // the folders not to load now (those in `asking` among them)
  std::vector<std::pair<QString, QString>> asking;
};
// Every package of the plugins folder (the start-up gate), one folder (as `read` holds it, when
// it was read already), the given ones.
GateRun _verify_and_gate_plugins_without_asking();
GateRun _gate_packages_without_asking(const std::vector<std::pair<QString, QString>>& packages);
GateRun _gate_single_package_without_asking(const QString& package_dir, PackageSnapshotPtr read = nullptr);
// The digests to ask the service about.
QStringList _asking_digests(const std::vector<std::pair<QString, QString>>& asking);
// The service's answer for packages a run left asking: the ones it vouches for are trusted
// (recorded) and returned, the rest wait as pending. A package changed since it was asked
// about is neither: it is gated again when it loads. GUI thread.
QSet<QString> _gate_answer(const std::vector<std::pair<QString, QString>>& asking, const OnlineVerdict& verdict);

// After the start-up gate itself failed: every later gate refuses for the rest of the run.
void _close_plugin_gate(const QString& reason);
void _reopen_plugin_gate_for_tests();

// quarantine.json: lower-cased plugin name -> {reason, safe_version}. A file that does not
// read as a JSON object is kept aside (core/file_config.h) and gives no overrides.
std::map<QString, Json> _load_quarantine_overrides();

}  // namespace ostrel
