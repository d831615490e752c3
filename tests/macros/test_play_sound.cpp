// Sound clips through a real player on a private PulseAudio with a null sink.
#include "macro_fakes.h"
#include "macros/input_simulation.h"
#include "support/child_process.h"
#include "support/test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QtEndian>
#include <QtTest>

using namespace ostrel;

namespace {

// Runs pactl to its end and returns what it printed. A time-out, a failed start and a non-zero
// exit code all give an empty string, so an empty result can mean no output or no answer.
QString pactl(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("pactl"), args);
  if (!p.waitForFinished(ostrel::test::deadline_ms(5000))) {
    p.kill();
    p.waitForFinished(1000);
    return QString();
  }
  return p.exitCode() == 0 ? QString::fromUtf8(p.readAllStandardOutput()) : QString();
}

// Mono 16-bit 8 kHz silence of `seconds`.
void write_wav(const QString& path, double seconds) {
  // Two bytes per sample: 20 seconds give 160000 samples and 320000 data bytes.
  const quint32 rate = 8000, samples = quint32(rate * seconds), data = samples * 2;
  QByteArray b;
  auto u32 = [&](quint32 v) { char c[4]; qToLittleEndian(v, c); b.append(c, 4); };
  auto u16 = [&](quint16 v) { char c[2]; qToLittleEndian(v, c); b.append(c, 2); };
  // The RIFF size leaves out its own first 8 bytes, so the 44-byte header adds 36 to the data.
  b.append("RIFF"); u32(36 + data); b.append("WAVEfmt "); u32(16); u16(1); u16(1); u32(rate); u32(rate * 2);
  u16(2); u16(16); b.append("data"); u32(data); b.append(QByteArray(int(data), '\0'));
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write(b);
}

}  // namespace

class TestPlaySound : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    OSTREL_REQUIRE_TOOL("pulseaudio");
    OSTREL_REQUIRE_TOOL("pactl");
    OSTREL_REQUIRE_TOOL("paplay");
    const QString sock = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR")) + "/pulse-test.sock";
    // The variables must be set before the daemon and any client start, since both inherit them;
    // PULSE_SERVER then sends every client to the private socket.
    qunsetenv("PULSE_RUNTIME_PATH");
    qputenv("PULSE_SERVER", QFile::encodeName("unix:" + sock));
    // With -n the default startup script is skipped, so only the two modules loaded here exist.
    const QStringList args{"--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n",
                           "--load=module-native-protocol-unix socket=" + sock + " auth-anonymous=1",
                           "--load=module-null-sink sink_name=ostrel_null"};
    QVERIFY(pulse.start("pulseaudio", args, {}, QDir::homePath() + "/pulse.log"));
    // A started process is not yet a listening one, so an answered "info" request marks readiness.
    QVERIFY2(pulse.wait_ready([] { return !pactl({"info"}).isEmpty(); }, 15000), "pulseaudio did not come up");
  }
  void cleanupTestCase() { pulse.stop(); }

  void clip_plays_without_waiting() {
    const QString wav = QDir::homePath() + "/clip 1.wav";
    // The clip outlasts the 10 second wait below, so it cannot end before it is seen.
    write_wav(wav, 20.0);
    QVERIFY(pactl({"list", "short", "sink-inputs"}).trimmed().isEmpty());
    _play_sound(wav);
    // Started, not waited for: the clip plays after the call came back (one that waited for it
    // would find it over).
    QVERIFY(test::wait_until([] { return !pactl({"list", "short", "sink-inputs"}).trimmed().isEmpty(); }, 10000, 50));
  }

  void missing_or_empty_path() {
    test::LogCapture log;
    _play_sound("");
    // An empty path is skipped silently, while a missing file is logged with its path.
    QVERIFY(log.messages().isEmpty());
    const QString missing = QDir::homePath() + "/nope.wav";
    _play_sound(missing);
    QVERIFY(log.contains("play_sound: file not found: " + missing));
  }

 private:
  test::ChildProcess pulse;
};

OSTREL_QTEST_CORE_MAIN(TestPlaySound)
#include "test_play_sound.moc"
