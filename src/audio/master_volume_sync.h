#pragma once
// Keeps the device's master-volume display and the system's default output in step: device
// changes are applied to the system at once, and a 1 s poll tells the device about changes
// made on the computer. After a device change the poll stays quiet for one second so the
// device's own change is not echoed back. GUI thread only.
//
// As a device-session participant it follows every reader's master signals, puts the master
// lines into each boot sync, polls from the end of the boot sync and stops with the reader.
#include "audio/monotonic_clock.h"
#include "device/device_participant.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

namespace ostrel {

class AudioBackend;
class DeviceHost;

// The master volume fraction as the whole percent the device shows (halves to even).
int _volume_to_pct(double fraction);

class MasterVolumeSync : public QObject, public DeviceParticipant {
  Q_OBJECT

 public:
  MasterVolumeSync(AudioBackend* audio, DeviceHost* host, QObject* parent = nullptr);

  void set_clock(Clock clock) { _clock = std::move(clock); }
  void set_poll_interval_ms(int ms) { _poll_ms = ms; }

  // For the boot sync: reads the system state, records it as what the device will show and
  // answers the lines for the boot command list ("SET_MASTER_VOL=<v>" only for a readable
  // volume, "SET_MASTER_MUTE,<m>" only for a readable mute state).
  QStringList _boot_master_lines();

  // DeviceParticipant.
  void reader_started(const std::shared_ptr<CDCReader>& reader) override;
  // The boot list's master lines, from _boot_master_lines: a state that cannot be read is
  // not sent, so the deck keeps what it shows rather than hearing "unmuted" by default.
  void boot(BootContribution& boot) override;
  void boot_queued() override { _start_master_sync(); }
  void readers_stopping() override { _stop_master_sync(); }

  int _last_synced_vol = -1;
  int _last_synced_mute = -1;
  double _master_suppress_until = 0.0;  // monotonic seconds
  QTimer* _master_sync_timer = nullptr;

 public slots:
  void _on_master_vol_changed(int value);
  void _on_master_mute_changed(int val);
  void _start_master_sync();
  void _stop_master_sync();
  void _poll_master_sync();

 private:
  AudioBackend* _audio;
  DeviceHost* _host;
  Clock _clock = _monotonic_seconds;
  int _poll_ms = 1000;
};

}  // namespace ostrel
