// The "active window" slider target on a real X server with a window manager: the focused
// window belongs to a process that plays a stream on a private PulseAudio, and the volume
// reaches that stream and no other.
#include "audio/linux_audio.h"
#include "support/child_process.h"
#include "support/pulse_server.h"
#include "support/test_env.h"

#include <QProcess>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test;

namespace {

QString xdotool(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("xdotool"), args);
  if (!p.waitForFinished(ostrel::test::deadline_ms(5000))) {
    p.kill();
    p.waitForFinished(1000);
    return QString();
  }
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

}  // namespace

class TestActiveWindowX11 : public QObject {
  Q_OBJECT

 private slots:
  void focused_window_process_gets_the_volume() {
    OSTREL_REQUIRE_TOOL("pulseaudio");
    OSTREL_REQUIRE_TOOL("pactl");
    OSTREL_REQUIRE_TOOL("paplay");
    OSTREL_REQUIRE_TOOL("xdotool");
    PulseServer pulse;
    QString error;
    QVERIFY2(pulse.start(&error), qPrintable(error));

    // Another application plays too; it must keep its volume.
    QTemporaryDir dir;
    const QString wav = dir.path() + QStringLiteral("/tone.wav");
    QVERIFY(write_tone_wav(wav, 60.0, 0.5));
    ToneStream other;
    QVERIFY(other.start(wav, QStringLiteral("Other Player"), QStringLiteral("other-player")));
    const QString other_index = other.wait_index(QStringLiteral("other-player"));
    QVERIFY(!other_index.isEmpty());

    ChildProcess window;
    const QString log = dir.path() + QStringLiteral("/window.log");
    QVERIFY(window.start(QStringLiteral(WINDOW_TONE), {QStringLiteral("Tone Window")}, {}, log));
    QString index;
    QVERIFY2(window.wait_ready([&] {
      index = PulseServer::sink_input_with(QStringLiteral("ostrel-window-tone"));
      return !index.isEmpty();
    }, 15000), "the window's stream did not appear");
    // openbox focuses a new window; ask for it all the same, in case something else has focus.
    xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--name"), QStringLiteral("^Tone Window$"),
             QStringLiteral("windowactivate"), QStringLiteral("--sync")});
    QVERIFY(wait_until([] {
      return xdotool({QStringLiteral("getactivewindow"), QStringLiteral("getwindowname")}) == QLatin1String("Tone Window");
    }, 10000));

    // The runs' time-outs only bound a hang here: a loaded machine may take seconds to start them.
    QCOMPARE(_linux_active_app_name(30000), QStringLiteral("ostrel-window-tone"));
    LinuxAudioOptions o;
    o.start_monitor = false;
    o.pactl_timeout_ms = 30000;
    LinuxAudio audio(o);
    audio.set_active_window(0.35);
    QCOMPARE(PulseServer::sink_input_volume(index), 35);
    QCOMPARE(PulseServer::sink_input_volume(other_index), 100);
    window.stop(2000);
    other.stop();
  }
};

OSTREL_QTEST_CORE_MAIN(TestActiveWindowX11)
#include "test_active_window_x11.moc"
