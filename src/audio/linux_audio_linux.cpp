#include "audio/linux_audio.h"

#include "audio/tool_process.h"
#include "core/log.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <chrono>
#include <csignal>

#include <pthread.h>
#include <unistd.h>

namespace ostrel {

namespace {
constexpr int kChunkBytes = 960;  // 480 samples: 40 ms of 12 kHz mono
constexpr int kChunkMs = 40;
}

QString _linux_process_name(qint64 pid) {
  if (pid <= 0) return QString();
  const QString proc = QStringLiteral("/proc/%1/").arg(pid);
  // The executable's file name, as a stream's application.process.binary carries it; a binary
  // replaced by an upgrade since the process started reads with a " (deleted)" mark.
  char target[4096];
  const ssize_t n = ::readlink(QFile::encodeName(proc + QStringLiteral("exe")).constData(), target, sizeof target - 1);
  QString exe = n > 0 ? QFile::decodeName(QByteArray(target, static_cast<int>(n))) : QString();
  if (exe.endsWith(QLatin1String(" (deleted)"))) exe.chop(10);
  QString name = QFileInfo(exe).fileName();
  if (name.isEmpty()) {
    // Another user's process hides its executable, not its (shortened) command name.
    QFile comm(proc + QStringLiteral("comm"));
    if (comm.open(QIODevice::ReadOnly)) name = QString::fromUtf8(comm.readAll()).trimmed();
  }
  return name;
}

QString _linux_active_app_name(int timeout_ms) {
  const ToolResult cls =
      run_tool(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow"), QStringLiteral("getwindowclassname")},
               timeout_ms);
  if (cls.ok() && !cls.out.trimmed().isEmpty()) return cls.out.trimmed().toLower();
  // Without the class, the process that owns the window: its name is what its audio streams
  // carry. A window title rarely is, and a short one would match streams it has nothing to do with.
  const ToolResult pid =
      run_tool(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow"), QStringLiteral("getwindowpid")},
               timeout_ms);
  if (!pid.ok()) return QString();
  bool is_number = false;
  const qint64 id = pid.out.trimmed().toLongLong(&is_number);
  return is_number ? _linux_process_name(id).toLower() : QString();
}

LinuxAudio::LinuxAudio(LinuxAudioOptions options)
    : _opt(std::move(options)),
      _pactl(QStandardPaths::findExecutable(QStringLiteral("pactl"))),
      _parec(QStandardPaths::findExecutable(QStringLiteral("parec"))),
      _streams(_opt.stream_cache_s, _opt.clock) {
  if (_opt.start_monitor && has_pactl() && has_parec()) {
    _monitor = std::thread([this] { _peak_monitor_loop(); });
  }
  if (_opt.start_monitor && has_pactl()) {
    _watch = std::thread([this] { _watch_loop(); });
  }
}

LinuxAudio::~LinuxAudio() { shutdown(); }

void LinuxAudio::shutdown() {
  {
    std::lock_guard<std::mutex> lock(_wait_mutex);
    _stop = true;
  }
  _wait_cv.notify_all();
  {
    // Both threads sleep in a read of their child's output: ending the child wakes them.
    std::lock_guard<std::mutex> lock(_children_mutex);
    for (const qint64 pid : {_parec_pid, _watch_pid})
      if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  if (_monitor.joinable() && _monitor.get_id() != std::this_thread::get_id()) _monitor.join();
  if (_watch.joinable() && _watch.get_id() != std::this_thread::get_id()) _watch.join();
}

QString LinuxAudio::_run(const QStringList& args) {
  if (_pactl.isEmpty()) return QString();
  const ToolResult r = run_tool(_pactl, args, _opt.pactl_timeout_ms);
  return r.ok() ? r.out : QString();
}

QString LinuxAudio::_default_sink_name() { return _run({QStringLiteral("get-default-sink")}).trimmed(); }

std::vector<SinkInput> LinuxAudio::_sink_inputs() {
  auto v = _streams.get([this]() -> std::optional<std::vector<SinkInput>> {
    return _parse_sink_inputs(_run({QStringLiteral("list"), QStringLiteral("sink-inputs")}));
  });
  return v ? *v : std::vector<SinkInput>();
}

void LinuxAudio::set_master(double fraction) {
  _run({QStringLiteral("set-sink-volume"), QStringLiteral("@DEFAULT_SINK@"), _pct(fraction)});
}

void LinuxAudio::mute_master(bool muted) {
  _run({QStringLiteral("set-sink-mute"), QStringLiteral("@DEFAULT_SINK@"),
        muted ? QStringLiteral("1") : QStringLiteral("0")});
}

double LinuxAudio::get_master() {
  return _parse_volume(_run({QStringLiteral("get-sink-volume"), QStringLiteral("@DEFAULT_SINK@")}));
}

int LinuxAudio::get_master_mute_state() {
  return _parse_mute(_run({QStringLiteral("get-sink-mute"), QStringLiteral("@DEFAULT_SINK@")}));
}

void LinuxAudio::set_mic(double fraction) {
  _run({QStringLiteral("set-source-volume"), QStringLiteral("@DEFAULT_SOURCE@"), _pct(fraction)});
}

void LinuxAudio::set_app(const QStringList& keywords, double fraction) {
  const QStringList kws = _stream_keywords(keywords);
  if (kws.isEmpty()) return;
  const QString vol = _pct(fraction);
  for (const QString& index : _matching_streams(_sink_inputs(), kws)) {
    _run({QStringLiteral("set-sink-input-volume"), index, vol});
  }
}

void LinuxAudio::set_app_by_name(const QString& name, double fraction) { set_app(QStringList{name}, fraction); }

void LinuxAudio::set_active_window(double fraction) {
  const QString name = _linux_active_app_name();
  if (!name.isEmpty()) set_app(QStringList{name}, fraction);
}

double LinuxAudio::get_master_peak() {
  const double level = _master_peak.load();
  if (level < 0.0) return -1.0;
  if (_opt.clock() - _last_read.load() > _opt.stale_after_s) return 0.0;
  return level;
}

qint64 LinuxAudio::master_change_count() { return _master_changes.load(); }

bool LinuxAudio::add_peak_listener(const void* owner, std::function<void()> on_move) {
  // Without the monitor the master peak never moves; the other peaks are not offered here.
  if (!monitor_running()) return false;
  _peak_listeners.add(owner, std::move(on_move));
  return true;
}

void LinuxAudio::remove_peak_listener(const void* owner) { _peak_listeners.remove(owner); }

void LinuxAudio::invalidate_caches() { _streams.clear(); }

bool LinuxAudio::_wait(int ms) {
  std::unique_lock<std::mutex> lock(_wait_mutex);
  _wait_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return _stop.load(); });
  return !_stop.load();
}

