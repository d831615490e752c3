// One _sl_set on a 200-key store: the whole document is written atomically each time.
#include "bench_goals.h"
#include "core/file_config.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  ostrel::_FileConfig cfg(dir.path() + "/slider_config.json");
  ostrel::Json seed = ostrel::Json::object();
  for (int i = 0; i < 200; ++i) seed["ch_label_" + std::to_string(i)] = "Label " + std::to_string(i);
  cfg.set_many(seed);

  std::vector<double> us;
  for (int i = 0; i < 2000; ++i) {
    const auto t = std::chrono::steady_clock::now();
    cfg.set("ch_label_7", "Value " + std::to_string(i));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("_sl_set on a 200-key store: median %.0f us, p95 %.0f us\n", us[us.size() / 2],
              us[us.size() * 95 / 100]);
  ostrel::bench::Goals goals;
  goals.at_most("_sl_set on a 200-key store, median", us[us.size() / 2], 1000, "us");
  return goals.finish();
}
