/*
 * Matches audio sessions to names, scales their peaks and turns raw enumerations into sorted
 * lists. The two listing functions ask their cache first and enumerate only when it has nothing
 * fresh and the backend is available; sorting happens inside the cache's fetch, so a cached answer
 * needs no more work.
 */
#include "audio/session_matching.h"

#include <QSet>

#include <algorithm>

namespace ostrel {

bool _session_matches_keywords(const QString& process, const QStringList& keywords) {
  if (process.isEmpty()) return false;
  const QString lower = process.toLower();
  for (const QString& k : keywords) {
    // Only the process name is lower-cased here, so keywords must already be lower case.
    if (lower.contains(k)) return true;
  }
  return false;
}

bool _session_matches_name(const QString& process, const QString& name) {
  if (process.isEmpty()) return false;
  return process.toLower() == name.toLower();
}

double _attenuated_peak(double peak, bool attenuate, int muted, double volume) {
  if (!attenuate) return peak;
  // An unreadable mute state or volume leaves the peak as it is: 0.8 at volume 0.5 gives 0.4, but
  // at volume -1 stays 0.8.
  if (muted < 0 || volume < 0) return peak;
  if (muted == 1) return 0.0;
  return peak * volume;
}

QString _device_flow(const QString& device_id) {
  // Windows endpoint ids carry ".0.1." for capture devices; an id without it counts as output.
  return device_id.contains(QLatin1String(".0.1.")) ? QStringLiteral("input") : QStringLiteral("output");
}

QStringList _sorted_unique_names(const QStringList& names) {
  QStringList out;
  QSet<QString> seen;
  for (const QString& n : names) {
    // Duplicates are compared with case, so "Chrome" and "chrome" both stay, in the order they
    // were found.
    if (seen.contains(n)) continue;
    seen.insert(n);
    out.append(n);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const QString& a, const QString& b) { return a.toLower() < b.toLower(); });
  return out;
}

std::vector<AudioDeviceEntry> _sorted_devices(std::vector<AudioDeviceEntry> devices) {
  std::stable_sort(devices.begin(), devices.end(), [](const AudioDeviceEntry& a, const AudioDeviceEntry& b) {
    // Compared as text, so "input" devices come before "output" ones.
    if (a.flow != b.flow) return a.flow < b.flow;
    return a.name.toLower() < b.name.toLower();
  });
  return devices;
}

QStringList _cached_session_listing(TtlCache<QStringList>& cache, bool available,
                                    const std::function<std::optional<QStringList>()>& enumerate) {
  // A fresh listing is answered even while the backend is unavailable.
  if (auto v = cache.fresh()) return *v;
  if (!available) return {};
  auto v = cache.get([&]() -> std::optional<QStringList> {
    auto names = enumerate();
    if (!names) return std::nullopt;
    return _sorted_unique_names(*names);
  });
  return v ? *v : QStringList();
}

std::vector<AudioDeviceEntry> _cached_device_listing(
    TtlCache<std::vector<AudioDeviceEntry>>& cache, bool available,
    const std::function<std::optional<std::vector<AudioDeviceEntry>>()>& enumerate) {
  if (auto v = cache.fresh()) return *v;
  if (!available) return {};
  auto v = cache.get([&]() -> std::optional<std::vector<AudioDeviceEntry>> {
    auto devices = enumerate();
    // A failed enumeration stays distinct from an empty list, which is a valid result.
    if (!devices) return std::nullopt;
    return _sorted_devices(std::move(*devices));
  });
  return v ? *v : std::vector<AudioDeviceEntry>();
}

}  // namespace ostrel
