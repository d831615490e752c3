#pragma once
// The Linux backend: PulseAudio (or PipeWire's PulseAudio layer) through pactl and parec,
// and xdotool for the focused window.
#include "audio/audio_backend.h"
#include "audio/monotonic_clock.h"
#include "audio/pulse_text.h"
#include "audio/tool_process.h"
#include "audio/ttl_cache.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel {

struct LinuxAudioOptions {
  Clock clock = _monotonic_seconds;
  // The background children: the parec peak monitor (needs pactl and parec) and the
  // `pactl subscribe` watch of the default output (needs pactl).
  bool start_monitor = true;
  int pactl_timeout_ms = 1500;
  double stream_cache_s = 1.0;    // lifetime of the stream list
  double stale_after_s = 1.0;     // a master peak older than this reads 0.0
  int retry_ms = 1000;            // monitor: no default output, or parec would not start
  int reopen_ms = 300;            // monitor: pause after the stream ended
  double sink_check_s = 3.0;      // monitor: how often the default output may be looked up again
  int watch_settle_ms = 500;      // watch: a subscription alive this long is taken as listening
  int watch_retry_ms = 1000;      // watch: first pause after a subscription ended early ...
  int watch_retry_max_ms = 5000;  // ... doubling up to this while it keeps failing (no server)
};

// Lower-cased window class of the focused window, else the name of the process that owns it,
// else "" (xdotool with a time-out of `timeout_ms` per run).
QString _linux_active_app_name(int timeout_ms = 1000);
// The executable file name of process `pid` (its command name when the executable is hidden),
// or "".
QString _linux_process_name(qint64 pid);

class LinuxAudio : public AudioBackend {
 public:
  explicit LinuxAudio(LinuxAudioOptions options = LinuxAudioOptions());
  ~LinuxAudio() override;

  void set_master(double fraction) override;
  void mute_master(bool muted) override;
  double get_master() override;
  int get_master_mute_state() override;
  void set_mic(double fraction) override;
  void set_app(const QStringList& keywords, double fraction) override;
  void set_app_by_name(const QString& name, double fraction) override;
  void set_active_window(double fraction) override;
  double get_master_peak() override;
  // From a kept `pactl subscribe`: every event on a sink or on the server (the default output
  // changed) counts, and so does the sound server going away or coming. -1 until the first
  // subscription listened or failed, and without pactl.
  qint64 master_change_count() override;
  // Told from the peak monitor's thread, once per chunk at most; offered while the monitor runs.
  bool add_peak_listener(const void* owner, std::function<void()> on_move) override;
  void remove_peak_listener(const void* owner) override;
  void invalidate_caches() override;
  void shutdown() override;

  bool has_pactl() const { return !_pactl.isEmpty(); }
  bool has_parec() const { return !_parec.isEmpty(); }
  bool monitor_running() const { return _monitor.joinable(); }
  bool watch_running() const { return _watch.joinable(); }
  // Tests: lives of the `pactl subscribe` child that have ended and been counted.
  qint64 _watch_passes_ended() const { return _watch_passes.load(); }

  // pactl with `args`; the output when it exited with status 0 in time, else "".
  QString _run(const QStringList& args);
  QString _default_sink_name();
  std::vector<SinkInput> _sink_inputs();

 private:
  void _peak_monitor_loop();
  void _monitor_pass();
  void _watch_loop();
  // One life of the `pactl subscribe` child; answers how long it ran (ms), and sets
  // `listened` once it counted as listening.
  qint64 _watch_pass(bool* listened);
  // Waits up to `ms`; false when shutdown was asked for meanwhile.
  bool _wait(int ms);
  // Starts `child` and records its pid in `slot` for shutdown to kill; false when it would
  // not start or shutdown was asked for.
  bool _start_child(ToolStream& child, const QString& program, const QStringList& args, qint64* slot,
                    const QStringList& env = {});
  void _forget_child(qint64* slot);
  // Forgets the child when a pass ends early; the pass forgets it itself before it reaps it.
  struct ForgetChild {
    LinuxAudio* audio;
    qint64* slot;
    ~ForgetChild() { audio->_forget_child(slot); }
  };

  LinuxAudioOptions _opt;
  QString _pactl;
  QString _parec;
  TtlCache<std::vector<SinkInput>> _streams;

  std::atomic<qint64> _master_changes{-1};
  qint64 _changes_heard = 0;  // the watch thread's running count, kept across subscriptions
  // For the peak monitor: moves on every event on the server (a new default output among
  // them) and whenever a subscription starts or stops listening; while none listens the
  // monitor looks the default output up on its own.
  std::atomic<qint64> _server_changes{0};
  std::atomic<bool> _watch_listening{false};
  std::atomic<qint64> _watch_passes{0};
  std::atomic<double> _master_peak{-1.0};
  std::atomic<double> _last_read{0.0};
  PeakListeners _peak_listeners;
  std::atomic<bool> _stop{false};
  std::mutex _wait_mutex;
  std::condition_variable _wait_cv;
  std::thread _monitor;
  std::thread _watch;
  // The two long-lived children, not yet reaped (under _children_mutex): shutdown kills them,
  // which ends the reads their threads sleep in.
  std::mutex _children_mutex;
  qint64 _parec_pid = -1;
  qint64 _watch_pid = -1;
};

}  // namespace ostrel
