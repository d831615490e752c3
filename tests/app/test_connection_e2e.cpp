// The window against a fake deck on a pseudo-terminal: the boot sync, arrival, heartbeat,
// freeze and recovery, the Disconnect latch, and Quit.
#include "app/main_window.h"
#include "session/boot_sync.h"
#include "device/cdc_reader.h"
#include "recording_peers.h"
#include "support/child_process.h"
#include "support/fake_deck.h"
#include "support/test_env.h"

#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>

using namespace ostrel;

namespace {

QStringList without_pings(const QStringList& lines) {
  QStringList out;
  for (const QString& l : lines) {
    if (l != "PING") out << l;
  }
  return out;
}

// The master lines come only with a readable state: the recording stand-in reads both, the
// real program without a sound server neither.
QStringList expected_boot(bool master_readable) {
  QStringList out;
  for (QString l : BootSync::_build_boot_commands()) out << l.chopped(1);
  out << "VER" << "SN";
  if (master_readable) out << "SET_MASTER_VOL=50" << "SET_MASTER_MUTE,0";
  out << "READY";
  return out;
}

// Waits for a line while the GUI thread keeps running the window's timers and signals.
bool seen(const test::FakeDeck& deck, const QString& line, int timeout_ms) {
  return test::wait_until([&] { return deck.count(line) > 0; }, timeout_ms);
}

// Waits for a line of a list the program is still sending. The built program paces its lines
// on its GUI thread, where each step also waits for a repaint of its animated window: on a busy
// machine a list takes as many repaints as it has lines, seconds in all. Only a stall, no new
// line (other than the heartbeat and the meters) for `stall_ms`, fails.
bool seen_while_sending(const test::FakeDeck& deck, const QString& line, int stall_ms) {
  auto sent = [&] {
    int n = 0;
    for (const QString& l : deck.line_texts()) {
      if (l != "PING" && !l.startsWith("METERS,")) ++n;
    }
    return n;
  };
  int last = sent();
  QElapsedTimer quiet;
  quiet.start();
  return test::wait_until([&] {
    if (deck.count(line) > 0) return true;
    const int now = sent();
    if (now != last) {
      last = now;
      quiet.restart();
    }
    return quiet.elapsed() > stall_ms;
  }, 180000) && deck.count(line) > 0;
}

PortInfo port(const QString& name, int iface) {
  PortInfo p;
  p.name = name;
  p.vid = 0x303A;
  p.interface_number = iface;
  return p;
}

struct Rig {
  std::unique_ptr<test::TestEnv> env = std::make_unique<test::TestEnv>();
  test::FakeDeck deck;
  std::unique_ptr<QSettings> settings;
  test::RecordingPeers* peers = nullptr;
  std::unique_ptr<MainWindow> w;
  QList<PortInfo> ports;
  QList<bool> reset_flags;  // reset_on_open() of every reader started

  bool start_deck() { return deck.start(); }
  MainWindow* make(const QList<QPair<QString, QVariant>>& values, MainWindow::Options o = MainWindow::Options()) {
    settings = std::make_unique<QSettings>(env->settings_file(), QSettings::IniFormat);
    for (const auto& kv : values) settings->setValue(kv.first, kv.second);
    auto p = std::make_unique<test::RecordingPeers>();
    peers = p.get();
    peers->master = 0.5;
    o.port_enumerator = [this] { return ports; };
    w = std::make_unique<MainWindow>(settings.get(), std::move(p), o);
    QObject::connect(w->session(), &DeviceSession::reader_started, w.get(),
                     [this](CDCReader* r) { reset_flags << r->reset_on_open(); });
    return w.get();
  }
  int dev_types() const { return deck.count("DEV_TYPE"); }
};

MainWindow::Options fast() {
  MainWindow::Options o;
  o.start_monitoring_ms = 50;
  o.intervals.heartbeat_ms = 100;
  o.intervals.freeze_sec = 0.6;
  o.intervals.reconnect_ms = 300;
  o.intervals.reconnect_start_ms = 50;
  o.intervals.arrival_ms = 100;
  o.intervals.boot_sync_ms = 50;
  return o;
}

}  // namespace

