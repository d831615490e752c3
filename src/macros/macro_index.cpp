#include "macros/macro_index.h"

#include "core/cancel_flag.h"
#include "core/file_config.h"
#include "core/held_files.h"
#include "core/folder_listing.h"
#include "macros/macro_config_manager.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <filesystem>
#include <map>

namespace ostrel {

QString _macro_file_id(const Json& record, const QString& file) {
  const Json* id = json_member(record, "id");
  return id ? json_to_qstring(*id) : file;
}

namespace {

QString name_key(const QString& name) { return name.trimmed().toLower(); }

MacroIndex::Entry entry_of(const QString& file, const Json& record, const QFileInfo& info) {
  MacroIndex::Entry e;
  e.file = file;
  e.id = _macro_file_id(record, file);
  if (const Json* name = json_member(record, "name")) {
    e.name = json_to_qstring(*name);
    e.has_name = true;
  }
  e.size = info.size();
  e.modified_ms = info.lastModified().toMSecsSinceEpoch();
  e.changed_ms = info.metadataChangeTime().toMSecsSinceEpoch();
  return e;
}

bool unchanged(const MacroIndex::Entry& e, const QFileInfo& info) {
  return e.size == info.size() && e.modified_ms == info.lastModified().toMSecsSinceEpoch() &&
         e.changed_ms == info.metadataChangeTime().toMSecsSinceEpoch();
}

}  // namespace

std::shared_ptr<MacroIndex> MacroIndex::of(const QString& dir) {
  static std::mutex m;
  static std::map<QString, std::weak_ptr<MacroIndex>> indexes;
  const QString key = QDir(dir).absolutePath();
  std::lock_guard<std::mutex> l(m);
  std::weak_ptr<MacroIndex>& slot = indexes[key];
  std::shared_ptr<MacroIndex> index = slot.lock();
  if (!index) {
    index = std::make_shared<MacroIndex>(key);
    slot = index;
  }
  // Folders no manager uses any more are forgotten.
  for (auto it = indexes.begin(); it != indexes.end();) {
    if (it->second.expired()) it = indexes.erase(it);
    else ++it;
  }
  return index;
}

MacroIndex::MacroIndex(QString dir) : _dir(std::move(dir)) {}

std::optional<qint64> MacroIndex::folder_time() const {
  // In the finest steps the file system keeps: a file made, removed or renamed moves it (two
  // changes within one step of its clock, a few milliseconds, look like one).
  std::error_code ec;
  const std::filesystem::path dir(_dir.toStdWString());
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  const auto t = std::filesystem::last_write_time(dir, ec);
  if (ec) return std::nullopt;
  return static_cast<qint64>(t.time_since_epoch().count());
}

void MacroIndex::rebuild_lookups(Data& d) {
  d.by_file.clear();
  d.by_id.clear();
  d.by_name.clear();
  for (int i = 0; i < static_cast<int>(d.entries.size()); ++i) {
    const Entry& e = d.entries[static_cast<size_t>(i)];
    d.by_file.insert(e.file, i);
    if (!d.by_id.contains(e.id)) d.by_id.insert(e.id, i);
    const QString key = name_key(e.has_name ? e.name : QString());
    if (!d.by_name.contains(key)) d.by_name.insert(key, i);
  }
}

void MacroIndex::refresh() {
  std::lock_guard<std::mutex> one(_refreshing);
  Data before;
  quint64 edits = 0;
  {
    std::lock_guard<std::mutex> l(_m);
    before = _data;
    edits = _edits;
  }
  // Taken before the folder is read: a change while it is read shows at the next look.
  const std::optional<qint64> stamp = folder_time();
  Data next;
  if (stamp) {
    const FolderListing listing =
        _list_folder(_dir, QDir::Files | QDir::Hidden | QDir::System | QDir::CaseSensitive, {QStringLiteral("*.json")},
                     kMaxMacroFiles, "macros");
    // The index needs a macro's id and name only: the rest of each file (its steps, a
    // recording's timeline) is read past, not kept.
    static const JsonKeep id_and_name = JsonKeep::object({{"id", JsonKeep::scalar()}, {"name", JsonKeep::scalar()}});
    ConfigBounds bounds;
    bounds.keep = &id_and_name;
    const QDir dir(_dir);
    for (const QString& file : listing.names) {
      // Quit does not wait for a long folder: the index stays as it was.
      if (_current_work_cancelled()) return;
      if (!file.endsWith(QStringLiteral(".json"))) continue;
      const QString path = dir.filePath(file);
      // Its size and time before it is read: a change after this look is read next time.
      const QFileInfo info(path);
      auto known = before.by_file.constFind(file);
      if (known != before.by_file.constEnd()) {
        const Entry& e = before.entries[static_cast<size_t>(*known)];
        if (unchanged(e, info)) {
          // Its mode may have changed within the step of the file system's clock that made its
          // time: one that can no longer be opened is held, as when it is read.
          QFile f(path);
          if (!f.open(QIODevice::ReadOnly)) {
            _hold_unreadable_file(path, f.errorString());
            continue;
          }
          next.entries.push_back(e);
          continue;
        }
      }
      // A file that cannot be opened is held: no macro saved under its id writes over it. One
      // that does not read as an object (empty, cut short) is kept aside and told, like every
      // store, so a macro saved under its id later cannot silently replace it either.
      const Json data = _read_json_file(path, Json::value_t::object, nullptr, bounds);
      if (!data.is_object()) continue;
      next.entries.push_back(entry_of(file, data, info));
    }
  }
  rebuild_lookups(next);
  std::lock_guard<std::mutex> l(_m);
  _data = std::move(next);
  _built = true;
  // What this program wrote meanwhile may be missing from what was read: read again next time.
  _stamp = _edits == edits ? stamp : std::nullopt;
}

bool MacroIndex::current_locked(const std::optional<qint64>& now) const { return _built && _stamp && now == _stamp; }

bool MacroIndex::current() const {
  const std::optional<qint64> now = folder_time();
  std::lock_guard<std::mutex> l(_m);
  return current_locked(now);
}

void MacroIndex::refresh_if_changed() {
  if (!current()) refresh();
}

std::vector<MacroIndex::Entry> MacroIndex::entries() const {
  std::lock_guard<std::mutex> l(_m);
  return _data.entries;
}

MacroIndex::Found MacroIndex::found(const Data& d, int at) const {
  Found f;
  f.current = true;
  if (at < 0) return f;
  const Entry& e = d.entries[static_cast<size_t>(at)];
  f.path = QDir(_dir).filePath(e.file);
  f.id = e.id;
  return f;
}

MacroIndex::Found MacroIndex::find(const QString& id, bool as_read) const {
  const std::optional<qint64> now = as_read ? std::nullopt : folder_time();
  std::lock_guard<std::mutex> l(_m);
  if (as_read ? !_built : !current_locked(now)) return Found{};
  return found(_data, _data.by_id.value(id, -1));
}

MacroIndex::Found MacroIndex::find_named(const QString& name, bool as_read) const {
  const std::optional<qint64> now = as_read ? std::nullopt : folder_time();
  std::lock_guard<std::mutex> l(_m);
  if (as_read ? !_built : !current_locked(now)) return Found{};
  const int by_id = _data.by_id.value(name, -1);
  const int by_name = _data.by_name.value(name_key(name), -1);
  // The first in file-name order of the two.
  const int at = by_id < 0 ? by_name : by_name < 0 ? by_id : std::min(by_id, by_name);
  return found(_data, at);
}

void MacroIndex::wrote(const QString& file, const Json& record, bool was_current) {
  const QFileInfo info(QDir(_dir).filePath(file));
  const std::optional<qint64> now = folder_time();
  std::lock_guard<std::mutex> l(_m);
  ++_edits;
  Entry e = entry_of(file, record, info);
  auto at = std::lower_bound(_data.entries.begin(), _data.entries.end(), file,
                             [](const Entry& a, const QString& f) { return a.file < f; });
  if (at != _data.entries.end() && at->file == file) *at = std::move(e);
  else _data.entries.insert(at, std::move(e));
  if (_data.entries.size() > kMaxMacroFiles) _data.entries.resize(kMaxMacroFiles);
  rebuild_lookups(_data);
  // Current still when it was current before this write: the folder's new time is this write's.
  _stamp = was_current && _built ? now : std::nullopt;
}

void MacroIndex::removed(const QString& file, bool was_current) {
  const std::optional<qint64> now = folder_time();
  std::lock_guard<std::mutex> l(_m);
  ++_edits;
  auto at = std::find_if(_data.entries.begin(), _data.entries.end(), [&](const Entry& e) { return e.file == file; });
  if (at != _data.entries.end()) _data.entries.erase(at);
  rebuild_lookups(_data);
  _stamp = was_current && _built ? now : std::nullopt;
}

}  // namespace ostrel
