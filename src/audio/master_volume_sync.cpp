#include "audio/master_volume_sync.h"

#include "audio/audio_backend.h"
#include "core/device_host.h"
#include "core/log.h"
#include "device/cdc_reader.h"

#include <cmath>

namespace ostrel {

namespace {
constexpr double kQuietS = 1.0;
}

int _volume_to_pct(double fraction) {
  const double r = std::nearbyint(_clamp01(fraction) * 100.0);
  return static_cast<int>(r);
}

MasterVolumeSync::MasterVolumeSync(AudioBackend* audio, DeviceHost* host, QObject* parent)
    : QObject(parent), _audio(audio), _host(host) {}

void MasterVolumeSync::_on_master_vol_changed(int value) {
  run_contained([&] {
    if (_audio) _audio->set_master(value / 100.0);
    _last_synced_vol = value;
    _master_suppress_until = _clock() + kQuietS;
  }, QStringLiteral("_on_master_vol_changed"));
}

void MasterVolumeSync::_on_master_mute_changed(int val) {
  run_contained([&] {
    if (_audio) _audio->mute_master(val != 0);
    // What the device shows is 0 or 1, whatever number it sent.
    _last_synced_mute = val != 0 ? 1 : 0;
    _master_suppress_until = _clock() + kQuietS;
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
  if (!_master_sync_timer) return;
  _master_sync_timer->stop();
  _master_sync_timer->deleteLater();
  _master_sync_timer = nullptr;
}

void MasterVolumeSync::_poll_master_sync() {
  run_contained([&] {
    if (_clock() < _master_suppress_until) return;
    if (!_host || !_host->device_connected() || !_audio) return;
    const double vol = _audio->get_master();
    if (vol >= 0.0) {
      const int v = _volume_to_pct(vol);
      // Recorded only once the line went out: a line dropped while the link was paused
      // must be sent again on the next pass.
      if (v != _last_synced_vol && _host->write_device_line(QStringLiteral("SET_MASTER_VOL=%1").arg(v))) {
        _last_synced_vol = v;
      }
    }
    const int m = _audio->get_master_mute_state();
    if (m >= 0 && m != _last_synced_mute &&
        _host->write_device_line(QStringLiteral("SET_MASTER_MUTE,%1").arg(m))) {
      _last_synced_mute = m;
    }
  }, QStringLiteral("_poll_master_sync"));
}

QStringList MasterVolumeSync::_boot_master_lines() {
  QStringList lines;
  run_contained([&] {
    if (!_audio) return;
    const double vol = _audio->get_master();
    if (vol >= 0.0) {
      _last_synced_vol = _volume_to_pct(vol);
      lines << QStringLiteral("SET_MASTER_VOL=%1").arg(_last_synced_vol);
    }
    const int m = _audio->get_master_mute_state();
    if (m >= 0) {
      _last_synced_mute = m;
      lines << QStringLiteral("SET_MASTER_MUTE,%1").arg(m);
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

void MasterVolumeSync::boot(BootContribution& boot) {
  for (const QString& line : _boot_master_lines()) boot.master_lines << line + QLatin1Char('\n');
}

}  // namespace ostrel
