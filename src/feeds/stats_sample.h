#pragma once
// The computer's load as the deck's STATS widget and Stats page show it: one sample, the lines
// built from it, and the rules that turn raw readings (CPU brand, GPU name, ping output,
// process CPU times) into what the deck can show. Pure functions; the sampler reads the
// machine (stats_sampler.h).
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVector>

#include <map>
#include <utility>
#include <vector>

namespace ostrel {

struct ProcShare {
  QString name;
  double percent = 0.0;  // of the whole machine, one decimal
  bool operator==(const ProcShare& o) const { return name == o.name && percent == o.percent; }
};

struct StatsSample {
  QString cpu_name = QStringLiteral("CPU");
  int cpu = 0;
  QString cpu_speed = QStringLiteral("0");  // GHz, one decimal
  QString gpu_name = QStringLiteral("GPU");
  int gpu = 0;
  int gpu_temp = 0;
  int gpu_speed = 0;  // MHz
  int gpu_power = 0;  // W
  int ram = 0;
  int ram_total = 0;  // GiB
  int disk = 0;
  double net_download = 0.0;  // Mbit/s, one decimal
  double net_upload = 0.0;
  int net_latency = 0;  // ms, 0 unknown
  QVector<ProcShare> procs;  // busiest first; empty unless the process sweep is on
};

// Process names never listed, lower case.
const QStringList& _PROC_SKIP();
bool _proc_skipped(const QString& name);

// Halves to even, as every rounding of these figures.
double _round1(double v);
int _round0(double v);

// "Intel i7-9700K", "Ryzen 7 5800X", or the brand up to its "@" (20 characters at most).
QString _short_cpu_name(const QString& brand);
// "RTX 4070TI"-style names out of the GPU's full name; `radeon` also looks for "RX 6800".
QString _short_gpu_name(const QString& full, bool radeon);

// The round trip in whole ms of one echo reply; 0 when the output holds none.
int _parse_ping_ms(const QString& output);

// The four figures of "utilization.gpu,temperature.gpu,clocks.current.graphics,power.draw"
// (csv, no header, no units); false when the output is not one such line.
struct GpuFigures {
  int usage = 0, temp = 0, clock = 0, power = 0;
};
bool _parse_nvidia_figures(const QString& output, GpuFigures* out);

// "MULTISTATS=<cpu>,<gpu>,<ram>,<disk>,<cpu_speed>".
QString _multi_stats_line(const StatsSample& s);
// "MULTIPROC=<name>|<percent>|..."; names lose ".exe", "|" and are cut to 14 characters.
QString _multi_proc_line(const QVector<ProcShare>& procs);
QString _proc_display_name(const QString& name);
// The Stats page's thirteen "<keyword>=<value>" lines, in the deck's order.
QStringList _stats_page_lines(const StatsSample& s);

// Per-process CPU time between two snapshots of the whole process table (the Windows sweep):
// one record per process with its id, image name and user + kernel time in 100 ns units.
struct ProcTimeRecord {
  quint64 pid = 0;
  QString name;
  qint64 cpu_100ns = 0;
};
// The `limit` busiest names over `elapsed_s` seconds on `cpus` logical CPUs; a process counts
// only when the earlier snapshot held it under the same id and name; ids 0 and 4 and skipped
// names never count; several processes of one name add up.
QVector<ProcShare> _top_procs_from_snapshots(const std::vector<ProcTimeRecord>& before,
                                             const std::vector<ProcTimeRecord>& now, double elapsed_s, int cpus,
                                             int limit = 4);

// One network interface's byte counters since it came up, under an id that is the
// interface's own while it exists (its name on Linux, its LUID on Windows).
struct NetInterfaceCounters {
  QString id;
  quint64 received = 0;
  quint64 sent = 0;
};
struct NetThroughput {
  double download = 0.0;  // Mbit/s, one decimal
  double upload = 0.0;
};
// Throughput between two readings `seconds` apart, summed over the interfaces present in
// both. An interface that came or went in between adds nothing (its counters say nothing
// about the interval), and a counter that went backwards restarted (the interface was reset,
// or a 32-bit counter wrapped): what it shows now is what it counted since. 0.0 for both
// when 0.01 s or less passed.
NetThroughput _net_throughput(const std::vector<NetInterfaceCounters>& before,
                              const std::vector<NetInterfaceCounters>& now, double seconds);

// Exponential smoothing of the busiest-process list across sweeps. `memory` holds each listed
// name's smoothed value and is replaced by this sweep's names.
QVector<ProcShare> _smooth_procs(const QVector<ProcShare>& raw, std::map<QString, double>* memory);

}  // namespace ostrel

Q_DECLARE_METATYPE(ostrel::StatsSample)
