#pragma once
// The statistics sampler behind the STATS widget (every second) and the Stats page (every
// 3 s): one sample of CPU, clock, memory, GPU, network with ping, disk and, when asked for,
// the busiest processes. The costly readings are spaced (GPU and process sweep every 3 s,
// network and ping every 10 s, the CPU clock kept 5 s by every sampler of the process).
#include "feeds/stats_sample.h"

#include "feeds/stoppable_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

namespace ostrel {

// The public resolver pinged by default; a setting may name another.
inline constexpr const char* STATS_PING_HOST_KEY = "stats_ping_host";
inline constexpr const char* DEFAULT_PING_HOST = "1.1.1.1";

struct StatsOptions {
  double interval_s = 1.0;
  double first_wait_s = 0.5;
  double gpu_every_s = 3.0;
  double net_every_s = 10.0;
  double sweep_every_s = 3.0;
  QString ping_host = QString::fromLatin1(DEFAULT_PING_HOST);
};

// Runs `program` with `args` (no shell); its exit code and standard output, or -1 when it
// could not start or ran past `timeout_ms` (then it is killed). Any thread.
int _run_tool(const QString& program, const QStringList& args, int timeout_ms, QString* output);

// One echo to `host`; the round trip in whole ms, 0 when there was no reply.
int _ping_ms(const QString& host);

// GPU name and figures from NVIDIA's tool; "GPU" and zeros without one.
QString _detect_gpu_name();
GpuFigures _read_gpu_figures();
QString _detect_cpu_name();

// One sampler's readings. Not thread-safe itself: one thread takes its samples. The state
// that the samplers of the process share (CPU clock, network baseline, process snapshots)
// is guarded inside.
class StatsSampler {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StatsSampler(StatsOptions options = {});

  // The names take a tool run: the sampler's thread detects them before its first sample.
  void detect_names();
  StatsSample sample(bool collect_procs);
  // The busiest processes now (the sweep without smoothing; empty on the first call).
  QVector<ProcShare> _get_top_procs(int limit = 4);

 private:
  StatsOptions _opt;
  QString _cpu_name = QStringLiteral("CPU");
  QString _gpu_name = QStringLiteral("GPU");
  std::optional<double> _cpu_busy, _cpu_total;
  std::optional<quint64> _ram_total;
  std::optional<Clock::time_point> _gpu_at, _net_at, _sweep_at;
  GpuFigures _gpu;
  double _down = 0.0, _up = 0.0;
  int _latency = 0;
  std::map<QString, double> _smoothed;
  QVector<ProcShare> _procs;
};

class StatsWorker : public StoppableThread {
  Q_OBJECT
 public:
  explicit StatsWorker(StatsOptions options = {}, QObject* parent = nullptr);
  ~StatsWorker() override;

  // Read at the next sample; any thread.
  void set_collect_procs(bool enabled) { _collect.store(enabled); }
  bool collect_procs() const { return _collect.load(); }
 signals:
  void stats_updated(const ostrel::StatsSample& sample);

 protected:
  void loop() override;

 private:
  StatsOptions _options;
  StatsSampler _sampler;
  std::atomic<bool> _collect{false};
};

}  // namespace ostrel
