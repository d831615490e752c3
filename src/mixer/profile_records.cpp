// The profile panel's writes to profiles.json and the auto-switch lookup. Every operation
// reads the file anew: it is the single source, and the working copy is reloaded after each
// change.
#include "core/atomic_file.h"
#include "core/file_config.h"
#include "core/file_notices.h"
#include "core/log.h"
#include "core/paths.h"
#include "mixer/profile_store.h"

#include <QDir>
#include <QFileInfo>

namespace ostrel {

namespace {

Json read_records_file(const QString& path) { return _read_profiles_file(path); }

// The name member as stored (null when absent), so a record without a name only matches
// another without one.
Json name_of(const Json& record) {
  const Json* n = json_member(record, "name");
  return n ? *n : Json();
}

// Writes the file; on failure, `why` gets the user's words for it.
bool write_records(const QString& path, const std::vector<Json>& records, bool log_as_error, QString* why) {
  try {
    _write_profiles_file(path, Json(records));
    return true;
  } catch (const std::exception& e) {
    if (log_as_error) {
      qCritical("profiles.json could not be written: %s", e.what());
    } else {
      qWarning("profiles.json could not be written: %s", e.what());
    }
    const auto* fe = dynamic_cast<const FileWriteError*>(&e);
    *why = fe ? fe->reason() : QStringLiteral("the file could not be written");
    return false;
  }
}

}  // namespace

bool ProfileStore::write_panel_records(const std::vector<Json>& records, bool log_as_error) {
  const QString path = _profiles_file();
  if (write_records(path, records, log_as_error, &_write_failure)) return true;
  // The panel tells it where the user asked and the list shows the file: nothing of the change
  // waits for a later write, unless an autosave's does.
  if (!_autosave_unsaved) _note_write_given_up(path);
  return false;
}

bool ProfileStore::append_record(const Json& record, QString* refused) {
  if (refused) refused->clear();
  QDir().mkpath(CONFIG_DIR());
  const QString path = _profiles_file();
  _write_failure.clear();
  std::vector<Json> records = _validated_profiles(read_records_file(path));
  // At the bound one more would be cut by the next read: the list is full, and told so.
  if (records.size() >= kMaxProfiles) {
    if (refused) *refused = _profiles_full_message();
    return false;
  }
  records.push_back(record);
  return write_panel_records(records, true);
}

bool ProfileStore::replace_record_at(int row, const Json& expected, const Json& record) {
  _write_failure.clear();
  std::vector<Json> records = _validated_profiles(read_records_file(_profiles_file()));
  if (row < 0 || row >= static_cast<int>(records.size())) return false;
  if (name_of(records[row]) != name_of(expected)) return false;
  records[row] = record;
  return write_panel_records(records, false);
}

bool ProfileStore::relink_record_at(int row, const Json& expected, const QString& name, const QStringList& links) {
  _write_failure.clear();
  std::vector<Json> records = _validated_profiles(read_records_file(_profiles_file()));
  if (row < 0 || row >= static_cast<int>(records.size())) return false;
  if (name_of(records[row]) != name_of(expected)) return false;
  Json& record = records[row];
  record["name"] = name.toStdString();
  record.erase("linked_app");
  record.erase("linked_apps");
  if (!links.isEmpty()) {
    Json apps = Json::array();
    for (const QString& a : links) apps.push_back(a.toStdString());
    record["linked_apps"] = apps;
  }
  return write_panel_records(records, false);
}

bool ProfileStore::remove_record_at(int row, const Json& expected) {
  _write_failure.clear();
  const QString path = _profiles_file();
  if (!QFileInfo::exists(path)) return false;
  std::vector<Json> records = _validated_profiles(read_records_file(path));
  if (row < 0 || row >= static_cast<int>(records.size())) return false;
  if (name_of(records[row]) != name_of(expected)) return false;
  records.erase(records.begin() + row);
  return write_panel_records(records, false);
}

std::optional<Json> ProfileStore::auto_switch_target(const QString& process_name, bool sticky, bool* readable) const {
  const Json raw = read_records_file(_profiles_file());
  if (readable) *readable = !raw.is_null();
  if (raw.is_null()) return std::nullopt;
  const std::vector<Json> records = _validated_profiles(raw);
  for (const Json& r : records) {
    for (const QString& app : _get_linked_apps(r)) {
      if (app.compare(process_name, Qt::CaseInsensitive) != 0) continue;
      if (json_text(r, "name") == _active_profile_name) return std::nullopt;
      return r;
    }
  }
  if (sticky) return std::nullopt;
  const Json* fallback = nullptr;
  for (const Json& r : records) {
    if (!_get_linked_apps(r).isEmpty()) continue;
    if (json_text(r, "name").compare(QLatin1String("default"), Qt::CaseInsensitive) == 0) {
      fallback = &r;
      break;
    }
    if (!fallback) fallback = &r;
  }
  if (!fallback || json_text(*fallback, "name") == _active_profile_name) return std::nullopt;
  return *fallback;
}

void ProfileStore::set_active_profile_name(const QString& name) {
  _active_profile_name = name;
  if (_view) _view->_active_profile_changed(name);
}

}  // namespace ostrel
