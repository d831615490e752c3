#include "plugins/install_leftovers.h"

#include "core/cancel_flag.h"
#include "core/json.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "plugins/package_digest.h"
#include "plugins/package_installer.h"
#include "plugins/plugin_manifest.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

namespace ostrel {

namespace {

// Folders (never links) directly in `dir` whose names begin with `prefix`.
QStringList folders_named(const QString& dir, const QString& prefix) {
  const QDir d(dir);
  QStringList out;
  for (const QString& name : d.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name))
    if (name.startsWith(prefix)) out << d.filePath(name);
  return out;
}

bool is_plain_folder(const QString& path) {
  const QFileInfo info(path);
  return info.isDir() && !info.isSymLink();
}

// Moves the staged `copy` back to the plugins folder as `name`, unless a folder of that name is
// there (the update went through, or the plugin was installed again). False when it is
// missing and cannot be put back.
bool put_back(const QString& copy, const QString& name) {
  const QString dest = QDir(PLUGINS_DIR()).filePath(name);
  if (QFileInfo::exists(dest) || QFileInfo(dest).isSymLink()) return true;
  if (!_is_valid_plugin_id(name) || !_is_inside_plugins_dir(dest)) return false;
  QDir().mkpath(PLUGINS_DIR());
  std::error_code ec;
  std::filesystem::rename(_fs_path(copy), _fs_path(dest), ec);
  if (ec) {
    qWarning().noquote() << QStringLiteral("[INSTALL] could not put back '%1' from %2: %3")
                                .arg(name, QDir::toNativeSeparators(copy), QString::fromStdString(ec.message()));
    return false;
  }
  qInfo().noquote() << QStringLiteral("[INSTALL] put back '%1', which an update cut short had left in %2")
                           .arg(name, QDir::toNativeSeparators(copy));
  return true;
}

// The plugin id of the package in `folder`, "" when its plugin.json does not name one.
QString manifest_id(const QString& folder) {
  QFile f(QDir(folder).filePath(QStringLiteral("plugin.json")));
  if (!f.open(QIODevice::ReadOnly)) return QString();
  const QByteArray bytes = f.read(1024 * 1024);
  bool ok = false;
  const Json m = json_parse_range(bytes.constData(), bytes.constData() + bytes.size(), &ok);
  return ok ? json_string(m, "id") : QString();
}

}  // namespace

QStringList _recover_plugin_staging() {
  QStringList leftovers;
  const QString aside_prefix = QString::fromLatin1(kPluginAsidePrefix);
  for (const QString& staging : folders_named(CONFIG_DIR(), QString::fromLatin1(kPluginStagingPrefix))) {
    const QDir st(staging);
    const QStringList entries = st.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    bool keep = false;
    if (QFileInfo(staging).fileName().startsWith(aside_prefix)) {
      // An update's aside folder: the installed package under its own folder name.
      for (const QString& name : entries) {
        const QString copy = st.filePath(name);
        if (!is_plain_folder(copy) || !put_back(copy, name)) keep = true;
      }
    } else if (entries == QStringList{QStringLiteral("previous")} && is_plain_folder(st.filePath(entries.front()))) {
      // Perhaps the aside folder of an earlier build, which named the package "previous". So
      // does an archive unpacked here whose one folder is "previous", so nothing is put in place
      // from it (that would skip the install's checks): it goes only when its plugin is there.
      const QString id = manifest_id(st.filePath(entries.front()));
      if (!_is_valid_plugin_id(id) || !QFileInfo::exists(QDir(PLUGINS_DIR()).filePath(id))) keep = true;
    }
    if (keep) {
      qWarning().noquote() << QStringLiteral("[INSTALL] kept %1: it holds a plugin that could not be put back")
                                  .arg(QDir::toNativeSeparators(staging));
      continue;
    }
    leftovers << staging;
  }
  return leftovers;
}

QStringList _icon_pack_staging(const QString& icons_dir) {
  // The pack download unpacks into ".pack_<random>" beside the icons and moves them in.
  return folders_named(icons_dir, QStringLiteral(".pack_"));
}

void _remove_leftovers_off_gui(const QStringList& folders) {
  if (folders.isEmpty()) return;
  _start_off_gui([folders] {
    int removed = 0;
    for (const QString& f : folders) {
      if (_current_work_cancelled()) break;
      std::error_code ec;
      std::filesystem::remove_all(_fs_path(f), ec);
      if (ec) {
        qWarning().noquote() << QStringLiteral("Could not remove %1 left by an earlier run: %2")
                                    .arg(QDir::toNativeSeparators(f), QString::fromStdString(ec.message()));
      } else {
        ++removed;
      }
    }
    if (removed) qInfo().noquote() << QStringLiteral("Removed %1 staging folder(s) left by an earlier run").arg(removed);
  });
}

void _clear_install_leftovers() {
  QStringList folders = _recover_plugin_staging();
  folders << _icon_pack_staging(ICONS_DIR());
  _remove_leftovers_off_gui(folders);
}

}  // namespace ostrel
