#pragma once
// The one top-level window: a thin owner and wiring point. It owns the device session (the
// deck's link, boot sync and paced queue, without widgets), and builds, in a fixed order, the
// chrome, the parts of other subsystems (through WindowPeers, which registers the parts that
// follow the deck with the session), the tray, the title bar and the page stack.
#include "app/page_flow.h"
#include "app/tray_controller.h"
#include "app/window_chrome.h"
#include "app/window_peers.h"
#include "session/boot_sync.h"
#include "session/device_session.h"

#include <QSettings>
#include <QWidget>
#include <memory>

class QLabel;
class TestMainWindow;
class TestWindowChrome;

class QStatusBar;

namespace ostrel {

class ConsentBar;
class IconHoverButton;
class TitleBarStatus;

struct MainWindowOptions {
  SessionIntervals intervals;
  int start_monitoring_ms = 400;  // after construction, with setup complete
  // Set before anything can use them (tests: the fake deck's port list, readers with short
  // time-outs); defaults are the system's.
  DeviceSession::PortEnumerator port_enumerator;
  DeviceSession::ReaderFactory reader_factory;
};

class MainWindow : public QWidget {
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
  static constexpr int _HB_INTERVAL_MS = DeviceSession::_HB_INTERVAL_MS;
  static constexpr double _HB_FREEZE_SEC = DeviceSession::_HB_FREEZE_SEC;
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

  // The parts (each is its own object; the window only owns and wires them). Other areas
  // are handed the session, never the window.
  DeviceSession* session() const { return _session; }
  PageFlow* pages() const { return _pages; }
  TrayController* tray() const { return _tray_ctl; }
  WindowChrome* chrome() const { return _chrome; }
  WindowPeers* peers() const { return _peers.get(); }
  QSettings* settings() const { return _settings; }
  // The title bar's connection dot and text and its settings button.
  TitleBarStatus* title_status() const { return _tb_status; }

  QWidget* _wizard_progress() const { return _pages->wizard_progress(); }
  void _show(int idx, bool animate = true) { _pages->_show(idx, animate); }
  void _rerun_setup() { _pages->_rerun_setup(); }
  void set_aurora_animation(bool on) { _chrome->set_aurora_animation(on); }
  void disturb_aurora(double amount = 6.0) { _chrome->disturb_aurora(amount); }
  // A message in the status line at the window's bottom (made on first use) for `ms`.
  void show_status_message(const QString& text, int ms);
  QStatusBar* status_bar() const { return _status_bar; }

 public slots:
  void _on_plugin_consent(QObject* request);
  void _on_theme_changed(const QString& mode);
  void _tray_quit() { _tray_ctl->_tray_quit(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  friend class ::TestMainWindow;
  friend class ::TestWindowChrome;

  QWidget* build_title_bar();

  QSettings* _settings;
  std::unique_ptr<WindowPeers> _peers;
  WindowChrome* _chrome = nullptr;
  DeviceSession* _session = nullptr;
  QWidget* _title_bar = nullptr;
  QLabel* _tb_logo = nullptr;
  IconHoverButton* _tb_min = nullptr;
  IconHoverButton* _tb_close = nullptr;
  TitleBarStatus* _tb_status = nullptr;
  TrayController* _tray_ctl = nullptr;
  PageFlow* _pages = nullptr;
  QStatusBar* _status_bar = nullptr;
  ConsentBar* _consent = nullptr;
};

}  // namespace ostrel
