#pragma once
// The one audio object of the process. Volumes and peaks are fractions 0.0-1.0; a getter that
// cannot produce a value answers -1 (0.0 is a real reading: silence). Setters clamp their
// argument, report nothing and never throw; an operation a platform lacks keeps the default
// below, which does nothing or answers the failure value.
#include <QString>
#include <QStringList>

#include <memory>
#include <tuple>
#include <vector>

namespace ostrel {

// The fraction limited to 0.0-1.0; NaN counts as 0.0.
double _clamp01(double v);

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
