/*
 * Keeps one process-wide drive access behind a mutex and routes finding and ejecting through it.
 * The platform's own access is created on first use.
 */
#include "device_icons/deck_drive.h"

#include <QDir>

#include <mutex>

namespace ostrel {

namespace {
std::mutex g_mutex;
std::shared_ptr<DeckDriveAccess> g_access;
}  // namespace

void _set_deck_drive_access(std::shared_ptr<DeckDriveAccess> access) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_access = std::move(access);
}

std::shared_ptr<DeckDriveAccess> _deck_drive_access() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Also runs after a null was set, which is how the system's access comes back.
  if (!g_access) g_access = _platform_deck_drive_access();
  return g_access;
}

std::optional<QString> _find_ostrel_drive() {
  // This shared copy keeps the access alive if another thread replaces it during the call.
  const auto access = _deck_drive_access();
  return access ? access->find() : std::nullopt;
}

bool _safe_eject_drive(const QString& root) {
  const auto access = _deck_drive_access();
  return access && !root.isEmpty() && access->eject(root);
}

QString _drive_icons_dir(const QString& root) { return QDir(root).filePath(QStringLiteral("icons")); }

bool _is_deck_label(const QString& label) { return label.toUpper().contains(QLatin1String("OSTREL")); }

}  // namespace ostrel
