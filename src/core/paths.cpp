/*
 * Works out two folders, the per-user configuration root and the resource folder, and builds the
 * other config and resource paths from them. Both are found together in paths() on first use and
 * kept under one mutex, so later changes to the environment go unseen until the test reset. The
 * path functions only build strings and create nothing on disk. _migrate_config() has to run
 * before anything is written to the config folder, because it copies only into a missing or empty
 * one.
 */
#include "core/paths.h"

#include "core/executable_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtGlobal>
#include <QDebug>
#include <QDateTime>

#include <mutex>

namespace ostrel {
namespace {

struct Paths {
  QString root;
  QString base;
};

// Guards the flag, the cached paths and the override below. It is not recursive, so nothing called
// while paths() fills the cache may ask for CONFIG_ROOT() or _BASE_DIR().
std::mutex g_paths_mutex;
bool g_have_paths = false;
Paths g_paths;
QString g_base_override;

QString env_or_empty(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

QString executable_dir() {
  if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
  // Before the application object exists (preparation), ask the system.
  const QString target = _executable_file();
  return target.isEmpty() ? QDir::currentPath() : QFileInfo(target).absolutePath();
}

const Paths& paths() {
  std::lock_guard<std::mutex> lock(g_paths_mutex);
  if (!g_have_paths) {
    g_paths.root = _platform_config_root();
    if (!g_base_override.isEmpty()) {
      g_paths.base = g_base_override;
    } else {
      const QString exe_dir = executable_dir();
      const QString res = QDir(exe_dir).filePath(QStringLiteral("resources"));
      g_paths.base = QFileInfo(res).isDir() ? res : exe_dir;
    }
    g_have_paths = true;
  }
  return g_paths;
}

QString under_config(const char* name) { return QDir(CONFIG_DIR()).filePath(QString::fromLatin1(name)); }

// Copies depth first and carries on past a failure, so one unreadable file costs only itself; the
// result is false if any copy failed.
bool copy_tree(const QString& from, const QString& to) {
  QDir().mkpath(to);
  bool ok = true;
  QDir src(from);
  const auto entries = src.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QFileInfo& e : entries) {
    const QString dest = QDir(to).filePath(e.fileName());
    if (e.isDir()) {
      // The recursive call stands before "&& ok": the other way round, an earlier failure would
      // skip the whole subfolder.
      ok = copy_tree(e.absoluteFilePath(), dest) && ok;
    } else {
      // QFile::copy refuses to overwrite, so an existing destination goes first.
      QFile::remove(dest);
      if (!QFile::copy(e.absoluteFilePath(), dest)) {
        ok = false;
        continue;
      }
      QFile::setPermissions(dest, e.permissions());
      QFile f(dest);
      // setFileTime needs an open file. Times are best effort: a copy that cannot be opened for
      // writing keeps its new times and still counts as copied.
      if (f.open(QIODevice::ReadWrite)) {
        f.setFileTime(e.lastModified(), QFileDevice::FileModificationTime);
        f.setFileTime(e.lastRead(), QFileDevice::FileAccessTime);
      }
    }
  }
  return ok;
}

// Made on first use and never deleted, so no pixmap is destroyed after the application object is
// gone.
QPixmap* g_hero_pix = nullptr;

}  // namespace

QString _platform_config_root() {
#if defined(Q_OS_WIN)
  QString base = env_or_empty("APPDATA");
  if (base.isEmpty()) base = QDir::homePath();
  return QDir(base).filePath(QStringLiteral("Ostrel"));
#elif defined(Q_OS_MACOS)
  return QDir::homePath() + QStringLiteral("/Library/Application Support/Ostrel");
#else
  QString base = env_or_empty("XDG_CONFIG_HOME");
  // An empty variable counts as unset: XDG_CONFIG_HOME=/tmp/c gives /tmp/c/Ostrel, an empty one
  // ~/.config/Ostrel.
  if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.config");
  return QDir(base).filePath(QStringLiteral("Ostrel"));
#endif
}

QString CONFIG_ROOT() { return paths().root; }
QString CONFIG_DIR() { return QDir(CONFIG_ROOT()).filePath(QStringLiteral("config")); }
QString MACROS_DIR() { return under_config("macros"); }
QString PLUGINS_DIR() { return under_config("plugins"); }
QString USER_ICONS_DIR() { return under_config("icons"); }
QString ICON_CACHE_DIR() { return under_config("icon_cache"); }
QString ART_CACHE_DIR() { return under_config("art_cache"); }
QString PLUGIN_CACHE_DIR() { return under_config("plugin_cache"); }
QString SCREENSHOTS_DIR() {
  return QDir::homePath() + QStringLiteral("/Pictures/Ostrel Screenshots");
}

QString _BASE_DIR() { return paths().base; }
QString IMAGES_DIR() { return QDir(_BASE_DIR()).filePath(QStringLiteral("images")); }
QString ICONS_DIR() { return QDir(_BASE_DIR()).filePath(QStringLiteral("icons")); }

void _migrate_config() {
  const QString config_dir = CONFIG_DIR();
  QDir cfg(config_dir);
  if (cfg.exists() &&
      !cfg.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty()) {
    return;
  }
  const QStringList candidates = {QDir(_BASE_DIR()).filePath(QStringLiteral("config")),
                                  QDir(executable_dir()).filePath(QStringLiteral("config"))};
  for (const QString& cand : candidates) {
    // copy_tree removes each destination before copying, so a folder copied onto itself would lose
    // its files.
    if (cand == config_dir) continue;
    if (!QFileInfo(cand).isDir()) continue;
    if (!copy_tree(cand, config_dir)) {
      qWarning().noquote() << "Legacy configuration copy from" << cand << "was incomplete";
    }
    return;
  }
}

QString _logo_path(const QString& mode) {
  return QDir(IMAGES_DIR()).filePath(mode == QLatin1String("dark") ? QStringLiteral("LogoWhite.png")
                                                                  : QStringLiteral("LogoBlack.png"));
}

QString _fav_path(const QString& mode) {
  return QDir(IMAGES_DIR()).filePath(mode == QLatin1String("dark") ? QStringLiteral("FavWhite.png")
                                                                  : QStringLiteral("FavBlack.png"));
}

QPixmap _ostrel_hero_pix() {
  if (!g_hero_pix) {
    g_hero_pix = new QPixmap();
    // A failed load leaves a null pixmap that is kept too, so the file is not tried again.
    if (!g_hero_pix->load(_logo_path(QStringLiteral("dark")))) *g_hero_pix = QPixmap();
  }
  return *g_hero_pix;
}

void _reset_paths_for_tests(const QString& base_dir) {
  std::lock_guard<std::mutex> lock(g_paths_mutex);
  g_have_paths = false;
  g_base_override = base_dir;
}

}  // namespace ostrel
