#include "core/file_config.h"

#include "core/atomic_file.h"
#include "core/file_notices.h"
#include "core/held_files.h"
#include "core/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QtGlobal>
#include <QDebug>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <tuple>

namespace ostrel {

void _atomic_json_write(const QString& path, const Json& data) {
  const QString dir = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(dir)) {
    const int err = errno;
    FileWriteError e(path, _write_failure_kind(err), QStringLiteral("its folder cannot be made"),
                     "cannot create folder " + dir.toStdString());
    _note_write_failure(path, e.reason());
    throw e;
  }
  _replace_file_atomically(path, json_dump_pretty(data));
}

ConfigFileRead _read_config_file(const QString& path, QByteArray* bytes) {
  const QFileInfo info(path);
  if (!info.exists()) {
    // A link to a file not made yet is a missing file: the first write makes it. One into a
    // folder that is not there (a drive not mounted) is not: nothing may write a new file in
    // its place.
    if (!info.isSymLink() || QFileInfo(QFileInfo(info.symLinkTarget()).absolutePath()).isDir())
      return ConfigFileRead::Missing;
  }
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    _hold_unreadable_file(path, f.errorString());
    return ConfigFileRead::Unreadable;
  }
  QByteArray data = f.readAll();
  if (f.error() != QFileDevice::NoError) {
    _hold_unreadable_file(path, f.errorString());
    return ConfigFileRead::Unreadable;
  }
  if (bytes) *bytes = std::move(data);
  return ConfigFileRead::Read;
}

namespace {

// The files as they stood when copied aside for what their reading left out: a file read again
// unchanged (profiles.json is read by every profile operation) is not copied once more.
struct KeptCopy {
  QString path;
  qint64 size;
  qint64 modified_ms;
  bool operator<(const KeptCopy& o) const {
    return std::tie(path, size, modified_ms) < std::tie(o.path, o.size, o.modified_ms);
  }
};
std::mutex g_kept_copies_mutex;
std::set<KeptCopy>& kept_copies() {
  static std::set<KeptCopy> s;
  return s;
}

}  // namespace

void _keep_overlong_file_aside(const QString& path, std::size_t kept, std::size_t left_out, const char* items) {
  const QFileInfo info(path);
  const KeptCopy key{info.absoluteFilePath(), info.size(), info.lastModified().toMSecsSinceEpoch()};
  {
    std::lock_guard<std::mutex> lock(g_kept_copies_mutex);
    if (!kept_copies().insert(key).second) return;
  }
  qWarning().noquote() << QStringLiteral("Configuration file %1 holds more than Ostrel Control reads: %2 %4 read, "
                                         "%3 left out")
                              .arg(path)
                              .arg(kept)
                              .arg(left_out)
                              .arg(QString::fromLatin1(items));
  // A copy of the same file kept by an earlier run is that file already: another start over
  // a file nothing wrote back must not fill the folder with copies.
  const QFileInfoList earlier = QDir(info.absolutePath())
                                    .entryInfoList({info.fileName() + QStringLiteral(".overlong-*")}, QDir::Files);
  for (const QFileInfo& e : earlier) {
    if (e.size() != info.size()) continue;
    QFile now(path), kept_copy(e.absoluteFilePath());
    if (!now.open(QIODevice::ReadOnly) || !kept_copy.open(QIODevice::ReadOnly)) continue;
    bool same = true;
    while (same && !now.atEnd()) same = now.read(1 << 20) == kept_copy.read(1 << 20);
    if (!same) continue;
    qWarning().noquote() << QStringLiteral("Overlong configuration file %1 was kept as %2 already")
                                .arg(path, e.absoluteFilePath());
    _note_file_kept_aside(path, e.absoluteFilePath());
    return;
  }
  _keep_config_file_aside(path, /*copy=*/true, QStringLiteral("overlong"));
}

