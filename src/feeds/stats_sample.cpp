/*
 * Holds the calculations and text rules between raw machine readings and the deck's lines. One
 * group shortens names and parses tool output, another turns pairs of counter snapshots into
 * process shares and network rates, and a third formats a finished StatsSample. Nothing here reads
 * the machine, and what must last between calls, such as the smoothing memory or the earlier
 * snapshot, is passed in by the caller. Separators are removed from process names before the lines
 * are joined, because the deck's fields are split by them.
 */
#include "feeds/stats_sample.h"
#include "device/device_text.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace ostrel {

const QStringList& _PROC_SKIP() {
  static const QStringList skip = {QStringLiteral("idle"),
                                   QStringLiteral("system"),
                                   QStringLiteral("registry"),
                                   QStringLiteral("memcompression"),
                                   QStringLiteral("secure system"),
                                   QStringLiteral("memory compression"),
                                   QStringLiteral("system idle process")};
  return skip;
}

// The list is in lower case, so the name is lowered before the exact comparison; a name that
// merely contains a listed one is kept.
bool _proc_skipped(const QString& name) { return _PROC_SKIP().contains(name.toLower()); }

double _round1(double v) { return std::nearbyint(v * 10.0) / 10.0; }
int _round0(double v) { return static_cast<int>(std::nearbyint(v)); }

QString _short_cpu_name(const QString& brand) {
  const QString b = brand.isEmpty() ? QStringLiteral("CPU") : brand;
  const QStringList words = b.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (b.contains(QLatin1String("intel"), Qt::CaseInsensitive)) {
    // The first word with a hyphen is taken for the model: "Intel(R) Core(TM) i7-9700K CPU @
    // 3.60GHz" gives "Intel i7-9700K". A brand without such a word falls through to the general
    // name.
    for (const QString& w : words)
      if (w.contains(QLatin1Char('-'))) return QStringLiteral("Intel ") + w;
    return QStringLiteral("Intel CPU");
  }
  if (b.contains(QLatin1String("ryzen"), Qt::CaseInsensitive)) {
    // This search wants the exact word, unlike the case-blind test above, so "RYZEN" finds no
    // index and gets the general name. Otherwise the word and up to two after it are kept.
    const int at = words.indexOf(QStringLiteral("Ryzen"));
    if (at < 0) return QStringLiteral("AMD Ryzen");
    return words.mid(at, 3).join(QLatin1Char(' '));
  }
  const int sign = b.indexOf(QLatin1Char('@'));
  return _first_code_points((sign >= 0 ? b.left(sign) : b).trimmed(), 20);
}

