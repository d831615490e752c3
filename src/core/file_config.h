#pragma once
// The two JSON stores (macro slots and slider channels): one JSON object each, held in
// memory and written back whole, atomically, on every change. Safe to use from any thread.
#include "core/json.h"

#include <QString>
#include <QStringList>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// Writes `data` to `path` through a temporary file in the same folder and a rename.
// Throws std::runtime_error on failure; the target then keeps its previous content and no
// temporary file is left behind.
void _atomic_json_write(const QString& path, const Json& data);

enum class ConfigFileRead { Missing, Read, Unreadable };

// Reads a configuration file whole into `bytes`. A file that exists but cannot be opened or
// read is Unreadable and held (core/held_files.h): nothing writes over it in this run.
ConfigFileRead _read_config_file(const QString& path, QByteArray* bytes);

// How much of a configuration file is read. Its top level keeps at most `max_items` items (a
// list) or members (an object), and only the items that fit the parse's budgets; what is
// beyond is left out and logged, and the whole file is first copied aside as
// "<name>.overlong-<time>" (once for a file as it stands), so what was left out is never
// silently lost when the shorter document is written back.
inline constexpr std::size_t kConfigMaxItems = 100000;
struct ConfigBounds {
  std::size_t max_items = kConfigMaxItems;
  const char* items = "items";  // what they are called in the log: "keys", "profiles"
  // For a reader that uses only part of the file: what it keeps (then `max_items` is unused).
  const JsonKeep* keep = nullptr;
};

// Reads a JSON file. A file that exists but does not parse (an empty one included) or whose
// top level is not of `expect_type`, when given, is moved aside as "<name>.corrupt-<time>"
// with a warning in the crash log and a notice for the window, so a hand-edit typo or a file
// cut short is never silently overwritten; one that cannot be opened is held as it is.
// Returns null when there is nothing usable; `how` tells a missing file from one that could
// not be opened, and `left_out` how many items of the top level the bounds left out.
Json _read_json_file(const QString& path, Json::value_t expect_type = Json::value_t::discarded,
                     ConfigFileRead* how = nullptr, const ConfigBounds& bounds = ConfigBounds(),
                     std::size_t* left_out = nullptr);

// Keeps `path` aside as "<name>.<why>-<time>" (moved, or copied when `copy`), logs it and
// tells the window; returns the new name. When that fails the file is held where it is
// (nothing writes over it in this run) and the result is empty.
QString _keep_config_file_aside(const QString& path, bool copy = false, const QString& why = QStringLiteral("corrupt"));

// Copies `path` aside as "<name>.overlong-<time>" once for the file as it stands (an earlier
// copy of the same content is named instead) and logs how many `items` were read and left out.
void _keep_overlong_file_aside(const QString& path, std::size_t kept, std::size_t left_out, const char* items);

// Refuses a write that a read would not take back whole (the bounds protect the reader from
// files others wrote; what the program writes itself stays within them): the window lists it
// like a failed write until the file is written, and the FileWriteError thrown carries
// `reason`, the user's words for why and what to remove, to whoever tells the user.
[[noreturn]] void _refuse_config_write(const QString& path, const QString& reason);
// A count as the user is told it: "10,000".
QString _grouped_count(std::size_t n);
// Refuses, as above, a whole document about to be written to `path` that a read with the
// default bounds would not take back whole: more than kConfigMaxItems items at its top level,
// or more than the parse's budget. `what_to_remove` ends what the user is told.
void _refuse_unless_read_back_whole(const QString& path, const Json& doc, const QString& what_to_remove);

// The most profiles profiles.json is read for: the list and the deck show each, and each
// costs a row of the window and a write of the file at every autosave.
inline constexpr std::size_t kMaxProfiles = 1000;
// profiles.json read as every profile operation reads it (bounded to kMaxProfiles).
Json _read_profiles_file(const QString& path, ConfigFileRead* how = nullptr, std::size_t* left_out = nullptr);

// The bounds protect the reader from a file someone else wrote; what the program writes itself
// never goes beyond them, or its next read would cut it. Why a list of profile records (a JSON
// array) is not written: empty when a read keeps all of it, else what the user is told.
QString _profiles_refusal(const Json& records);
// The user's words for a full profile list: why nothing more is saved, and what to remove.
QString _profiles_full_message();
// Writes profiles.json. A list a read would not keep whole is refused like a failed write
// (FileWriteError, and the window lists it) and nothing is written.
void _write_profiles_file(const QString& path, const Json& records);

