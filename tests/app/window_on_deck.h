#pragma once
// The real window as start-up assembles it (MainWindow with AppPeers), its set-up finished and
// pointed at one port, for end-to-end tests that drive its widgets in-process.
#include "app/app_peers.h"
#include "app/main_window.h"
#include "core/paths.h"
#include "core/settings.h"
#include "device/port_enumerator.h"
#include "mixer/mixer_page.h"
#include "support/fake_deck.h"
#include "support/test_env.h"
#include "ui/fa_icon.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTest>

#include <functional>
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

// Shown at 1060x700; `peers` receives the window's AppPeers; `tune` (when given) changes the
// window's options last.
inline std::unique_ptr<MainWindow> show_window_on_port(QSettings* settings, const QString& port, AppPeers** peers,
                                                       const std::function<void(MainWindow::Options&)>& tune = {}) {
  auto owned = std::make_unique<AppPeers>(settings);
  *peers = owned.get();
  MainWindow::Options o;
  o.start_monitoring_ms = 50;
  o.port_enumerator = [port] {
    // As the system lists its ports: only while the device is there. A deck that unplugs or
    // reboots into a drive takes its port with it; listed still, it would draw the window's
    // arrival poll to a port that is gone.
    if (!QFileInfo::exists(port)) return QList<PortInfo>{};
    PortInfo info;
    info.name = port;
    info.vid = 0x303A;
    info.interface_number = 0;
    return QList<PortInfo>{info};
  };
  if (tune) tune(o);
  auto w = std::make_unique<MainWindow>(settings, std::move(owned), o);
  w->resize(1060, 700);
  w->show();
  return w;
}

// The fake deck and the real window shown on its port, its boot sync done: what the window's
// end-to-end tests drive. A member of the test class, started by initTestCase and stopped by
// cleanupTestCase.
struct WindowOnDeck {
  FakeDeck deck;
  std::unique_ptr<QSettings> settings;
  std::unique_ptr<MainWindow> w;
  AppPeers* peers = nullptr;
  // Changes the window's options before it is built (shorter heartbeats and the like).
  std::function<void(MainWindow::Options&)> tune;

  MixerPage* page() const { return peers->page(); }

  // Starts the deck, loads the program's images and icon fonts, lets `prepare` change the
  // window's settings and shows the window. True once the window is exposed and the deck has
  // heard READY; otherwise `why` (when given) says what the deck received.
  bool start(const std::function<void(QSettings&)>& prepare = {}, QString* why = nullptr) {
    if (!deck.start()) {
      if (why) *why = QStringLiteral("the fake deck did not start");
      return false;
    }
    _reset_paths_for_tests(source_dir() + QStringLiteral("/resources"));
    _load_icon_fonts();
    settings = window_settings_for_port(deck.path());
    if (prepare) prepare(*settings);
    w = show_window_on_port(settings.get(), deck.path(), &peers, tune);
    const bool up = ostrel::test::window_exposed(w.get()) &&
                    wait_until([this] { return deck.count(QStringLiteral("READY")) > 0; }, 60000);
    if (!up && why) *why = QStringLiteral("no READY; the deck got: ") + deck.line_texts().join(QLatin1Char(' '));
    return up;
  }

  void stop() {
    w.reset();
    settings.reset();
  }
};

// Settings and surroundings under which the window asks nothing of the outside world: no
// plugin catalog, no maker service, no favicon service. The maker's address and the favicon
// service are read from the program's own settings file (the private HOME's), not the window's,
// so they go there too: otherwise each opening of the plugin manager and of the favicon batch
// asks the network's resolver for the real hosts.
inline void offline_window(QSettings& settings) {
  const QString nowhere = QStringLiteral("http://127.0.0.1:9");
  settings.setValue(QStringLiteral("maker_base_url"), nowhere);
  std::unique_ptr<QSettings> own = open_settings();
  own->setValue(QStringLiteral("maker_base_url"), nowhere);
  own->setValue(QStringLiteral("favicon_service_base"), nowhere);
  own->sync();
  qputenv("OSTREL_PLUGIN_CATALOG", "");
  qputenv("OSTREL_PLUGIN_CATALOG_FALLBACK", "");
}

}  // namespace ostrel::test