Json _read_json_file(const QString& path, Json::value_t expect_type, ConfigFileRead* how, const ConfigBounds& bounds,
                     std::size_t* left_out) {
  if (left_out) *left_out = 0;
  QByteArray bytes;
  const ConfigFileRead read = _read_config_file(path, &bytes);
  if (how) *how = read;
  if (read != ConfigFileRead::Read) return Json();
  const JsonKeep top = JsonKeep::any(bounds.max_items);
  JsonLimits limits;
  limits.keep = bounds.keep ? bounds.keep : &top;
  limits.drop_what_does_not_fit = true;
  JsonParseReport report;
  bool ok = false;
  Json data = json_parse_limited(bytes.constData(), bytes.constData() + bytes.size(), limits, &ok, nullptr, &report);
  bytes.clear();
  const bool type_ok = ok && (expect_type == Json::value_t::discarded || data.type() == expect_type);
  if (type_ok) {
    if (report.top_left_out > 0) {
      if (left_out) *left_out = report.top_left_out;
      _keep_overlong_file_aside(path, data.size(), report.top_left_out, bounds.items);
    }
    return data;
  }
  // An empty file is no record of "nothing": a power loss soon after a write (the write is not
  // synced, on purpose) can leave a store at zero length on a file system that does not order
  // the data before the rename. It is kept aside like any other file that does not parse.
  _keep_config_file_aside(path);
  return Json();
}

QString _keep_config_file_aside(const QString& path, bool copy, const QString& why) {
  const QString stem = path + QLatin1Char('.') + why + QLatin1Char('-') +
                       QLocale::c().toString(QDateTime::currentDateTime(), QStringLiteral("yyyyMMdd-HHmmss"));
  // A second one within the same second must not replace the first.
  QString aside = stem;
  for (int n = 2; QFileInfo::exists(aside) && n <= 100; ++n) aside = stem + QStringLiteral("-%1").arg(n);
  const bool done = copy ? QFile::copy(path, aside) : QFile::rename(path, aside);
  if (done) {
    qWarning().noquote() << QStringLiteral("%1 configuration file %2 %3 aside to %4")
                                .arg(why == QLatin1String("corrupt") ? QStringLiteral("Unreadable")
                                                                      : QStringLiteral("Overlong"),
                                     path, copy ? QStringLiteral("copied") : QStringLiteral("moved"), aside);
    _note_file_kept_aside(path, aside);
    return aside;
  }
  // Left where it is, it must not be written over either.
  _hold_unreadable_file(path, why == QLatin1String("corrupt")
                                  ? QStringLiteral("it does not parse and cannot be kept aside")
                                  : QStringLiteral("it holds more than is read and cannot be kept aside"));
  return QString();
}

Json _read_profiles_file(const QString& path, ConfigFileRead* how, std::size_t* left_out) {
  ConfigBounds bounds;
  bounds.max_items = kMaxProfiles;
  bounds.items = "profiles";
  return _read_json_file(path, Json::value_t::array, how, bounds, left_out);
}

namespace {

QString grouped(std::size_t n) { return QLocale(QLocale::English).toString(static_cast<qulonglong>(n)); }

QString budget_text() {
  return QStringLiteral("%1 values or %2 MiB").arg(grouped(kJsonMaxValues)).arg(kJsonMaxBytes >> 20);
}

}  // namespace

void _refuse_config_write(const QString& path, const QString& reason) {
  _note_write_failure(path, reason);
  throw FileWriteError(path, WriteFailureKind::Other, reason, reason.toStdString());
}

QString _grouped_count(std::size_t n) { return grouped(n); }

void _refuse_unless_read_back_whole(const QString& path, const Json& doc, const QString& what_to_remove) {
  const QString file = QFileInfo(path).fileName();
  if (doc.size() > kConfigMaxItems)
    _refuse_config_write(path, QStringLiteral("%1 already holds %2 entries, the most Ostrel Control reads back. %3")
                                   .arg(file, grouped(kConfigMaxItems), what_to_remove));
  if (!json_cost(doc).within(JsonLimits()))
    _refuse_config_write(path, QStringLiteral("%1 would hold more than Ostrel Control reads back (%2). %3")
                                   .arg(file, budget_text(), what_to_remove));
}

QString _profiles_full_message() {
  return QStringLiteral("There are already %1 profiles, the most Ostrel Control keeps. Delete a profile you no "
                        "longer use, then save again")
      .arg(grouped(kMaxProfiles));
}

