#include "core/file_config.h"

#include "core/atomic_file.h"
#include "core/held_files.h"
#include "core/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QtGlobal>
#include <QDebug>

#include <memory>
#include <stdexcept>

namespace ostrel {

void _atomic_json_write(const QString& path, const Json& data) {
  const QString dir = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(dir)) throw std::runtime_error("cannot create folder " + dir.toStdString());
  _replace_file_atomically(path, json_dump_pretty(data));
}

ConfigFileRead _read_config_file(const QString& path, QByteArray* bytes) {
  const QFileInfo info(path);
  if (!info.exists() && !info.isSymLink()) return ConfigFileRead::Missing;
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

Json _read_json_file(const QString& path, Json::value_t expect_type, ConfigFileRead* how) {
  QByteArray bytes;
  const ConfigFileRead read = _read_config_file(path, &bytes);
  if (how) *how = read;
  if (read != ConfigFileRead::Read) return Json();
  bool ok = false;
  Json data = json_parse(bytes.toStdString(), &ok);
  const bool type_ok = ok && (expect_type == Json::value_t::discarded || data.type() == expect_type);
  if (type_ok) return data;
  if (bytes.trimmed().isEmpty()) return Json();
  const QString aside =
      path + QStringLiteral(".corrupt-") + QLocale::c().toString(QDateTime::currentDateTime(), QStringLiteral("yyyyMMdd-HHmmss"));
  QFile::remove(aside);
  if (QFile::rename(path, aside)) {
    qWarning().noquote() << QStringLiteral("Unreadable configuration file %1 moved aside to %2").arg(path, aside);
  } else {
    qWarning().noquote() << QStringLiteral("Unreadable configuration file %1 could not be moved aside").arg(path);
  }
  return Json();
}

std::vector<Json> _validated_profiles(const Json& raw) {
  std::vector<Json> out;
  if (!raw.is_array()) return out;
  for (const auto& el : raw) {
    if (el.is_object()) out.push_back(el);
  }
  return out;
}

_FileConfig::_FileConfig(QString path) : _path(std::move(path)) {}

void _FileConfig::load() {
  ConfigFileRead how = ConfigFileRead::Read;
  Json data = _read_json_file(_path, Json::value_t::object, &how);
  // A file that cannot be opened now is held (nothing saves over it): what is in memory
  // stays, rather than an empty store the window would show as the user's.
  if (how == ConfigFileRead::Unreadable) return;
  std::lock_guard<std::mutex> lock(_mutex);
  _data = data.is_object() ? std::move(data) : Json::object();
}

void _FileConfig::save() {
  std::lock_guard<std::mutex> lock(_mutex);
  save_locked();
}

void _FileConfig::save_locked() { _atomic_json_write(_path, _data); }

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
  _data[key] = value;
  save_locked();
}

void _FileConfig::set_many(const Json& updates) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (updates.is_object()) {
    for (auto it = updates.begin(); it != updates.end(); ++it) _data[it.key()] = it.value();
  }
  save_locked();
}

void _FileConfig::delete_many(const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> lock(_mutex);
  bool removed = false;
  for (const auto& k : keys) removed = (_data.erase(k) > 0) || removed;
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
std::mutex g_store_mutex;
}  // namespace

_FileConfig& _mac_cfg() {
  std::lock_guard<std::mutex> lock(g_store_mutex);
  auto& s = mac_slot();
  if (!s) s = std::make_unique<_FileConfig>(QDir(CONFIG_DIR()).filePath(QStringLiteral("macro_config.json")));
  return *s;
}

_FileConfig& _sl_cfg() {
  std::lock_guard<std::mutex> lock(g_store_mutex);
  auto& s = sl_slot();
  if (!s) s = std::make_unique<_FileConfig>(QDir(CONFIG_DIR()).filePath(QStringLiteral("slider_config.json")));
  return *s;
}

void _reset_stores_for_tests() {
  std::lock_guard<std::mutex> lock(g_store_mutex);
  mac_slot().reset();
  sl_slot().reset();
  _reset_held_files_for_tests();  // a fresh run: nothing held yet
}

}  // namespace ostrel
