#pragma once
// The tray icon and its menu, closing to the tray, the ordered Quit, and the theme refresh of
// the window's own pieces (title-bar logo and buttons, window and tray icons).
#include <QObject>
#include <QSystemTrayIcon>

class QCloseEvent;
class QLabel;
class QSettings;

namespace ostrel {

class DeviceSession;
class IconHoverButton;
class MainWindow;
class WindowPeers;

class TrayController : public QObject {
  Q_OBJECT
 public:
  TrayController(MainWindow* window, QSettings* settings, WindowPeers* peers, DeviceSession* session);

  void _setup_tray();
  // The title-bar pieces the theme refresh re-tints (built by the window after the tray).
  void set_title_bar(QLabel* logo, IconHoverButton* min_btn, IconHoverButton* close_btn);
  // The window's close handler: hide to the tray, or let the close through while quitting;
  // on a desktop without a tray, closing the window quits.
  void handle_close(QCloseEvent* event);
  QSystemTrayIcon* tray_icon() const { return _tray; }
  bool quitting() const { return _quitting; }

 public slots:
  void _on_tray_activated(QSystemTrayIcon::ActivationReason reason);
  void _tray_open();
  void _tray_quit();
  void _on_theme_changed(const QString& mode);
  void _refresh_title_bar(const QString& mode);

 private:
  QSystemTrayIcon* _tray = nullptr;
  bool _quitting = false;
  MainWindow* _w;
  QSettings* _settings;
  WindowPeers* _peers;
  DeviceSession* _session;
  QLabel* _tb_logo = nullptr;
  IconHoverButton* _tb_min = nullptr;
  IconHoverButton* _tb_close = nullptr;
};

}  // namespace ostrel
