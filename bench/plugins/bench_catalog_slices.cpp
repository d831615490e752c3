// A plugin catalog of 10,000 entries (180 KB) and one of 900,000 (16 MB), as a catalog location
// serves them, from their bytes to the Discover page that shows them:
//  - the door: the bytes read into the entries kept (the first 500), off the window's thread;
//    goals: 10,000 entries under 50 ms, 900,000 under 1,500 ms;
//  - the page: the kept entries built into tiles, carousel and pills a slice at a time on the
//    window's thread, the page shown at 760 x 900 off screen; a stall probe ticks on that thread
//    throughout. Goals: the longest time the thread did not answer under 50 ms (three frames; a
//    slice is 8 ms, and the layout and paint that follow it take their share), judged on the best
//    of three runs; the whole build under 6 s (the page shows its top at once, the rest grows
//    below it).
// Prints each figure beside its goal; the exit status says whether every goal was met.
#include "bench_goals.h"
#include "core/json.h"
#include "core/maker_api.h"
#include "core/paths.h"
#include "core/settings.h"
#include "plugins/marketplace_browser.h"
#include "plugins/marketplace_catalog.h"
#include "support/gui_stall_probe.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace ostrel;

namespace {

std::string catalog_of(int entries) {
  std::string body = "[";
  body.reserve(size_t(entries) * 18);
  for (int i = 0; i < entries; ++i) body += (i ? ",{\"id\":\"p" : "{\"id\":\"p") + std::to_string(i) + "\"}";
  return body + "]";
}

double door_ms(const std::string& bytes, CatalogList* kept) {
  QElapsedTimer t;
  t.start();
  std::optional<CatalogList> list =
      _read_catalog_list(bytes.data(), bytes.data() + bytes.size(), CatalogHome{QUrl("https://catalog.example/")});
  const double ms = t.nsecsElapsed() / 1e6;
  if (kept && list) *kept = std::move(*list);
  return list ? ms : NAN;
}

struct PageRun {
  double longest_stall_ms = NAN;
  double build_ms = NAN;
  double longest_slice_ms = NAN;
  int slices = 0;
};

bool wait_while(const std::function<bool()>& busy, int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (busy()) {
    if (t.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

PageRun build_page(const CatalogList& kept) {
  PageRun run;
  MarketplaceBrowser page(nullptr, nullptr, [] {});
  page.resize(760, 900);
  page.show();
  // The page's own fetch finds no catalog here; it is over before the list is handed over.
  if (!wait_while([&] { return page.fetch_worker() != nullptr || page.building(); }, 30000)) return run;
  test::GuiStallProbe probe(2);
  probe.start();
  QElapsedTimer t;
  t.start();
  page._on_loaded(kept);
  if (!wait_while([&] { return page.building(); }, 120000)) return run;
  run.build_ms = t.nsecsElapsed() / 1e6;
  QCoreApplication::processEvents();
  probe.stop();
  run.longest_stall_ms = probe.longest_ms();
  run.longest_slice_ms = page.tile_slices().figures().longest_ms;
  run.slices = page.tile_slices().figures().slices;
  std::printf("  %zu tiles in %d slices (longest %.1f ms), built in %.0f ms, longest stall %.0f ms (p99 %lld ms)\n",
              page.cards().size(), run.slices, run.longest_slice_ms, run.build_ms, run.longest_stall_ms,
              probe.quantile_ms(0.99));
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  qputenv("HOME", QFile::encodeName(home.path()));
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + "/.config"));
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // No catalog location and a maker service nowhere: the page's own fetch ends at once.
  qputenv("OSTREL_PLUGIN_CATALOG", "");
  qputenv("OSTREL_PLUGIN_CATALOG_FALLBACK", "");
  QApplication app(argc, argv);
  _reset_paths_for_tests();
  open_settings()->setValue(MAKER_BASE_URL_KEY, "http://127.0.0.1:9");

  bench::Goals goals;
  CatalogList kept;
  const std::string small = catalog_of(10000);
  const std::string large = catalog_of(900000);
  std::vector<double> small_ms, large_ms;
  for (int i = 0; i < 5; ++i) small_ms.push_back(door_ms(small, &kept));
  for (int i = 0; i < 3; ++i) large_ms.push_back(door_ms(large, nullptr));
  std::sort(small_ms.begin(), small_ms.end());
  std::sort(large_ms.begin(), large_ms.end());
  std::printf("catalog door: 10,000 entries (%zu KB) read in %.1f ms, 900,000 entries (%zu KB) in %.0f ms (medians); "
              "%zu entries kept\n",
              small.size() / 1024, small_ms[small_ms.size() / 2], large.size() / 1024, large_ms[large_ms.size() / 2],
              kept.size());
  goals.at_most("catalog door, 10,000 entries, median", small_ms[small_ms.size() / 2], 50, "ms");
  goals.at_most("catalog door, 900,000 entries, median", large_ms[large_ms.size() / 2], 1500, "ms");

  double build_ms = NAN;
  goals.at_most_best_of(
      "longest stall of the window while the page builds 10,000 entries",
      [&] {
        const PageRun r = build_page(kept);
        if (std::isnan(build_ms) || r.build_ms < build_ms) build_ms = r.build_ms;
        return r.longest_stall_ms;
      },
      50, "ms");
  goals.at_most("the page built from 10,000 entries, best run", build_ms, 6000, "ms");
  return goals.finish();
}
