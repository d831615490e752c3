#include "feeds/system_stats.h"

// The counters are not read on macOS yet: the statistics feeds stay off there.
namespace ostrel {
bool _nt_process_snapshot(std::vector<ProcTimeRecord>*, QString* error) {
  if (error) *error = QStringLiteral("not Windows");
  return false;
}
namespace system_stats {
bool available() { return false; }
std::optional<CpuTimes> cpu_times() { return std::nullopt; }
std::optional<Memory> memory() { return std::nullopt; }
std::optional<double> disk_percent(const QString&) { return std::nullopt; }
std::optional<std::vector<NetInterfaceCounters>> net_counters() { return std::nullopt; }
std::optional<double> cpu_freq_mhz() { return std::nullopt; }
int logical_cpus() { return 1; }
QString cpu_brand() { return QString(); }
std::vector<ProcTimes> process_times() { return {}; }
}  // namespace system_stats
}  // namespace ostrel
