#include "app/main_window.h"

#include "app/title_bar_status.h"

#include "core/app_info.h"
#include "core/log.h"
#include "core/paths.h"
#include "device/port_enumerator.h"
#include "plugins/consent_bar.h"
#include "ui/icon_hover_button.h"
#include "ui/screen_fit.h"
#include "wizard/wizard_style.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHash>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStackedWidget>
#include <QTimer>
#include <QStatusBar>
#include <QVBoxLayout>

namespace ostrel {

namespace {

// The system's serial ports (the process-wide enumerator, which tests may replace).
QList<PortInfo> system_ports() { return port_enumerator()->ports(); }

}  // namespace

MainWindow::MainWindow(QSettings* settings, std::unique_ptr<WindowPeers> peers, Options options, QWidget* parent)
    : QWidget(parent), _settings(settings), _peers(peers ? std::move(peers) : std::make_unique<WindowPeers>()) {
  // 1. Frameless, translucent base window.
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  setWindowTitle(QString::fromLatin1(APP_NAME));
  setMinimumSize(420, 480);

  // 2-3. Chrome: aurora drift (when switched on) and the application-wide edge handling.
  const bool animate =
      _settings->value(QStringLiteral("aurora_animate"), QStringLiteral("true")).toString() == QLatin1String("true");
  _chrome = new WindowChrome(this, animate);
  _chrome->install();

  // 4. The device session (link state, timers, boot sync); the arrival poll runs from now on.
  _session = new DeviceSession(_settings, options.intervals, this);
  _session->set_port_enumerator(options.port_enumerator ? options.port_enumerator : system_ports);
  if (options.reader_factory) _session->set_reader_factory(options.reader_factory);
  _session->start_arrival_poll();

  // 5-9. State of the other subsystems' parts, then the audio backend and macro engine.
  run_contained([this] { _peers->build_engine(*this); }, QStringLiteral("building the audio and macro engine"));

  // 10. Tray.
  _tray_ctl = new TrayController(this, _settings, _peers.get(), _session);
  _tray_ctl->_setup_tray();

  // 11. Title bar, progress bar and page stack.
  _pages = new PageFlow(this, _settings, _peers.get(), _session);
  auto* central = new QVBoxLayout(this);
  central->setContentsMargins(1, 1, 1, 1);
  central->setSpacing(0);
  QWidget* title = build_title_bar();
  QWidget* progress = _pages->_build_wizard_progress();
  QWidget* stack = _pages->_build_stack();
  central->addWidget(title);
  central->addWidget(progress);
  central->addWidget(stack, 1);
  // What lies on the aurora: drawn from kept pictures while only the aurora moves.
  _chrome->set_layers({title, progress, stack});
  _tray_ctl->set_title_bar(_tb_logo, _tb_min, _tb_close);

  // 12. Pages.
  _pages->_build_pages();

  // 13. First page.
  if (_settings->value(QStringLiteral("setup_complete"), false).toBool()) {
    _session->select_port(_settings->value(QStringLiteral("selected_port"), QString()).toString());
    _pages->_show(P_MIXER, false);
    run_contained([this] { _peers->apply_default_profile(); }, QStringLiteral("default profile"));
    if (_settings->value(QStringLiteral("auto_connect"), QStringLiteral("true")).toString() == QLatin1String("true")) {
      _session->start_monitoring_later(options.start_monitoring_ms);
    }
  } else {
    _pages->_show(P_WELCOME, false);
  }

  // 14. Geometry of the last session, else centred.
  const QByteArray geo = _settings->value(QStringLiteral("window_geometry")).toByteArray();
  // Saved on a larger screen, or one since unplugged: brought back within this one.
  if (geo.isEmpty() || !restoreGeometry(geo)) {
    _pages->_center();
  } else {
    _keep_on_screen(this);
  }
}

MainWindow::~MainWindow() {
  // Child widgets still send events while they are torn down: the chrome must not see them.
  if (qApp) qApp->removeEventFilter(_chrome);
  // A window torn down without a quit still has the meter poller asking the session about the
  // link 30 times a second; it ends before the session goes.
  if (_peers) run_contained([this] { _peers->session_ending(); }, QStringLiteral("window teardown"));
  // The reader stops while every participant is still there.
  delete _session;
  _session = nullptr;
}

void MainWindow::show_status_message(const QString& text, int ms) {
  if (!_status_bar) {
    _status_bar = new QStatusBar(this);
    _status_bar->setSizeGripEnabled(false);
    if (auto* lay = qobject_cast<QVBoxLayout*>(layout())) lay->addWidget(_status_bar);
  }
  _status_bar->showMessage(text, ms);
}

QWidget* MainWindow::build_title_bar() {
  _title_bar = new QWidget;
  _title_bar->setObjectName(QStringLiteral("title_bar"));
  _title_bar->setFixedHeight(WindowChrome::TITLE_BAR_HEIGHT);
  _title_bar->setAttribute(Qt::WA_TranslucentBackground);
  auto* lay = new QHBoxLayout(_title_bar);
  lay->setContentsMargins(16, 0, 8, 0);
  lay->setSpacing(0);

  _tb_logo = new QLabel;
  _tb_logo->setObjectName(QStringLiteral("title_logo"));
  _tb_logo->setStyleSheet(QStringLiteral("background: transparent;"));
  const QPixmap logo(_logo_path(_settings->value(QStringLiteral("theme_mode"), QStringLiteral("dark")).toString()));
  if (!logo.isNull()) _tb_logo->setPixmap(logo.scaledToHeight(20, Qt::SmoothTransformation));
  lay->addWidget(_tb_logo);
  lay->addStretch(1);
  _tb_status = new TitleBarStatus(lay, _session, [this] {
    run_contained([this] { _peers->open_settings(); }, QStringLiteral("title bar settings"));
  }, this);

  _tb_min = new IconHoverButton(QStringLiteral("fa5s.minus"), 34, nullptr, 0.42);
  _tb_min->setObjectName(QStringLiteral("title_min"));
  connect(_tb_min, &QPushButton::clicked, this, &QWidget::showMinimized);
  lay->addWidget(_tb_min);
  lay->addSpacing(4);
  _tb_close = new IconHoverButton(QStringLiteral("fa5s.times"), 34, nullptr, 0.42);
  _tb_close->setObjectName(QStringLiteral("title_close"));
  connect(_tb_close, &QPushButton::clicked, this, &QWidget::close);
  lay->addWidget(_tb_close);
  return _title_bar;
}

QChar MainWindow::_HA_DOMAIN_CHAR(const QString& domain) {
  static const QHash<QString, QChar> table = {
      {QStringLiteral("light"), QLatin1Char('L')},        {QStringLiteral("switch"), QLatin1Char('S')},
      {QStringLiteral("fan"), QLatin1Char('F')},          {QStringLiteral("lock"), QLatin1Char('K')},
      {QStringLiteral("climate"), QLatin1Char('C')},      {QStringLiteral("media_player"), QLatin1Char('M')},
      {QStringLiteral("scene"), QLatin1Char('N')},        {QStringLiteral("input_boolean"), QLatin1Char('B')},
      {QStringLiteral("cover"), QLatin1Char('V')},        {QStringLiteral("vacuum"), QLatin1Char('S')},
      {QStringLiteral("humidifier"), QLatin1Char('F')},   {QStringLiteral("water_heater"), QLatin1Char('C')},
      {QStringLiteral("remote"), QLatin1Char('M')},       {QStringLiteral("group"), QLatin1Char('S')},
  };
  return table.value(domain, QLatin1Char('?'));
}

void MainWindow::_on_theme_changed(const QString& mode) {
  _tray_ctl->_on_theme_changed(mode);
  if (_tb_status) _tb_status->refresh_theme();
}

void MainWindow::_on_plugin_consent(QObject* request) {
  // The bar (and its queue) exists from the first question on.
  if (!_consent) _consent = new ConsentBar(this);
  _consent->_on_plugin_consent(request);
}

void MainWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  _chrome->paint(p);
  const int page = _pages ? _pages->current_page() : -1;
  if (page >= 0 && page < PageFlow::P_MIXER) {
    QPainterPath outline;
    outline.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), _CORNER_R, _CORNER_R);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.fillPath(outline, _wz_veil());
  }
}

void MainWindow::mousePressEvent(QMouseEvent* event) { _chrome->mouse_press(event); }
void MainWindow::mouseMoveEvent(QMouseEvent* event) { _chrome->mouse_move(event); }
void MainWindow::mouseReleaseEvent(QMouseEvent* event) { _chrome->mouse_release(event); }

void MainWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange) _chrome->window_state_changed();
  QWidget::changeEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) { _tray_ctl->handle_close(event); }

}  // namespace ostrel
