#pragma once
// How the Windows backend picks audio sessions and endpoints, kept free of Core Audio so the
// rules are the same on every build and testable anywhere.
#include "audio/audio_backend.h"
#include "audio/ttl_cache.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace ostrel {

// A session with an empty process name is the system-sounds session and never matches.
// Keywords are used as given (they are lower-case by convention); the name is lower-cased.
bool _session_matches_keywords(const QString& process, const QStringList& keywords);
// Exact match, letter case ignored on both sides.
bool _session_matches_name(const QString& process, const QString& name);

// The level a session meter reports, scaled as the slider hears it. `muted` is 1, 0 or -1
// (unreadable); `volume` below 0 means unreadable. Unreadable state gives the raw peak.
double _attenuated_peak(double peak, bool attenuate, int muted, double volume);

// "input" for a capture endpoint id (it carries ".0.1."), "output" otherwise.
QString _device_flow(const QString& device_id);

// Distinct names, sorted by their lower-case form (names differing only in case stay apart).
QStringList _sorted_unique_names(const QStringList& names);
// Every input before every output, then by lower-case name.
std::vector<AudioDeviceEntry> _sorted_devices(std::vector<AudioDeviceEntry> devices);

// The listing rule shared by both editor listings: a fresh cache answers; without Core Audio
// the answer is empty and the cache stays; a failed enumeration (nullopt) gives an empty
// answer and leaves the cache untouched.
QStringList _cached_session_listing(TtlCache<QStringList>& cache, bool available,
                                    const std::function<std::optional<QStringList>()>& enumerate);
std::vector<AudioDeviceEntry> _cached_device_listing(
    TtlCache<std::vector<AudioDeviceEntry>>& cache, bool available,
    const std::function<std::optional<std::vector<AudioDeviceEntry>>()>& enumerate);

inline constexpr double _AUDIO_CACHE_TTL = 30.0;

}  // namespace ostrel