bool LinuxAudio::_start_child(ToolStream& child, const QString& program, const QStringList& args, qint64* slot,
                              const QStringList& env) {
  std::lock_guard<std::mutex> lock(_children_mutex);
  if (_stop.load() || !child.start(program, args, env)) return false;
  *slot = child.pid();
  return true;
}

void LinuxAudio::_forget_child(qint64* slot) {
  std::lock_guard<std::mutex> lock(_children_mutex);
  *slot = -1;
}

void LinuxAudio::_peak_monitor_loop() {
  pthread_setname_np(pthread_self(), "peak-monitor");
  while (!_stop.load()) {
    run_contained([this] { _monitor_pass(); }, QStringLiteral("[LinuxAudio] peak monitor"));
  }
}

// One life of the parec child: open the monitor source of the default output, read chunks
// until the stream ends, the default output changes or shutdown is asked for.
void LinuxAudio::_monitor_pass() {
  // Taken before the lookup: a change heard while it runs is looked at again.
  qint64 server_seen = _server_changes.load();
  const QString sink = _default_sink_name();
  if (sink.isEmpty()) {
    _wait(_opt.retry_ms);
    return;
  }
  ToolStream parec;
  const QStringList args{QStringLiteral("-d"), sink + QStringLiteral(".monitor"), QStringLiteral("--format=s16le"),
                         QStringLiteral("--rate=12000"), QStringLiteral("--channels=1"), QStringLiteral("--raw")};
  // Left to itself parec asks the server for blocks of about two seconds: the level would move
  // once per block and read as silence for the second after. The client library's latency
  // setting makes it hand over every chunk as it is recorded.
  if (!_start_child(parec, _parec, args, &_parec_pid, {QStringLiteral("PULSE_LATENCY_MSEC=%1").arg(kChunkMs)})) {
    _wait(_opt.retry_ms);
    return;
  }
  const ForgetChild forget{this, &_parec_pid};
  // The peak keeps "no value" until a chunk was read: a monitor that starts but never
  // delivers must not show the deck an empty bar.
  double level = 0.0;
  double last_check = _opt.clock();
  QByteArray chunk;
  while (!_stop.load()) {
    bool eof = false;
    // Asleep until parec delivers (shutdown ends the child); a chunk is only used once it is
    // whole (or at EOF).
    chunk += parec.read_up_to(kChunkBytes - chunk.size(), 60000, &eof);
    if (chunk.size() < kChunkBytes && !eof) continue;
    if (chunk.size() < 2) break;
    level = _smooth_level(level, _chunk_peak(chunk));
    // Against what a reader saw last, a stale reading included.
    const double shown = get_master_peak();
    _master_peak = level;
    _last_read = _opt.clock();
    if (_peak_moves_a_bar(shown, level)) _peak_listeners.notify();
    chunk.clear();
    if (eof) break;
    const double now = _opt.clock();
    if (now - last_check > _opt.sink_check_s) {
      // A listening watch hears a new default output as an event on the server: until it
      // reports one, the answer is known and no pactl needs to start for it.
      const qint64 heard = _server_changes.load();
      if (!_watch_listening.load() || heard != server_seen) {
        server_seen = heard;
        if (_default_sink_name() != sink) break;
      }
      last_check = now;
    }
  }
  _forget_child(&_parec_pid);
  parec.terminate();
  if (!_stop.load()) _wait(_opt.reopen_ms);
}