class TestConnectionE2E : public QObject {
  Q_OBJECT
 private slots:
  void boot_sync_in_order_after_the_device_type() {
    Rig r;
    QVERIFY(r.start_deck());
    DeviceSession* s = r.make({{"setup_complete", true}, {"selected_port", r.deck.path()}})->session();
    QVERIFY(seen(r.deck, "READY", 60000));
    const QStringList lines = without_pings(r.deck.line_texts());
    QCOMPARE(lines.first(), QString("DEV_TYPE"));
    QCOMPARE(lines.mid(1), expected_boot(true));
    QVERIFY(test::wait_until([&] { return s->firmware_version() == "1.4.0"; }, 3000));
    QVERIFY(test::wait_until([&] { return s->device_serial() == "OSTREL-FAKE-0001"; }, 3000));
    QCOMPARE(s->device_type(), QString("R5K"));
    QVERIFY(s->device_connected());
    QVERIFY(!s->device_frozen());
    QVERIFY(r.peers->calls.contains("start_master_sync"));
    QVERIFY(r.peers->calls.contains("reset_widget_inventory"));
    // Lower areas write through the session (a line end is added when missing).
    QVERIFY(s->write_device_line("WLIST"));
    QVERIFY(seen(r.deck, "WLIST", 3000));

    // Paced: the lines are spread over at least part of their pauses (41 x 5 ms and more).
    const auto recs = r.deck.lines();
    double first = -1, last = -1;
    for (const auto& l : recs) {
      if (l.text == "LABEL,1,Master") first = l.t;
      if (l.text == "READY") last = l.t;
    }
    QVERIFY2(last - first >= 0.1, qPrintable(QString::number(last - first)));
  }

  // A deck that reports its type twice in a row gets one boot list, not two.
  void two_device_types_in_a_row_give_one_boot_sync() {
    Rig r;
    QVERIFY(r.start_deck());
    MainWindow::Options o = fast();
    o.intervals.boot_sync_ms = 300;
    DeviceSession* s = r.make({{"setup_complete", true}, {"selected_port", r.deck.path()}}, o)->session();
    QVERIFY(seen(r.deck, "DEV_TYPE", 5000));
    r.deck.send_line("DEV_TYPE,R5K");
    QVERIFY(seen(r.deck, "READY", 60000));
    QVERIFY(test::wait_until([&] { return !s->_boot_timer.isActive() && !s->command_queue().busy(); }, 5000));
    const QStringList lines = without_pings(r.deck.line_texts());
    QCOMPARE(lines.count("READY"), 1);
    QCOMPARE(lines.filter(QRegularExpression("^MCSET ")).size(), 24);
    // The handshake's question may be asked again while its answer is on the way (a busy
    // machine): what counts is the one list after it.
    QStringList boot = lines;
    boot.removeAll(QStringLiteral("DEV_TYPE"));
    QCOMPARE(boot.join('\n'), expected_boot(true).join('\n'));
  }

  void other_device_types_get_no_boot_sync() {
    Rig r;
    QVERIFY(r.start_deck());
    r.deck.set_device_type(" Ostrel Deck");
    MainWindow::Options o = fast();
    o.intervals.boot_sync_ms = 0;
    DeviceSession* s = r.make({{"setup_complete", true}, {"selected_port", r.deck.path()}}, o)->session();
    QSignalSpy typed(s, &DeviceSession::device_type_changed);
    QVERIFY(typed.wait(ostrel::test::deadline_ms(5000)));
    QCOMPARE(s->device_type(), QString("Ostrel Deck"));
    // A boot sync would have been scheduled with the type; let every timer due now run.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(s->command_queue().generation(), 0);
    QVERIFY(!r.peers->calls.contains("start_master_sync"));
    QVERIFY(!r.peers->calls.contains("reset_widget_inventory"));
    // The page index still reaches any deck.
    s->_on_macro_page_changed(2);
    QVERIFY(seen(r.deck, "MACROPAGEINDEX=2,4", 3000));
    QCOMPARE(r.deck.count("READY"), 0);
  }

