#pragma once
// The one top-level window: a thin owner and wiring point. It builds, in a fixed order, the
// chrome, the connection manager with the boot sync and its paced queue, the parts of other
// subsystems (through WindowPeers), the tray, the title bar and the page stack, and answers
// for the device link to every lower area (DeviceHost).
#include "app/boot_sync.h"
#include "app/command_queue.h"
#include "app/connection_manager.h"
#include "app/page_flow.h"
#include "app/tray_controller.h"
#include "app/window_chrome.h"
#include "app/window_peers.h"
#include "core/device_host.h"

#include <QSettings>
#include <QWidget>
#include <memory>

class QLabel;

namespace ostrel {

class CDCReader;
class IconHoverButton;

struct MainWindowOptions {
  ConnectionManager::Intervals intervals;
  int start_monitoring_ms = 400;  // after construction, with setup complete
  // Set before anything can use them (tests: the fake deck's port list, readers with short
  // time-outs); defaults are the system's.
  ConnectionManager::PortEnumerator port_enumerator;
  ConnectionManager::ReaderFactory reader_factory;
};

class MainWindow : public QWidget, public DeviceHost {
  Q_OBJECT
 public:
  static constexpr int P_WELCOME = PageFlow::P_WELCOME;
  static constexpr int P_TERMS = PageFlow::P_TERMS;
  static constexpr int P_PORT = PageFlow::P_PORT;
  static constexpr int P_VERCHECK = PageFlow::P_VERCHECK;
  static constexpr int P_HWTEST = PageFlow::P_HWTEST;
  static constexpr int P_MIDI = PageFlow::P_MIDI;
  static constexpr int P_CONNECTIONS = PageFlow::P_CONNECTIONS;
  static constexpr int P_MIXER = PageFlow::P_MIXER;
  static constexpr int _CORNER_R = WindowChrome::_CORNER_R;
  static constexpr int _GRIP = WindowChrome::_GRIP;
  static constexpr int _HB_INTERVAL_MS = ConnectionManager::_HB_INTERVAL_MS;
  static constexpr double _HB_FREEZE_SEC = ConnectionManager::_HB_FREEZE_SEC;
  static constexpr double _WDATA_MIN_GAP = 0.035;
  static constexpr const char* const* _DEFAULT_SLIDER_LABELS = BootSync::_DEFAULT_SLIDER_LABELS;
  static constexpr const char* const* _DEFAULT_SLIDER_COLORS = BootSync::_DEFAULT_SLIDER_COLORS;
  // Glyph letter of a Home Assistant domain on the deck's smart-home widget; "?" for a
  // domain not in the table.
  static QChar _HA_DOMAIN_CHAR(const QString& domain);

  using Options = MainWindowOptions;

  explicit MainWindow(QSettings* settings, std::unique_ptr<WindowPeers> peers = nullptr, Options options = Options(),
                      QWidget* parent = nullptr);
  ~MainWindow() override;

  // The parts (each is its own object; the window only owns and wires them).
  ConnectionManager* connection() const { return _conn; }
  BootSync* boot_sync() const { return _boot; }
  CommandQueue* command_queue() const { return _queue; }
  PageFlow* pages() const { return _pages; }
  TrayController* tray() const { return _tray_ctl; }
  WindowChrome* chrome() const { return _chrome; }
  WindowPeers* peers() const { return _peers.get(); }

  QSettings* _settings;

  // What other parts read or call on the window.
  CDCReader* _get_active_reader() const { return _conn->_get_active_reader(); }
  QString _selected_port() const { return _conn->_selected_port; }
  QWidget* _wizard_progress() const { return _pages->_wizard_progress; }
  void _stop_readers(bool notify_device = false) { _conn->_stop_readers(notify_device); }
  void _start_device_monitoring() { _conn->_start_device_monitoring(); }
  void _reconnect_device() { _conn->_reconnect_device(); }
  void _user_disconnect() { _conn->_user_disconnect(); }
  void _sync_slider(int i) { _boot->_sync_slider(i); }
  void _sync_macro(int g) { _boot->_sync_macro(g); }
  void _sync_device_labels() { _boot->_sync_device_labels(); }
  int _send_command_queue(const QStringList& cmds, const QList<int>& delays_ms = {}) {
    return _queue->_send_command_queue(cmds, delays_ms);
  }
  QString _build_macro_cache_cmd(int page, int slot) const { return BootSync::_build_macro_cache_cmd(page, slot); }
  void _show(int idx, bool animate = true) { _pages->_show(idx, animate); }
  void _rerun_setup() { _pages->_rerun_setup(); }
  void set_aurora_animation(bool on) { _chrome->set_aurora_animation(on); }
  void disturb_aurora(double amount = 6.0) { _chrome->disturb_aurora(amount); }

  // DeviceHost.
  bool write_device_line(const QString& line) override;
  // Any thread.
  bool device_connected() const override { return _conn->link_state().connected; }
  bool device_frozen() const override { return _conn->link_state().frozen; }
  QString device_type() const override { return _conn->link_state().type; }
  QString firmware_version() const override { return _conn->link_state().version; }
  QString device_serial() const override { return _conn->link_state().serial; }

  QWidget* _title_bar = nullptr;
  QLabel* _tb_logo = nullptr;
  IconHoverButton* _tb_min = nullptr;
  IconHoverButton* _tb_close = nullptr;

 public slots:
  void _on_plugin_consent(QObject* request);
  void _on_theme_changed(const QString& mode) { _tray_ctl->_on_theme_changed(mode); }
  void _on_macro_page_changed(int page) { _boot->_on_macro_page_changed(page); }
  void _on_profile_changed(const QString& name) { _boot->_on_profile_changed(name); }
  void _tray_quit() { _tray_ctl->_tray_quit(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QWidget* build_title_bar();

  std::unique_ptr<WindowPeers> _peers;
  WindowChrome* _chrome = nullptr;
  CommandQueue* _queue = nullptr;
  BootSync* _boot = nullptr;
  ConnectionManager* _conn = nullptr;
  TrayController* _tray_ctl = nullptr;
  PageFlow* _pages = nullptr;
};

}  // namespace ostrel