// Keeps a `pactl subscribe` child so that the master sync reads the default output only after
// it changed, rather than starting two pactl runs every second. The sound server going or
// coming counts as a change too: while there is none the count stands still, so nothing is
// read for nothing, and the child is tried again after a pause that doubles up to its limit.
void LinuxAudio::_watch_loop() {
  pthread_setname_np(pthread_self(), "audio-watch");
  int pause = _opt.watch_retry_ms;
  bool told_gone = false;  // the count moved since the last subscription stopped listening
  while (!_stop.load()) {
    bool listened = false;
    qint64 lived_ms = 0;
    run_contained([&] { lived_ms = _watch_pass(&listened); }, QStringLiteral("[LinuxAudio] change watch"));
    // Deaf from here until the next subscription listens (a pass that failed half-way too).
    if (_watch_listening.exchange(false)) ++_server_changes;
    if (_stop.load()) break;
    if (listened || !told_gone) {
      _master_changes = ++_changes_heard;
      told_gone = true;
    }
    ++_watch_passes;
    const bool lived = lived_ms >= 5 * _opt.watch_settle_ms;
    if (lived) pause = _opt.watch_retry_ms;
    _wait(pause);
    if (!lived) pause = std::min(pause * 2, _opt.watch_retry_max_ms);
  }
}

qint64 LinuxAudio::_watch_pass(bool* listened) {
  ToolStream sub;
  if (!_start_child(sub, _pactl, {QStringLiteral("subscribe")}, &_watch_pid)) return 0;
  const ForgetChild forget{this, &_watch_pid};
  const auto started = std::chrono::steady_clock::now();
  const auto listened_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  bool listening = false;
  QByteArray pending;
  while (!_stop.load()) {
    bool eof = false;
    // Asleep until an event comes (shutdown ends the child); first only until it counts as
    // listening.
    pending += sub.read_available(listening ? 60000 : _opt.watch_settle_ms, &eof);
    // The child prints nothing once it is subscribed; one that is still there after a while
    // is listening, provided the server answers: a loaded machine can take longer than the
    // while for pactl to find there is no server at all. The count then moves on, so a
    // reading taken before it listened is taken again.
    if (!listening && !eof && listened_ms() >= _opt.watch_settle_ms &&
        run_tool(_pactl, {QStringLiteral("info")}, _opt.pactl_timeout_ms).ok()) {
      listening = true;
      *listened = true;
      _master_changes = ++_changes_heard;
      ++_server_changes;
      _watch_listening = true;
    }
    for (int nl = pending.indexOf('\n'); nl >= 0; nl = pending.indexOf('\n')) {
      const QByteArray line = pending.left(nl);
      pending.remove(0, nl + 1);
      // "Event 'change' on sink #0", "Event 'change' on server #-1" (a new default output).
      if (line.contains(" on sink ") || line.contains(" on server")) {
        ++_changes_heard;
        if (listening) _master_changes = _changes_heard;
      }
      if (line.contains(" on server")) ++_server_changes;
    }
    if (pending.size() > 65536) pending.clear();  // no line end from a broken child
    if (eof) break;
  }
  _forget_child(&_watch_pid);
  sub.terminate();
  return static_cast<qint64>(listened_ms());
}

}  // namespace ostrel
