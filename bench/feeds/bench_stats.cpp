// One statistics sample with the process sweep on this machine: its wall time and the CPU
// time it costs the sampler's thread, as a share of one core at the widget's 1 s cadence
// (every sample sweeping here, where the feed sweeps every third). The GPU tool and ping run
// once, before the measured samples, as they do only every 3 s and 10 s.
#include "bench_goals.h"
#include "feeds/stats_sampler.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace ostrel;

namespace {
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  StatsOptions o;
  o.sweep_every_s = 0.0;
  o.gpu_every_s = 1e9;
  o.net_every_s = 1e9;
  o.ping_host = QStringLiteral("127.0.0.1");
  StatsSampler sampler(o);
  sampler.detect_names();
  sampler.sample(true);  // primes the sweep, the GPU figures and the ping
  std::vector<double> wall, cpu;
  size_t procs = 0;
  for (int i = 0; i < 40; ++i) {
    const auto t = std::chrono::steady_clock::now();
    const double c = thread_cpu_ms();
    const StatsSample s = sampler.sample(true);
    cpu.push_back(thread_cpu_ms() - c);
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    procs = std::max(procs, static_cast<size_t>(s.procs.size()));
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  const double wall_med = wall[wall.size() / 2], wall_p95 = wall[wall.size() * 95 / 100];
  const double cpu_med = cpu[cpu.size() / 2];
  const double core_pct = cpu_med / 1000.0 * 100.0;
  std::printf("stats sample with process sweep: median %.2f ms, p95 %.2f ms; %zu processes listed\n", wall_med,
              wall_p95, procs);
  std::printf("sampler CPU per sample: %.2f ms = %.2f %% of a core at 1 s\n", cpu_med, core_pct);
  ostrel::bench::Goals goals;
  goals.at_most("statistics sample with the process sweep, median", wall_med, 20, "ms");
  goals.at_most("sampler CPU at one sample a second", core_pct, 1, "% of a core");
  return goals.finish();
}
