#include "macros/macro_config_manager.h"

#include "core/file_config.h"
#include "core/folder_listing.h"
#include "core/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace ostrel {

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
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  QString out = QString::fromLatin1(buf);
  if (us != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us < 0 ? -us : us));
    out += QString::fromLatin1(buf);
  }
  return out;
}

QString _new_macro_id() { return QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toLower(); }

MacroConfigManager::MacroConfigManager(const QString& macros_dir)
    : _dir(macros_dir.isEmpty() ? MACROS_DIR() : macros_dir) {
  QDir().mkpath(_dir);
}

std::vector<MacroListEntry> MacroConfigManager::list_macros() const {
  std::vector<MacroListEntry> out;
  QDir dir(_dir);
  if (!dir.exists()) return out;
  const FolderListing listing =
      _list_folder(_dir, QDir::Files | QDir::Hidden | QDir::System | QDir::CaseSensitive, {QStringLiteral("*.json")},
                   kMaxMacroFiles, "macros");
  // The listing needs a macro's id and name only: the rest of each file (its steps, a
  // recording's timeline) is read past, not kept.
  static const JsonKeep id_and_name = JsonKeep::object({{"id", JsonKeep::scalar()}, {"name", JsonKeep::scalar()}});
  ConfigBounds bounds;
  bounds.keep = &id_and_name;
  for (const QString& file : listing.names) {
    if (!file.endsWith(QStringLiteral(".json"))) continue;
    const QString path = dir.filePath(file);
    // A file that cannot be opened is held: no macro saved under its id writes over it. One
    // that does not read as an object (empty, cut short) is kept aside and told, like every
    // store, so a macro saved under its id later cannot silently replace it either.
    const Json data = _read_json_file(path, Json::value_t::object, nullptr, bounds);
    if (!data.is_object()) continue;
    auto id_it = data.find("id");
    auto name_it = data.find("name");
    out.push_back({id_it != data.end() ? json_to_qstring(*id_it) : file,
                   name_it != data.end() ? json_to_qstring(*name_it) : file, path});
  }
  return out;
}

std::optional<MacroRecord> MacroConfigManager::load_macro(const QString& macro_id) const {
  for (const auto& entry : list_macros()) {
    if (entry.id != macro_id) continue;
    QByteArray bytes;
    if (_read_config_file(entry.path, &bytes) != ConfigFileRead::Read) return std::nullopt;
    bool ok = false;
    Json data = json_parse_range(bytes.constData(), bytes.constData() + bytes.size(), &ok);
    if (!ok || !data.is_object()) return std::nullopt;
    return data;
  }
  return std::nullopt;
}

QString MacroConfigManager::save_macro(MacroRecord& record) const {
  if (!record.is_object()) record = Json::object();
  QString id = record.contains("id") ? _sanitize_macro_id(json_to_qstring(record["id"])) : _new_macro_id();
  // An id of nothing but stripped characters would become the file ".json" and collide with
  // every other such macro: give it a fresh one instead.
  if (id.isEmpty()) id = _new_macro_id();
  record["id"] = to_std(id);
  const std::string stamp = to_std(_macro_timestamp_now());
  record["modified"] = stamp;
  if (!record.contains("created")) record["created"] = stamp;
  const QString path = QDir(_dir).filePath(id + QStringLiteral(".json"));
  // The library lists its first kMaxMacroFiles files: one more would push a macro out of it.
  if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
    const QString why = refusal_for_new(1);
    if (!why.isEmpty()) _refuse_config_write(path, why);
  }
  if (!json_cost(record).within(JsonLimits()))
    _refuse_config_write(path, QStringLiteral("the macro would be longer than Ostrel Control reads back (%1 values "
                                              "or %2 MiB). Split it into shorter macros")
                                   .arg(_grouped_count(kJsonMaxValues))
                                   .arg(kJsonMaxBytes >> 20));
  _atomic_json_write(path, record);
  return id;
}

QString MacroConfigManager::refusal_for_new(std::size_t count) const {
  const FolderListing listing =
      _list_folder(_dir, QDir::Files | QDir::Hidden | QDir::System | QDir::CaseSensitive, {QStringLiteral("*.json")},
                   kMaxMacroFiles, "macros");
  const std::size_t held = static_cast<std::size_t>(listing.names.size()) + listing.left_out;
  if (held + count <= kMaxMacroFiles) return QString();
  return QStringLiteral("the macro library already holds %1 macros, the most Ostrel Control reads. Delete macros "
                        "you no longer use from its folder (%2), then try again")
      .arg(_grouped_count(held), QDir::toNativeSeparators(_dir));
}

void MacroConfigManager::delete_macro(const QString& macro_id) const {
  for (const auto& entry : list_macros()) {
    if (entry.id == macro_id) {
      QFile::remove(entry.path);
      return;
    }
  }
}

}  // namespace ostrel
