/*
 * Runs a private PulseAudio daemon with a null sink and a null source, and plays generated tones
 * into it. start() launches the daemon, waits until `pactl info` answers and only then makes the
 * null devices the defaults. Queries go through pactl() and parse its text. A ToneStream plays a
 * WAV file with paplay under a chosen client name, and wait_index() finds the stream by searching
 * the listed sink inputs for a text.
 */
#include "support/pulse_server.h"

#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QtEndian>

#include <cmath>

namespace ostrel::test {

PulseServer::~PulseServer() { stop(); }

bool PulseServer::start(QString* error) {
  // Failures after the launch leave a daemon behind, so each one goes through stop(); `error` may
  // be null.
  auto fail = [&](const QString& why) {
    if (error) *error = why;
    stop();
    return false;
  };
  const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
  const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
  // The daemon's socket lives in the runtime folder, so one outside the temporary folder is
  // refused to keep off the user's own sound server.
  if (runtime.isEmpty() || home.isEmpty() || !runtime.startsWith(QDir::tempPath()))
    return fail(QStringLiteral("no private XDG_RUNTIME_DIR (TestEnv sets one)"));
  // Never reach a server named by the caller's environment.
  qunsetenv("PULSE_SERVER");
  qunsetenv("PULSE_RUNTIME_PATH");
  const QString log = home + QStringLiteral("/pulseaudio.log");
  // `-n` skips the default start-up script, so just the modules named here are loaded, and an idle
  // time of -1 keeps the daemon up while no client is connected.
  const QStringList args{QStringLiteral("--daemonize=no"),
                         QStringLiteral("--exit-idle-time=-1"),
                         QStringLiteral("--disallow-exit"),
                         QStringLiteral("-n"),
                         QStringLiteral("--load=module-native-protocol-unix"),
                         QStringLiteral("--load=module-null-sink sink_name=%1").arg(QLatin1String(kSink)),
                         QStringLiteral("--load=module-null-source source_name=%1").arg(QLatin1String(kSource))};
  if (!_proc.start(QStringLiteral("pulseaudio"), args, {}, log)) return fail(QStringLiteral("pulseaudio did not start"));
  const bool up = _proc.wait_ready([] { return !pactl({QStringLiteral("info")}).isEmpty(); }, 15000);
  if (!up) {
    QFile f(log);
    f.open(QIODevice::ReadOnly);
    return fail(QStringLiteral("pulseaudio not ready: ") + QString::fromUtf8(f.readAll()).right(800));
  }
  pactl({QStringLiteral("set-default-sink"), QLatin1String(kSink)});
  pactl({QStringLiteral("set-default-source"), QLatin1String(kSource)});
  return true;
}

void PulseServer::stop() { _proc.stop(3000); }

QString PulseServer::pactl(const QStringList& args) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The parsers look for English labels such as `Sink Input #` and `Volume:`, which a translated
  // pactl would not print.
  env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
  p.setProcessEnvironment(env);
  p.start(QStringLiteral("pactl"), args);
  if (!p.waitForFinished(deadline_ms(5000))) {
    p.kill();
    // Waits for the killed process to end, so that QProcess is not destroyed while it still runs.
    p.waitForFinished(1000);
    return QString();
  }
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return QString();
  return QString::fromUtf8(p.readAllStandardOutput());
}

int PulseServer::volume_pct(const QString& get_cmd, const QString& name) {
  const QString out = pactl({get_cmd, name});
  // The first percentage is the first channel's: `front-left: 32768 / 50% / -18.06 dB` gives 50. A
  // failed pactl leaves an empty text, which gives -1.
  const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("(\\d+)%")).match(out);
  return m.hasMatch() ? m.captured(1).toInt() : -1;
}

namespace {
// Blocks of `pactl list sink-inputs`, keyed by index.
QList<QPair<QString, QString>> sink_input_blocks() {
  QList<QPair<QString, QString>> out;
  const QString text = PulseServer::pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")});
  // Each piece starts right after the marker, so its first line is the index: `42`, a line break
  // and the details become the pair of "42" and the whole piece.
  for (const QString& block : text.split(QStringLiteral("Sink Input #"), Qt::SkipEmptyParts)) {
    const int nl = block.indexOf(QLatin1Char('\n'));
    if (nl < 0) continue;
    out.append({block.left(nl).trimmed(), block});
  }
  return out;
}
}  // namespace

QString PulseServer::sink_input_with(const QString& needle) {
  // The search covers the whole block, so the needle may match a client name, a binary or another
  // property; the first match wins.
  for (const auto& b : sink_input_blocks()) {
    if (b.second.contains(needle, Qt::CaseInsensitive)) return b.first;
  }
  return QString();
}

int PulseServer::sink_input_volume(const QString& index) {
  for (const auto& b : sink_input_blocks()) {
    if (b.first != index) continue;
    // `[^\n]*?` stays on the Volume line and takes as little as it can, which again picks the
    // first channel.
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("Volume:[^\\n]*?(\\d+)%")).match(b.second);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
  }
  return -1;
}

bool write_tone_wav(const QString& path, double seconds, double amplitude, double hz) {
  const quint32 rate = 44100;
  const quint32 frames = static_cast<quint32>(seconds * rate);
  QByteArray data;
  // Mono 16-bit samples take two bytes a frame: 0.5 seconds is 22050 frames, or 44100 bytes.
  data.resize(static_cast<int>(frames * 2));
  for (quint32 i = 0; i < frames; ++i) {
    const double s = amplitude * std::sin(2.0 * M_PI * hz * i / rate);
    // The amplitude must stay within -1 to 1 to fit 16 bits; 0.5 peaks at 16383.
    qToLittleEndian<qint16>(static_cast<qint16>(s * 32767.0), data.data() + 2 * i);
  }
  QByteArray hdr;
  auto u32 = [&](quint32 v) { char b[4]; qToLittleEndian(v, b); hdr.append(b, 4); };
  auto u16 = [&](quint16 v) { char b[2]; qToLittleEndian(v, b); hdr.append(b, 2); };
  hdr.append("RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 bytes of header less 8 is 36, so 44100
  // bytes of samples give 44136.
  u32(36 + static_cast<quint32>(data.size()));
  hdr.append("WAVEfmt ");
  // The format chunk has 16 bytes in a fixed order: PCM, channels, sample rate, bytes per second,
  // bytes per frame, bits per sample.
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  hdr.append("data");
  u32(static_cast<quint32>(data.size()));
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  return f.write(hdr) == hdr.size() && f.write(data) == data.size();
}

bool ToneStream::start(const QString& wav, const QString& client_name, const QString& process_binary) {
  return _proc.start(QStringLiteral("paplay"),
                     {QStringLiteral("--client-name=") + client_name,
                      QStringLiteral("--property=application.process.binary=") + process_binary, wav});
}

QString ToneStream::wait_index(const QString& needle, int timeout_ms) {
  QString index;
  // paplay needs a moment to connect after start() returns, so the list is asked again until the
  // stream appears; after a timeout the index is still empty.
  wait_until([&] {
    index = PulseServer::sink_input_with(needle);
    return !index.isEmpty();
  }, timeout_ms, 50);
  return index;
}

}  // namespace ostrel::test
