// The device session's handlers and timers driven directly: status texts, identity
// replies, the reconnect loop's pace, the link states they lead to, and what its
// participants are told.
#include "session/device_session.h"
#include "device/cdc_reader.h"
#include "session/recording_parts.h"
#include "session/deck_session.h"
#include "support/test_env.h"

#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <optional>
#include <thread>

using namespace ostrel;

namespace {
struct Rig {
  test::TestEnv env;
  QSettings settings{env.settings_file(), QSettings::IniFormat};
  QStringList calls;
  double master = -1.0;
  bool mute = false;
  QString profile;
  test::RecordingParts parts{&calls, &master, &mute, &profile, {}};
  std::unique_ptr<DeviceSession> c;
  QStringList opened;
  QList<PortInfo> ports;

  explicit Rig(SessionIntervals iv = SessionIntervals()) {
    c = std::make_unique<DeviceSession>(&settings, iv);
    parts.add_to(*c, true);
    c->set_port_enumerator([this] { return ports; });
    c->set_reader_factory([this](const QString& port) {
      opened << port;
      return new CDCReader(env.home() + "/no-such-port");
    });
  }
};

// Reads the link as other areas do, from inside the session's notice.
class LinkReader : public DeviceParticipant {
 public:
  explicit LinkReader(DeviceHost* host) : _host(host) {}
  QList<bool> seen;
  std::shared_ptr<CDCReader> reader;
  void link_changed() override { seen << _host->device_connected(); }
  void reader_started(const std::shared_ptr<CDCReader>& r) override { reader = r; }

 private:
  DeviceHost* _host;
};

// A reader whose thread ends only when the test lets it, long after any stop wait.
class LingeringReader : public CDCReader {
 public:
  using CDCReader::CDCReader;
  std::atomic<bool> let_go{false};

 protected:
  void run() override {
    while (!let_go) QThread::msleep(1);
  }
};

class FailingPart : public DeviceParticipant {
 public:
  void readers_stopping() override { throw std::runtime_error("stop failed"); }
  void quit() override { throw std::runtime_error("quit failed"); }
};
}  // namespace

