/*
 * Reads CPU, memory, disk, network and process figures from /proc, sysfs, statvfs and sysconf,
 * parsing the kernel's text on each call. The readers share two helpers: one reads a /proc file up
 * to a limit and gives empty bytes on failure, the other picks one field out of "key: value" text.
 * CPU and process times are running totals since boot or process start, so a load figure needs the
 * difference between two calls. No state is kept between calls except the clock tick rate.
 */
#include "feeds/system_stats.h"

#include <QDir>
#include <QFile>

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace ostrel::system_stats {

namespace {

// /proc files report a size of 0: read until the end.
QByteArray read_proc(const char* path, qint64 limit = 1 << 20) {
  QFile f(QString::fromLatin1(path));
  if (!f.open(QIODevice::ReadOnly)) return QByteArray();
  return f.read(limit);
}

// The value of "<key>:" in a "key: value" file (meminfo, cpuinfo), as text.
QByteArray field_of(const QByteArray& text, const QByteArray& key) {
  int at = 0;
  // A hit counts only at the start of a line and with nothing but blanks before the colon, so
  // "Cached" does not match inside "SwapCached". Other hits are stepped over and the search goes
  // on.
  while ((at = text.indexOf(key, at)) >= 0) {
    if (at == 0 || text[at - 1] == '\n') {
      const int colon = text.indexOf(':', at + key.size());
      const int end = text.indexOf('\n', at);
      const QByteArray between = text.mid(at + key.size(), colon - at - key.size()).trimmed();
      if (colon >= 0 && between.isEmpty() && (end < 0 || colon < end))
        return text.mid(colon + 1, end < 0 ? -1 : end - colon - 1).trimmed();
    }
    at += key.size();
  }
  return QByteArray();
}

}  // namespace

bool available() { return QFile::exists(QStringLiteral("/proc/stat")); }

std::optional<CpuTimes> cpu_times() {
  const QByteArray text = read_proc("/proc/stat", 4096);
  // The trailing space matters: "cpu " is the line for the whole machine, while "cpu0" and its
  // like are single cores.
  if (!text.startsWith("cpu ")) return std::nullopt;
  const QList<QByteArray> f = text.left(text.indexOf('\n')).simplified().split(' ');
  // The label and the first four figures are required; later columns that are absent stay 0.
  if (f.size() < 5) return std::nullopt;
  // user nice system idle iowait irq softirq steal guest guest_nice; guest time is already
  // inside user and nice.
  double v[10] = {};
  for (int i = 1; i < f.size() && i <= 10; ++i) v[i - 1] = f[i].toDouble();
  CpuTimes t;
  t.total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
  // Idle and iowait both count as not busy. With user 100, system 50, idle 800, iowait 50 and the
  // rest 0, total is 1000 and busy is 150.
  t.busy = t.total - v[3] - v[4];
  return t;
}

std::optional<Memory> memory() {
  const QByteArray text = read_proc("/proc/meminfo", 16384);
  bool ok_total = false, ok_avail = false;
  // The field reads like "16384 kB", so the number is the part before the first space.
  const quint64 total_kb = field_of(text, "MemTotal").split(' ').value(0).toULongLong(&ok_total);
  quint64 avail_kb = field_of(text, "MemAvailable").split(' ').value(0).toULongLong(&ok_avail);
  if (!ok_total || total_kb == 0) return std::nullopt;
  if (!ok_avail) {
    // Kernels before 3.14: free + buffers + cache is the closest estimate.
    avail_kb = field_of(text, "MemFree").split(' ').value(0).toULongLong() +
               field_of(text, "Buffers").split(' ').value(0).toULongLong() +
               field_of(text, "Cached").split(' ').value(0).toULongLong();
  }
  Memory m;
  m.total = total_kb * 1024;
  // The figures are unsigned, so the comparison keeps the subtraction from wrapping when available
  // reaches or passes total. With 8000 in total and 2000 available the result is 75.
  m.percent = total_kb > avail_kb ? (total_kb - avail_kb) * 100.0 / total_kb : 0.0;
  return m;
}

std::optional<double> disk_percent(const QString& path) {
  struct statvfs st {};
  if (::statvfs(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
  // f_bfree includes blocks reserved for root, f_bavail does not. With 100 blocks, 20 free and 15
  // available, used is 80 and the result is 80 / 95, about 84.2 percent.
  const double used = static_cast<double>(st.f_blocks - st.f_bfree) * st.f_frsize;
  const double avail = static_cast<double>(st.f_bavail) * st.f_frsize;
  if (used + avail <= 0) return std::nullopt;
  return used / (used + avail) * 100.0;
}

std::optional<std::vector<NetInterfaceCounters>> net_counters() {
  const QByteArray text = read_proc("/proc/net/dev", 65536);
  if (text.isEmpty()) return std::nullopt;
  std::vector<NetInterfaceCounters> out;
  const QList<QByteArray> lines = text.split('\n');
  for (const QByteArray& line : lines) {
    const int colon = line.indexOf(':');
    // The two heading lines have no colon and drop out here.
    if (colon < 0) continue;
    const QList<QByteArray> f = line.mid(colon + 1).simplified().split(' ');
    if (f.size() < 9) continue;
    // Column 0 is bytes received; eight receive columns come first, so column 8 is bytes sent.
    out.push_back({QString::fromUtf8(line.left(colon).trimmed()), f[0].toULongLong(), f[8].toULongLong()});
  }
  return out;
}

std::optional<double> cpu_freq_mhz() {
  // The kernel's current frequency of each policy (kHz), else what cpuinfo says of each core.
  const QDir dir(QStringLiteral("/sys/devices/system/cpu/cpufreq"));
  double sum = 0;
  int n = 0;
  for (const QString& policy : dir.entryList({QStringLiteral("policy*")}, QDir::Dirs)) {
    QFile f(dir.filePath(policy + QStringLiteral("/scaling_cur_freq")));
    if (!f.open(QIODevice::ReadOnly)) continue;
    bool ok = false;
    const double khz = f.readAll().trimmed().toDouble(&ok);
    if (ok && khz > 0) {
      sum += khz / 1000.0;
      ++n;
    }
  }
  // The fallback below starts clean: n is 0 here only if no policy added to sum.
  if (n > 0) return sum / n;
  const QByteArray text = read_proc("/proc/cpuinfo");
  for (const QByteArray& line : text.split('\n')) {
    if (!line.startsWith("cpu MHz")) continue;
    bool ok = false;
    const double mhz = line.mid(line.indexOf(':') + 1).trimmed().toDouble(&ok);
    if (ok && mhz > 0) {
      sum += mhz;
      ++n;
    }
  }
  if (n > 0) return sum / n;
  return std::nullopt;
}

int logical_cpus() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

QString cpu_brand() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int regs[12] = {};
  // The brand text lies in three extended CPUID leaves of 16 bytes each, so the highest supported
  // leaf is checked first. The 48 bytes go into a 49-byte array whose last byte stays 0 as the
  // terminator.
  unsigned int top = __get_cpuid_max(0x80000000, nullptr);
  if (top >= 0x80000004) {
    for (unsigned int i = 0; i < 3; ++i)
      __get_cpuid(0x80000002 + i, &regs[i * 4], &regs[i * 4 + 1], &regs[i * 4 + 2], &regs[i * 4 + 3]);
    char brand[49] = {};
    std::memcpy(brand, regs, 48);
    const QString b = QString::fromLatin1(brand).simplified();
    if (!b.isEmpty()) return b;
  }
#endif
  const QByteArray text = read_proc("/proc/cpuinfo", 65536);
  // The key differs between architectures; the first one with a value wins.
  for (const char* key : {"model name", "Model", "Hardware", "cpu model"}) {
    const QByteArray v = field_of(text, key);
    if (!v.isEmpty()) return QString::fromUtf8(v).simplified();
  }
  return QString();
}

std::vector<ProcTimes> process_times() {
  std::vector<ProcTimes> out;
  static const double ticks = [] {
    const long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? static_cast<double>(t) : 100.0;
  }();
  const QDir proc(QStringLiteral("/proc"));
  const QStringList entries = proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  out.reserve(entries.size());
  char path[64];
  for (const QString& e : entries) {
    bool ok = false;
    const qint64 pid = e.toLongLong(&ok);
    // Only directories with a numeric name are processes.
    if (!ok) continue;
    std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
    const QByteArray stat = read_proc(path, 4096);  // gone or refused: skipped
    const int open = stat.indexOf('(');
    // A name may itself contain spaces and parentheses, so it runs from the first "(" to the last
    // ")": "7 (a) b) S" gives "a) b".
    const int close = stat.lastIndexOf(')');
    if (open < 0 || close < open) continue;
    QString name = QString::fromUtf8(stat.mid(open + 1, close - open - 1));
    // Skips the ")" and the space after it, which makes the state field number 0.
    const QList<QByteArray> f = stat.mid(close + 2).split(' ');
    if (f.size() < 13) continue;
    // The kernel keeps 15 characters of a name: the command line has the rest.
    if (name.size() >= 15) {
      std::snprintf(path, sizeof path, "/proc/%lld/cmdline", static_cast<long long>(pid));
      const QByteArray cmd = read_proc(path, 4096);
      const QString first = QString::fromUtf8(cmd.left(cmd.indexOf('\0')));
      const QString base = first.mid(first.lastIndexOf(QLatin1Char('/')) + 1);
      // A process can set its own name or command line, so the longer name is taken only when it
      // extends the short one.
      if (base.startsWith(name)) name = base;
    }
    // Fields after the name: state(0) ... utime(11) stime(12).
    out.push_back({pid, name, (f[11].toDouble() + f[12].toDouble()) / ticks});
  }
  return out;
}

}  // namespace ostrel::system_stats

namespace ostrel {
bool _nt_process_snapshot(std::vector<ProcTimeRecord>*, QString* error) {
  if (error) *error = QStringLiteral("not Windows");
  return false;
}
}  // namespace ostrel