  void arrival_connects_the_firmware_port() {
    Rig r;
    QVERIFY(r.start_deck());
    MainWindow::Options o = fast();
    int polls = 0;
    o.port_enumerator = [&] {
      ++polls;
      return r.ports;
    };
    r.settings = std::make_unique<QSettings>(r.env->settings_file(), QSettings::IniFormat);
    r.settings->setValue("setup_complete", true);
    r.w = std::make_unique<MainWindow>(r.settings.get(), std::make_unique<test::RecordingPeers>(), o);
    DeviceSession* s = r.w->session();
    QVERIFY(test::wait_until([&] { return polls >= 3; }, 5000));
    QVERIFY(!s->_cdc_reader);  // nothing to find yet
    r.ports = {port("/dev/ttyS0-not-ours", -1), port(r.deck.path(), 1)};
    r.ports[0].vid = -1;
    QVERIFY(seen(r.deck, "DEV_TYPE", 5000));
    QCOMPARE(s->selected_port(), r.deck.path());
  }

  void arrival_in_download_mode_keeps_the_previous_port() {
    Rig r;
    QVERIFY(r.start_deck());
    MainWindow::Options o = fast();
    o.start_monitoring_ms = 600000;  // only the arrival poll may connect here
    r.ports = {port("/dev/ostrel-download-mode", 0)};
    MainWindow* w = r.make({{"setup_complete", true}, {"selected_port", r.deck.path()}}, o);
    QVERIFY(seen(r.deck, "DEV_TYPE", 5000));
    QCOMPARE(w->session()->selected_port(), r.deck.path());
  }

  void heartbeat_freeze_and_recovery() {
    Rig r;
    QVERIFY(r.start_deck());
    MainWindow::Options o = fast();
    o.intervals.reconnect_ms = 2000;  // an attempt with a reset pulse takes over a second
    MainWindow* w = r.make({{"setup_complete", true}, {"selected_port", r.deck.path()}}, o);
    DeviceSession* c = w->session();
    QVERIFY(seen(r.deck, "READY", 60000));
    QVERIFY(test::wait_until([&] { return r.deck.count("PING") >= 3; }, 5000));
    QVERIFY(!c->_device_frozen);
    QVERIFY(!c->_recovering);

    r.deck.set_silent(true);
    QVERIFY(test::wait_until([&] { return c->_device_frozen; }, 5000));
    QVERIFY(c->_recovering);
    QVERIFY(c->device_connected());  // not responding, still shown connected
    QVERIFY(c->_auto_recon_timer.isActive());
    // The first attempt reopens the port with a reset pulse: the deck had been talking here.
    QVERIFY(test::wait_until([&] { return r.reset_flags.size() >= 2; }, 8000));
    QCOMPARE(r.reset_flags.at(0), false);
    QCOMPARE(r.reset_flags.at(1), true);
    QVERIFY(c->_auto_recon_attempts >= 1);

    r.deck.set_silent(false);  // talking again: the next line ends the loop
    QVERIFY(test::wait_until([&] { return !c->_recovering && !c->_device_frozen; }, 10000));
    QVERIFY(!c->_auto_recon_timer.isActive());
    QCOMPARE(c->_auto_recon_attempts, 0);
    QVERIFY(c->device_connected());
  }

  void a_port_that_never_answered_gets_no_reset_pulse() {
    Rig r;
    QVERIFY(r.start_deck());
    r.deck.set_silent(true);
    MainWindow* w = r.make({{"setup_complete", true}, {"selected_port", r.deck.path()}}, fast());
    QVERIFY(test::wait_until([&] { return w->session()->_recovering; }, 5000));
    QVERIFY(test::wait_until([&] { return r.reset_flags.size() >= 3; }, 5000));
    QVERIFY(!r.reset_flags.contains(true));
  }

  void disconnect_latches_until_reconnect() {
    Rig r;
    QVERIFY(r.start_deck());
    MainWindow* w = r.make({{"setup_complete", true}, {"selected_port", r.deck.path()}}, fast());
    r.ports = {port(r.deck.path(), 1)};
    QVERIFY(seen(r.deck, "READY", 60000));
    DeviceSession* c = w->session();
    c->_user_disconnect();
    QVERIFY(c->_user_disconnected);
    QVERIFY(!c->_cdc_reader);
    QVERIFY(!c->device_connected());
    QVERIFY(!c->_hb_timer.isActive());
    const int before = r.dev_types();
    for (int k = 0; k < 6; ++k) c->_device_arrival_tick();  // the deck's port is present
    QVERIFY(!c->_cdc_reader);
    QCOMPARE(r.deck.count("REBOOT"), 0);

    // A Reconnect that is still waiting to start is cancelled by a Disconnect.
    c->_reconnect_device();
    QVERIFY(c->_monitor_start_timer.isActive());
    c->_user_disconnect();
    QVERIFY(!c->_monitor_start_timer.isActive());
    QVERIFY(!c->_cdc_reader);

    c->_reconnect_device();
    QVERIFY(test::wait_until([&] { return r.dev_types() == before + 1; }, 5000));
    QVERIFY(!c->_user_disconnected);
    QVERIFY(test::wait_until([&] { return c->device_connected(); }, 5000));
  }

