/*
 * Runs a loop on its own thread that turns the routing of four sliders into bar values, writes
 * them to the device as one line and then sleeps for as long as the pass asked. Changed settings,
 * page changes and stop requests reach a sleeping loop through one mutex and condition variable,
 * which also carry the backend's notice of a moved peak. A stop is an interruption request
 * followed by a wake, so the loop does not wait out its sleep first. The backend's listener is
 * registered for the length of one run and removed as the run ends.
 */
#include "audio/meter_poll_worker.h"

#include "audio/audio_backend.h"
#include "audio/slider_audio_defaults.h"
#include "core/device_host.h"
#include "core/file_config.h"
#include "core/log.h"
#include "core/settings.h"
#include "device/cdc_reader.h"

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {
constexpr int kPassMs = 33;
constexpr int kIdleMs = 120;
constexpr int kNoReaderMs = 150;
// Nothing to send: a bar that comes to life shows within a quarter second; a page change
// wakes the loop at once.
constexpr int kHiddenBarsMs = 250;
constexpr int kOtherPageMs = 2000;
// Bar values run from -1 to 100, so -2 differs from any of them and the next pass sends its line
// even when all four bars are hidden.
const std::array<int, 4> kUnsent{{-2, -2, -2, -2}};
}  // namespace

MeterPollWorker::MeterPollWorker(AudioBackend* audio, QSettings* settings, DeviceHost* host, ScreenFn get_screen,
                                 QObject* parent)
    : QThread(parent),
      _audio(audio),
      _settings(settings),
      _host(host),
      _get_screen(std::move(get_screen)),
      _other_page_ms(kOtherPageMs) {
  setObjectName(QStringLiteral("meter-poll"));  // the thread's name
  if (_settings) {
    _sync = settings_flag(*_settings, QStringLiteral("meters_sync"), true);
    _db = settings_flag(*_settings, QStringLiteral("meters_db"), false);
  }
}

MeterPollWorker::~MeterPollWorker() {
  // The loop uses this object's members, so the thread is joined without a time limit before they
  // are destroyed.
  _request_stop();
  wait();
}

void MeterPollWorker::_request_stop() {
  // The request is made before the wake, so a loop roused by it already finds the request set.
  requestInterruption();
  wake();
}

void MeterPollWorker::wake() {
  {
    std::lock_guard<std::mutex> lk(_sleep_mutex);
    // Stays set until a sleep ends, so a wake that arrives during a pass cuts short the sleep
    // after it.
    _woken = true;
  }
  _sleep_cv.notify_all();
}

void MeterPollWorker::_sleep(int ms) {
  std::unique_lock<std::mutex> lk(_sleep_mutex);
  _asleep_ms = ms;
  _sleep_cv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return _woken || isInterruptionRequested(); });
  _asleep_ms = 0;
  _woken = false;
}

void MeterPollWorker::_sleep_until_moved(int min_ms, int max_ms) {
  std::unique_lock<std::mutex> lk(_sleep_mutex);
  const auto start = std::chrono::steady_clock::now();
  const auto ended = [this] { return _woken || isInterruptionRequested(); };
  // One sleep while nothing moves: the pass's minimum is only waited out after a move.
  _awaiting_moves = true;
  _asleep_ms = max_ms;
  // Both waits count from the same start. With a minimum of 33 and a maximum of 200, a move after
  // 10 ms sleeps on until 33, a move after 90 ends the sleep at once, and no move lets it last
  // 200. A move noted during the pass counts too, because only the start of a pass clears the
  // flag.
  const bool moved = _sleep_cv.wait_until(lk, start + std::chrono::milliseconds(max_ms), [&] { return ended() || _moved; });
  _awaiting_moves = false;
  if (moved && !ended()) _sleep_cv.wait_until(lk, start + std::chrono::milliseconds(min_ms), ended);
  _asleep_ms = 0;
  _woken = false;
}

void MeterPollWorker::_peak_moved() {
  bool awaited = false;
  {
    std::lock_guard<std::mutex> lk(_sleep_mutex);
    _moved = true;
    awaited = _awaiting_moves;
  }
  // Outside the first wait the flag alone is enough, so the backend's thread does not rouse a loop
  // that is only waiting out its minimum.
  if (awaited) _sleep_cv.notify_all();
}