class TestDeviceSession : public QObject {
  Q_OBJECT
 private slots:
  void status_texts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("connected");
    QTest::newRow("connected") << "Connected: /dev/ttyACM0" << true;
    QTest::newRow("serial error") << "Serial error: device gone" << false;
    QTest::newRow("error") << "Error: cannot open" << false;
    QTest::newRow("not installed") << "Serial support not installed" << false;
    QTest::newRow("screenshot error") << "Screenshot error: timeout" << true;
    QTest::newRow("screenshot save") << "Screenshot: save failed" << true;
  }
  void status_texts() {
    QFETCH(QString, text);
    QFETCH(bool, connected);
    Rig r;
    r.c->_set_connection_status(!connected);
    r.c->_on_cdc_status(text);
    QCOMPARE(r.c->_device_connected, connected);
    QCOMPARE(r.c->_hb_timer.isActive(), connected);
  }

  void identity_replies() {
    SessionIntervals iv;
    iv.boot_sync_ms = 10;
    Rig r(iv);
    QCOMPARE(r.c->_device_type, QString("Ostrel Deck"));
    r.c->_on_device_type("Ostrel Deck");
    // The boot sync only ever starts from its timer, read before the event loop could run it.
    QVERIFY(!r.c->_boot_timer.isActive());
    QVERIFY(!r.calls.contains("start_master_sync"));
    QVERIFY(!r.calls.contains("reset_widget_inventory"));

    // "DEV_TYPE, R5K": the blank goes, the deck gets its boot sync and inventory steps.
    r.c->_on_device_type(" R5K");
    QCOMPARE(r.c->_device_type, QString("R5K"));
    QVERIFY(r.calls.contains("reset_widget_inventory"));
    QVERIFY(test::wait_until([&] { return r.calls.contains("start_master_sync"); }, 3000));

    int refreshed = 0;
    connect(r.c.get(), &DeviceSession::connection_status_changed, this, [&] { ++refreshed; });
    r.c->_on_firmware_ver("1.1.0");
    r.c->_on_serial_num("SN-7");
    QCOMPARE(r.c->_firmware_version, QString("1.1.0"));
    QCOMPARE(r.c->_device_serial, QString("SN-7"));
    QCOMPARE(refreshed, 2);
  }

  // The session's single shots never end before their interval. Each is started a little past
  // a whole second of the steady clock, where a timer kept loosely to round times (the
  // default) ends 20-25 ms early.
  void single_shots_wait_their_whole_interval_data() {
    QTest::addColumn<bool>("boot");
    QTest::addColumn<int>("ms");
    QTest::newRow("boot sync after the deck's type") << true << SessionIntervals().boot_sync_ms;
    QTest::newRow("monitoring after start-up") << false << 400;  // the window's own delay
  }
  void single_shots_wait_their_whole_interval() {
    QFETCH(bool, boot);
    QFETCH(int, ms);
    using Clock = std::chrono::steady_clock;
    SessionIntervals iv;
    iv.boot_sync_ms = ms;
    Rig r(iv);
    std::optional<Clock::time_point> fired;
    test::RecordingPart booted(&r.calls, {});
    booted.on_boot = [&](BootContribution&) { fired = Clock::now(); };
    r.c->add_participant(&booted, DeviceParticipant::kServices);
    r.c->set_serial_available(true);
    r.c->select_port(r.env.home() + "/no-such-port");
    r.c->set_reader_factory([&](const QString& port) {
      fired = Clock::now();
      return new CDCReader(port);
    });
    const auto past_second_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count() % 1000;
    };
    while (past_second_ms() < 50 || past_second_ms() > 90) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const Clock::time_point started = Clock::now();
    if (boot) {
      r.c->_on_device_type("R5K");
    } else {
      r.c->start_monitoring_later(ms);
    }
    QVERIFY(test::wait_until([&] { return fired.has_value(); }, 5000));
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(*fired - started).count();
    QVERIFY2(waited >= ms * 1000LL, qPrintable(QString("ended after %1 ms").arg(waited / 1000.0)));
  }

  void any_line_ends_a_freeze_and_the_loop() {
    SessionIntervals iv;
    iv.reconnect_ms = 60000;
    Rig r(iv);
    r.c->_set_connection_status(true);
    r.c->_device_frozen = true;
    r.c->_begin_auto_reconnect();
    QVERIFY(r.c->_recovering);
    QVERIFY(r.c->_auto_recon_timer.isActive());
    r.c->_on_any_rx("PONG");
    QVERIFY(!r.c->_recovering);
    QVERIFY(!r.c->_device_frozen);
    QVERIFY(!r.c->_auto_recon_timer.isActive());
    QVERIFY(r.c->_device_connected);
    QVERIFY(r.c->_last_rx_time > 0);
    // The user's latch keeps the loop from starting.
    r.c->_user_disconnect();
    r.c->_begin_auto_reconnect();
    QVERIFY(!r.c->_recovering);
  }

  void reconnect_attempts_slow_down_after_sixteen() {
    SessionIntervals iv;
    iv.reconnect_ms = 60000;  // ticks are driven by hand
    iv.reconnect_slow_ms = 120000;
    Rig r(iv);
    PortInfo fw;
    fw.name = "/dev/ttyACM1";
    fw.vid = 0x303A;
    fw.interface_number = 1;
    r.ports = {fw};
    r.c->_begin_auto_reconnect();
    for (int k = 1; k <= 15; ++k) r.c->_auto_reconnect_tick();
    QCOMPARE(r.c->_auto_recon_attempts, 15);
    QCOMPARE(r.c->_auto_recon_timer.interval(), 60000);
    r.c->_auto_reconnect_tick();
    QCOMPARE(r.c->_auto_recon_attempts, 16);
    QCOMPARE(r.c->_auto_recon_timer.interval(), 120000);
    QCOMPARE(r.c->_selected_port, QString("/dev/ttyACM1"));
    QCOMPARE(r.opened.size(), 16);
    QVERIFY(r.c->_recovering);  // no limit: only a line or the user's Disconnect ends it
    r.c->_user_disconnect();
    QVERIFY(!r.c->_recovering);
    QVERIFY(!r.c->_auto_recon_timer.isActive());
    QCOMPARE(r.c->_auto_recon_attempts, 0);
  }

  // The setup wizard probes the deck's port itself: while it shows, the loop neither runs,
  // starts, nor lets a waiting Reconnect open the port.
  void setup_showing_stops_the_reconnect_loop() {
    SessionIntervals iv;
    iv.reconnect_ms = 60000;  // ticks are driven by hand
    Rig r(iv);
    PortInfo fw;
    fw.name = "/dev/ttyACM1";
    fw.vid = 0x303A;
    fw.interface_number = 1;
    r.ports = {fw};
    r.c->_begin_auto_reconnect();
    r.c->_auto_reconnect_tick();
    QCOMPARE(r.opened.size(), 1);
    r.c->start_monitoring_later(60000);

    r.c->set_setup_showing(true);
    QVERIFY(!r.c->_recovering);
    QVERIFY(!r.c->_auto_recon_timer.isActive());
    QVERIFY(!r.c->_monitor_start_timer.isActive());
    r.c->_auto_reconnect_tick();  // a tick already queued
    r.c->_begin_auto_reconnect();  // a freeze noticed meanwhile
    r.c->_auto_reconnect_tick();
    QCOMPARE(r.opened.size(), 1);
    QVERIFY(!r.c->_auto_recon_timer.isActive());

    r.c->set_setup_showing(false);
    r.c->_begin_auto_reconnect();
    QVERIFY(r.c->_auto_recon_timer.isActive());
    r.c->_auto_reconnect_tick();
    QCOMPARE(r.opened.size(), 2);
  }

  // The user's Reconnect hears how it ended, as the Device page and the title bar tell it: a
  // deck, none anywhere, a port that is gone, a port that refuses; a Disconnect first answers
  // with no words.
  void a_reconnect_is_answered() {
    struct Case {
      const char* name;
      std::function<void(Rig&)> set_up;
      bool connected;
      QString why;  // "port": the port's own name; "~": begins with the port's failure
    };
    const QList<Case> cases = {
        {"no port anywhere", [](Rig&) {}, false, QStringLiteral("no deck found")},
        {"a port that is gone", [](Rig& r) { r.c->select_port(r.env.home() + "/gone-tty"); }, false,
         QStringLiteral("no deck found")},
        {"a port that refuses", [](Rig& r) {
           // There, listed, but no serial port: opening it fails.
           QFile f(r.env.home() + "/not-a-tty");
           QVERIFY(f.open(QIODevice::WriteOnly));
           r.c->select_port(f.fileName());
           r.c->set_reader_factory([](const QString& port) { return new CDCReader(port); });
         },
         false, QStringLiteral("~could not ")},  // the port's own words
        {"a Disconnect first", [](Rig& r) { r.c->select_port(r.env.home() + "/gone-tty"); }, false, QString()},
    };
    for (const Case& c : cases) {
      SessionIntervals iv;
      iv.reconnect_start_ms = 10;
      Rig r(iv);
      c.set_up(r);
      QSignalSpy told(r.c.get(), &DeviceSession::reconnect_answered);
      std::optional<std::pair<bool, QString>> answer;
      r.c->_reconnect_device([&](bool connected, const QString& why) { answer = std::make_pair(connected, why); });
      if (c.why.isNull()) r.c->_user_disconnect();
      QVERIFY2(test::wait_until([&] { return answer.has_value(); }, 10000), c.name);
      QVERIFY2(answer->first == c.connected, c.name);
      if (c.why.startsWith(QLatin1Char('~')))
        QVERIFY2(answer->second.startsWith(c.why.mid(1)), qPrintable(QLatin1String(c.name) + ": " + answer->second));
      else
        QVERIFY2(answer->second == c.why, qPrintable(QLatin1String(c.name) + ": " + answer->second));
      // The title bar hears it too (its "Reconnecting..." ends), once.
      QCOMPARE(told.count(), 1);
    }
  }

  void no_serial_support_opens_nothing() {
    Rig r;
    r.c->set_serial_available(false);
    r.c->_selected_port = "/dev/ttyACM0";
    r.c->_start_device_monitoring();
    QVERIFY(r.opened.isEmpty());
    QVERIFY(!r.c->_cdc_reader);
    QCOMPARE(r.c->_best_device_port(), QString("/dev/ttyACM0"));
    QCOMPARE(r.c->_autodetect_ostrel_port(), QString());
  }

  void enumeration_failures_are_quiet() {
    Rig r;
    r.c->set_port_enumerator([]() -> QList<PortInfo> { throw std::runtime_error("no ports"); });
    r.c->_selected_port = "keep";
    QCOMPARE(r.c->_best_device_port(), QString("keep"));
    QCOMPARE(r.c->_autodetect_ostrel_port(), QString());
    QVERIFY(r.c->_classify_ostrel_ports().fw.isEmpty());
    r.settings.setValue("setup_complete", true);
    r.c->_device_arrival_tick();
    QVERIFY(r.opened.isEmpty());
  }

  // Setup marks itself complete when the wizard leaves the hardware test, pages before it
  // ends: while its pages show, a deck the arrival poll finds is the wizard's, not a reason to
  // open the port behind its back (that reader was then replaced when the wizard finished,
  // and the deck's answers to the first one were lost).
  void arrival_waits_for_the_wizard_to_end() {
    Rig r;
    r.c->set_port_enumerator([] {
      PortInfo p;
      p.name = "/dev/ttyACM0";
      p.vid = 0x303A;
      p.interface_number = 1;
      return QList<PortInfo>{p};
    });
    r.settings.setValue("setup_complete", true);
    r.c->set_setup_showing(true);
    r.c->_device_arrival_tick();
    QVERIFY(r.opened.isEmpty());
    r.c->set_setup_showing(false);
    r.c->_device_arrival_tick();
    QCOMPARE(r.opened, QStringList{"/dev/ttyACM0"});
  }

  // The teardown and quit reach the parts in the deck's order, whatever order they joined
  // in; a part that left hears nothing, and a failing part does not keep the rest untold.
  void participants_hear_teardown_and_quit_in_order() {
    test::TestEnv env;
    QSettings settings(env.settings_file(), QSettings::IniFormat);
    DeviceSession s(&settings);
    QStringList log;
    test::RecordingPart meters(&log, {{"readers_stopping", "meters.stop"}, {"quit", "meters.quit"}});
    test::RecordingPart feeds(&log, {{"readers_stopping", "feeds.stop"}, {"quit", "feeds.quit"}});
    test::RecordingPart plugins(&log, {{"quit", "plugins.quit"}});
    test::RecordingPart gone(&log, {{"readers_stopping", "gone"}, {"quit", "gone"}});
    FailingPart failing;
    s.add_participant(&plugins, DeviceParticipant::kPlugins);
    s.add_participant(&meters, DeviceParticipant::kMeters);
    s.add_participant(&failing, DeviceParticipant::kMasterSync);
    s.add_participant(&feeds, DeviceParticipant::kFeeds);
    s.add_participant(&gone, DeviceParticipant::kFeeds);
    s.remove_participant(&gone);
    s.quit();
    QCOMPARE(log, QStringList({"feeds.stop", "meters.stop", "feeds.quit", "meters.quit", "plugins.quit"}));
    QVERIFY(!s._arrival_timer.isActive());
  }

  // A reader that outlasts the stop wait is abandoned, so the stop does not hang, but the
  // session still waits for it before it goes: no reader thread outlives its owner.
  void an_abandoned_reader_is_joined_when_the_session_goes() {
    SessionIntervals iv;
    iv.reader_stop_ms = 20;
    Rig r(iv);
    LingeringReader* lingering = nullptr;
    r.c->set_reader_factory([&](const QString& port) { return lingering = new LingeringReader(port); });
    LinkReader part(r.c.get());
    r.c->add_participant(&part, DeviceParticipant::kMixer);
    r.c->select_port("/dev/ttyACM3");
    r.c->_start_device_monitoring();
    QVERIFY(lingering);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("did not stop"));
    r.c->_stop_readers();
    QVERIFY(!r.c->_get_active_reader());
    QVERIFY(part.reader->isRunning());
    r.c->remove_participant(&part);
    std::thread release([&] {
      QThread::msleep(100);
      lingering->let_go = true;
    });
    r.c.reset();
    QVERIFY(part.reader->isFinished());
    release.join();
  }

  // Each part gets the very reader the session holds, and reads the new link state when it
  // is told of a change (a status header must not show the state before).
  void participants_get_the_reader_and_the_current_state() {
    Rig r;
    LinkReader part(r.c.get());
    r.c->add_participant(&part, DeviceParticipant::kMixer);
    r.c->select_port("/dev/ttyACM3");
    r.c->_start_device_monitoring();
    QCOMPARE(r.opened, QStringList({"/dev/ttyACM3"}));
    QVERIFY(part.reader);
    QCOMPARE(part.reader, r.c->_get_active_reader());
    r.c->_set_connection_status(true);
    r.c->_set_connection_status(false);
    QCOMPARE(part.seen, QList<bool>({true, false}));
    r.c->remove_participant(&part);
  }

  // While a transfer holds the link on the real reader, a line is dropped and the write
  // says so; a paced list loses its lines one by one but is not ended as if the reader
  // were gone.
  void lines_during_a_transfer_are_dropped_and_reported() {
    test::DeckSession link;
    QVERIFY(link.open());
    DeviceSession& s = *link.session;
    test::FakeDeck& deck = link.deck;
    const std::shared_ptr<CDCReader> reader = s._get_active_reader();
    QSignalSpy dropped(&s.command_queue(), &CommandQueue::dropped);
    QSignalSpy sent(&s.command_queue(), &CommandQueue::list_sent);

    reader->_paused.set();
    QVERIFY(!s.write_device_line("LOST"));
    s._send_command_queue({"Q1\n", "Q2\n"});
    QVERIFY(test::wait_until([&] { return !s.command_queue().busy(); }, 3000));
    QCOMPARE(dropped.count(), 0);
    QCOMPARE(sent.count(), 1);
    reader->_paused.clear();

    QVERIFY(s.write_device_line("AFTER"));
    QVERIFY(deck.wait_for_line("AFTER", 3000));
    QCOMPARE(deck.count("LOST") + deck.count("Q1") + deck.count("Q2"), 0);
    s._stop_readers();
    QVERIFY(!s.write_device_line("GONE"));
  }
};

OSTREL_QTEST_MAIN(TestDeviceSession)
#include "test_device_session.moc"
