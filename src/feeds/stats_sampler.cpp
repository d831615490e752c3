/*
 * Reads the machine's load and delivers it as StatsSample values from a worker thread. StatsWorker
 * first detects the CPU and GPU names, then samples and pauses until it is stopped. A StatsSampler
 * keeps its own last CPU times and the costly readings it reuses between samples, while the
 * baselines for network and process rates sit in one process-wide SamplerState behind a mutex. GPU
 * figures and ping come from command-line tools run with a time limit, so a single sample can
 * block for several seconds and belongs off the GUI thread.
 */
#include "feeds/stats_sampler.h"

#include "core/child_process.h"
#include "core/log.h"
#include "feeds/system_stats.h"

#include <QDateTime>
#include <QProcess>

#include <cmath>
#include <unordered_map>

namespace ostrel {

namespace {

using Clock = StatsSampler::Clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What every sampler of the process shares: two may overlap at a page change.
struct SamplerState {
  // Guards the fields below; helpers ending in _locked expect the caller to hold it already.
  std::mutex m;
  QString clock_text;
  std::optional<Clock::time_point> clock_at;
  std::optional<std::vector<NetInterfaceCounters>> net_prev;
  // Wall-clock seconds, unlike the other times here, which are Clock time points. The two can't be
  // subtracted from each other.
  double net_prev_time = 0.0;
  std::unordered_map<qint64, system_stats::ProcTimes> procs_prev;
  std::optional<Clock::time_point> procs_prev_at;
  std::vector<ProcTimeRecord> nt_prev;
  std::optional<Clock::time_point> nt_prev_at;
  bool nt_failed = false;
  int cpus = 0;
};

SamplerState& sampler_state() {
  static SamplerState s;
  return s;
}

int cpu_count_locked(SamplerState& s) {
  // Raised to at least 1, because the sweeps divide by it. The count is asked for once and then
  // kept.
  if (s.cpus <= 0) s.cpus = std::max(1, system_stats::logical_cpus());
  return s.cpus;
}

QString cpu_clock_text() {
  SamplerState& s = sampler_state();
  std::lock_guard<std::mutex> lock(s.m);
  // One text serves all samplers for 5 s. A failed reading is kept just as long, as "0"; 3600 MHz
  // reads "3.6".
  if (s.clock_at && seconds_since(*s.clock_at) < 5.0) return s.clock_text;
  const auto mhz = system_stats::cpu_freq_mhz();
  s.clock_text = mhz && *mhz > 0 ? QString::number(*mhz / 1000.0, 'f', 1) : QStringLiteral("0");
  s.clock_at = Clock::now();
  return s.clock_text;
}

// The facility's sweep: CPU percent of each process since the previous sweep of the process
// (one CPU = 100); a process seen for the first time has none yet.
QVector<ProcShare> facility_sweep(int limit) {
  SamplerState& s = sampler_state();
  std::vector<system_stats::ProcTimes> now = system_stats::process_times();
  const Clock::time_point at = Clock::now();
  std::lock_guard<std::mutex> lock(s.m);
  const int cpus = cpu_count_locked(s);
  // Stays 0 on the first sweep, which therefore lists nothing and only stores the baseline.
  const double elapsed = s.procs_prev_at ? std::chrono::duration<double>(at - *s.procs_prev_at).count() : 0.0;
  std::vector<std::pair<QString, double>> sums;
  if (elapsed > 0.0) {
    std::unordered_map<std::string, size_t> index;
    for (const auto& p : now) {
      if (p.name.isEmpty() || p.pid == 0 || _proc_skipped(p.name)) continue;
      auto it = s.procs_prev.find(p.pid);
      // A process id can be reused, so a different name under the same id is treated as a new
      // process.
      if (it == s.procs_prev.end() || it->second.name != p.name) continue;
      const double percent = (p.cpu_seconds - it->second.cpu_seconds) / elapsed * 100.0;
      if (percent <= 0.0) continue;
      const std::string key = p.name.toStdString();
      auto at_name = index.find(key);
      if (at_name == index.end()) {
        index.emplace(key, sums.size());
        sums.emplace_back(p.name, percent);
      } else {
        sums[at_name->second].second += percent;
      }
    }
  }
  // Must come after the loop, which needs the old table and the names in `now`; these are moved
  // away here. Clearing first also drops processes that have ended.
  s.procs_prev.clear();
  for (auto& p : now) s.procs_prev.emplace(p.pid, std::move(p));
  s.procs_prev_at = at;
  std::stable_sort(sums.begin(), sums.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  QVector<ProcShare> out;
  for (const auto& [name, sum] : sums) {
    if (out.size() >= limit) break;
    // The sums count one CPU as 100. A name that used 3 s of CPU time in 2 s has 150, which on 8
    // CPUs is 18.75 and shows as 18.8.
    out.push_back({name, std::min(100.0, _round1(sum / cpus))});
  }
  return out;
}

// The Windows sweep: false when the native call failed (then never tried again).
bool nt_sweep(int limit, QVector<ProcShare>* out) {
  SamplerState& s = sampler_state();
  {
    // Locked only for the flag, so that the snapshot itself is taken without holding up another
    // sampler.
    std::lock_guard<std::mutex> lock(s.m);
    if (s.nt_failed) return false;
  }
  std::vector<ProcTimeRecord> now;
  QString error;
  if (!_nt_process_snapshot(&now, &error)) {
    std::lock_guard<std::mutex> lock(s.m);
    s.nt_failed = true;
    qCritical("Native process sweep failed (%s); the portable sweep takes over", qUtf8Printable(error));
    return false;
  }
  const Clock::time_point at = Clock::now();
  std::lock_guard<std::mutex> lock(s.m);
  std::vector<ProcTimeRecord> before = std::move(s.nt_prev);
  const std::optional<Clock::time_point> before_at = s.nt_prev_at;
  // The baseline moves on even when the interval turns out too short below, so the next sweep
  // measures from this snapshot.
  s.nt_prev = now;
  s.nt_prev_at = at;
  out->clear();
  // True with an empty list means "nothing to compare yet"; false would send the caller to the
  // portable sweep.
  if (!before_at) return true;
  const double elapsed = std::chrono::duration<double>(at - *before_at).count();
  // Two overlapping samplers can sweep almost together, and shares over so short a span would jump
  // about.
  if (elapsed <= 0.1) return true;
  *out = _top_procs_from_snapshots(before, now, elapsed, cpu_count_locked(s), limit);
  return true;
}

}  // namespace

int _run_tool(const QString& program, const QStringList& args, int timeout_ms, QString* output) {
  QProcess p;
  _no_console_window(p);
  // Keeps the tool's error messages out of the text that the callers parse.
  p.setProcessChannelMode(QProcess::SeparateChannels);
  p.start(program, args, QIODevice::ReadOnly);
  if (!_wait_child(p, timeout_ms)) return -1;
  // Filled whatever the exit code, so callers check the result before they use the text. A failed
  // wait returns earlier and leaves `output` as it was.
  if (output) *output = QString::fromLocal8Bit(p.readAllStandardOutput());
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

int _ping_ms(const QString& host) {
  // The target is a setting: it goes to ping as one argument and may not pass for an option.
  const QString target = host.trimmed();
  if (target.isEmpty() || target.startsWith(QLatin1Char('-'))) return 0;
#ifdef Q_OS_WIN
  // Windows takes the reply limit in milliseconds, while Linux takes -W in seconds: both wait 1 s.
  // The 2000 ms given to _run_tool also covers the time spent resolving the host name.
  const QStringList args = {QStringLiteral("-n"), QStringLiteral("1"), QStringLiteral("-w"), QStringLiteral("1000"), target};
#else
  const QStringList args = {QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-W"), QStringLiteral("1"), target};
#endif
  QString out;
  if (_run_tool(QStringLiteral("ping"), args, 2000, &out) != 0) return 0;
  return _parse_ping_ms(out);
}

namespace {
// The first GPU as NVIDIA's tool names it, with its load and temperature.
struct GpuQuery {
  QString name;
  int load = 0;
  int temp = 0;
};
std::optional<GpuQuery> query_first_gpu() {
  QString out;
  if (_run_tool(QStringLiteral("nvidia-smi"),
                {QStringLiteral("--query-gpu=name,utilization.gpu,temperature.gpu"),
                 QStringLiteral("--format=csv,noheader,nounits")},
                2000, &out) != 0)
    return std::nullopt;
  // The tool prints one line per GPU; only the first is used.
  const QString first = out.trimmed().section(QLatin1Char('\n'), 0, 0);
  const QStringList f = first.split(QLatin1Char(','));
  if (f.size() < 3 || f[0].trimmed().isEmpty()) return std::nullopt;
  GpuQuery q;
  q.name = f[0].trimmed();
  // A figure that is not a number becomes 0 here, so the GPU's name and its other figure are still
  // used. _parse_nvidia_figures refuses the whole line instead.
  q.load = static_cast<int>(f[1].trimmed().toDouble());
  q.temp = static_cast<int>(f[2].trimmed().toDouble());
  return q;
}
}  // namespace

QString _detect_gpu_name() {
#ifdef Q_OS_WIN
  QString out;
  if (_run_tool(QStringLiteral("nvidia-smi"),
                {QStringLiteral("--query-gpu=name"), QStringLiteral("--format=csv,noheader")}, 2000, &out) == 0) {
    const QString name = out.trimmed();
    if (!name.isEmpty()) return _short_gpu_name(name, false);
  }
#endif
  if (const auto q = query_first_gpu()) return _short_gpu_name(q->name, true);
  return QStringLiteral("GPU");
}

// On Windows one query gives all four figures; if it fails or its output is refused, as with two
// GPUs, the shorter query follows. That one has no clock or power, so both stay 0. The two runs
// may take 2 s each before giving up.
GpuFigures _read_gpu_figures() {
#ifdef Q_OS_WIN
  QString out;
  GpuFigures f;
  if (_run_tool(QStringLiteral("nvidia-smi"),
                {QStringLiteral("--query-gpu=utilization.gpu,temperature.gpu,clocks.current.graphics,power.draw"),
                 QStringLiteral("--format=csv,noheader,nounits")},
                2000, &out) == 0 &&
      _parse_nvidia_figures(out, &f))
    return f;
#endif
  GpuFigures f2;
  if (const auto q = query_first_gpu()) {
    f2.usage = q->load;
    f2.temp = q->temp;
  }
  return f2;
}

QString _detect_cpu_name() {
  QString name = QStringLiteral("CPU");
  run_contained([&] { name = _short_cpu_name(system_stats::cpu_brand()); }, QStringLiteral("reading the CPU name"));
  return name;
}

StatsSampler::StatsSampler(StatsOptions options) : _opt(std::move(options)) {
  // Primed now, so that the first reading covers the time since the sampler was made.
  if (const auto t = system_stats::cpu_times()) {
    _cpu_busy = t->busy;
    _cpu_total = t->total;
  }
}

void StatsSampler::detect_names() {
  _cpu_name = _detect_cpu_name();
  _gpu_name = _detect_gpu_name();
}

QVector<ProcShare> StatsSampler::_get_top_procs(int limit) {
#ifdef Q_OS_WIN
  QVector<ProcShare> out;
  // Once the native sweep has failed, the portable one starts without a baseline, so its first
  // list is empty.
  if (nt_sweep(limit, &out)) return out;
#else
  (void)nt_sweep;
#endif
  return facility_sweep(limit);
}

StatsSample StatsSampler::sample(bool collect_procs) {
  StatsSample s;
  s.cpu_name = _cpu_name;
  s.gpu_name = _gpu_name;

  if (const auto t = system_stats::cpu_times()) {
    // Load is the busy share of the time since the last reading: busy up by 30 while the total
    // rose by 200 gives 15. If the total has not advanced, the load stays 0 and nothing is divided
    // by zero.
    if (_cpu_busy && _cpu_total && t->total > *_cpu_total)
      s.cpu = _round0((t->busy - *_cpu_busy) / (t->total - *_cpu_total) * 100.0);
    _cpu_busy = t->busy;
    _cpu_total = t->total;
  }
  s.cpu_speed = cpu_clock_text();
  // Installed memory is stored once per sampler. Something is stored even when the reading fails,
  // so the dereference below always has a value.
  if (!_ram_total) {
    const auto m = system_stats::memory();
    _ram_total = m ? m->total : 0;
  }
  s.ram_total = _round0(static_cast<double>(*_ram_total) / 1073741824.0);
  if (const auto m = system_stats::memory()) s.ram = static_cast<int>(m->percent);

  if (!_gpu_at || seconds_since(*_gpu_at) >= _opt.gpu_every_s) {
    _gpu = _read_gpu_figures();
    // Stamped after the reading, so the time the tool took is not counted in the spacing. The
    // network reading below is stamped before it starts.
    _gpu_at = Clock::now();
  }
  s.gpu = _gpu.usage;
  s.gpu_temp = _gpu.temp;
  s.gpu_speed = _gpu.clock;
  s.gpu_power = _gpu.power;

  if (!_net_at || seconds_since(*_net_at) >= _opt.net_every_s) {
    _net_at = Clock::now();
    const auto now = system_stats::net_counters();
    const double wall = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    // Cleared first, so that a first or failed reading shows 0.0 rather than an old rate.
    _down = _up = 0.0;
    {
      SamplerState& sh = sampler_state();
      std::lock_guard<std::mutex> lock(sh.m);
      // The baseline is shared, so a new sampler can show a rate at once, measured from the last
      // reading of any sampler. A failed reading leaves it in place, and the next rate then spans
      // the longer gap. A wall clock set back gives a negative span, for which _net_throughput
      // returns zeros.
      if (now && sh.net_prev) {
        const NetThroughput t = _net_throughput(*sh.net_prev, *now, wall - sh.net_prev_time);
        _down = t.download;
        _up = t.upload;
      }
      if (now) {
        sh.net_prev = now;
        sh.net_prev_time = wall;
      }
    }
    // Runs after the lock is released, because waiting for a reply could otherwise hold up another
    // sampler for 2 s.
    _latency = _ping_ms(_opt.ping_host);
  }
  s.net_download = _down;
  s.net_upload = _up;
  s.net_latency = _latency;

  if (collect_procs) {
    if (!_sweep_at || seconds_since(*_sweep_at) >= _opt.sweep_every_s) {
      _procs = _smooth_procs(_get_top_procs(4), &_smoothed);
      _sweep_at = Clock::now();
    }
    s.procs = _procs;
  } else {
    // Forgetting the list, its smoothing and the time makes the next request sweep at once instead
    // of showing processes from before the break.
    _procs.clear();
    _smoothed.clear();
    _sweep_at.reset();
  }

  // The root path is tried first and the C: drive only when that gives no reading; with neither,
  // the disk shows 0.
  std::optional<double> disk = system_stats::disk_percent(QStringLiteral("/"));
  if (!disk) disk = system_stats::disk_percent(QStringLiteral("C:\\"));
  s.disk = disk ? static_cast<int>(*disk) : 0;
  return s;
}

StatsWorker::StatsWorker(StatsOptions options, QObject* parent)
    : StoppableThread(parent), _options(options), _sampler(std::move(options)) {
  qRegisterMetaType<ostrel::StatsSample>("ostrel::StatsSample");
}

StatsWorker::~StatsWorker() {
  // The loop uses _sampler and _options, so the thread has to end before these members are
  // destroyed.
  stop();
  wait();
}

void StatsWorker::loop() {
  // Done on this thread because the GPU tool may take seconds. A failure here does not keep the
  // samples from being taken.
  run_contained([this] { _sampler.detect_names(); }, QStringLiteral("detecting the CPU and GPU names"));
  if (!pause(_options.first_wait_s)) return;
  while (running()) {
    // A fresh sample each pass, so nothing is left over from a failed one. running() is asked
    // again after sampling, since a stop may arrive while a tool is still being waited for.
    StatsSample s;
    // A failing pass is skipped; the next one comes after the usual pause.
    if (run_contained([&] { s = _sampler.sample(_collect.load()); }, QStringLiteral("taking a statistics sample")) &&
        running())
      emit stats_updated(s);
    // The pause follows the work, so the real period is the interval plus the time sampling took.
    // A false result means the thread was asked to stop.
    if (!pause(_options.interval_s)) return;
  }
}

}  // namespace ostrel
