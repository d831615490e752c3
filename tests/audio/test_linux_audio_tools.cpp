// The Linux backend against fake pactl, parec and xdotool scripts: exact argument lists,
// the C locale, time-outs, missing tools, odd output, and the peak monitor's rules.
#include "audio/linux_audio.h"
#include "support/child_process.h"
#include "support/test_env.h"
#include "support/thread_state.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <atomic>
#include <csignal>

using namespace ostrel;
using namespace ostrel::test;

namespace {

const char* kSinkInputs = R"(Sink Input #4
	Properties:
		application.name = "FakeGame"
		application.process.binary = "fakegame.bin"
Sink Input #17
	Properties:
		media.name = "Playback"
		application.name = "Firefox"
Sink Input #18
	Properties:
		application.name = "Firefox"
		media.name = "Video"
)";

}  // namespace

class TestLinuxAudioTools : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> _dir;
  QByteArray _old_path;

  QString bin() const { return _dir->path() + QStringLiteral("/bin"); }
  QString file(const QString& name) const { return _dir->path() + QLatin1Char('/') + name; }
  void script(const QString& name, const QString& body) {
    QFile f(bin() + QLatin1Char('/') + name);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n");
    f.write(body.toUtf8());
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  QString read(const QString& name) const {
    QFile f(file(name));
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
  }
  void write(const QString& name, const QByteArray& data) {
    QFile f(file(name));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
  }
  // A pactl that logs every argument list and answers from files in the test folder.
  void logging_pactl() {
    write(QStringLiteral("sink-inputs.txt"), kSinkInputs);
    script(QStringLiteral("pactl"), QStringLiteral(
        "echo \"$*\" >> '%1/pactl.log'\n"
        "case \"$1\" in\n"
        "  list) /bin/cat '%1/sink-inputs.txt' ;;\n"
        "  get-default-sink) /bin/cat '%1/sink.txt' 2>/dev/null ;;\n"
        "  get-sink-volume) echo 'Volume: front-left: 27525 /  42% / -22.61 dB,   front-right: 27525 /  42% / -22.61 dB' ;;\n"
        "  get-sink-mute) if [ \"$LC_ALL\" = C ]; then echo 'Mute: yes'; else echo 'Stumm: ja'; fi ;;\n"
        "esac\n").arg(_dir->path()));
  }
  QStringList pactl_calls() const { return read(QStringLiteral("pactl.log")).split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

 private slots:
  void init() {
    _dir = std::make_unique<QTemporaryDir>();
    QDir().mkpath(bin());
    _old_path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin()));  // only the fakes are on the search path
  }
  void cleanup() {
    qputenv("PATH", _old_path);
    qunsetenv("LC_ALL");
    _dir.reset();
  }

  void exact_command_lines_in_the_c_locale() {
    logging_pactl();
    qputenv("LC_ALL", "de_DE.UTF-8");  // a translated desktop
    double now = 10.0;
    LinuxAudioOptions o;
    o.start_monitor = false;
    o.clock = [&] { return now; };
    LinuxAudio a(o);
    QVERIFY(a.has_pactl());
    a.set_master(0.57);
    a.set_master(1.7);
    a.mute_master(true);
    a.mute_master(false);
    a.set_mic(-0.2);
    QCOMPARE(a.get_master(), 0.42);
    QCOMPARE(a.get_master_mute(), true);  // read as "yes", not "ja"
    a.set_app({QStringLiteral("Firefox.EXE")}, 0.3);
    a.set_app_by_name(QStringLiteral("FAKEGAME.bin"), 0.25);  // stream list from the 1 s cache
    now += 1.5;
    a.set_app({QStringLiteral(""), QStringLiteral(".exe")}, 0.5);  // no keyword left: nothing
    a.set_app({QStringLiteral("nomatch")}, 0.5);
    QCOMPARE(pactl_calls(), (QStringList{
        "set-sink-volume @DEFAULT_SINK@ 57%",
        "set-sink-volume @DEFAULT_SINK@ 100%",
        "set-sink-mute @DEFAULT_SINK@ 1",
        "set-sink-mute @DEFAULT_SINK@ 0",
        "set-source-volume @DEFAULT_SOURCE@ 0%",
        "get-sink-volume @DEFAULT_SINK@",
        "get-sink-mute @DEFAULT_SINK@",
        "list sink-inputs",
        "set-sink-input-volume 17 30%",
        "set-sink-input-volume 18 30%",
        "set-sink-input-volume 4 25%",
        "list sink-inputs",
    }));
    a.invalidate_caches();
    a.set_app({QStringLiteral("fakegame")}, 0.1);
    QCOMPARE(pactl_calls().mid(12), (QStringList{"list sink-inputs", "set-sink-input-volume 4 10%"}));
  }

  void failures_give_no_value() {
    // Non-zero exit: the output does not count.
    script(QStringLiteral("pactl"), QStringLiteral("echo 'Volume: 50%'; echo 'Mute: yes'; exit 1\n"));
    LinuxAudioOptions o;
    o.start_monitor = false;
    {
      LinuxAudio a(o);
      QCOMPARE(a.get_master(), -1.0);
      QCOMPARE(a.get_master_mute_state(), -1);
      QCOMPARE(a.get_master_mute(), false);
    }
    // Odd output.
    script(QStringLiteral("pactl"), QStringLiteral("echo 'Volume: n/a'\n"));
    {
      LinuxAudio a(o);
      QCOMPARE(a.get_master(), -1.0);
    }
    // A hanging tool is cut off after its time-out.
    script(QStringLiteral("pactl"), QStringLiteral("exec /bin/sleep 30\n"));
    {
      o.pactl_timeout_ms = 300;
      LinuxAudio a(o);
      QElapsedTimer t;
      t.start();
      QCOMPARE(a.get_master(), -1.0);
      // The tool sleeps 30 s: one not cut off holds the call as long.
      QVERIFY2(t.elapsed() < test::deadline_below_ms(10000, 30000), "the time-out did not cut the tool off");
    }
  }

  void missing_tools_are_quiet() {
    LinuxAudio a;  // nothing on PATH
    QVERIFY(!a.has_pactl());
    QVERIFY(!a.monitor_running());
    a.set_master(0.5);
    a.set_app({QStringLiteral("x")}, 0.5);
    a.set_active_window(0.5);
    QCOMPARE(a.get_master(), -1.0);
    QCOMPARE(a.get_master_mute(), false);
    QCOMPARE(a.get_master_peak(), -1.0);
    QCOMPARE(a.get_mic_peak(), -1.0);
    QCOMPARE(a.get_app_peak_by_name(QStringLiteral("x")), -1.0);
    QCOMPARE(_linux_active_app_name(), QString());
  }

  // The window class when xdotool can read it; otherwise the name of the process that owns
  // the window (bookworm's xdotool has no getwindowclassname), never the window's title.
  void focused_window_class_then_process() {
    logging_pactl();
    // A process running as "fakegame.bin", whose executable is then removed (an upgrade).
    QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), bin() + QStringLiteral("/fakegame.bin")));
    ChildProcess game;
    QVERIFY(game.start(bin() + QStringLiteral("/fakegame.bin"), {QStringLiteral("60")}));
    const qint64 pid = game.pid();
    QVERIFY(wait_until([&] { return _linux_process_name(pid) == QLatin1String("fakegame.bin"); }, 5000));
    QVERIFY(QFile::remove(bin() + QStringLiteral("/fakegame.bin")));
    QCOMPARE(_linux_process_name(pid), QStringLiteral("fakegame.bin"));

    script(QStringLiteral("xdotool"), QStringLiteral(
        "case \"$2\" in\n"
        "  getwindowclassname) echo 'Unknown command: getwindowclassname' >&2; exit 1 ;;\n"
        "  getwindowpid) echo %1 ;;\n"
        "  *) echo 'FakeGame - Main Menu' ;;\n"
        "esac\n").arg(pid));
    QCOMPARE(_linux_active_app_name(), QStringLiteral("fakegame.bin"));
    LinuxAudioOptions o;
    o.start_monitor = false;
    LinuxAudio a(o);
    a.set_active_window(0.66);
    QCOMPARE(pactl_calls(), (QStringList{"list sink-inputs", "set-sink-input-volume 4 66%"}));

    script(QStringLiteral("xdotool"), QStringLiteral(
        "if [ \"$2\" = getwindowclassname ]; then echo 'Firefox'; exit 0; fi\necho %1\n").arg(pid));
    QCOMPARE(_linux_active_app_name(), QStringLiteral("firefox"));
    // No class and no process (a window without _NET_WM_PID, or odd output): no name, even
    // though the window has a title.
    for (const char* answer : {"exit 1", "echo", "echo 'not a pid'", "echo 0", "echo 999999999"}) {
      script(QStringLiteral("xdotool"), QStringLiteral(
          "case \"$2\" in getwindowclassname) exit 1 ;; getwindowpid) %1 ;; *) echo 'title' ;; esac\n")
          .arg(QLatin1String(answer)));
      QCOMPARE(_linux_active_app_name(), QString());
    }
    script(QStringLiteral("xdotool"), QStringLiteral("echo '   '\n"));
    QCOMPARE(_linux_active_app_name(), QString());
  }

  void peak_monitor_reads_goes_stale_and_ends_its_child() {
    logging_pactl();
    write(QStringLiteral("sink.txt"), "fake_sink\n");
    // One chunk whose loudest sample is 16384 (0.5), then a stall.
    script(QStringLiteral("parec"), QStringLiteral(
        "echo \"$*\" >> '%1/parec.log'\necho $$ >> '%1/parec.pid'\necho \"$PULSE_LATENCY_MSEC\" > '%1/parec.env'\n"
        "printf '\\000\\100'; /usr/bin/head -c 958 /dev/zero\nexec /bin/sleep 60\n").arg(_dir->path()));
    LinuxAudioOptions o;
    auto a = std::make_unique<LinuxAudio>(o);
    QVERIFY(a->monitor_running());
    QVERIFY(wait_until([&] { return a->get_master_peak() == 0.5; }, 10000, 5));
    // Stalled: after the staleness limit the level reads silence, not the last value.
    QVERIFY(wait_until([&] { return a->get_master_peak() == 0.0; }, 10000));
    QCOMPARE(read(QStringLiteral("parec.log")).trimmed(),
             QStringLiteral("-d fake_sink.monitor --format=s16le --rate=12000 --channels=1 --raw"));
    // Chunk by chunk from the server, not in its default blocks of seconds.
    QCOMPARE(read(QStringLiteral("parec.env")).trimmed(), QStringLiteral("40"));
    const pid_t pid = read(QStringLiteral("parec.pid")).trimmed().toInt();
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid, 0), 0);
    QElapsedTimer t;
    t.start();
    a.reset();  // quitting ends the parec child, though it still sleeps
    // A quit that waited for the child would wait out its minute.
    QVERIFY2(t.elapsed() < test::deadline_below_ms(5000, 60000), qPrintable(QString::number(t.elapsed())));
    QVERIFY(::kill(pid, 0) != 0);
  }

  void peak_monitor_follows_the_default_output() {
    logging_pactl();
    write(QStringLiteral("sink.txt"), "first\n");
    script(QStringLiteral("parec"), QStringLiteral(
        "echo \"$2\" >> '%1/parec.log'\n"
        "while :; do /usr/bin/head -c 960 /dev/zero || exit 0; /bin/sleep 0.04; done\n").arg(_dir->path()));
    LinuxAudioOptions o;
    o.sink_check_s = 0.2;
    o.reopen_ms = 50;
    LinuxAudio a(o);
    QVERIFY(wait_until([&] { return a.get_master_peak() == 0.0; }, 10000));
    write(QStringLiteral("sink.txt"), "second\n");
    QVERIFY(wait_until([&] { return read(QStringLiteral("parec.log")).contains(QLatin1String("second.monitor")); }, 10000));
    QVERIFY(read(QStringLiteral("parec.log")).startsWith(QLatin1String("first.monitor")));
  }

  // parec runs but has delivered nothing yet: still no value (the deck hides the bar), not
  // an empty bar, however long that lasts.
  void peak_monitor_before_its_first_chunk_stays_unset() {
    logging_pactl();
    write(QStringLiteral("sink.txt"), "fake_sink\n");
    script(QStringLiteral("parec"), QStringLiteral("echo started >> '%1/parec.log'\nexec /bin/sleep 60\n").arg(_dir->path()));
    std::atomic<double> now{100.0};
    LinuxAudioOptions o;
    o.stale_after_s = 0.1;
    o.clock = [&] { return now.load(); };
    LinuxAudio a(o);
    // The monitor started parec and sleeps in its read.
    QVERIFY(wait_until([&] { return QFile::exists(file(QStringLiteral("parec.log"))) && thread_asleep(thread_named("peak-monitor")); },
                       10000));
    QCOMPARE(a.get_master_peak(), -1.0);
    now = now + 3600.0;  // long past the time a reading goes stale
    QCOMPARE(a.get_master_peak(), -1.0);
  }

  void peak_monitor_without_default_output_stays_unset() {
    logging_pactl();  // no sink.txt: get-default-sink answers nothing
    script(QStringLiteral("parec"), QStringLiteral("echo started >> '%1/parec.log'\n").arg(_dir->path()));
    LinuxAudioOptions o;
    o.retry_ms = 50;
    LinuxAudio a(o);
    // Asked again and again, with no answer each time.
    QVERIFY(wait_until([&] { return pactl_calls().count(QStringLiteral("get-default-sink")) >= 3; }, 10000));
    QCOMPARE(a.get_master_peak(), -1.0);
    QVERIFY(!QFile::exists(file(QStringLiteral("parec.log"))));
  }
};

OSTREL_QTEST_CORE_MAIN(TestLinuxAudioTools)
#include "test_linux_audio_tools.moc"