  // The tray's Quit, and closing the window on a desktop without a tray (offscreen has none),
  // which must take the same path.
  void quit_sends_reboot_last_and_ends_the_loop_data() {
    QTest::addColumn<bool>("by_close");
    QTest::newRow("tray Quit") << false;
    QTest::newRow("window closed without a tray") << true;
  }
  void quit_sends_reboot_last_and_ends_the_loop() {
    QFETCH(bool, by_close);
    Rig r;
    QVERIFY(r.start_deck());
    MainWindow* w = r.make({{"setup_complete", true}, {"selected_port", r.deck.path()}}, fast());
    QVERIFY(seen(r.deck, "READY", 60000));
    w->setGeometry(30, 40, 900, 650);
    w->show();
    QTimer::singleShot(0, w, [w, by_close] {
      if (by_close) w->close();
      else w->_tray_quit();
    });
    QTimer fallback;  // a close that does not quit would leave the loop running
    fallback.setSingleShot(true);
    QObject::connect(&fallback, &QTimer::timeout, [] { QCoreApplication::exit(3); });
    fallback.start(15000);
    QCOMPARE(QCoreApplication::exec(), 0);  // returns once Quit ends the loop
    // Nothing can write once the reader is gone, and every earlier line arrives before REBOOT.
    QVERIFY(!w->session()->_cdc_reader);
    QVERIFY(seen(r.deck, "REBOOT", 3000));
    QCOMPARE(r.deck.line_texts().last(), QString("REBOOT"));
    QCOMPARE(r.deck.count("REBOOT"), 1);
    QSettings check(r.env->settings_file(), QSettings::IniFormat);
    QVERIFY(!check.value("window_geometry").toByteArray().isEmpty());
    const QStringList order = r.peers->calls.filter(QRegularExpression(
        "stop_background_jobs|stop_device_feeds|stop_master_sync|stop_meter|stop_obs_meter|close_midi|invalidate|"
        "unload|stop_service_clients"));
    QCOMPARE(order.mid(order.size() - 9),
             QStringList({"stop_background_jobs", "stop_device_feeds", "stop_master_sync", "stop_meter_worker",
                          "stop_obs_meter", "close_midi_ports", "invalidate_audio_caches", "unload_plugins",
                          "stop_service_clients"}));
  }

