// Start of the program to its main window shown, with an empty configuration, offscreen;
// then the resident memory. Each is one start's figure: the program starts in a child process
// up to three times (the first start also warms the disk cache), until one start meets both
// goals, and each goal is judged on the best start.
#include "bench_goals.h"
#include "app/app_main.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

double seconds_since_process_start() {
  std::ifstream stat("/proc/self/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Field 22 (starttime) counts clock ticks since boot; fields after the ")" of the name.
  std::istringstream rest(content.substr(content.rfind(')') + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) start_ticks = std::stoull(field);
  }
  std::ifstream up("/proc/uptime");
  double uptime = 0;
  up >> uptime;
  return uptime - static_cast<double>(start_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!ostrel::bench::is_child_run()) {
    ostrel::bench::Goals goals;
    double best_start = NAN, best_rss = NAN;
    std::string starts, sizes;
    for (int k = 0; k < ostrel::bench::kRuns; ++k) {
      bool ok = false;
      const auto f = ostrel::bench::figures_of_a_child_run(&ok);
      if (!ok || !f.count("start") || !f.count("rss")) {
        goals.not_measured("start (the program ended with an error)");
        return goals.finish();
      }
      char text[64];
      std::snprintf(text, sizeof text, "%s%.0f", starts.empty() ? "" : ", ", f.at("start"));
      starts += text;
      std::snprintf(text, sizeof text, "%s%.1f", sizes.empty() ? "" : ", ", f.at("rss"));
      sizes += text;
      best_start = std::isnan(best_start) ? f.at("start") : std::min(best_start, f.at("start"));
      best_rss = std::isnan(best_rss) ? f.at("rss") : std::min(best_rss, f.at("rss"));
      if (best_start <= 300 * (1 + ostrel::bench::kTolerance) && best_rss <= 80 * (1 + ostrel::bench::kTolerance)) break;
    }
    goals.at_most("start to window shown, from exec, best of starts " + starts, best_start, 300, "ms");
    goals.at_most("resident memory after start, best of starts " + sizes, best_rss, 80, "MB");
    return goals.finish();
  }
  const auto t0 = std::chrono::steady_clock::now();
  QTemporaryDir home;
  setenv("HOME", home.path().toLocal8Bit().constData(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() + "/.config").toLocal8Bit().constData(), 1);
  setenv("TMPDIR", home.path().toLocal8Bit().constData(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);

  double shown_in_main_ms = 0, shown_since_exec_s = 0;
  const int rc = ostrel::app_main(argc, argv, [&](QWidget*) {
    shown_in_main_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    shown_since_exec_s = seconds_since_process_start();
    QTimer::singleShot(0, [] { QApplication::quit(); });
  });
  const long rss = rss_kib();
  std::printf("start to window shown: %.1f ms from main(), %.0f ms from exec (10 ms resolution)\n",
              shown_in_main_ms, shown_since_exec_s * 1000.0);
  std::printf("resident memory after start: %.1f MB\n", static_cast<double>(rss) / 1024.0);
  if (rc != 0) return rc;
  ostrel::bench::print_figure("start", shown_since_exec_s * 1000.0);
  ostrel::bench::print_figure("rss", static_cast<double>(rss) / 1024.0);
  return 0;
}
