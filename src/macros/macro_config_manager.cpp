/*
 * Stores macros as one JSON file each in a folder and finds them again through a MacroIndex of
 * that folder. Full loads may refresh the index and look a second time; quick loads use the index
 * as it stands and report when they cannot answer. Both read the file itself and check that it
 * still holds the macro the index named. Saving and deleting change the file first and then tell
 * the index, together with whether it was current beforehand.
 */
#include "macros/macro_config_manager.h"

#include "core/file_config.h"
#include "core/folder_listing.h"
#include "core/paths.h"
#include "core/picture_decoder.h"
#include "macros/macro_index.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>

namespace ostrel {

// Keeps ASCII letters, digits, _ and -, so neither a path separator nor a dot gets into a file
// name: "my macro!" becomes "mymacro". The result can be empty, which callers must handle.
QString _sanitize_macro_id(const QString& id) {
  QString out;
  out.reserve(id.size());
  for (QChar c : id) {
    const ushort u = c.unicode();
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-') {
      out.append(c);
    }
  }
  return out;
}

QString _macro_timestamp_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto us = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  const std::time_t t = system_clock::to_time_t(now);
  std::tm local{};
#if defined(_WIN32)
  // The two platform functions take their arguments in opposite order.
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  QString out = QString::fromLatin1(buf);
  // The fraction is left out when it is exactly zero, so stamps come in two lengths; 250000
  // microseconds is written as .250000.
  if (us != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us < 0 ? -us : us));
    out += QString::fromLatin1(buf);
  }
  return out;
}

// The first eight characters are the hex digits before the UUID's first hyphen, all of which
// _sanitize_macro_id keeps.
QString _new_macro_id() { return QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toLower(); }

MacroConfigManager::MacroConfigManager(const QString& macros_dir)
    : _dir(macros_dir.isEmpty() ? MACROS_DIR() : macros_dir) {
  // The folder is created before the index for it is obtained.
  QDir().mkpath(_dir);
  _index = MacroIndex::of(_dir);
}

namespace {

using Found = MacroIndex::Found;
// Whether a file read now still holds what the index found in it.
using StillIt = std::function<bool(const Json& record, const QString& file)>;

// Gives nothing both for broken JSON and for valid JSON that is not an object.
std::optional<MacroRecord> parsed(const QByteArray& bytes) {
  bool ok = false;
  Json data = json_parse_range(bytes.constData(), bytes.constData() + bytes.size(), &ok);
  if (!ok || !data.is_object()) return std::nullopt;
  return data;
}

// The macro through the index, the file read as it is now. A file that is gone or no longer
// holds what the index found in it was changed behind the program's back: the folder is read
// again and the macro looked for once more.
std::optional<MacroRecord> load_through(MacroIndex& index, const std::function<Found()>& find, const StillIt& still) {
  index.refresh_if_changed();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) index.refresh();
    const Found f = find();
    if (f.path.isEmpty()) {
      // A current index that finds nothing is final; one that is not current gets a refresh and a
      // second try.
      if (f.current) return std::nullopt;
      continue;
    }
    QByteArray bytes;
    // An unreadable file may have been moved or deleted since it was indexed, so the next round
    // refreshes the index first.
    if (_read_config_file(f.path, &bytes) != ConfigFileRead::Read) continue;
    std::optional<MacroRecord> data = parsed(bytes);
    // A file that was read but does not parse ends the search without a second round.
    if (!data) return std::nullopt;
    if (still(*data, QFileInfo(f.path).fileName())) return data;
  }
  return std::nullopt;
}

// The return value tells whether the question was answered, not whether a macro was found. True
// with an empty record means there is no usable macro; false means the caller has to fall back on
// the full load. The index is never refreshed here.
bool quick_through(const Found& f, const StillIt& still, std::optional<MacroRecord>* record) {
  record->reset();
  if (!f.current) return false;
  if (f.path.isEmpty()) return true;
  // A regular file of a size known to read and parse within the press's goal, judged as it is
  // opened; anything else is read off the window's thread.
  const std::optional<QByteArray> bytes = _read_regular_file(f.path, kPressReadBytes);
  if (!bytes) return false;
  std::optional<MacroRecord> data = parsed(*bytes);
  // The file now holds another macro, so the index is out of date and this path cannot answer.
  if (data && !still(*data, QFileInfo(f.path).fileName())) return false;
  *record = std::move(data);
  return true;
}

// Captures the id by value, so the returned check does not depend on the caller's string.
StillIt same_id(const QString& id) {
  return [id](const Json& record, const QString& file) { return _macro_file_id(record, file) == id; };
}

