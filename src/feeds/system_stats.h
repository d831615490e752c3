#pragma once
// The machine's own counters, read the cheapest way each platform offers (on Linux /proc,
// statvfs and sysfs). Every reader answers nothing when the figure cannot be read. Any thread.
#include "feeds/stats_sample.h"

#include <QString>

#include <optional>
#include <vector>

namespace ostrel::system_stats {

// False where the counters cannot be read at all: the statistics feeds then never start.
bool available();

// Whole-machine CPU time since boot, in clock ticks: all of it, and the part not idle.
struct CpuTimes {
  double busy = 0.0;
  double total = 0.0;
};
std::optional<CpuTimes> cpu_times();

struct Memory {
  quint64 total = 0;
  double percent = 0.0;  // in use
};
std::optional<Memory> memory();

// Used space of the file system holding `path`, in percent of what its user may use.
std::optional<double> disk_percent(const QString& path);

// Byte counters of every interface (loopback included where the system counts it), each
// adapter once.
std::optional<std::vector<NetInterfaceCounters>> net_counters();

// The current CPU clock in MHz (the average over the cores).
std::optional<double> cpu_freq_mhz();
int logical_cpus();
// The processor's brand string ("" when unknown).
QString cpu_brand();

// Every process with its name and CPU time (user + system) in seconds since it started.
struct ProcTimes {
  qint64 pid = 0;
  QString name;
  double cpu_seconds = 0.0;
};
std::vector<ProcTimes> process_times();

}  // namespace ostrel::system_stats

namespace ostrel {
// The Windows process sweep: one snapshot of the whole process table through the native
// system-information call, into a buffer kept between sweeps. False (with `error` set) when
// the call fails; elsewhere always false.
bool _nt_process_snapshot(std::vector<ProcTimeRecord>* out, QString* error);
}  // namespace ostrel
