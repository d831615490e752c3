#include "audio/master_volume_sync.h"

#include "audio/audio_backend.h"
#include "core/device_host.h"
#include "core/log.h"
#include "device/cdc_reader.h"

#include <QPointer>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

namespace ostrel {

namespace {
constexpr double kQuietS = 1.0;
}

int _volume_to_pct(double fraction) {
  const double r = std::nearbyint(_clamp01(fraction) * 100.0);
  return static_cast<int>(r);
}

// The backend calls of one sync, in the order they were asked for, on a thread of the
// process-wide off-GUI owner that runs while there is work and ends when there is none. A
// device value not yet applied is replaced by a newer one (only the latest matters, and a
// later move is never overtaken by an earlier one); waiting readers share one reading, taken
// after the writes asked before them.
class MasterVolumeSync::Lane : public std::enable_shared_from_this<Lane> {
 public:
  struct Reader {
    CancelFlag cancel;
    std::function<void(const MasterReading&)> answer;  // any thread
  };

  explicit Lane(std::shared_ptr<AudioBackend> audio) : _audio(std::move(audio)) {}

  void set_volume(double fraction) {
    std::unique_lock<std::mutex> lock(_m);
    _volume = fraction;
    _kick(lock);
  }
  void set_mute(bool muted) {
    std::unique_lock<std::mutex> lock(_m);
    _mute = muted;
    _kick(lock);
  }
  void read(Reader reader) {
    std::unique_lock<std::mutex> lock(_m);
    _readers.push_back(std::move(reader));
    _kick(lock);
  }
  bool busy() const {
    std::lock_guard<std::mutex> lock(_m);
    return _running;
  }

 private:
  void _kick(std::unique_lock<std::mutex>& lock) {
    if (_running) return;
    _running = true;
    lock.unlock();
    _start_off_gui([self = shared_from_this()] { self->_drain(); });
  }

  void _drain() {
    for (;;) {
      std::optional<double> volume;
      std::optional<bool> mute;
      std::vector<Reader> readers;
      {
        std::lock_guard<std::mutex> lock(_m);
        if (_current_work_cancelled()) {  // quit: nothing more is applied or read
          _volume.reset();
          _mute.reset();
          _readers.clear();
        }
        volume.swap(_volume);
        mute.swap(_mute);
        readers.swap(_readers);
        if (!volume && !mute && readers.empty()) {
          _running = false;
          return;
        }
      }
      if (volume) run_contained([&] { _audio->set_master(*volume); }, QStringLiteral("master volume"));
      if (mute) run_contained([&] { _audio->mute_master(*mute); }, QStringLiteral("master mute"));
      _read_for(readers);
    }
  }

  // One reading for every reader that still wants it, cut short once the newest of them gave
  // up (a stop) or quit began.
  void _read_for(std::vector<Reader>& readers) {
    readers.erase(std::remove_if(readers.begin(), readers.end(), [](const Reader& r) { return r.cancel.raised(); }),
                  readers.end());
    if (readers.empty()) return;
    MasterReading reading;
    {
      CancelScope scope(readers.back().cancel);
      run_contained([&] {
        reading.changes = _audio->master_change_count();
        reading.volume = _audio->get_master();
        if (!_current_work_cancelled()) reading.mute = _audio->get_master_mute_state();
      }, QStringLiteral("master reading"));
      if (_current_work_cancelled()) return;
    }
    for (const Reader& r : readers) r.answer(reading);
  }

