/*
 * Gives the audio backend its neutral defaults, picks the platform's backend at compile time, and
 * turns peaks into bar values. A backend overrides what its platform can do; the rest falls
 * through to the functions here, which do nothing or answer a failure value. The two listings at
 * the end go through caches shared by their callers.
 */
#include "audio/audio_backend.h"

#include "audio/session_matching.h"
#include "core/capabilities.h"

#include <cmath>

#if defined(Q_OS_LINUX)
#include "audio/linux_audio.h"
#elif defined(Q_OS_MACOS)
#include "audio/mac_audio.h"
#elif defined(Q_OS_WIN)
#include "audio/windows_audio_win.h"
#endif

namespace ostrel {

#if defined(Q_OS_WIN)
// Defined beside the Core Audio backend.
std::optional<QStringList> _enumerate_session_processes();
std::optional<std::vector<AudioDeviceEntry>> _enumerate_active_devices();
#else
static std::optional<QStringList> _enumerate_session_processes() { return std::nullopt; }
static std::optional<std::vector<AudioDeviceEntry>> _enumerate_active_devices() { return std::nullopt; }
#endif

double _clamp01(double v) {
  // NaN fails both range comparisons below and would otherwise be returned unchanged.
  if (std::isnan(v)) return 0.0;
  if (v < 0.0) return 0.0;
  if (v > 1.0) return 1.0;
  return v;
}

int _peak_bar_value(double peak, bool curved) {
  if (std::isnan(peak) || peak < 0.0) return -1;
  // The curve lifts quiet sound: a peak of 0.1 gives 10 on the linear scale and 25 on the curve.
  const double scaled = curved ? std::pow(peak, 0.6) * 100.0 : peak * 100.0;
  const double r = std::nearbyint(scaled);
  // The range is checked before the cast, since converting a double too large for int is
  // undefined.
  if (r < 0.0) return 0;
  if (r > 100.0) return 100;
  return static_cast<int>(r);
}

bool _peak_moves_a_bar(double before, double after) {
  // Going from 0.0001 to 0.0 shows 0 on both scales, yet counts as the return to silence. Going
  // from 0.004 to 0.003 counts through the curve alone, 4 against 3.
  if (after == 0.0 && before != 0.0) return true;
  return _peak_bar_value(before, false) != _peak_bar_value(after, false) ||
         _peak_bar_value(before, true) != _peak_bar_value(after, true);
}

AudioBackend::~AudioBackend() = default;
void AudioBackend::set_master(double) {}
void AudioBackend::mute_master(bool) {}
double AudioBackend::get_master() { return -1.0; }
// The call is virtual, so a backend that overrides just the state query gets this answer too; an
// unreadable state, -1, comes out as false.
bool AudioBackend::get_master_mute() { return get_master_mute_state() == 1; }
int AudioBackend::get_master_mute_state() { return -1; }
void AudioBackend::set_mic(double) {}
void AudioBackend::set_app(const QStringList&, double) {}
void AudioBackend::set_app_by_name(const QString&, double) {}
void AudioBackend::set_active_window(double) {}
void AudioBackend::set_device_volume(const QString&, double) {}
double AudioBackend::get_master_peak() { return -1.0; }
double AudioBackend::get_mic_peak() { return -1.0; }
double AudioBackend::get_app_peak_by_name(const QString&, bool) { return -1.0; }
double AudioBackend::get_app_peak_keywords(const QStringList&, bool) { return -1.0; }
double AudioBackend::get_active_window_peak(bool) { return -1.0; }
double AudioBackend::get_device_peak(const QString&) { return -1.0; }
qint64 AudioBackend::master_change_count() { return -1; }
bool AudioBackend::add_peak_listener(const void*, std::function<void()>) { return false; }
void AudioBackend::remove_peak_listener(const void*) {}
void AudioBackend::invalidate_caches() {}
void AudioBackend::shutdown() {}

std::unique_ptr<AudioBackend> _make_audio_backend() {
#if defined(Q_OS_LINUX)
  return std::make_unique<LinuxAudio>();
#elif defined(Q_OS_MACOS)
  return std::make_unique<MacAudio>(_default_mac_audio_options());
#elif defined(Q_OS_WIN)
  return std::make_unique<WindowsAudio>();
#else
  // On any other platform the base class itself serves, with its silent setters and -1 readings.
  return std::make_unique<AudioBackend>();
#endif
}

QStringList _list_audio_sessions() {
  // Function-local, so it is built on the first call and kept for the rest of the process.
  static TtlCache<QStringList> cache(_AUDIO_CACHE_TTL, _monotonic_seconds, true);
  return _cached_session_listing(cache, HAS_CORE_AUDIO, _enumerate_session_processes);
}

std::vector<AudioDeviceEntry> _list_audio_devices() {
  static TtlCache<std::vector<AudioDeviceEntry>> cache(_AUDIO_CACHE_TTL, _monotonic_seconds, true);
  return _cached_device_listing(cache, HAS_CORE_AUDIO, _enumerate_active_devices);
}

}  // namespace ostrel