// The keys the program itself sets in each store: the 24 macro slots' four keys and
// "defaults_seeded"; the four slider channels' keys. A store keeps each of them wherever it
// stands in the file, beside its first kConfigMaxItems other keys (plugin settings, anything
// else), and the others may use the parse's budget only up to the room these keep: no number
// of other keys can push out what the program writes for the slots and channels.
bool _is_macro_store_own_key(std::string_view key);
bool _is_slider_store_own_key(std::string_view key);
inline constexpr std::size_t kStoreOwnValues = 100000;
inline constexpr std::size_t kStoreOwnBytes = std::size_t(8) << 20;

// The list of profile objects from the parsed content of profiles.json.
std::vector<Json> _validated_profiles(const Json& raw);

class _FileConfig {
 public:
  // `own_key`: the keys the program sets there (none when not given).
  explicit _FileConfig(QString path, bool (*own_key)(std::string_view) = nullptr);

  // Replaces the document with the file's content, keeping over it the changes whose save
  // failed (they are newer than the file).
  void load();
  void save();
  // A change that would take the store past what its next read keeps (kConfigMaxItems other
  // keys, the parse's budget) is refused whole: set, set_many and commit_many then throw a
  // FileWriteError that says why and what to remove, the window lists it like a failed write,
  // and neither the document nor the file changes.
  Json get(const std::string& key, const Json& def = Json("")) const;
  // The stored value as text (strings unchanged, other values as JSON text).
  QString get_str(const std::string& key, const QString& def = QString()) const;
  void set(const std::string& key, const Json& value);
  void set_many(const Json& updates);  // a JSON object; members applied in order
  // Like set_many, but all or nothing: when the save fails the document is as it was before
  // (and the error is thrown). For a change something else waits on, such as removing a file
  // only once the store no longer names it.
  void commit_many(const Json& updates);
  void delete_many(const std::vector<std::string>& keys);
  std::vector<std::string> keys() const;
  bool contains(const std::string& key) const;

  QString path() const { return _path; }
  // A copy of the whole document.
  Json snapshot() const;

 private:
  void save_locked();
  void changed_locked(const std::string& key);
  // Throws when the document with `updates` (an object) applied would not be read back whole.
  void refuse_unless_kept_locked(const Json& updates) const;
  // Leaves out, last first, the other keys beyond what a read keeps room for. Returns how many.
  std::size_t fit_others_locked();

  QString _path;
  bool (*_own_key)(std::string_view) = nullptr;
  Json _data = Json::object();
  // Set or removed since the last save that succeeded.
  std::set<std::string> _unsaved_keys;
  std::set<std::string> _unsaved_deletions;
  mutable std::mutex _mutex;
};

// The process-wide stores, created empty on first use over the config folder's files.
_FileConfig& _mac_cfg();
_FileConfig& _sl_cfg();

inline void _mac_load() { _mac_cfg().load(); }
inline void _mac_save() { _mac_cfg().save(); }
inline Json _mac_get(const std::string& k, const Json& d = Json("")) { return _mac_cfg().get(k, d); }
inline void _mac_set(const std::string& k, const Json& v) { _mac_cfg().set(k, v); }
inline void _mac_set_many(const Json& u) { _mac_cfg().set_many(u); }
inline void _mac_commit_many(const Json& u) { _mac_cfg().commit_many(u); }

inline void _sl_load() { _sl_cfg().load(); }
inline void _sl_save() { _sl_cfg().save(); }
inline Json _sl_get(const std::string& k, const Json& d = Json("")) { return _sl_cfg().get(k, d); }
inline void _sl_set(const std::string& k, const Json& v) { _sl_cfg().set(k, v); }
inline void _sl_set_many(const Json& u) { _sl_cfg().set_many(u); }
inline void _sl_delete_many(const std::vector<std::string>& k) { _sl_cfg().delete_many(k); }

// Re-create both stores over the current config folder, holding no file (tests only).
void _reset_stores_for_tests();

}  // namespace ostrel
