#pragma once
// A private PulseAudio for audio tests: a null sink "ostrel_null" (the default output) and a
// null source "ostrel_mic" (the default input), on the socket under this test's private
// XDG_RUNTIME_DIR, stopped by process id. Tone streams are paplay children with chosen
// client names and process binaries.
#include "support/child_process.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace ostrel::test {

class PulseServer {
 public:
  PulseServer() = default;
  ~PulseServer();

  // Starts the server and waits until pactl answers. False (with `error`) when it cannot.
  bool start(QString* error = nullptr);
  void stop();
  bool running() const { return _proc.running(); }
  qint64 pid() const { return _proc.pid(); }

  // pactl under LC_ALL=C; the standard output, or "" when it failed.
  static QString pactl(const QStringList& args);
  // Volume in percent of the first channel of `pactl <get-cmd> <name>`, or -1.
  static int volume_pct(const QString& get_cmd, const QString& name);
  // The sink-input index whose properties mention `needle` (case-insensitive), or "".
  static QString sink_input_with(const QString& needle);
  // The volume (percent, first channel) of sink input `index`, or -1.
  static int sink_input_volume(const QString& index);

  static constexpr const char* kSink = "ostrel_null";
  static constexpr const char* kSource = "ostrel_mic";

 private:
  ChildProcess _proc;
};

// A WAV file of a sine tone (mono, 16-bit, 44.1 kHz).
bool write_tone_wav(const QString& path, double seconds, double amplitude = 0.8, double hz = 440.0);

// One paplay stream; stopped by pid when destroyed.
class ToneStream {
 public:
  bool start(const QString& wav, const QString& client_name, const QString& process_binary);
  void stop() { _proc.stop(500); }
  // Waits until the server lists the stream; its index, or "" after `timeout_ms`.
  QString wait_index(const QString& needle, int timeout_ms = 10000);

 private:
  ChildProcess _proc;
};

}  // namespace ostrel::test
