#pragma once
// The test class alone (moc reads this file, not the .cpp with its JSON test data).
#include "core/json.h"
#include "plugins/marketplace_browser.h"
#include "support/fake_maker_service.h"
#include "support/package_file_server.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

class TestMarketplaceBrowser : public QObject {
  Q_OBJECT
  std::unique_ptr<ostrel::test::FakeMakerService> maker;
  std::unique_ptr<ostrel::test::PackageFileServer> files;

  void serve(const std::string& path, const QByteArray& bytes) { files->serve(path, bytes); }
  QString url(const std::string& path) const { return files->url(path); }
  void set_catalog(const ostrel::Json& entries);
  // A page on the catalog set now, shown at `width`, once the remote list has been handled.
  std::unique_ptr<ostrel::MarketplaceBrowser> open_page(int width, bool show = true);

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void init();

  void columns_from_width_data();
  void columns_from_width();
  void promo_placement_data();
  void promo_placement();
  void local_list_then_remote_catalog();
  void failed_or_empty_remote_list();
  void search_and_categories();
  void tiles_squared_as_they_show_lay_out_over_the_square();
  void tiles_text_and_badges();
  void install_from_a_tile_reaches_the_gate();
  void failed_install_can_be_retried();
  void featured_press_installs_and_drag_does_not();
  void cleanup_drops_results_and_quit_ends_workers();
  void intro_replays_on_every_show();
  void catalog_pictures_never_stop_the_window();
  void long_catalogs_keep_the_window_answering_data();
  void long_catalogs_keep_the_window_answering();
  void pictures_only_for_tiles_on_screen();
  void screenshots();
};
