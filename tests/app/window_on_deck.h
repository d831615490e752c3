#pragma once
// The real window as start-up assembles it (MainWindow with AppPeers), its set-up finished and
// pointed at one port, for end-to-end tests that drive its widgets in-process.
#include "app/app_peers.h"
#include "app/main_window.h"
#include "core/paths.h"
#include "device/port_enumerator.h"

#include <QDir>
#include <QSettings>

#include <memory>

namespace ostrel::test {

inline std::unique_ptr<QSettings> window_settings_for_port(const QString& port) {
  auto settings = std::make_unique<QSettings>(QDir(CONFIG_ROOT()).filePath(QStringLiteral("e2e.ini")),
                                              QSettings::IniFormat);
  settings->setValue(QStringLiteral("setup_complete"), true);
  settings->setValue(QStringLiteral("selected_port"), port);
  settings->setValue(QStringLiteral("profile_overlay_enabled"), QStringLiteral("false"));
  return settings;
}

// Shown at 1060x700; `peers` receives the window's AppPeers.
inline std::unique_ptr<MainWindow> show_window_on_port(QSettings* settings, const QString& port, AppPeers** peers) {
  auto owned = std::make_unique<AppPeers>(settings);
  *peers = owned.get();
  MainWindow::Options o;
  o.start_monitoring_ms = 50;
  o.port_enumerator = [port] {
    PortInfo info;
    info.name = port;
    info.vid = 0x303A;
    info.interface_number = 0;
    return QList<PortInfo>{info};
  };
  auto w = std::make_unique<MainWindow>(settings, std::move(owned), o);
  w->resize(1060, 700);
  w->show();
  return w;
}

}  // namespace ostrel::test
