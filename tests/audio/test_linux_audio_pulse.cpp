// The Linux backend and the master sync against a private PulseAudio server: every volume and
// mute the backend sets is read back with pactl.
#include "audio/linux_audio.h"
#include "audio/master_volume_sync.h"
#include "audio/meter_poll_worker.h"
#include "core/file_config.h"
#include "core/settings.h"
#include "fake_audio.h"
#include "support/pulse_server.h"
#include "support/test_env.h"
#include "support/thread_sleeps.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtTest>

#include <algorithm>
#include <thread>

#include <unistd.h>

using namespace ostrel;
using namespace ostrel::test;

class TestLinuxAudioPulse : public QObject {
  Q_OBJECT

  PulseServer _pulse;
  QString _wav;
  QTemporaryDir _dir;

  // The write calls the parec this process started has made so far (its output, one call a
  // block it hands over, and little else); -1 when none runs.
  static qint64 parec_writes() {
    const QDir proc(QStringLiteral("/proc"));
    const QString me = QString::number(::getpid());
    for (const QString& pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      QFile stat(proc.filePath(pid + QStringLiteral("/stat")));
      if (!stat.open(QIODevice::ReadOnly)) continue;
      const QByteArray all = stat.readAll();
      const int name_end = all.lastIndexOf(')');
      if (!all.contains("(parec)") || name_end < 0) continue;
      // After the name: state, then the parent's id.
      if (all.mid(name_end + 2).split(' ').value(1) != me.toLatin1()) continue;
      QFile io(proc.filePath(pid + QStringLiteral("/io")));
      if (!io.open(QIODevice::ReadOnly)) return -1;
      for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("syscw:")) return line.mid(6).trimmed().toLongLong();
    }
    return -1;
  }

  static LinuxAudioOptions no_monitor() {
    LinuxAudioOptions o;
    o.start_monitor = false;
    // Here the runs' time-out only bounds a hang: a loaded machine may take seconds to start pactl.
    o.pactl_timeout_ms = 30000;
    return o;
  }

  // The real `tool` behind a wrapper on PATH that logs each run's arguments to <tool>.log.
  void wrap_tool(const QString& tool) {
    const QString real = QStandardPaths::findExecutable(tool);
    QVERIFY(!real.isEmpty());
    const QString bin = _dir.path() + QStringLiteral("/bin");
    QVERIFY(QDir().mkpath(bin));
    QFile f(bin + QLatin1Char('/') + tool);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1'\nexec '%2' \"$@\"\n").arg(tool_log(tool), real).toUtf8());
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  QString tool_log(const QString& tool) const { return _dir.path() + QLatin1Char('/') + tool + QStringLiteral(".log"); }
  // The logged runs of `tool` whose arguments start with `args`.
  int runs(const QString& tool, const QString& args) const {
    QFile f(tool_log(tool));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(args); }));
  }
  // The count of `runs` once no new run came for `quiet_ms` (a busy machine can be late with
  // one still owed), or -1 when runs kept coming for `limit_ms`.
  int settled_runs(const QString& tool, const QString& args, int quiet_ms = 1000, int limit_ms = 15000) const {
    QElapsedTimer total, quiet;
    total.start();
    quiet.start();
    int last = runs(tool, args);
    while (total.elapsed() < limit_ms) {
      QTest::qWait(50);
      const int now = runs(tool, args);
      if (now != last) {
        last = now;
        quiet.restart();
      } else if (quiet.elapsed() >= quiet_ms) {
        return last;
      }
    }
    return -1;
  }
  // The wrappers go first on PATH for the life of this object.
  struct WrappedPath {
    QByteArray old = qgetenv("PATH");
    explicit WrappedPath(const QString& bin) { qputenv("PATH", QFile::encodeName(bin) + ':' + old); }
    ~WrappedPath() { qputenv("PATH", old); }
  };

 private slots:
  void initTestCase() {
    OSTREL_REQUIRE_TOOL("pulseaudio");
    OSTREL_REQUIRE_TOOL("pactl");
    OSTREL_REQUIRE_TOOL("parec");
    OSTREL_REQUIRE_TOOL("paplay");
    QString error;
    QVERIFY2(_pulse.start(&error), qPrintable(error));
    _wav = _dir.path() + QStringLiteral("/tone.wav");
    QVERIFY(write_tone_wav(_wav, 60.0, 0.8));
  }
  void cleanupTestCase() { _pulse.stop(); }

  void master_volume_and_mute() {
    LinuxAudio a(no_monitor());
    for (int p : {42, 57, 29, 100, 0}) {
      a.set_master(p / 100.0);
      QCOMPARE(PulseServer::volume_pct(QStringLiteral("get-sink-volume"), QStringLiteral("@DEFAULT_SINK@")), p);
      QCOMPARE(a.get_master(), p / 100.0);
    }
    a.set_master(1.7);
    QCOMPARE(a.get_master(), 1.0);
    a.mute_master(true);
    QVERIFY(PulseServer::pactl({QStringLiteral("get-sink-mute"), QStringLiteral("@DEFAULT_SINK@")}).contains("yes"));
    QCOMPARE(a.get_master_mute(), true);
    a.mute_master(false);
    QVERIFY(PulseServer::pactl({QStringLiteral("get-sink-mute"), QStringLiteral("@DEFAULT_SINK@")}).contains("no"));
    QCOMPARE(a.get_master_mute_state(), 0);
    a.set_mic(0.77);
    QCOMPARE(PulseServer::volume_pct(QStringLiteral("get-source-volume"), QStringLiteral("@DEFAULT_SOURCE@")), 77);
    a.set_mic(-0.2);
    QCOMPARE(PulseServer::volume_pct(QStringLiteral("get-source-volume"), QStringLiteral("@DEFAULT_SOURCE@")), 0);
  }

  void per_application_volume() {
    ToneStream game, browser1, browser2;
    QVERIFY(game.start(_wav, QStringLiteral("FakeGame"), QStringLiteral("fakegame.bin")));
    QVERIFY(browser1.start(_wav, QStringLiteral("Firefox"), QStringLiteral("firefox-bin")));
    QVERIFY(browser2.start(_wav, QStringLiteral("Firefox"), QStringLiteral("firefox-bin")));
    const QString g = game.wait_index(QStringLiteral("fakegame.bin"));
    QVERIFY(!g.isEmpty());
    QStringList fx;
    QVERIFY(wait_until([&] {
      fx.clear();
      const QString text = PulseServer::pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")});
      for (const QString& block : text.split(QStringLiteral("Sink Input #"), Qt::SkipEmptyParts)) {
        if (block.contains(QLatin1String("firefox-bin"))) fx << block.left(block.indexOf('\n')).trimmed();
      }
      return fx.size() == 2;
    }, 10000, 50));

    LinuxAudio a(no_monitor());
    // By keyword: both streams of the browser, not the game.
    a.set_app({QStringLiteral("Firefox.EXE")}, 0.3);
    QCOMPARE(PulseServer::sink_input_volume(fx[0]), 30);
    QCOMPARE(PulseServer::sink_input_volume(fx[1]), 30);
    QCOMPARE(PulseServer::sink_input_volume(g), 100);
    // By process name (a substring match after ".exe" is removed).
    a.set_app_by_name(QStringLiteral("FakeGame.bin"), 0.57);
    QCOMPARE(PulseServer::sink_input_volume(g), 57);
    QCOMPARE(PulseServer::sink_input_volume(fx[0]), 30);
    a.set_app({QStringLiteral("nothing-plays-this")}, 0.1);
    QCOMPARE(PulseServer::sink_input_volume(g), 57);
  }

  void peak_rises_while_a_tone_plays() {
    PulseServer::pactl({QStringLiteral("set-sink-volume"), QStringLiteral("@DEFAULT_SINK@"), QStringLiteral("100%")});
    PulseServer::pactl({QStringLiteral("set-sink-mute"), QStringLiteral("@DEFAULT_SINK@"), QStringLiteral("0")});
    LinuxAudio a;
    QVERIFY(a.monitor_running());
    // Silence first: the monitor reads zero samples, which is a real reading.
    QVERIFY(wait_until([&] { return a.get_master_peak() >= 0.0; }, 15000, 20));
    QVERIFY(a.get_master_peak() < 0.05);
    ToneStream tone;
    QVERIFY(tone.start(_wav, QStringLiteral("Tone"), QStringLiteral("tone.bin")));
    QVERIFY2(wait_until([&] { return a.get_master_peak() > 0.3; }, 20000, 20), "no peak while the tone plays");
    // And it stays there while the tone goes on: the level moves with every chunk, it does not
    // jump once per large block and read as silence in between.
    int low = 0;
    for (int i = 0; i < 60; ++i) {
      QTest::qWait(50);
      if (a.get_master_peak() <= 0.3) ++low;
    }
    QVERIFY2(low == 0, qPrintable(QStringLiteral("%1 of 60 readings low while the tone plays").arg(low)));
    tone.stop();
    QVERIFY(wait_until([&] { return a.get_master_peak() < 0.05; }, 20000, 20));
  }

  void device_master_volume_is_exact_and_not_echoed() {
    auto owned = std::make_shared<LinuxAudio>(no_monitor());
    LinuxAudio& a = *owned;
    FakeHost host;
    double now = 0.0;
    MasterVolumeSync sync(owned, &host);
    sync.set_clock([&] { return now; });
    // The backend work runs off the GUI thread: each step waits for it and its answer.
    auto settle = [&] {
      QVERIFY(wait_until([&] { return !sync._backend_busy(); }, 10000));
      QCoreApplication::processEvents();
    };
    auto poll = [&] {
      sync._poll_master_sync();
      settle();
    };
    a.set_master(0.3);
    poll();
    host.take();
    sync._on_master_vol_changed(57);
    settle();
    QCOMPARE(PulseServer::volume_pct(QStringLiteral("get-sink-volume"), QStringLiteral("@DEFAULT_SINK@")), 57);
    now += 1.1;
    poll();
    QVERIFY(host.take().isEmpty());  // the system shows what the device asked for
    sync._on_master_mute_changed(1);
    settle();
    now += 1.1;
    poll();
    QVERIFY(host.take().isEmpty());
    QCOMPARE(a.get_master_mute(), true);
    // A change on the computer reaches the device once.
    PulseServer::pactl({QStringLiteral("set-sink-volume"), QStringLiteral("@DEFAULT_SINK@"), QStringLiteral("55%")});
    PulseServer::pactl({QStringLiteral("set-sink-mute"), QStringLiteral("@DEFAULT_SINK@"), QStringLiteral("0")});
    poll();
    poll();
    QCOMPARE(host.take(), (QStringList{"SET_MASTER_VOL=55", "SET_MASTER_MUTE,0"}));
  }
  // With a sound server the backend keeps a `pactl subscribe` and the sync reads the default
  // output only after a change was heard: at rest no reading starts, a change made on the
  // computer still reaches the device within about a second, a server that goes is read once
  // and not again while there is none, and one that comes back is heard of and read. pactl is
  // the real one, behind a wrapper that logs each run.
  void master_sync_reads_only_after_a_change() {
    wrap_tool(QStringLiteral("pactl"));
    WrappedPath path(_dir.path() + QStringLiteral("/bin"));
    auto readings = [&] { return runs(QStringLiteral("pactl"), QStringLiteral("get-sink-volume")); };
    PulseServer::pactl({QStringLiteral("set-sink-volume"), QStringLiteral("@DEFAULT_SINK@"), QStringLiteral("40%")});
    PulseServer::pactl({QStringLiteral("set-sink-mute"), QStringLiteral("@DEFAULT_SINK@"), QStringLiteral("0")});

    LinuxAudioOptions o;
    o.pactl_timeout_ms = 30000;
    o.watch_retry_max_ms = 2000;  // the server comes back within the test
    // Every pactl outlives the settle time, as on a loaded machine one that finds no server
    // can: only a server that answers makes a subscription count as listening.
    o.watch_settle_ms = 1;
    auto owned = std::make_shared<LinuxAudio>(o);
    LinuxAudio& a = *owned;
    QVERIFY(a.watch_running());
    QVERIFY(wait_until([&] { return a.master_change_count() >= 0; }, 10000));
    FakeHost host;
    MasterVolumeSync sync(owned, &host);
    sync.set_poll_interval_ms(100);
    sync._start_master_sync();
    QVERIFY(wait_until([&] { return host.lines().size() == 2; }, 5000));
    QCOMPARE(host.take(), (QStringList{"SET_MASTER_VOL=40", "SET_MASTER_MUTE,0"}));

    const int at_rest = readings();
    int rest_passes = 0;
    QObject counting;
    QObject::connect(sync._master_sync_timer, &QTimer::timeout, &counting, [&] { ++rest_passes; });
    QVERIFY(wait_until([&] { return rest_passes >= 15; }, 10000));
    // The last pass's reading, had it begun one, has reached pactl.
    QVERIFY(wait_until([&] { return !sync._backend_busy(); }, 10000));
    // None, or one when the peak monitor's stream opened on the sink meanwhile (a change too).
    QVERIFY2(readings() - at_rest <= 1, qPrintable(QString::number(readings() - at_rest)));

    PulseServer::pactl({QStringLiteral("set-sink-volume"), QStringLiteral("@DEFAULT_SINK@"), QStringLiteral("55%")});
    QVERIFY(wait_until([&] { return host.lines().contains("SET_MASTER_VOL=55"); }, 3000));
    PulseServer::pactl({QStringLiteral("set-sink-mute"), QStringLiteral("@DEFAULT_SINK@"), QStringLiteral("1")});
    QVERIFY(wait_until([&] { return host.lines().contains("SET_MASTER_MUTE,1"); }, 3000));
    QCOMPARE(host.take(), (QStringList{"SET_MASTER_VOL=55", "SET_MASTER_MUTE,1"}));
    QVERIFY(readings() - at_rest <= 4);

    // The server goes: that is a change, and read; while there is none nothing is read.
    // Settled once the watch's ended subscription is counted and the sync has read the count
    // it left (a sink removed as the server went may be a change of its own, read first).
    const qint64 before = a.master_change_count();
    const qint64 passes = a._watch_passes_ended();
    const int up = readings();
    _pulse.stop();
    QVERIFY(wait_until(
        [&] {
          return a._watch_passes_ended() > passes && a.master_change_count() > before && readings() > up &&
                 !sync._backend_busy() && sync._read_change_count() == a.master_change_count();
        },
        10000));
    const int down = readings();
    // Two more tries of the watch with no server behind them, the sync polling all the while.
    const qint64 tries = a._watch_passes_ended();
    QVERIFY(wait_until([&] { return a._watch_passes_ended() >= tries + 2; }, 15000));
    QCOMPARE(readings(), down);
    QString error;
    QVERIFY2(_pulse.start(&error), qPrintable(error));
    PulseServer::pactl({QStringLiteral("set-sink-volume"), QStringLiteral("@DEFAULT_SINK@"), QStringLiteral("33%")});
    QVERIFY(wait_until([&] { return host.lines().contains("SET_MASTER_VOL=33"); }, 5000));
    QVERIFY(wait_until([&] { return a.master_change_count() >= 0; }, 10000));
    PulseServer::pactl({QStringLiteral("set-sink-volume"), QStringLiteral("@DEFAULT_SINK@"), QStringLiteral("44%")});
    QVERIFY(wait_until([&] { return host.lines().contains("SET_MASTER_VOL=44"); }, 3000));

    sync._stop_master_sync();
    QVERIFY(wait_until([&] { return !sync._backend_busy(); }, 10000));
    a.shutdown();
  }

  // While parec delivers nothing (the output suspended) the peak monitor sleeps in its read
  // rather than waking to look for a shutdown, and a shutdown still ends it at once.
  void peak_monitor_sleeps_while_nothing_comes() {
    LinuxAudio a;
    QVERIFY(a.monitor_running());
    QVERIFY(wait_until([&] { return a.get_master_peak() >= 0.0; }, 15000));
    PulseServer::pactl({QStringLiteral("suspend-sink"), QLatin1String(PulseServer::kSink), QStringLiteral("1")});
    // What parec still had on its way when the output stopped may come in the window below, a
    // wake for each block of it: those are counted, not waited out.
    const qint64 before = thread_sleeps(QStringLiteral("peak-monitor"));
    const qint64 writes_before = parec_writes();
    QTest::qWait(2000);  // the window: an absence of wakes over two seconds is what is checked
    const qint64 slept = thread_sleeps(QStringLiteral("peak-monitor")) - before;
    const qint64 written = parec_writes() - writes_before;
    PulseServer::pactl({QStringLiteral("suspend-sink"), QLatin1String(PulseServer::kSink), QStringLiteral("0")});
    QVERIFY(before >= 0);
    QVERIFY(writes_before >= 0);
    QVERIFY2(slept <= written + 3, qPrintable(QStringLiteral("%1 wakes in 2 s for %2 blocks").arg(slept).arg(written)));
    QElapsedTimer t;
    t.start();
    a.shutdown();
    // parec would sleep in its read for as long as the output stays suspended.
    QVERIFY2(t.elapsed() < deadline_ms(2000), qPrintable(QString::number(t.elapsed())));
  }

  // The peak monitor looks the default output up again only once the watch heard a change on
  // the server: at rest no pactl starts for it, and a new default output is still followed.
  void peak_monitor_looks_up_the_output_only_after_a_change() {
    QFile::remove(tool_log(QStringLiteral("pactl")));
    wrap_tool(QStringLiteral("pactl"));
    wrap_tool(QStringLiteral("parec"));
    WrappedPath path(_dir.path() + QStringLiteral("/bin"));
    const QString first = QStringLiteral("-d %1.monitor").arg(QLatin1String(PulseServer::kSink));
    LinuxAudioOptions o;
    o.pactl_timeout_ms = 30000;
    o.sink_check_s = 0.2;  // the check is due at every chunk after this
    LinuxAudio a(o);
    QVERIFY(a.monitor_running());
    QVERIFY(wait_until([&] { return runs(QStringLiteral("parec"), first) == 1 && a.get_master_peak() >= 0.0; }, 15000));
    QVERIFY(wait_until([&] { return a.master_change_count() >= 0; }, 10000));
    // The check owed for the watch's start comes first.
    const int at_rest = settled_runs(QStringLiteral("pactl"), QStringLiteral("get-default-sink"));
    QVERIFY(at_rest >= 0);
    QTest::qWait(2000);
    QCOMPARE(runs(QStringLiteral("pactl"), QStringLiteral("get-default-sink")), at_rest);
    QVERIFY(a.get_master_peak() >= 0.0);  // still reading all the while

    // A sink volume change is no new default output either: heard by the watch, then three
    // times the monitor's check interval for a lookup it must not start.
    const qint64 heard = a.master_change_count();
    PulseServer::pactl({QStringLiteral("set-sink-volume"), QStringLiteral("@DEFAULT_SINK@"), QStringLiteral("70%")});
    QVERIFY(wait_until([&] { return a.master_change_count() > heard; }, 5000));
    QTest::qWait(600);
    QCOMPARE(runs(QStringLiteral("pactl"), QStringLiteral("get-default-sink")), at_rest);

    const QString module = PulseServer::pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                               QStringLiteral("sink_name=ostrel_second")}).trimmed();
    QVERIFY(!module.isEmpty());
    PulseServer::pactl({QStringLiteral("set-default-sink"), QStringLiteral("ostrel_second")});
    const bool followed = wait_until([&] { return runs(QStringLiteral("parec"), QStringLiteral("-d ostrel_second.monitor")) == 1; }, 5000);
    PulseServer::pactl({QStringLiteral("set-default-sink"), QLatin1String(PulseServer::kSink)});
    QVERIFY2(followed, "the monitor did not follow the new default output");
    QVERIFY(wait_until([&] { return runs(QStringLiteral("parec"), first) == 2; }, 5000));
    PulseServer::pactl({QStringLiteral("unload-module"), module});
    a.shutdown();
  }

  // The deck's VU feed on the real backend: in silence the meter loop wakes for the 200 ms
  // keep-alive alone, and a sound starting reaches the deck's METERS line within a chunk or
  // two of the monitor reading it.
  void meter_feed_sleeps_in_silence_and_follows_a_tone() {
    PulseServer::pactl({QStringLiteral("set-sink-volume"), QStringLiteral("@DEFAULT_SINK@"), QStringLiteral("100%")});
    PulseServer::pactl({QStringLiteral("set-sink-mute"), QStringLiteral("@DEFAULT_SINK@"), QStringLiteral("0")});
    auto settings = open_settings();  // in this process's private HOME
    for (int i = 1; i < 4; ++i) _sl_set("ch_mode_" + std::to_string(i), "midi");  // slider 0: the master
    LinuxAudio a;
    QVERIFY(a.monitor_running());
    FakeHost host;
    MeterPollWorker w(&a, settings.get(), &host);
    w.set_enabled(true);
    const QString silent = QStringLiteral("METERS,0,-1,-1,-1");
    QVERIFY(wait_until([&] { return host.lines().contains(silent); }, 15000));
    // Settled in its keep-alive rhythm: two more lines.
    host.take();
    QVERIFY(wait_until([&] { return host.lines().size() >= 2; }, 15000));
    host.take();
    // Ten lines' worth of silence (about two seconds), counted in lines, not in time.
    const qint64 before = thread_sleeps(QStringLiteral("meter-poll"));
    QVERIFY(wait_until([&] { return host.lines().size() >= 10; }, 30000));
    const qint64 wakes = thread_sleeps(QStringLiteral("meter-poll")) - before;
    const QStringList quiet = host.take();
    QVERIFY(before >= 0);
    // A wake a keep-alive line (and one at either end of the window): polling every 33 ms would
    // wake ten times a line.
    QVERIFY2(quiet.size() >= 2, qPrintable(quiet.join(QLatin1Char(' '))));
    QVERIFY2(wakes <= quiet.size() + 2, qPrintable(QStringLiteral("%1 wakes for %2 lines").arg(wakes).arg(quiet.size())));
    QCOMPARE(QSet<QString>(quiet.begin(), quiet.end()), QSet<QString>{silent});

    // The tone, with the keep-alive an hour away: only the monitor's reading of it can wake the
    // loop to show a bar.
    w._set_keep_alive_s(3600);
    QVERIFY(wait_until([&] { return w._sleeping_for_ms() > 60000; }, 5000));
    host.take();
    ToneStream tone;
    QVERIFY(tone.start(_wav, QStringLiteral("Tone"), QStringLiteral("tone.bin")));
    const auto live_line = [&] {
      for (const QString& l : host.lines())
        if (l.section(QLatin1Char(','), 1, 1).toInt() > 0) return true;
      return false;
    };
    QVERIFY2(wait_until(live_line, 20000), "no live bar while the tone plays");
    tone.stop();
    // And back to an empty bar once the level has fallen.
    w._set_keep_alive_s(0.2);
    w.wake();
    host.take();
    QVERIFY(wait_until([&] { return host.lines().contains(silent); }, 5000));
    w.end();
    a.shutdown();
  }
};

OSTREL_QTEST_CORE_MAIN(TestLinuxAudioPulse)
#include "test_linux_audio_pulse.moc"
