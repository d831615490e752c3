#pragma once
// The one audio object of the process. Volumes and peaks are fractions 0.0-1.0; a getter that
// cannot produce a value answers -1 (0.0 is a real reading: silence). Setters clamp their
// argument, report nothing and never throw; an operation a platform lacks keeps the default
// below, which does nothing or answers the failure value.
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace ostrel {

// The fraction limited to 0.0-1.0; NaN counts as 0.0.
double _clamp01(double v);

// Peak 0.0-1.0 to a deck bar value: -1 for a missing (NaN) or negative peak, else 0-100 on the
// linear scale or on the power-0.6 curve, halves to even.
int _peak_bar_value(double peak, bool curved);
// Whether a peak going from `before` to `after` matters to a bar: it shows another value on
// either scale, or it came back to exactly 0.0. A level that decays geometrically changes at
// every step for a long while yet stops mattering once it rounds to 0.
bool _peak_moves_a_bar(double before, double after);

// The listeners of a backend that tells when its peaks moved. Any thread.
class PeakListeners {
 public:
  void add(const void* owner, std::function<void()> on_move) {
    std::lock_guard<std::mutex> lock(_mutex);
    _remove_locked(owner);
    if (on_move) _listeners.emplace_back(owner, std::move(on_move));
  }
  // Held while they run, so that once this returns the owner's listener is neither running
  // nor ever called again.
  void remove(const void* owner) {
    std::lock_guard<std::mutex> lock(_mutex);
    _remove_locked(owner);
  }
  void notify() {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& l : _listeners) l.second();
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _listeners.size();
  }

 private:
  void _remove_locked(const void* owner) {
    for (auto it = _listeners.begin(); it != _listeners.end();) it = it->first == owner ? _listeners.erase(it) : it + 1;
  }
  std::mutex _mutex;
  std::vector<std::pair<const void*, std::function<void()>>> _listeners;
};

class AudioBackend {
 public:
  virtual ~AudioBackend();

  virtual void set_master(double fraction);
  virtual void mute_master(bool muted);
  virtual double get_master();
  // False when the state cannot be read (see get_master_mute_state for telling the two apart).
  virtual bool get_master_mute();
  // 1 muted, 0 not muted, -1 the state could not be read. The master sync uses this so a
  // failed read is never reported to the device as "unmuted".
  virtual int get_master_mute_state();
  virtual void set_mic(double fraction);
  virtual void set_app(const QStringList& keywords, double fraction);
  virtual void set_app_by_name(const QString& name, double fraction);
  virtual void set_active_window(double fraction);
  virtual void set_device_volume(const QString& device_id, double fraction);

  virtual double get_master_peak();
  virtual double get_mic_peak();
  virtual double get_app_peak_by_name(const QString& name, bool attenuate = true);
  virtual double get_app_peak_keywords(const QStringList& keywords, bool attenuate = true);
  virtual double get_active_window_peak(bool attenuate = true);
  virtual double get_device_peak(const QString& device_id);

  // How many changes of the default output (its volume, its mute, which output it is, or
  // whether there is one) the backend has heard of so far; -1 while it cannot hear of them,
  // and then whoever wants the current state must read it. Any thread; never waits.
  virtual qint64 master_change_count();

  // A backend that can tell when its peaks moved answers true and from then on calls
  // `on_move`, from a thread of its own, whenever a peak it offers moved as _peak_moves_a_bar
  // counts it, so that a reader may sleep between moves instead of polling; a peak that falls
  // to 0.0 because its source went quiet (stale) is not told. The listener must not block or
  // call back into the backend. The default answers false: peaks must be polled.
  virtual bool add_peak_listener(const void* owner, std::function<void()> on_move);
  // Once this returns, `owner`'s listener is not running and is never called again.
  virtual void remove_peak_listener(const void* owner);

  virtual void invalidate_caches();
  // Ends background work (the Linux peak monitor and its child). Called at quit; the
  // destructor calls it too.
  virtual void shutdown();
};

// LinuxAudio on Linux, MacAudio on macOS, WindowsAudio elsewhere.
std::unique_ptr<AudioBackend> _make_audio_backend();

// One active endpoint for the slider editor: friendly name, endpoint id, "input" or "output".
struct AudioDeviceEntry {
  QString name;
  QString id;
  QString flow;
  bool operator==(const AudioDeviceEntry& o) const {
    return std::tie(name, id, flow) == std::tie(o.name, o.id, o.flow);
  }
};

// Windows data only; empty lists elsewhere, without Core Audio or when enumeration fails.
// Both answer from a 30 s cache of their own.
QStringList _list_audio_sessions();
std::vector<AudioDeviceEntry> _list_audio_devices();

}  // namespace ostrel