QString _profiles_refusal(const Json& records) {
  if (records.size() > kMaxProfiles) return _profiles_full_message();
  if (!json_cost(records).within(JsonLimits()))
    return QStringLiteral("profiles.json would hold more than Ostrel Control reads back (%1). Delete profiles you "
                          "no longer use, or shorten long labels in them")
        .arg(budget_text());
  return QString();
}

void _write_profiles_file(const QString& path, const Json& records) {
  const QString why = _profiles_refusal(records);
  if (!why.isEmpty()) _refuse_config_write(path, why);
  _atomic_json_write(path, records);
}

std::vector<Json> _validated_profiles(const Json& raw) {
  std::vector<Json> out;
  if (!raw.is_array()) return out;
  for (const auto& el : raw) {
    if (el.is_object()) out.push_back(el);
  }
  return out;
}

namespace {

// "<prefix><n>" with n a number from 0 to `below` - 1, written as the program writes it.
bool indexed_key(std::string_view key, std::string_view prefix, int below) {
  if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string_view n = key.substr(prefix.size());
  if (n.size() > 2 || (n.size() == 2 && n[0] == '0')) return false;
  int v = 0;
  for (const char c : n) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v < below;
}

}  // namespace

bool _is_macro_store_own_key(std::string_view key) {
  if (key == "defaults_seeded") return true;
  for (const char* p : {"mac_label_", "mac_action_", "mac_color_", "mac_icon_"})
    if (indexed_key(key, p, 24)) return true;
  return false;
}

bool _is_slider_store_own_key(std::string_view key) {
  // Each channel's keys, by the fields the slider editor and the profiles write.
  for (const char* p : {"ch_mode_", "ch_label_", "ch_color_", "ch_icon_", "ch_app_", "sys_target_", "dev_device_id_",
                        "midi_port_", "midi_ch_", "midi_cc_", "ha_entity_", "ha_control_", "discord_user_"})
    if (indexed_key(key, p, 4)) return true;
  return false;
}

namespace {

// What a store's document costs a read, and how much of it is the program's own keys.
struct StoreCost {
  JsonCost total;
  JsonCost own;
  std::size_t other_keys = 0;
};

// The room the other keys and the object itself may take: what the parse keeps, less what the
// own keys are sure of (or take, when more).
struct OthersRoom {
  std::size_t values;
  std::size_t bytes;
};
OthersRoom others_room(const JsonCost& own) {
  return {kJsonMaxValues - std::min(kJsonMaxValues, std::max(own.values, kStoreOwnValues)),
          kJsonMaxBytes - std::min(kJsonMaxBytes, std::max(own.bytes, kStoreOwnBytes))};
}

// `data` (an object) as it would be with the members of `updates` (an object) set.
StoreCost store_cost(const Json& data, const Json& updates, bool (*own_key)(std::string_view)) {
  StoreCost c;
  std::size_t members = 0;
  int deepest = 0;
  const auto add = [&](const std::string& k, const Json& v) {
    ++members;
    const JsonCost m = json_member_cost(k, v);
    c.total.values += m.values;
    c.total.bytes += m.bytes;
    deepest = std::max(deepest, m.depth);
    if (own_key && own_key(k)) {
      c.own.values += m.values;
      c.own.bytes += m.bytes;
    } else {
      ++c.other_keys;
    }
  };
  for (auto it = data.begin(); it != data.end(); ++it) {
    const auto u = updates.find(it.key());
    add(it.key(), u != updates.end() ? *u : it.value());
  }
  for (auto it = updates.begin(); it != updates.end(); ++it)
    if (!data.contains(it.key())) add(it.key(), it.value());
  const JsonCost frame = json_object_frame_cost(members);
  c.total.values += frame.values;
  c.total.bytes += frame.bytes;
  c.total.depth = deepest + 1;
  return c;
}

}  // namespace

_FileConfig::_FileConfig(QString path, bool (*own_key)(std::string_view)) : _path(std::move(path)), _own_key(own_key) {}