// Accepts either an exact id or a name compared without case and outer spaces: " Copy " matches a
// macro named "copy".
StillIt same_name(const QString& name) {
  const QString wanted = name.trimmed().toLower();
  return [name, wanted](const Json& record, const QString& file) {
    return _macro_file_id(record, file) == name || json_text(record, "name").trimmed().toLower() == wanted;
  };
}

}  // namespace

std::vector<MacroListEntry> MacroConfigManager::list_macros() const {
  // Refreshed on every call, so files added or removed by hand show up in the list.
  _index->refresh();
  std::vector<MacroListEntry> out;
  const QDir dir(_index->dir());
  for (const MacroIndex::Entry& e : _index->entries())
    out.push_back({e.id, e.has_name ? e.name : e.file, dir.filePath(e.file)});
  return out;
}

std::optional<MacroRecord> MacroConfigManager::load_macro(const QString& macro_id) const {
  MacroIndex& index = *_index;
  return load_through(index, [&] { return index.find(macro_id, true); }, same_id(macro_id));
}

std::optional<MacroRecord> MacroConfigManager::load_named_macro(const QString& name) const {
  MacroIndex& index = *_index;
  return load_through(index, [&] { return index.find_named(name, true); }, same_name(name));
}

bool MacroConfigManager::load_macro_quick(const QString& macro_id, std::optional<MacroRecord>* record) const {
  return quick_through(_index->find(macro_id), same_id(macro_id), record);
}

bool MacroConfigManager::load_named_macro_quick(const QString& name, std::optional<MacroRecord>* record) const {
  return quick_through(_index->find_named(name), same_name(name), record);
}

// Changes the caller's record as well as the file: id and modified are overwritten, and a value
// that is not an object is replaced by an empty one. The returned id can differ from the one
// passed in: "a/b" is saved as ab.json.
QString MacroConfigManager::save_macro(MacroRecord& record) const {
  if (!record.is_object()) record = Json::object();
  QString id = record.contains("id") ? _sanitize_macro_id(json_to_qstring(record["id"])) : _new_macro_id();
  // An id of nothing but stripped characters would become the file ".json" and collide with
  // every other such macro: give it a fresh one instead.
  if (id.isEmpty()) id = _new_macro_id();
  record["id"] = to_std(id);
  const std::string stamp = to_std(_macro_timestamp_now());
  record["modified"] = stamp;
  // Set only once, so later saves keep it; a new macro gets the same stamp in both fields.
  if (!record.contains("created")) record["created"] = stamp;
  const QString file = id + QStringLiteral(".json");
  const QString path = QDir(_dir).filePath(file);
  // The library lists its first kMaxMacroFiles files: one more would push a macro out of it.
  if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
    // Reached only for a name not yet in the folder, so overwriting works even in a full library.
    // exists() follows links, which is why a link with a missing target is tested separately.
    const QString why = refusal_for_new(1);
    if (!why.isEmpty()) _refuse_config_write(path, why);
  }
  // Measured after the id and stamps are added, so they count towards the limit, and before the
  // existing file is touched.
  if (!json_cost(record).within(JsonLimits()))
    _refuse_config_write(path, QStringLiteral("the macro would be longer than Ostrel Control reads back (%1 values "
                                              "or %2 MiB). Split it into shorter macros")
                                   .arg(_grouped_count(kJsonMaxValues))
                                   .arg(kJsonMaxBytes >> 20));
  // Asked before the write, because the write itself changes the folder the index is compared
  // with.
  const bool was_current = _index->current();
  _atomic_json_write(path, record);
  _index->wrote(file, record, was_current);
  return id;
}

// An empty string means there is room for count more macros.
QString MacroConfigManager::refusal_for_new(std::size_t count) const {
  const FolderListing listing =
      _list_folder(_dir, QDir::Files | QDir::Hidden | QDir::System | QDir::CaseSensitive, {QStringLiteral("*.json")},
                   kMaxMacroFiles, "macros");
  // The listing stops at the limit, so the files it left out are added to get the true total. A
  // library one below the limit accepts one more; a full one does not.
  const std::size_t held = static_cast<std::size_t>(listing.names.size()) + listing.left_out;
  if (held + count <= kMaxMacroFiles) return QString();
  return QStringLiteral("the macro library already holds %1 macros, the most Ostrel Control reads. Delete macros "
                        "you no longer use from its folder (%2), then try again")
      .arg(_grouped_count(held), QDir::toNativeSeparators(_dir));
}

void MacroConfigManager::delete_macro(const QString& macro_id) const {
  _index->refresh_if_changed();
  const MacroIndex::Found f = _index->find(macro_id, true);
  // An unknown id is not an error: nothing is deleted.
  if (f.path.isEmpty()) return;
  const bool was_current = _index->current();
  QFile::remove(f.path);
  // The file name comes from the path that was found, not from the id, since the two need not
  // match.
  _index->removed(QFileInfo(f.path).fileName(), was_current);
}

}  // namespace ostrel