  // Shared, not borrowed: a drain under way keeps the lane and with it the backend, whoever
  // else lets go of them meanwhile.
  const std::shared_ptr<AudioBackend> _audio;
  mutable std::mutex _m;
  bool _running = false;
  std::optional<double> _volume;
  std::optional<bool> _mute;
  std::vector<Reader> _readers;
};

MasterVolumeSync::MasterVolumeSync(std::shared_ptr<AudioBackend> audio, DeviceHost* host, QObject* parent)
    : QObject(parent),
      _audio(std::move(audio)),
      _host(host),
      _lane(_audio ? std::make_shared<Lane>(_audio) : nullptr) {}

MasterVolumeSync::~MasterVolumeSync() {
  // A reading still waiting in its tool has nobody to answer.
  _read_cancel.raise();
}

bool MasterVolumeSync::_backend_busy() const { return _lane && _lane->busy(); }

void MasterVolumeSync::_forget_readings() {
  _readings.drop_all();
  _boot_reading.reset();
  _read_changes = -1;
}

void MasterVolumeSync::_ask_reading(std::function<void(int, const MasterReading&)> answer) {
  if (!_lane) return;
  const int generation = _readings.current();
  QPointer<QObject> guard(this);
  _lane->read({_read_cancel, [guard, generation, answer = std::move(answer)](const MasterReading& r) {
                 deliver_to_gui(guard, [generation, answer, r] { answer(generation, r); });
               }});
}

void MasterVolumeSync::_on_master_vol_changed(int value) {
  run_contained([&] {
    if (_lane) _lane->set_volume(value / 100.0);
    _last_synced_vol = value;
    _master_suppress_until = _clock() + kQuietS;
    _forget_readings();
  }, QStringLiteral("_on_master_vol_changed"));
}

void MasterVolumeSync::_on_master_mute_changed(int val) {
  run_contained([&] {
    if (_lane) _lane->set_mute(val != 0);
    // What the device shows is 0 or 1, whatever number it sent.
    _last_synced_mute = val != 0 ? 1 : 0;
    _master_suppress_until = _clock() + kQuietS;
    _forget_readings();
  }, QStringLiteral("_on_master_mute_changed"));
}

void MasterVolumeSync::_start_master_sync() {
  _stop_master_sync();
  _master_sync_timer = new QTimer(this);
  _master_sync_timer->setInterval(_poll_ms);
  connect(_master_sync_timer, &QTimer::timeout, this, &MasterVolumeSync::_poll_master_sync);
  _master_sync_timer->start();
}

void MasterVolumeSync::_stop_master_sync() {
  // A reading under way belongs to the reader that goes: it is dropped, and one hanging in its
  // tool ends now rather than at its time-out.
  _read_cancel.raise();
  _read_cancel = CancelFlag();
  _forget_readings();
  _poll_read_generation = -1;
  if (!_master_sync_timer) return;
  _master_sync_timer->stop();
  _master_sync_timer->deleteLater();
  _master_sync_timer = nullptr;
}

void MasterVolumeSync::_poll_master_sync() {
  run_contained([&] {
    if (_clock() < _master_suppress_until) return;
    if (!_host || !_host->device_connected() || !_lane) return;
    // The last pass's reading has not come back (a tool that hangs): no second one behind it.
    if (_poll_read_generation >= 0) return;
    // Nothing changed since the state the device was told was read.
    const qint64 changes = _audio->master_change_count();
    if (changes >= 0 && changes == _read_changes) return;
    _poll_read_generation = _readings.current();
    _ask_reading([this](int generation, const MasterReading& r) {
      if (generation == _poll_read_generation) _poll_read_generation = -1;
      run_contained([&] { _apply_poll_reading(generation, r); }, QStringLiteral("_poll_master_sync"));
    });
  }, QStringLiteral("_poll_master_sync"));
}

void MasterVolumeSync::_apply_poll_reading(int generation, const MasterReading& r) {
  // A device change or a stop since the reading was asked for: it may hold the old value.
  if (!_readings.is_latest(generation)) return;
  if (_clock() < _master_suppress_until) return;
  if (!_host || !_host->device_connected()) return;
  // Recorded only once the line went out: a line dropped while the link was paused must be
  // sent again on the next pass, which then reads again.
  bool told = true;
  if (r.volume >= 0.0) {
    const int v = _volume_to_pct(r.volume);
    if (v != _last_synced_vol) {
      if (_host->write_device_line(QStringLiteral("SET_MASTER_VOL=%1").arg(v))) _last_synced_vol = v;
      else told = false;
    }
  }
  if (r.mute >= 0 && r.mute != _last_synced_mute) {
    if (_host->write_device_line(QStringLiteral("SET_MASTER_MUTE,%1").arg(r.mute))) _last_synced_mute = r.mute;
    else told = false;
  }
  _read_changes = told ? r.changes : -1;
}

void MasterVolumeSync::_prime_boot_reading() {
  _boot_reading.reset();
  _ask_reading([this](int generation, const MasterReading& r) {
    if (_readings.is_latest(generation)) _boot_reading = r;
  });
}

QStringList MasterVolumeSync::_boot_master_lines() {
  QStringList lines;
  run_contained([&] {
    if (!_lane) return;
    if (!_boot_reading) {
      _last_synced_vol = -1;
      _last_synced_mute = -1;
      _read_changes = -1;
      return;
    }
    const MasterReading r = *_boot_reading;
    _boot_reading.reset();  // the next boot list reads afresh
    _read_changes = r.changes;
    if (r.volume >= 0.0) {
      _last_synced_vol = _volume_to_pct(r.volume);
      lines << QStringLiteral("SET_MASTER_VOL=%1").arg(_last_synced_vol);
    }
    if (r.mute >= 0) {
      _last_synced_mute = r.mute;
      lines << QStringLiteral("SET_MASTER_MUTE,%1").arg(r.mute);
    }
  }, QStringLiteral("_boot_master_lines"));
  return lines;
}

void MasterVolumeSync::reader_started(const std::shared_ptr<CDCReader>& reader) {
  connect(reader.get(), &CDCReader::master_vol_changed, this, &MasterVolumeSync::_on_master_vol_changed,
          Qt::QueuedConnection);
  connect(reader.get(), &CDCReader::master_mute_changed, this, &MasterVolumeSync::_on_master_mute_changed,
          Qt::QueuedConnection);
}

void MasterVolumeSync::deck_identified(const QString&) { _prime_boot_reading(); }

void MasterVolumeSync::boot(BootContribution& boot) {
  for (const QString& line : _boot_master_lines()) boot.master_lines << line + QLatin1Char('\n');
}

}  // namespace ostrel