void _FileConfig::refuse_unless_kept_locked(const Json& updates) const {
  const StoreCost after = store_cost(_data, updates, _own_key);
  const QString file = QFileInfo(_path).fileName();
  // Their number refuses only a change that adds to it.
  if (after.other_keys > kConfigMaxItems &&
      after.other_keys > store_cost(_data, Json::object(), _own_key).other_keys)
    _refuse_config_write(_path, QStringLiteral("%1 already holds %2 settings besides the program's own, the most Ostrel "
                                       "Control reads back. Remove settings of plugins you no longer use from it")
                            .arg(file, grouped(kConfigMaxItems)));
  const OthersRoom room = others_room(after.own);
  const bool others_fit = after.total.values - after.own.values <= room.values &&
                          after.total.bytes - after.own.bytes <= room.bytes;
  if (!after.total.within(JsonLimits()) || !others_fit)
    _refuse_config_write(_path, QStringLiteral("%1 would hold more than Ostrel Control reads back (%2). Shorten long "
                                       "labels or lists, or remove settings of plugins you no longer use from it")
                            .arg(file, budget_text()));
}

std::size_t _FileConfig::fit_others_locked() {
  const StoreCost c = store_cost(_data, Json::object(), _own_key);
  const OthersRoom room = others_room(c.own);
  const JsonCost frame = json_object_frame_cost(_data.size());
  if (c.other_keys <= kConfigMaxItems && c.total.values - c.own.values <= room.values &&
      c.total.bytes - c.own.bytes <= room.bytes)
    return 0;
  // In file order, as a read keeps them: each other key that still fits is kept.
  std::size_t values = frame.values, bytes = frame.bytes, kept_others = 0, left_out = 0;
  Json kept = Json::object();
  for (auto it = _data.begin(); it != _data.end(); ++it) {
    if (_own_key && _own_key(it.key())) {
      kept[it.key()] = std::move(it.value());
      continue;
    }
    const JsonCost m = json_member_cost(it.key(), it.value());
    if (kept_others < kConfigMaxItems && values + m.values <= room.values && bytes + m.bytes <= room.bytes) {
      values += m.values;
      bytes += m.bytes;
      ++kept_others;
      kept[it.key()] = std::move(it.value());
    } else {
      ++left_out;
    }
  }
  _data = std::move(kept);
  return left_out;
}

void _FileConfig::load() {
  // Read under the lock: a `set` that lands between the read and the swap would otherwise be
  // undone by the older file.
  std::lock_guard<std::mutex> lock(_mutex);
  ConfigFileRead how = ConfigFileRead::Read;
  const JsonKeep keys = JsonKeep::any_besides(kConfigMaxItems, _own_key);
  ConfigBounds bounds;
  bounds.items = "keys";
  bounds.keep = &keys;
  std::size_t left_out = 0;
  Json data = _read_json_file(_path, Json::value_t::object, &how, bounds, &left_out);
  // A file that cannot be opened now is held (nothing saves over it): what is in memory
  // stays, rather than an empty store the window would show as the user's.
  if (how == ConfigFileRead::Unreadable) return;
  if (!data.is_object()) data = Json::object();
  // Changes whose save failed are still the user's latest: they stay over what the file holds.
  for (const std::string& k : _unsaved_keys) {
    auto it = _data.find(k);
    if (it != _data.end()) data[k] = *it;
  }
  if (!_unsaved_deletions.empty()) {
    // One pass: an erase moves every member after it.
    Json kept = Json::object();
    for (auto it = data.begin(); it != data.end(); ++it)
      if (_unsaved_deletions.count(it.key()) == 0) kept[it.key()] = std::move(it.value());
    data = std::move(kept);
  }
  _data = std::move(data);
  // What others wrote may fill the room the program's own keys are sure of: those others go
  // too (the whole file is kept aside first, as for what the read left out).
  const std::size_t made_room = fit_others_locked();
  if (made_room > 0) _keep_overlong_file_aside(_path, _data.size(), made_room, bounds.items);
  // The whole file was copied aside: it is written back with what was kept, so the next start
  // reads a store within its bounds (and copies nothing again), and every key the program adds
  // from here on is read back.
  if ((left_out > 0 || made_room > 0) && !_is_held_file(_path)) {
    try {
      save_locked();
    } catch (const std::exception& e) {
      qWarning("%s could not be written back: %s", qPrintable(_path), e.what());
    }
  }
}

void _FileConfig::save() {
  std::lock_guard<std::mutex> lock(_mutex);
  save_locked();
}

