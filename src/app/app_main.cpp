#include "app/app_main.h"

#include "app/app_peers.h"
#include "app/main_window.h"
#include "integrations/common/service_workers.h"
#include "core/capabilities.h"
#include "core/credential_store.h"
#include "core/atomic_file.h"
#include "core/contained_application.h"
#include "core/credential_migrations.h"
#include "core/secret_keeper.h"
#include "core/file_config.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/plugin_startup.h"
#include "core/quit_signals.h"
#include "plugins/install_leftovers.h"
#include "plugins/legacy_plugin_notice_dialog.h"
#include "plugins/plugin_host.h"
#include "core/settings.h"
#include "core/single_instance.h"
#include "core/start_options.h"
#include "core/startup_login.h"
#include "core/off_gui.h"
#include "ui/theme.h"
#include "core/quit_clock.h"

#include <QIcon>
#include <QLoggingCategory>
#include <QThread>
#include <QTimer>

#include <memory>

namespace ostrel {

namespace {
bool g_prepared = false;
}

void _prepare() {
  if (g_prepared) return;
  g_prepared = true;
  _probe_capabilities();
  CONFIG_ROOT();
  _migrate_config();
  _mac_cfg();
  _sl_cfg();
#if defined(Q_OS_WIN)
  _patch_subprocess_no_window();
#endif
}

int app_main(int argc, char** argv, const std::function<void(QWidget*)>& on_shown, const MainWindowOptions& options) {
  _prepare();
  _setup_logging();
  _patch_subprocess_no_window();

  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
  QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
  ContainedApplication app(argc, argv);
  QLoggingCategory::setFilterRules(QStringLiteral("qt.gui.icc=false"));

  if (!_take_single_instance_lock()) {
    // The running instance shows its window instead; this start ends quietly either way.
    _tell_running_instance();
    return 0;
  }
  // Later starts ask for the window through this; their requests wait in the listener's
  // queue until the window exists and the event loop runs.
  auto* later_starts = new InstanceListener(&app);
  later_starts->listen();
  // From here on this start owns the configuration. A logout or kill is a Quit (connected once
  // the window exists; a signal before then waits for the event loop).
  QuitSignals quit_signals;

  // Only now: a second start must never move the running one's store aside, nor sweep away
  // the temporary file of a write it has under way. What a killed write left is removed.
  for (const QString& dir : {CONFIG_DIR(), MACROS_DIR()}) _sweep_stale_temporary_files(dir);
  _keep_empty_settings_aside();
  // A broken store must not keep the program from starting: it starts empty instead.
  run_contained([] { _mac_load(); }, QStringLiteral("macro store load"));
  run_contained([] { _sl_load(); }, QStringLiteral("slider store load"));

  QApplication::setApplicationName(QStringLiteral("Ostrel Control"));
  QApplication::setOrganizationName(QStringLiteral("Ostrel"));
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setFont(QFont(FONT(), 13));

  std::unique_ptr<QSettings> settings = open_settings();

  run_contained([&] { _migrate_secrets_to_keyring(*settings); }, QStringLiteral("secret migration"));
  run_contained([&] { _migrate_printer_keys(*settings); }, QStringLiteral("printer key migration"));

  // What a crash left of an install: a plugin an update had moved aside goes back before the
  // plugins load; the staging folders go off the window's thread. No other run installs now.
  run_contained([] { _clear_install_leftovers(); }, QStringLiteral("install leftovers"));

  _install_python_plugins();
  QStringList legacy_plugins;
  if (PluginStartup* plugins = _plugin_startup()) legacy_plugins = _start_plugins(*plugins, *settings);

  const QString mode = settings->value(QStringLiteral("theme_mode"), QStringLiteral("dark")).toString();
  apply_theme(mode);
  QApplication::setWindowIcon(QIcon(_fav_path(mode)));

  MainWindow window(settings.get(), std::make_unique<AppPeers>(settings.get()), options);
  if (PluginStartup* plugins = _plugin_startup()) {
    if (QObject* guard = plugins->plugin_guard()) {
      QObject::connect(guard, SIGNAL(consent_requested(QObject*)), &window, SLOT(_on_plugin_consent(QObject*)),
                       Qt::QueuedConnection);
    }
  }

  QObject::connect(later_starts, &InstanceListener::show_requested, &window,
                   [&window] { run_contained([&window] { window.tray()->_tray_open(); }, QStringLiteral("show window")); });
  QObject::connect(&quit_signals, &QuitSignals::quit_requested, &window, [&window](int sig) {
    (void)sig;
    if (window.tray()->quitting()) return;
    run_contained([&window] { window.tray()->_tray_quit(); }, QStringLiteral("quit on signal"));
  });

  const bool minimized = _should_start_minimized(qgetenv("OSTREL_START_MINIMIZED"),
                                                 settings->value(QStringLiteral("start_minimized")).toString());
  if (minimized) {
    window.showMinimized();
  } else {
    window.show();
  }
  if (on_shown) on_shown(&window);

  if (!legacy_plugins.isEmpty() && settings->value(QStringLiteral("legacy_plugin_notice_shown")).toString() != "1") {
    QSettings* s = settings.get();
    QTimer::singleShot(800, &window, [s, legacy_plugins, &window] {
      // Deletes itself when closed.
      auto* notice = new LegacyPluginNoticeDialog(legacy_plugins, &window);
      notice->exec();
      // However the notice was closed, it is not shown again.
      s->setValue(QStringLiteral("legacy_plugin_notice_shown"), QStringLiteral("1"));
      s->sync();
    });
  }

  const int rc = app.exec();
  // Quit has done this already; any other end of the loop must not leave these threads
  // running past the application object either.
  _flush_secret_writes(1000);
  _stop_off_gui_work();  // the favicon batches with it
  _shutdown_service_clients();
  _close_credential_store();
  // A thread quit had to leave behind would meet the window and the application object going:
  // the process ends here instead, when the program's own start asked for it.
  _quit_done();
  return rc;
}

}  // namespace ostrel
