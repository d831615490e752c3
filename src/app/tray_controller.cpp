#include "app/tray_controller.h"

#include "session/device_session.h"
#include "app/main_window.h"
#include "app/window_peers.h"
#include "core/app_info.h"
#include "core/log.h"
#include "core/paths.h"
#include "ui/icon_hover_button.h"
#include "ui/palette.h"
#include "core/quit_clock.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QPixmap>
#include <QSettings>

namespace ostrel {

TrayController::TrayController(MainWindow* window, QSettings* settings, WindowPeers* peers, DeviceSession* session)
    : QObject(window), _w(window), _settings(settings), _peers(peers), _session(session) {}

void TrayController::_setup_tray() {
  const QString mode = _settings->value(QStringLiteral("theme_mode"), QStringLiteral("dark")).toString();
  _tray = new QSystemTrayIcon(QIcon(_fav_path(mode)), _w);
  _tray->setToolTip(QString::fromLatin1(APP_NAME));
  auto* menu = new QMenu(_w);
  menu->setObjectName(QStringLiteral("tray_menu"));
  QAction* open = menu->addAction(QStringLiteral("Open Ostrel Control"));
  menu->addSeparator();
  QAction* quit = menu->addAction(QStringLiteral("Quit"));
  connect(open, &QAction::triggered, this, [this] { run_contained([this] { _tray_open(); }); });
  connect(quit, &QAction::triggered, this, [this] { run_contained([this] { _tray_quit(); }); });
  _tray->setContextMenu(menu);
  connect(_tray, &QSystemTrayIcon::activated, this, &TrayController::_on_tray_activated);
  _tray->show();
}

void TrayController::set_title_bar(QLabel* logo, IconHoverButton* min_btn, IconHoverButton* close_btn) {
  _tb_logo = logo;
  _tb_min = min_btn;
  _tb_close = close_btn;
}

void TrayController::_on_tray_activated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::DoubleClick) _tray_open();
}

void TrayController::_tray_open() {
  _w->showNormal();
  _w->raise();
  _w->activateWindow();
}

void TrayController::handle_close(QCloseEvent* event) {
  if (_quitting) {
    event->accept();
    return;
  }
  if (_tray && _tray->isVisible() && QSystemTrayIcon::isSystemTrayAvailable()) {
    event->ignore();
    _w->hide();
    return;
  }
  // No tray: there is no Quit to reach and no way back to a hidden window, so closing the
  // window is the quit, with the deck rebooted and the geometry saved like the tray's. Work
  // an editor has not saved yet would go with it: the user decides first.
  const QString unsaved = _peers ? _peers->unsaved_work() : QString();
  if (!unsaved.isEmpty()) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Unsaved Changes"),
                    unsaved + QStringLiteral("\nQuit anyway and lose them?"), QMessageBox::Discard | QMessageBox::Cancel,
                    _w);
    box.button(QMessageBox::Discard)->setText(QStringLiteral("Quit"));
    box.setDefaultButton(QMessageBox::Cancel);
    if (box.exec() != QMessageBox::Discard) {
      event->ignore();
      return;
    }
  }
  _tray_quit();
  event->accept();
}

void TrayController::_tray_quit() {
  if (_quitting) return;
  _quitting = true;
  // Every wait from here on shares quit's time: nothing that hangs holds the quit up.
  _start_quit_clock();
  // A change of the last half second (a fader the deck moved) still reaches its profile, and
  // the geometry is kept: both first, before anything that could be cut short.
  run_contained([this] { if (_peers) _peers->save_pending_work(); }, QStringLiteral("quit: pending saves"));
  _settings->setValue(QStringLiteral("window_geometry"), _w->saveGeometry());
  _settings->sync();
  // The reader stops with "REBOOT" sent, then every part that follows the deck quits in the
  // deck's order (OBS meter connection, MIDI ports, audio caches, plugin unload, ...).
  run_contained([this] { _session->quit(); }, QStringLiteral("quit: device session"));
  _quit_waits_over();
  if (_tray) _tray->hide();
  QCoreApplication::quit();
}

void TrayController::_on_theme_changed(const QString& mode) {
  run_contained([this] { _peers->refresh_theme(); }, QStringLiteral("mixer theme refresh"));
  _refresh_title_bar(mode);
}

// `mode` is the theme just stored; the window's own settings object may not have read it yet.
void TrayController::_refresh_title_bar(const QString& mode) {
  if (_tb_logo) {
    const QPixmap logo(_logo_path(mode));
    _tb_logo->setPixmap(logo.isNull() ? QPixmap() : logo.scaledToHeight(20, Qt::SmoothTransformation));
  }
  const QIcon fav(_fav_path(mode));
  QApplication::setWindowIcon(fav);
  if (_tray) _tray->setIcon(fav);
  if (_tb_min) _tb_min->_set_icon(GRAY);
  if (_tb_close) _tb_close->_set_icon(GRAY);
  _w->update();
}

}  // namespace ostrel