void _FileConfig::save_locked() {
  _atomic_json_write(_path, _data);
  _unsaved_keys.clear();
  _unsaved_deletions.clear();
}

void _FileConfig::changed_locked(const std::string& key) {
  _unsaved_deletions.erase(key);
  _unsaved_keys.insert(key);
}

Json _FileConfig::get(const std::string& key, const Json& def) const {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _data.find(key);
  return it == _data.end() ? def : *it;
}

QString _FileConfig::get_str(const std::string& key, const QString& def) const {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _data.find(key);
  return it == _data.end() ? def : json_to_qstring(*it);
}

void _FileConfig::set(const std::string& key, const Json& value) {
  std::lock_guard<std::mutex> lock(_mutex);
  Json update = Json::object();
  update[key] = value;
  refuse_unless_kept_locked(update);
  _data[key] = value;
  changed_locked(key);
  save_locked();
}

void _FileConfig::set_many(const Json& updates) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (updates.is_object()) {
    refuse_unless_kept_locked(updates);
    for (auto it = updates.begin(); it != updates.end(); ++it) {
      _data[it.key()] = it.value();
      changed_locked(it.key());
    }
  }
  save_locked();
}

void _FileConfig::commit_many(const Json& updates) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!updates.is_object()) return;
  refuse_unless_kept_locked(updates);
  const Json before = _data;
  const auto unsaved = _unsaved_keys;
  const auto deletions = _unsaved_deletions;
  for (auto it = updates.begin(); it != updates.end(); ++it) {
    _data[it.key()] = it.value();
    changed_locked(it.key());
  }
  try {
    save_locked();
  } catch (...) {
    _data = before;
    _unsaved_keys = unsaved;
    _unsaved_deletions = deletions;
    throw;
  }
}

void _FileConfig::delete_many(const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> lock(_mutex);
  // Each erase moves every member after it one place forward: many keys out of a long store
  // go in one pass over it instead.
  const std::set<std::string> gone(keys.begin(), keys.end());
  bool removed = false;
  Json kept = Json::object();
  for (auto it = _data.begin(); it != _data.end(); ++it) {
    if (gone.count(it.key()) == 0) {
      kept[it.key()] = std::move(it.value());
      continue;
    }
    removed = true;
    _unsaved_keys.erase(it.key());
    _unsaved_deletions.insert(it.key());
  }
  _data = std::move(kept);
  if (removed) save_locked();
}

std::vector<std::string> _FileConfig::keys() const {
  std::lock_guard<std::mutex> lock(_mutex);
  std::vector<std::string> out;
  out.reserve(_data.size());
  for (auto it = _data.begin(); it != _data.end(); ++it) out.push_back(it.key());
  return out;
}

bool _FileConfig::contains(const std::string& key) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _data.contains(key);
}

Json _FileConfig::snapshot() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _data;
}

namespace {
std::unique_ptr<_FileConfig>& mac_slot() {
  static std::unique_ptr<_FileConfig> s;
  return s;
}
std::unique_ptr<_FileConfig>& sl_slot() {
  static std::unique_ptr<_FileConfig> s;
  return s;
}
std::mutex g_config_slots_mutex;
}  // namespace

_FileConfig& _mac_cfg() {
  std::lock_guard<std::mutex> lock(g_config_slots_mutex);
  auto& s = mac_slot();
  if (!s)
    s = std::make_unique<_FileConfig>(QDir(CONFIG_DIR()).filePath(QStringLiteral("macro_config.json")),
                                      _is_macro_store_own_key);
  return *s;
}

_FileConfig& _sl_cfg() {
  std::lock_guard<std::mutex> lock(g_config_slots_mutex);
  auto& s = sl_slot();
  if (!s)
    s = std::make_unique<_FileConfig>(QDir(CONFIG_DIR()).filePath(QStringLiteral("slider_config.json")),
                                      _is_slider_store_own_key);
  return *s;
}

void _reset_stores_for_tests() {
  std::lock_guard<std::mutex> lock(g_config_slots_mutex);
  mac_slot().reset();
  sl_slot().reset();
  _reset_held_files_for_tests();  // a fresh run: nothing held yet
  _reset_file_notices_for_tests();
}

}  // namespace ostrel
