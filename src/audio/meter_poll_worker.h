#pragma once
// Feeds the device's four VU bars: for each slider, the peak of what that slider controls,
// sent as one "METERS" line about 30 times a second while the device shows its slider page.
// While there is nothing to send it sleeps longer: every bar hidden (-1), it looks 4 times a
// second; on another page of the device, every 2 s or when woken by a page change. With a
// backend that tells when its peaks moved, live bars are looked at after a move (never sooner
// than a pass after the last) or when the 200 ms keep-alive is due, so silence costs 5 passes a
// second, not 30.
//
// As a device-session participant it follows every reader's meter settings, starts with each
// reader when the meters are switched on, and stops (waiting up to 500 ms) before the reader.
#include "audio/monotonic_clock.h"
#include "device/device_participant.h"

#include <QSettings>
#include <QString>
#include <QThread>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace ostrel {

class AudioBackend;
class DeviceHost;

class MeterPollWorker : public QThread, public DeviceParticipant {
  Q_OBJECT

 public:
  using ScreenFn = std::function<QString()>;

  // `host` is the device link (nullptr: never any reader, as for the mixer page's resolver);
  // a reader counts as active while host->device_connected(). `get_screen` answers the page
  // the device shows ("" before it reported one). Reads meters_sync and meters_db now.
  MeterPollWorker(AudioBackend* audio, QSettings* settings, DeviceHost* host, ScreenFn get_screen = {},
                  QObject* parent = nullptr);
  ~MeterPollWorker() override;

  // The stored `meters_enabled` switch: on unless the device or the user turned it off.
  static bool stored_enabled(const QSettings& settings);

  void set_enabled(bool on);
  // Each ends the loop's sleep when it changes what the bars show.
  void set_sync(bool on);
  void set_db_scale(bool on);
  bool enabled() const { return _enabled; }
  bool sync() const { return _sync; }
  bool db_scale() const { return _db; }

  // Peak 0.0-1.0 to a bar value: -1 for a missing (NaN) or negative peak, else 0-100 on the
  // linear scale or on the power-0.6 curve, halves to even.
  static int _peak_to_pct(double v, bool db_scale);
  // The bar value of slider idx for its current routing; -1 on any failure.
  int _resolve_peak(int idx);

  // One pass of the loop; answers how long to sleep before the next (ms). After a pass with a
  // live bar and a backend that tells of moved peaks, that is the most it sleeps: a move ends
  // the sleep once a pass's time has gone by.
  int _poll_once();
  // Whether the last pass waits for a moved peak (set by _poll_once, for the loop and tests).
  bool _awaits_moves() const { return _await_moves; }
  // Whether this run was told the backend reports moved peaks (tests set it for _poll_once).
  void _set_peaks_told(bool told) { _peaks_told = told; }
  void set_clock(Clock clock) { _clock = std::move(clock); }
  // The sleep on another page (tests make it long enough that only a wake can end it).
  void _set_other_page_sleep_ms(int ms) { _other_page_ms = ms; }
  // The keep-alive's period (tests make it long enough that only a moved peak sends a line).
  void _set_keep_alive_s(double s) { _keep_alive_s = s; }
  // The length of the sleep the loop is in now, 0 while it runs a pass; any thread.
  int _sleeping_for_ms() {
    std::lock_guard<std::mutex> lk(_sleep_mutex);
    return _asleep_ms;
  }

  // Asks the loop to end and waits up to `ms` for it (the reader shutdown and quit).
  void stop_and_wait(int ms = 500);
  // Ends the loop's current sleep at once (the device's page changed); any thread.
  void wake();
  // Ends the loop for good and joins it: nothing starts it again. For the owner's teardown,
  // before the link, backend or screen it reads are gone; a pass is short, so is the wait.
  void end();

  // DeviceParticipant.
  void reader_started(const std::shared_ptr<CDCReader>& reader) override;
  void readers_stopping() override { stop_and_wait(500); }

 public slots:
  // Device settings: each stores its switch ("true"/"false") and passes it on.
  void _on_meter_enable(bool on);
  void _on_meter_sync(bool on);
  void _on_meter_db(bool on);

 protected:
  void run() override;

 private:
  int _resolve_peak_unguarded(int idx);
  double _master_peak();
  void _request_stop();
  // Sleeps `ms` unless woken or asked to end.
  void _sleep(int ms);
  // Sleeps until a peak moved, but at least `min_ms` and at most `max_ms`; woken or asked to
  // end, at once.
  void _sleep_until_moved(int min_ms, int max_ms);
  // The backend's listener: a peak moved. From the backend's thread.
  void _peak_moved();

  AudioBackend* _audio;
  QSettings* _settings;
  DeviceHost* _host;
  ScreenFn _get_screen;
  Clock _clock = _monotonic_seconds;
  std::atomic<bool> _enabled{true};
  std::atomic<bool> _ended{false};
  std::atomic<bool> _sync{true};
  std::atomic<bool> _db{false};
  std::array<int, 4> _last_sent{{-2, -2, -2, -2}};
  double _last_send = 0.0;
  bool _ever_sent = false;
  bool _peaks_told = false;   // this run's backend reports moved peaks
  bool _await_moves = false;  // the last pass waits for a moved peak
  std::mutex _sleep_mutex;
  std::condition_variable _sleep_cv;
  bool _woken = false;           // under _sleep_mutex
  bool _moved = false;           // under _sleep_mutex: a peak moved since the last pass began
  bool _awaiting_moves = false;  // under _sleep_mutex: a move is worth ending the sleep for
  int _asleep_ms = 0;            // under _sleep_mutex: the sleep under way
  std::atomic<int> _other_page_ms;
  std::atomic<double> _keep_alive_s{0.2};
};

}  // namespace ostrel
