#include "audio/linux_audio.h"

#include "audio/tool_process.h"
#include "core/log.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <unistd.h>

namespace ostrel {

namespace {
constexpr int kChunkBytes = 960;  // 480 samples: 40 ms of 12 kHz mono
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
}

LinuxAudio::~LinuxAudio() { shutdown(); }

void LinuxAudio::shutdown() {
  {
    std::lock_guard<std::mutex> lock(_wait_mutex);
    _stop = true;
  }
  _wait_cv.notify_all();
  if (_monitor.joinable() && _monitor.get_id() != std::this_thread::get_id()) _monitor.join();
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

void LinuxAudio::invalidate_caches() { _streams.clear(); }

bool LinuxAudio::_wait(int ms) {
  std::unique_lock<std::mutex> lock(_wait_mutex);
  _wait_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return _stop.load(); });
  return !_stop.load();
}

void LinuxAudio::_peak_monitor_loop() {
  while (!_stop.load()) {
    run_contained([this] { _monitor_pass(); }, QStringLiteral("[LinuxAudio] peak monitor"));
  }
}

// One life of the parec child: open the monitor source of the default output, read chunks
// until the stream ends, the default output changes or shutdown is asked for.
void LinuxAudio::_monitor_pass() {
  const QString sink = _default_sink_name();
  if (sink.isEmpty()) {
    _wait(_opt.retry_ms);
    return;
  }
  ToolStream parec;
  const QStringList args{QStringLiteral("-d"), sink + QStringLiteral(".monitor"), QStringLiteral("--format=s16le"),
                         QStringLiteral("--rate=12000"), QStringLiteral("--channels=1"), QStringLiteral("--raw")};
  if (!parec.start(_parec, args)) {
    _wait(_opt.retry_ms);
    return;
  }
  // The peak keeps "no value" until a chunk was read: a monitor that starts but never
  // delivers must not show the deck an empty bar.
  double level = 0.0;
  double last_check = _opt.clock();
  QByteArray chunk;
  while (!_stop.load()) {
    bool eof = false;
    // Short reads keep shutdown prompt; a chunk is only used once it is whole (or at EOF).
    chunk += parec.read_up_to(kChunkBytes - chunk.size(), 100, &eof);
    if (chunk.size() < kChunkBytes && !eof) continue;
    if (chunk.size() < 2) break;
    level = _smooth_level(level, _chunk_peak(chunk));
    _master_peak = level;
    _last_read = _opt.clock();
    chunk.clear();
    if (eof) break;
    const double now = _opt.clock();
    if (now - last_check > _opt.sink_check_s) {
      if (_default_sink_name() != sink) break;
      last_check = now;
    }
  }
  parec.terminate();
  if (!_stop.load()) _wait(_opt.reopen_ms);
}

}  // namespace ostrel
