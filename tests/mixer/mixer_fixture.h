#pragma once
// Test doubles for the mixer page: an audio backend that records every setter call with its
// time, and a window side that records the paced queue and the resync requests.
#include "audio/audio_backend.h"
#include "core/device_host.h"
#include "core/json.h"
#include "mixer/mixer_host.h"

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <functional>

namespace ostrel::test {

struct AudioCall {
  QString op;      // "master", "mic", "app", "app_by_name", "active_window", "device"
  QString target;  // keywords joined by ",", the name or the device id
  double fraction;
  qint64 at_ns;    // monotonic time of the call
};

class RecordingBackend : public AudioBackend {
 public:
  void set_master(double f) override { add("master", QString(), f); }
  void set_mic(double f) override { add("mic", QString(), f); }
  void set_app(const QStringList& kw, double f) override { add("app", kw.join(QLatin1Char(',')), f); }
  void set_app_by_name(const QString& n, double f) override { add("app_by_name", n, f); }
  void set_active_window(double f) override { add("active_window", QString(), f); }
  void set_device_volume(const QString& id, double f) override { add("device", id, f); }

  QList<AudioCall> calls() const {
    QMutexLocker l(&_m);
    return _calls;
  }
  void clear() {
    QMutexLocker l(&_m);
    _calls.clear();
  }
  std::function<void(const AudioCall&)> on_call;

 private:
  void add(const char* op, const QString& target, double f) {
    AudioCall c{QString::fromLatin1(op), target, f, monotonic_ns()};
    {
      QMutexLocker l(&_m);
      _calls << c;
    }
    if (on_call) on_call(c);
  }
  static qint64 monotonic_ns();
  mutable QMutex _m;
  QList<AudioCall> _calls;
};

class FakeDeviceState : public DeviceHost {
 public:
  bool write_device_line(const QString& line) override {
    written << line;
    return true;
  }
  bool device_connected() const override { return connected; }
  bool device_frozen() const override { return frozen; }
  QString device_type() const override { return type; }
  QString firmware_version() const override { return firmware; }
  QString device_serial() const override { return serial; }

  bool connected = false;
  bool frozen = false;
  QString type;
  QString firmware;
  QString serial;
  QStringList written;
};

class FakeMixerHost : public MixerHost {
 public:
  DeviceHost* device_host() override { return &state; }
  void _send_command_queue(const QStringList& lines) override { queues << lines; }
  void _sync_device_labels() override { ++resyncs; }
  void _sync_slider(int i) override { slider_syncs << i; }
  QString _build_macro_cache_cmd(int page, int slot) override {
    return QStringLiteral("MCSET %1 %2\n").arg(page).arg(slot);
  }

  FakeDeviceState state;
  QList<QStringList> queues;
  int resyncs = 0;
  QList<int> slider_syncs;
};

// The full name under which the program lists the MIDI output port whose name ends in
// `suffix`, once it does (within `timeout_ms`); empty if it never did.
QString wait_for_midi_port(const QString& suffix, int timeout_ms = 5000);

// Empties the two stores and profiles.json of this test's config folder.
void fresh_stores();

// The content of profiles.json, or null.
Json read_profiles();
void write_profiles(const Json& records);

}  // namespace ostrel::test
