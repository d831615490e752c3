#pragma once
// Keeps the device's master-volume display and the system's default output in step: device
// changes are applied to the system at once, and a 1 s poll tells the device about changes
// made on the computer. After a device change the poll stays quiet for one second so the
// device's own change is not echoed back. Where the backend hears of every change of the
// default output (the Linux one, through a kept `pactl subscribe`), a pass reads only after it
// heard of one since the state the device was told was read; where it cannot, every pass reads.
//
// Its methods run on the GUI thread. The backend calls behind them (a `pactl` or `osascript`
// run each, which a stuck sound server can hold for the tool's whole time-out) run off that
// thread, one after the other in the order they were asked for, so a reading asked after a
// device change sees that change applied. A reading's answer comes back only while the sync
// exists and still wants it: a device change or a stop drops the reading under way, so a
// value read before the change is never echoed back to the device.
//
// As a device-session participant it follows every reader's master signals, reads the system's
// state when the deck identifies itself (its boot sync follows 500 ms later) for the boot
// list's master lines, polls from the end of the boot sync and stops with the reader.
#include "audio/monotonic_clock.h"
#include "core/off_gui.h"
#include "device/device_participant.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <optional>

namespace ostrel {

class AudioBackend;
class DeviceHost;

// The master volume fraction as the whole percent the device shows (halves to even).
int _volume_to_pct(double fraction);

// One reading of the system's master output: volume fraction (-1 unreadable) and mute state
// (1, 0, -1 unreadable).
struct MasterReading {
  double volume = -1.0;
  int mute = -1;
  qint64 changes = -1;  // the backend's change count just before the reading
};

class MasterVolumeSync : public QObject, public DeviceParticipant {
  Q_OBJECT

 public:
  // The work handed off the GUI thread holds `audio` with the sync: a window torn down without
  // a quit may drop the sync and the backend's owner while a reading still waits in its tool,
  // and the backend then goes when that reading ends.
  MasterVolumeSync(std::shared_ptr<AudioBackend> audio, DeviceHost* host, QObject* parent = nullptr);
  ~MasterVolumeSync() override;

  void set_clock(Clock clock) { _clock = std::move(clock); }
  void set_poll_interval_ms(int ms) { _poll_ms = ms; }

  // Reads the system state off the GUI thread for the next boot list.
  void _prime_boot_reading();
  // For the boot sync: the lines for the boot command list from the reading primed when the
  // deck identified itself ("SET_MASTER_VOL=<v>" only for a readable volume,
  // "SET_MASTER_MUTE,<m>" only for a readable mute state), recorded as what the device will
  // show. Without a reading (the tool has not answered yet, or a device change made it stale)
  // no line goes into the list and what the device shows is unknown, so the poll's first pass
  // sends both.
  QStringList _boot_master_lines();

  // DeviceParticipant.
  void reader_started(const std::shared_ptr<CDCReader>& reader) override;
  void deck_identified(const QString& type) override;
  // The boot list's master lines, from _boot_master_lines: a state that cannot be read is
  // not sent, so the deck keeps what it shows rather than hearing "unmuted" by default.
  void boot(BootContribution& boot) override;
  void boot_queued() override { _start_master_sync(); }
  void readers_stopping() override { _stop_master_sync(); }

  // Tests: backend work asked for and not yet done (its answer may still be on its way to the
  // GUI thread).
  bool _backend_busy() const;
  // Tests: the backend's change count the device's state was last read at (-1 unknown).
  qint64 _read_change_count() const { return _read_changes; }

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
  class Lane;

  // A device change: what was read before it no longer describes the system.
  void _forget_readings();
  // Asks the lane for a reading; `answer` runs on the GUI thread with the generation it was
  // asked under, provided this object still exists.
  void _ask_reading(std::function<void(int generation, const MasterReading&)> answer);
  void _apply_poll_reading(int generation, const MasterReading& r);

  std::shared_ptr<AudioBackend> _audio;
  DeviceHost* _host;
  Clock _clock = _monotonic_seconds;
  int _poll_ms = 1000;
  std::shared_ptr<Lane> _lane;
  // Readings asked under an older generation are dropped when they come back.
  RequestGeneration _readings;
  // Raised by a stop: a reading hanging in its tool ends at once.
  CancelFlag _read_cancel;
  // The generation of the poll's reading under way, -1 none: a poll pass asks for no second
  // reading while a tool hangs.
  int _poll_read_generation = -1;
  std::optional<MasterReading> _boot_reading;
  // The backend's change count when the state the device was last told was read; -1 unknown.
  qint64 _read_changes = -1;
};

}  // namespace ostrel