void MeterPollWorker::set_sync(bool on) {
  // The exchange answers the old value, so setting the same state again does not disturb the
  // sleep.
  if (_sync.exchange(on) != on) wake();
}

void MeterPollWorker::set_db_scale(bool on) {
  if (_db.exchange(on) != on) wake();
}

void MeterPollWorker::set_enabled(bool on) {
  _enabled = on;
  if (on && !_ended) {
    // A loop still winding down from an earlier stop would never see the new request.
    if (isRunning() && isInterruptionRequested()) wait(2000);
    if (!isRunning()) start();
  } else if (isRunning()) {
    _request_stop();
  }
}

bool MeterPollWorker::stored_enabled(const QSettings& settings) {
  // A missing key reads as on; stored text other than exactly "true" reads as off.
  return settings.value(QStringLiteral("meters_enabled"), QStringLiteral("true")).toString() == QLatin1String("true");
}

void MeterPollWorker::end() {
  // Set before the stop, so a later set_enabled(true), such as from a queued device signal, does
  // not start the thread again.
  _ended = true;
  _request_stop();
  wait();
}

void MeterPollWorker::stop_and_wait(int ms) {
  _request_stop();
  wait(static_cast<unsigned long>(ms));
}

void MeterPollWorker::reader_started(const std::shared_ptr<CDCReader>& reader) {
  // Queued delivery runs the slots on the thread this object belongs to, which is not the loop's
  // own.
  const auto q = Qt::QueuedConnection;
  connect(reader.get(), &CDCReader::meter_enable, this, &MeterPollWorker::_on_meter_enable, q);
  connect(reader.get(), &CDCReader::meter_sync, this, &MeterPollWorker::_on_meter_sync, q);
  connect(reader.get(), &CDCReader::meter_db, this, &MeterPollWorker::_on_meter_db, q);
  if (_settings) set_enabled(stored_enabled(*_settings));
}

void MeterPollWorker::_on_meter_enable(bool on) {
  run_contained([&] {
    // Stored as well as applied, because reader_started reads the switch again for the next
    // reader.
    if (_settings) _settings->setValue(QStringLiteral("meters_enabled"), flag_text(on));
    set_enabled(on);
  }, QStringLiteral("_on_meter_enable"));
}

void MeterPollWorker::_on_meter_sync(bool on) {
  run_contained([&] {
    if (_settings) _settings->setValue(QStringLiteral("meters_sync"), flag_text(on));
    set_sync(on);
  }, QStringLiteral("_on_meter_sync"));
}

void MeterPollWorker::_on_meter_db(bool on) {
  run_contained([&] {
    if (_settings) _settings->setValue(QStringLiteral("meters_db"), flag_text(on));
    set_db_scale(on);
  }, QStringLiteral("_on_meter_db"));
}

int MeterPollWorker::_peak_to_pct(double v, bool db_scale) { return _peak_bar_value(v, db_scale); }

double MeterPollWorker::_master_peak() { return _audio->get_master_peak(); }

int MeterPollWorker::_resolve_peak(int idx) {
  int out = -1;
  // A failure in one slider's lookup hides only that bar; the other three still get their values.
  try {
    out = _resolve_peak_unguarded(idx);
  } catch (...) {
    out = -1;
  }
  return out;
}

int MeterPollWorker::_resolve_peak_unguarded(int idx) {
  if (!_audio) return -1;
  const std::string n = std::to_string(idx);
  const QString mode = _sl_cfg().get_str("ch_mode_" + n, QStringLiteral("apps"));
  // Read once, so every app of this slider is measured under the same setting even if it changes
  // meanwhile.
  const bool s = _sync;
  double peak = -1.0;
  if (mode == QLatin1String("apps")) {
    const QStringList apps = _load_app_list(idx);
    if (apps.isEmpty()) {
      // With no apps chosen, slider 0 shows the master peak and the others fall back to their
      // keyword group.
      if (idx == 0) {
        peak = _master_peak();
      } else {
        const QStringList group = _app_keywords(idx);
        if (group.isEmpty()) return -1;
        peak = _audio->get_app_peak_keywords(group, s);
      }
    } else {
      for (const QString& app : apps) {
        const double p = app == QLatin1String("__master__") ? _master_peak() : _audio->get_app_peak_by_name(app, s);
        // The loudest app sets the bar, not the sum: peaks of 0.2, -1 and 0.5 give 0.5. If no app
        // answers with a peak of 0 or more, the starting -1 remains and the bar is hidden.
        if (p > peak) peak = p;
      }
    }
  } else if (mode == QLatin1String("system")) {
    const QString target = _sl_cfg().get_str("sys_target_" + n, _default_system_target(idx));
    if (target == QLatin1String("__master__")) {
      peak = _master_peak();
    } else if (target == QLatin1String("__mic__")) {
      peak = _audio->get_mic_peak();
    } else if (target == QLatin1String("__active_window__")) {
      peak = _audio->get_active_window_peak(s);
    } else {
      return -1;
    }
  } else if (mode == QLatin1String("devices")) {
    const QString id = _sl_cfg().get_str("dev_device_id_" + n, QString());
    if (id.isEmpty()) return -1;
    peak = _audio->get_device_peak(id);
  } else {
    return -1;
  }
  return _peak_to_pct(peak, _db);
}