QString _short_gpu_name(const QString& full, bool radeon) {
  const QString name = full.trimmed();
  if (name.isEmpty()) return QStringLiteral("GPU");
  static const QRegularExpression nvidia(QStringLiteral("[RG]TX\\s*\\d{3,4}\\w*"),
                                         QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression amd(QStringLiteral("RX\\s*\\d{3,4}\\w*"), QRegularExpression::CaseInsensitiveOption);
  // A suffix counts only when it touches the digits: "RTX 4070Ti" gives "RTX 4070TI", but "RTX
  // 4070 Ti" gives "RTX 4070".
  auto m = nvidia.match(name);
  if (!m.hasMatch() && radeon) m = amd.match(name);
  if (m.hasMatch()) return m.captured(0).toUpper();
  return _first_code_points(name, 20);
}

int _parse_ping_ms(const QString& output) {
  // Fractions count: a LAN or loopback reply of 0.05 ms is a reply (1 ms), not "unknown" (0).
  static const QRegularExpression re(QStringLiteral("time[<=]\\s*(\\d+(?:[.,]\\d+)?)"));
  const auto m = re.match(output);
  if (!m.hasMatch()) return 0;
  bool ok = false;
  const double ms = m.captured(1).replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
  if (!ok) return 0;
  return std::max(1, static_cast<int>(std::lround(ms)));
}

bool _parse_nvidia_figures(const QString& output, GpuFigures* out) {
  const QStringList parts = output.trimmed().split(QStringLiteral(", "));
  // Exactly four fields are accepted. Two GPUs print two lines, which split into seven parts
  // because the line break joins two figures, and so are refused.
  if (parts.size() != 4) return false;
  bool ok[4] = {};
  GpuFigures f;
  f.usage = parts[0].trimmed().toInt(&ok[0]);
  f.temp = parts[1].trimmed().toInt(&ok[1]);
  f.clock = parts[2].trimmed().toInt(&ok[2]);
  const double power = parts[3].trimmed().toDouble(&ok[3]);
  if (!(ok[0] && ok[1] && ok[2] && ok[3]) || !std::isfinite(power)) return false;
  f.power = static_cast<int>(power);
  *out = f;
  return true;
}

QString _multi_stats_line(const StatsSample& s) {
  return QStringLiteral("MULTISTATS=%1,%2,%3,%4,%5").arg(s.cpu).arg(s.gpu).arg(s.ram).arg(s.disk).arg(s.cpu_speed);
}

QString _proc_display_name(const QString& name) {
  QString n = name;
  if (n.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) n.chop(4);
  // "|" separates the fields of the MULTIPROC line; left in a name, it would shift every field
  // after it.
  n.replace(QLatin1Char('|'), QLatin1Char(' '));
  return _first_code_points(_without_unit_separator(n).trimmed(), 14);
}

QString _multi_proc_line(const QVector<ProcShare>& procs) {
  QStringList fields;
  for (const ProcShare& p : procs) {
    fields << _proc_display_name(p.name) << QString::number(p.percent, 'f', 1);
  }
  return QStringLiteral("MULTIPROC=") + fields.join(QLatin1Char('|'));
}

QStringList _stats_page_lines(const StatsSample& s) {
  auto n = [](int v) { return QString::number(v); };
  auto d = [](double v) { return QString::number(v, 'f', 1); };
  return {QStringLiteral("CPUname=") + s.cpu_name,
          QStringLiteral("CPUspeed=") + s.cpu_speed,
          QStringLiteral("CPUusage=") + n(s.cpu),
          QStringLiteral("GPUname=") + s.gpu_name,
          QStringLiteral("GPUspeed=") + n(s.gpu_speed),
          QStringLiteral("GPUusage=") + n(s.gpu),
          QStringLiteral("GPUTEMPdegree=") + n(s.gpu_temp),
          QStringLiteral("GPUTEMPwats=") + n(s.gpu_power),
          QStringLiteral("RAMsize=") + n(s.ram_total),
          QStringLiteral("RAMusage=") + n(s.ram),
          QStringLiteral("NETWORKdownspeed=") + d(s.net_download),
          QStringLiteral("NETWORKupspeed=") + d(s.net_upload),
          QStringLiteral("NETWORKlatency=") + n(s.net_latency)};
}

QVector<ProcShare> _top_procs_from_snapshots(const std::vector<ProcTimeRecord>& before,
                                             const std::vector<ProcTimeRecord>& now, double elapsed_s, int cpus,
                                             int limit) {
  QVector<ProcShare> out;
  if (elapsed_s <= 0.0 || cpus <= 0) return out;
  std::unordered_map<quint64, const ProcTimeRecord*> earlier;
  earlier.reserve(before.size());
  // Holds pointers into `before`, which must stay unchanged until the loop below is done.
  for (const auto& r : before) earlier.emplace(r.pid, &r);

  // Names in order of first appearance, so that equal sums keep the snapshot's order.
  std::vector<std::pair<QString, qint64>> sums;
  QHash<QString, size_t> index;
  for (const auto& r : now) {
    if (r.pid == 0 || r.pid == 4 || r.name.isEmpty() || _proc_skipped(r.name)) continue;
    auto it = earlier.find(r.pid);
    // A reused id under another name is another program: its times don't continue.
    if (it == earlier.end() || it->second->name != r.name) continue;
    const qint64 delta = r.cpu_100ns - it->second->cpu_100ns;
    if (delta <= 0) continue;
    auto at = index.constFind(r.name);
    if (at == index.constEnd()) {
      index.insert(r.name, sums.size());
      sums.emplace_back(r.name, delta);
    } else {
      sums[at.value()].second += delta;
    }
  }
  std::stable_sort(sums.begin(), sums.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // Turns 100 ns units into percent of the whole machine: one second is 10,000,000 units, divided
  // by 100 for percent. With 2 s elapsed on 8 CPUs the scale is 1,600,000, so a delta of
  // 20,000,000 (2 s of CPU time) gives 12.5.
  const double scale = elapsed_s * 100000.0 * cpus;
  for (const auto& [name, delta] : sums) {
    if (out.size() >= limit) break;
    out.push_back({name, std::min(100.0, _round1(static_cast<double>(delta) / scale))});
  }
  return out;
}

QVector<ProcShare> _smooth_procs(const QVector<ProcShare>& raw, std::map<QString, double>* memory) {
  std::map<QString, double> next;
  QVector<ProcShare> out;
  for (const ProcShare& p : raw) {
    auto it = memory->find(p.name);
    const double previous = it == memory->end() ? p.percent : it->second;
    // Moves 40 % of the way to the new reading: from 10 to a raw 20 gives 14. A name not in memory
    // starts at its own reading. The unrounded value is remembered, so rounding errors don't build
    // up.
    const double value = previous + 0.4 * (p.percent - previous);
    next[p.name] = value;
    out.push_back({p.name, _round1(value)});
  }
  *memory = std::move(next);
  // Smoothing can change the order: a raw 30 remembered at 10 becomes 18 and drops below a
  // newcomer at 25.
  std::stable_sort(out.begin(), out.end(), [](const ProcShare& a, const ProcShare& b) { return a.percent > b.percent; });
  return out;
}

NetThroughput _net_throughput(const std::vector<NetInterfaceCounters>& before,
                              const std::vector<NetInterfaceCounters>& now, double seconds) {
  NetThroughput out;
  // Written as a negated test so that NaN is refused along with short and negative spans.
  if (!(seconds > 0.01)) return out;
  std::map<QString, const NetInterfaceCounters*> earlier;
  for (const NetInterfaceCounters& c : before) earlier.emplace(c.id, &c);
  auto counted = [](quint64 then, quint64 later) { return later >= then ? later - then : later; };
  double received = 0.0, sent = 0.0;
  for (const NetInterfaceCounters& c : now) {
    const auto it = earlier.find(c.id);
    if (it == earlier.end()) continue;
    received += static_cast<double>(counted(it->second->received, c.received));
    sent += static_cast<double>(counted(it->second->sent, c.sent));
    earlier.erase(it);  // an id listed twice counts once
  }
  // Bytes to megabits per second: 2,500,000 bytes over 2 s are 20 megabits, so 10.0.
  out.download = _round1(received * 8.0 / 1000000.0 / seconds);
  out.upload = _round1(sent * 8.0 / 1000000.0 / seconds);
  return out;
}

}  // namespace ostrel