  // Feeds and workers write and read the link state from their own threads while the GUI
  // thread replaces the reader underneath them.
  void writes_from_other_threads_survive_reconnects() {
    Rig r;
    QVERIFY(r.start_deck());
    DeviceSession* s = r.make({{"setup_complete", true}, {"selected_port", r.deck.path()}}, fast())->session();
    QVERIFY(seen(r.deck, "READY", 60000));
    std::atomic<bool> stop{false};
    std::atomic<int> ok{0};
    std::atomic<int> rounds{0};
    std::thread writer([&] {
      while (!stop.load()) {
        if (s->write_device_line("WDATA,x")) ++ok;
        (void)s->device_connected();
        (void)s->device_type();
        ++rounds;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    for (int k = 0; k < 3; ++k) {
      s->_reconnect_device();
      QVERIFY(test::wait_until([&] { return s->_cdc_reader != nullptr; }, 5000));
      const int written = ok.load();
      QVERIFY(test::wait_until([&] { return ok.load() >= written + 10; }, 5000));  // writes reach this reader
    }
    s->_user_disconnect();
    // A write that took the reader just before the Disconnect ends within its round.
    int seen_rounds = rounds.load();
    QVERIFY(test::wait_until([&] { return rounds.load() >= seen_rounds + 2; }, 5000));
    const int before = ok.load();
    seen_rounds = rounds.load();
    QVERIFY(test::wait_until([&] { return rounds.load() >= seen_rounds + 20; }, 5000));
    stop = true;
    writer.join();
    QVERIFY(before > 0);
    QCOMPARE(ok.load(), before);  // no reader after Disconnect: nothing more was written
    QCOMPARE(s->device_connected(), false);
  }

  void rerun_setup_reboots_once_and_stops_connecting() {
    Rig r;
    QVERIFY(r.start_deck());
    MainWindow* w = r.make({{"setup_complete", true}, {"selected_port", r.deck.path()}}, fast());
    r.ports = {port(r.deck.path(), 1)};
    QVERIFY(seen(r.deck, "READY", 60000));
    w->_rerun_setup();
    QVERIFY(seen(r.deck, "REBOOT", 3000));
    QCOMPARE(w->pages()->current_page(), int(MainWindow::P_WELCOME));
    QVERIFY(!r.settings->contains("setup_complete"));
    DeviceSession* s = w->session();
    QVERIFY(!s->_cdc_reader);
    for (int k = 0; k < 5; ++k) s->_device_arrival_tick();  // the deck is present: setup is not complete
    QVERIFY(!s->_cdc_reader);
    QCOMPARE(r.deck.count("REBOOT"), 1);
  }

  // Setup re-run while the deck is silent and the reconnect loop runs: the loop ends with the
  // re-run and opens nothing behind the wizard, which probes the same port itself.
  void rerun_setup_ends_the_reconnect_loop() {
    Rig r;
    QVERIFY(r.start_deck());
    r.deck.set_silent(true);
    MainWindow* w = r.make({{"setup_complete", true}, {"selected_port", r.deck.path()}}, fast());
    r.ports = {port(r.deck.path(), 1)};
    DeviceSession* s = w->session();
    QVERIFY(test::wait_until([&] { return s->_recovering && r.reset_flags.size() >= 2; }, 8000));
    w->_rerun_setup();
    QVERIFY(!s->_recovering);
    QVERIFY(!s->_auto_recon_timer.isActive());
    QVERIFY(!s->_cdc_reader);
    const int started = r.reset_flags.size();
    QTest::qWait(1200);  // four of the loop's periods
    QCOMPARE(r.reset_flags.size(), started);
    // A freeze noticed while setup shows does not start it again.
    s->_begin_auto_reconnect();
    QVERIFY(!s->_auto_recon_timer.isActive());
    QCOMPARE(w->pages()->current_page(), int(MainWindow::P_WELCOME));
  }

  // The built program: a settings file naming the deck's port is all it needs.
  void application_boots_the_deck() {
    test::TestEnv env;
    test::FakeDeck deck;
    QVERIFY(deck.start());
    test::AppProcess app;
    QVERIFY(app.start({{"setup_complete", "true"}, {"selected_port", deck.path()}}));
    QVERIFY2(seen(deck, "DEV_TYPE", 15000), qPrintable(app.output()));
    QVERIFY2(seen_while_sending(deck, "READY", 60000),
             qPrintable(app.output() + "\ndeck got:\n" + deck.line_texts().join('\n')));
    // The whole program also runs the meter poller, whose lines may fall anywhere, asks for the
    // widget inventory a fixed time after the identification (inside the list when the list
    // is slow), seeds the two first-run macros into slots 0 and 1, and its mixer page keeps a
    // "Default" profile. No sound server answers here, so neither master line goes: the deck
    // is not told "unmuted" for a state nobody could read.
    QStringList lines;
    for (const QString& l : without_pings(deck.line_texts())) {
      if (!l.startsWith("METERS,") && l != "WLIST") lines << l;
    }
    QStringList expected = expected_boot(false);
    expected.replaceInStrings("MCSET 0 0 0 FFFFFFFF ;", "MCSET 0 0 1 0030D158 LV_SYMBOL_PLAY;Play / Pause");
    expected.replaceInStrings("MCSET 0 1 0 FFFFFFFF ;", "MCSET 0 1 1 00FF9F0A LV_SYMBOL_MUTE;Mute");
    expected.insert(expected.indexOf("SN") + 1, "PC_PROFILE_ACTIVE,0");
    expected.insert(expected.indexOf("SN") + 1, "PC_PROFILES,1,Default");
    QCOMPARE(lines.mid(0, 1), QStringList({"DEV_TYPE"}));
    QCOMPARE(lines.mid(1), expected);
    app.stop();
  }
};

OSTREL_QTEST_MAIN(TestConnectionE2E)
#include "test_connection_e2e.moc"
