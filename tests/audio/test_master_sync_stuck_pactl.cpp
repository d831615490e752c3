// The master-volume sync over the real Linux backend when `pactl` gets stuck: a script on the
// PATH answers from files in the test folder and, while a "hang" file exists, does not answer
// at all (as a wedged sound server does), until the backend's time-out kills it. The window's
// thread goes on meanwhile, and what reaches the device is still right once pactl answers.
#include "audio/linux_audio.h"
#include "audio/master_volume_sync.h"
#include "fake_audio.h"
#include "support/gui_stall_probe.h"
#include "support/test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace ostrel;
using namespace ostrel::test;

class TestMasterSyncStuckPactl : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> _dir;
  QByteArray _old_path;
  FakeHost _host;
  double _now = 100.0;

  QString file(const QString& name) const { return _dir->filePath(name); }
  void write(const QString& name, const QByteArray& data) {
    QFile f(file(name));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
  }
  QString read(const QString& name) const {
    QFile f(file(name));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
  }
  void hang() { write(QStringLiteral("hang"), ""); }
  void answer() { QFile::remove(file(QStringLiteral("hang"))); }
  // The argument lines of every pactl run so far, in order.
  QStringList runs() const { return read(QStringLiteral("pactl.log")).split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
  int runs_of(const QString& command) const {
    int n = 0;
    for (const QString& r : runs()) n += r.startsWith(command) ? 1 : 0;
    return n;
  }
  // Process ids of every pactl run still alive.
  int alive() const {
    int n = 0;
    for (const QString& pid : read(QStringLiteral("pids")).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
      n += ::kill(pid.toInt(), 0) == 0 ? 1 : 0;
    return n;
  }

  std::unique_ptr<MasterVolumeSync> make(const std::shared_ptr<LinuxAudio>& audio) {
    auto s = std::make_unique<MasterVolumeSync>(audio, &_host);
    s->set_clock([this] { return _now; });
    return s;
  }
  static void settle(MasterVolumeSync& s) {
    QVERIFY(wait_until([&] { return !s._backend_busy(); }, 10000));
    QCoreApplication::processEvents();
  }
  static LinuxAudioOptions no_monitor() {
    LinuxAudioOptions o;
    o.start_monitor = false;
    return o;
  }

 private slots:
  void init() {
    _dir = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir().mkpath(file(QStringLiteral("bin"))));
    write(QStringLiteral("vol"), "30");
    write(QStringLiteral("mute"), "0");
    // Stuck runs keep their place in the log: a run is logged before it hangs.
    QFile f(file(QStringLiteral("bin/pactl")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("#!/bin/sh\n"
                           "D='%1'\n"
                           "echo $$ >> \"$D/pids\"\n"
                           "echo \"$*\" >> \"$D/pactl.log\"\n"
                           "while [ -e \"$D/hang\" ]; do sleep 0.02; done\n"
                           "case \"$1\" in\n"
                           "  get-sink-volume) v=$(cat \"$D/vol\"); echo \"Volume: front-left: 1 /  $v% / 0 dB,   "
                           "front-right: 1 /  $v% / 0 dB\" ;;\n"
                           "  get-sink-mute) if [ \"$(cat \"$D/mute\")\" = 1 ]; then echo 'Mute: yes'; else echo "
                           "'Mute: no'; fi ;;\n"
                           "  set-sink-volume) v=\"$3\"; echo \"${v%\\%}\" > \"$D/vol\" ;;\n"
                           "  set-sink-mute) echo \"$3\" > \"$D/mute\" ;;\n"
                           "esac\n")
                .arg(_dir->path())
                .toUtf8());
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    _old_path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(file(QStringLiteral("bin"))) + ':' + _old_path);
    _host.take();
    _host.connected = true;
    _host.paused = false;
  }
  void cleanup() {
    answer();
    QVERIFY(wait_until([] { return _off_gui_running() == 0; }, 10000));
    QCOMPARE(alive(), 0);
    qputenv("PATH", _old_path);
    _dir.reset();
  }

  // The poll's reads: while pactl hangs the window answers, no reading piles up behind the
  // stuck one, and once pactl answers the device hears the state.
  void stuck_reading_leaves_the_window_free() {
    auto audio = std::make_shared<LinuxAudio>(no_monitor());
    QVERIFY(audio->has_pactl());
    auto s = make(audio);
    s->set_poll_interval_ms(100);
    hang();
    GuiStallProbe probe;
    probe.start();
    s->_start_master_sync();
    // One whole time-out of a stuck run (1.5 s) at the least: the volume run was killed at its
    // time-out and the mute run behind it has begun (and hangs too).
    QVERIFY(wait_until([&] { return runs_of(QStringLiteral("get-sink-mute")) >= 1; }, 30000));
    // The window answered all along, however little of the machine it was given; a turn after
    // this one tells of a stall that just ended.
    const int turns = probe.ticks();
    QVERIFY(wait_until([&] { return probe.ticks() > std::max(50, turns + 1); }, 30000));
    probe.stop();
    QVERIFY2(probe.longest_ms() < kStallBoundMs, qPrintable(QStringLiteral("the window stalled %1 ms").arg(probe.longest_ms())));
    // One reading at a time: the volume run that timed out, the mute run behind it.
    QVERIFY2(runs_of(QStringLiteral("get-sink-volume")) <= 2, qPrintable(runs().join(QLatin1Char('|'))));
    QVERIFY(_host.lines().isEmpty());  // a run killed at its time-out reads nothing

    write(QStringLiteral("vol"), "55");
    write(QStringLiteral("mute"), "1");
    answer();
    // The mute run still under way answers first; the next pass reads both.
    QVERIFY(wait_until(
        [&] { return _host.lines().contains("SET_MASTER_VOL=55") && _host.lines().contains("SET_MASTER_MUTE,1"); },
        5000));
    QStringList sent = _host.take();
    sent.sort();
    QCOMPARE(sent, (QStringList{"SET_MASTER_MUTE,1", "SET_MASTER_VOL=55"}));
    s->_stop_master_sync();
    settle(*s);
  }

  // A device change while a reading hangs in pactl for longer than the quiet second: the
  // reading holds the old value and must not be echoed back once it comes.
  void device_change_during_a_reading_wins() {
    auto audio = std::make_shared<LinuxAudio>(no_monitor());
    auto s = make(audio);
    s->_poll_master_sync();
    settle(*s);
    QCOMPARE(_host.take(), (QStringList{"SET_MASTER_VOL=30", "SET_MASTER_MUTE,0"}));

    hang();
    GuiStallProbe probe;
    probe.start();
    const int before = runs_of(QStringLiteral("get-sink-volume"));
    s->_poll_master_sync();
    QVERIFY(wait_until([&] { return runs_of(QStringLiteral("get-sink-volume")) > before; }, 5000));
    s->_on_master_vol_changed(70);
    s->_on_master_mute_changed(1);
    _now += 1.2;  // the quiet second is over while the old reading still hangs
    s->_poll_master_sync();
    answer();  // the stuck reading answers 30 and unmuted, then the device's values are applied
    settle(*s);
    probe.stop();
    QVERIFY(probe.longest_ms() < kStallBoundMs);
    QCOMPARE(read(QStringLiteral("vol")), QStringLiteral("70"));
    QCOMPARE(read(QStringLiteral("mute")), QStringLiteral("1"));
    s->_poll_master_sync();
    settle(*s);
    QCOMPARE(_host.take(), QStringList());
    QCOMPARE(s->_last_synced_vol, 70);
    QCOMPARE(s->_last_synced_mute, 1);
  }

  // The device's own changes wait for pactl off the window's thread, in their order: the last
  // value the device sent is the one the system keeps.
  void device_changes_keep_their_order_off_the_window() {
    auto audio = std::make_shared<LinuxAudio>(no_monitor());
    auto s = make(audio);
    hang();
    GuiStallProbe probe;
    probe.start();
    s->_on_master_vol_changed(20);
    QVERIFY(wait_until([&] { return runs_of(QStringLiteral("set-sink-volume")) == 1; }, 5000));
    for (int v : {40, 60, 80}) s->_on_master_vol_changed(v);
    s->_on_master_mute_changed(1);
    s->_on_master_mute_changed(0);
    // The calls came back while the first run still hangs, the others behind it: calls that ran
    // pactl themselves would each have waited for a time-out and started runs of their own.
    QCOMPARE(runs_of(QStringLiteral("set-sink-volume")), 1);
    QCOMPARE(alive(), 1);
    answer();
    settle(*s);
    probe.stop();
    QVERIFY(probe.longest_ms() < kStallBoundMs);
    QCOMPARE(read(QStringLiteral("vol")), QStringLiteral("80"));
    QCOMPARE(read(QStringLiteral("mute")), QStringLiteral("0"));
    QStringList sets;
    for (const QString& r : runs())
      if (r.startsWith(QLatin1String("set-sink-volume"))) sets << r.section(QLatin1Char(' '), 2);
    // The values the device passed through while pactl hung are not replayed.
    QCOMPARE(sets, (QStringList{"20%", "80%"}));
    QVERIFY(_host.lines().isEmpty());
  }

  // The boot list is built while the reading taken at the deck's identification still hangs:
  // it goes out without the master lines, and the poll sends both once pactl answers.
  void boot_while_the_reading_hangs() {
    auto audio = std::make_shared<LinuxAudio>(no_monitor());
    auto s = make(audio);
    s->_last_synced_vol = 30;  // what the deck was told over the last connection
    s->_last_synced_mute = 0;
    s->set_poll_interval_ms(100);
    hang();
    GuiStallProbe probe;
    probe.start();
    s->deck_identified(QStringLiteral("R5K"));
    QVERIFY(wait_until([&] { return alive() == 1; }, 5000));  // the reading hangs in pactl
    BootContribution boot;
    s->boot(boot);
    s->boot_queued();
    QCOMPARE(boot.master_lines, QStringList());
    answer();
    QVERIFY(wait_until([&] { return _host.lines().size() >= 2; }, 5000));
    probe.stop();
    QVERIFY(probe.longest_ms() < kStallBoundMs);
    QCOMPARE(_host.take(), (QStringList{"SET_MASTER_VOL=30", "SET_MASTER_MUTE,0"}));
    s->_stop_master_sync();
    settle(*s);
  }

  // A stop (the reader goes) or quit while a reading hangs: its pactl is killed at once rather
  // than at its time-out, and nothing is left running.
  void stop_while_a_reading_hangs_data() {
    QTest::addColumn<bool>("quit");
    QTest::newRow("reader stops") << false;
    QTest::newRow("quit") << true;
  }
  void stop_while_a_reading_hangs() {
    QFETCH(bool, quit);
    // pactl's time-out is a minute here, so a stop that waited for it stands apart from one
    // that killed the tool, however loaded the machine.
    constexpr int kToolTimeoutMs = 60000;
    LinuxAudioOptions o = no_monitor();
    o.pactl_timeout_ms = kToolTimeoutMs;
    auto audio = std::make_shared<LinuxAudio>(o);
    auto s = make(audio);
    hang();
    s->_start_master_sync();
    s->_poll_master_sync();
    QVERIFY(wait_until([&] { return alive() == 1; }, 5000));
    QElapsedTimer clock;
    clock.start();
    if (quit) {
      _stop_off_gui_work();
      QCOMPARE(_off_gui_running(), 0);
    } else {
      s->_stop_master_sync();
      QVERIFY(wait_until([&] { return !s->_backend_busy(); }, 5000));
    }
    QVERIFY2(clock.elapsed() < deadline_below_ms(700, kToolTimeoutMs), qPrintable(QStringLiteral("%1 ms").arg(clock.elapsed())));
    QCOMPARE(alive(), 0);
    QCOMPARE(runs_of(QStringLiteral("get-sink-mute")), 0);  // the rest of the reading is given up
    answer();
    QCoreApplication::processEvents();
    QVERIFY(_host.lines().isEmpty());
  }
};

OSTREL_QTEST_CORE_MAIN(TestMasterSyncStuckPactl)
#include "test_master_sync_stuck_pactl.moc"