int MeterPollWorker::_poll_once() {
  // Cleared first, so each early return below leads to a plain sleep.
  _await_moves = false;
  if (!_enabled) return kIdleMs;
  if (!_host || !_host->device_connected()) return kNoReaderMs;
  if (_get_screen) {
    const QString page = _get_screen();
    // An empty page name, before the device has reported one, is treated like the slider page.
    if (!page.isEmpty() && page != QLatin1String("MULTI")) {
      // Forgetting the last line makes the first pass back on the slider page send, even if the
      // values are the same.
      _last_sent = kUnsent;
      return _other_page_ms.load();
    }
  }
  std::array<int, 4> vals{};
  for (int i = 0; i < 4; ++i) vals[static_cast<size_t>(i)] = _resolve_peak(i);
  const double now = _clock();
  bool live = false;
  for (int v : vals) live = live || v >= 0;
  const bool changed = vals != _last_sent;
  // Only live bars are repeated. Four hidden bars go out once, as a change, and are then left
  // alone.
  const bool keep_alive = live && (!_ever_sent || now - _last_send >= _keep_alive_s.load());
  if (changed || keep_alive) {
    _last_sent = vals;
    _last_send = now;
    _ever_sent = true;
    const QString line = QStringLiteral("METERS,%1,%2,%3,%4").arg(vals[0]).arg(vals[1]).arg(vals[2]).arg(vals[3]);
    run_contained([&] { _host->write_device_line(line); }, QStringLiteral("METERS write"));
  }
  if (!live) return kHiddenBarsMs;
  if (!_peaks_told) return kPassMs;
  // Until the keep-alive is due, only a moved peak can change the line (a millisecond late
  // rather than a pass early).
  _await_moves = true;
  const double due_ms = (_last_send + _keep_alive_s.load() - now) * 1000.0;
  // A line sent 50 ms ago with a 200 ms period leaves about 151 ms. The lower bound keeps the
  // maximum sleep from falling below one pass when the keep-alive is nearly due.
  return std::max(kPassMs, static_cast<int>(std::ceil(due_ms)) + 1);
}

void MeterPollWorker::run() {
  run_contained([this] {
    // A new run may face a device that shows nothing yet, so its first pass on the slider page
    // must send.
    _last_sent = kUnsent;
    _ever_sent = false;
    _peaks_told = _audio && _audio->add_peak_listener(this, [this] { _peak_moved(); });
    while (!isInterruptionRequested()) {
      {
        // A move from here on is one this pass may not have read.
        std::lock_guard<std::mutex> lk(_sleep_mutex);
        _moved = false;
      }
      // Preset to one pass, so a pass that ends without an answer is still followed by a sleep and
      // not a busy loop.
      int sleep_ms = kPassMs;
      run_contained([&] { sleep_ms = _poll_once(); }, QStringLiteral("MeterPollWorker pass"));
      // One sleep per pass; a stop or a page change ends it early.
      if (_await_moves) {
        _sleep_until_moved(kPassMs, sleep_ms);
      } else {
        _sleep(sleep_ms);
      }
    }
  }, QStringLiteral("MeterPollWorker::run"));
  // The backend outlives this run, not necessarily this object.
  if (_audio) run_contained([this] { _audio->remove_peak_listener(this); }, QStringLiteral("MeterPollWorker::run"));
  _peaks_told = false;
}

}  // namespace ostrel
