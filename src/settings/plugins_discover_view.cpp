// The Plugins page's Discover view: the marketplace browser, which tells the page of its
// installs, built again when a plugin leaves the disk.
#include "settings/plugins_page.h"

#include "core/account_token.h"
#include "core/log.h"
#include "core/maker_api.h"
#include "core/paths.h"
#include "core/platform_utils.h"
#include "core/title_case.h"
#include "core/version_compare.h"
#include "device/cdc_reader.h"
#include "plugins/ostrel_login_dialog.h"
#include "plugins/package_digest.h"
#include "plugins/package_installer.h"
#include "plugins/plugin_guard.h"
#include "plugins/plugin_loader.h"
#include "plugins/plugin_manifest.h"
#include "plugins/plugin_settings_form.h"
#include "plugins/python_plugin.h"
#include "settings/settings_dialog.h"
#include "ui/fa_icon.h"
#include "ui/favicon_cache.h"
#include "ui/palette.h"
#include "ui/s5_toggle.h"
#include "ui/style_builders.h"
#include "ui/user_press_button.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QEasingCurve>
#include <QEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QPropertyAnimation>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include "settings/plugins_page_kit.h"

namespace ostrel {

using namespace plugins_page_kit;

// The holder is made, styled and returned apart from the browser inside it, so the page's stack
// gets its Discover entry even when the browser could not be made. The browser's callback leads
// back to view 0, Installed.
QWidget* PluginsPage::build_discover_view() {
  _s5_market = new QWidget;
  _s5_market->setObjectName(QStringLiteral("s5MarketHolder"));
  _s5_market->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* market_lay = new QVBoxLayout(_s5_market);
  market_lay->setContentsMargins(0, 0, 0, 0);
  run_contained(
      [&] {
        auto* browser = new MarketplaceBrowser(_view.settings(), _s5_market, [this] { _s5_plug_show_view(0); });
        browser->set_host(this);
        // Set only after the constructor and set_host() have returned. If either throws, the
        // pointer is not set here, which is why the users of _market_browser test it first.
        _market_browser = browser;
        market_lay->addWidget(browser);
      },
      QStringLiteral("marketplace browser"));
  return _s5_market;
}

// Refreshes the browser in place and keeps the widget itself. Without a browser there is nothing
// to redo.
void PluginsPage::plugins_folder_changed() {
  if (!_market_browser) return;
  try {
    _market_browser->_build_cards();
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("market cards refresh failed:") << QString::fromUtf8(e.what());
  }
  // The two rebuilds are guarded one by one: an exception while the cards are built is logged and
  // the featured part is still refreshed. Only exceptions derived from std::exception stop here.
  try {
    _market_browser->_build_featured();
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("market featured refresh failed:") << QString::fromUtf8(e.what());
  }
}

}  // namespace ostrel
