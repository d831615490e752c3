// Opening the macro builder on a 50-step macro and selecting a step, until both are laid out
// and painted once: construction, the step list, the editor of the chosen step.
// Run: build/bench/bench_macro_builder (offscreen). Goal: under 100 ms.
#include "bench_goals.h"
#include "core/json.h"
#include "core/off_gui.h"
#include "mixer/macro_builder_panel.h"
#include "support/test_env.h"
#include "ui/fa_icon.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QListWidget>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace ostrel;

namespace {

Json fifty_steps() {
  const char* kinds[] = {
      R"({"type":"keyboard","keys":["ctrl","shift","s"],"hold_ms":0})",
      R"({"type":"type_text","text":"Hello from the deck","interval_ms":20})",
      R"({"type":"delay","duration_ms":250})",
      R"({"type":"mouse_click","x":640,"y":360,"button":"left","hold_ms":0})",
      R"({"type":"condition","condition":"app_running","value":"obs","skip_count":1})",
      R"({"type":"obs","obs_action":"set_volume","obs_source":"Mic/Aux","obs_volume_db":"-6"})",
      R"({"type":"api_call","method":"POST","url":"https://hooks.example.com/x","headers":"","body":"","timeout":10})",
      R"({"type":"media_key","action":"next"})",
      R"({"type":"discord","discord_action":"toggle_mute"})",
      R"({"type":"spotify","spotify_action":"set_volume","spotify_volume":"40"})",
  };
  Json steps = Json::array();
  for (int i = 0; i < 50; ++i) steps.push_back(json_parse(kinds[i % 10]));
  return Json{{"name", "Fifty"}, {"color", "#30d158"}, {"steps", steps}};
}

// Prints the spread and returns the median.
double report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-52s n=%zu min %.1f  median %.1f  p95 %.1f  max %.1f ms\n", what, v.size(), v.front(),
              v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)], v.back());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  test::TestEnv env;
  QApplication app(argc, argv);
  _load_icon_fonts();
  const Json record = fifty_steps();
  bench::Goals goals;
  QImage canvas(520, 900, QImage::Format_ARGB32_Premultiplied);

  // Which step is selected matters: the OBS editor (tabs, cards, nine sections) is the largest.
  for (int row : {5, 0}) {
    std::vector<double> open_and_select;
    for (int k = 0; k < 40; ++k) {
      QElapsedTimer t;
      t.start();
      MacroBuilderPanel b(record);
      b.resize(520, 900);
      b._list->setCurrentRow(row);
      b.render(&canvas);  // lays out and paints everything once
      open_and_select.push_back(t.nsecsElapsed() / 1e6);
      app.processEvents();
    }
    char what[96];
    std::snprintf(what, sizeof what, "open 50 steps + select step %d (%s)", row + 1, row == 5 ? "OBS" : "keys");
    goals.at_most(std::string(what) + ", median", report(what, open_and_select), 100, "ms");
  }

  MacroBuilderPanel b(record);
  b.resize(520, 900);
  b.render(&canvas);
  std::vector<double> select;
  for (int k = 0; k < 100; ++k) {
    QElapsedTimer t;
    t.start();
    b._list->setCurrentRow(k % 50);
    b.render(&canvas);
    select.push_back(t.nsecsElapsed() / 1e6);
    app.processEvents();
  }
  goals.at_most("select another step in an open builder, median",
                report("select another step in an open builder", select), 100, "ms");
  _stop_off_gui_work();
  return goals.finish();
}
