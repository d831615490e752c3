// The connection manager's handlers and timers driven directly: status texts, identity
// replies, the reconnect loop's pace, and the link states they lead to.
#include "app/boot_sync.h"
#include "app/command_queue.h"
#include "app/connection_manager.h"
#include "device/cdc_reader.h"
#include "recording_peers.h"
#include "support/test_env.h"

#include <QSettings>
#include <QtTest>

using namespace ostrel;

namespace {
// Builds one manager with its collaborators replaced: peers record calls, queued lines land in
// `written`, and the port list is whatever a test puts in `ports`. Member order matters:
// `settings` takes its path from `env`, `boot` points at `queue`, and `c` holds pointers to
// `settings`, `peers` and `boot`, so it is declared after them and destroyed before them.
struct Rig {
  test::TestEnv env;
  QSettings settings{env.settings_file(), QSettings::IniFormat};
  test::RecordingPeers peers;
  QStringList written;
  CommandQueue queue{[this](const QString& l) { written << l; return true; }};
  BootSync boot{&queue, {}, {}};
  std::unique_ptr<ConnectionManager> c;
  QStringList opened;
  QList<PortInfo> ports;

  explicit Rig(ConnectionIntervals iv = ConnectionIntervals()) {
    c = std::make_unique<ConnectionManager>(&settings, &peers, &boot, nullptr, iv);
    c->set_port_enumerator([this] { return ports; });
    c->set_reader_factory([this](const QString& port) {
      opened << port;
      // The requested port name is only recorded; the reader gets a path inside the test home, so
      // a case never touches a real device such as /dev/ttyACM0.
      return new CDCReader(env.home() + "/no-such-port");
    });
  }
};
}  // namespace

// QtTest runs each private slot as a case, and each builds its own Rig, so no link state carries
// over from one to the next.
class TestConnectionManager : public QObject {
  Q_OBJECT
 private slots:
  // Supplies the rows for status_texts(). Both screenshot failures expect true: a failed
  // screenshot still comes from a live link, unlike "Serial error" or "Error".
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
    // Starts from the opposite state, so a handler that ignored the text would fail the row:
    // "Serial error: device gone" begins connected and must end disconnected.
    r.c->_set_connection_status(!connected);
    r.c->_on_cdc_status(text);
    QCOMPARE(r.c->_device_connected, connected);
    QCOMPARE(r.c->_hb_timer.isActive(), connected);
  }

  void identity_replies() {
    ConnectionIntervals iv;
    iv.boot_sync_ms = 10;
    iv.widget_list_ms = 20;
    iv.widget_sync_ms = 30;
    Rig r(iv);
    QCOMPARE(r.c->_device_type, QString("Ostrel Deck"));
    r.c->_on_device_type("Ostrel Deck");
    // 100 ms outlasts the longest step set above (30 ms), so a sync wrongly started by the
    // unchanged type would have shown up by now.
    QTest::qWait(100);
    QVERIFY(r.written.isEmpty());
    QVERIFY(!r.peers.calls.contains("reset_widget_inventory"));

    // "DEV_TYPE, R5K": the blank goes, the deck gets its boot sync and inventory steps.
    r.c->_on_device_type(" R5K");
    QCOMPARE(r.c->_device_type, QString("R5K"));
    QVERIFY(r.peers.calls.contains("reset_widget_inventory"));
    QVERIFY(test::wait_until([&] { return r.written.contains("READY\n"); }, 3000));
    QVERIFY(test::wait_until([&] { return r.peers.calls.contains("sync_plugin_widgets"); }, 3000));
    QVERIFY(r.peers.calls.indexOf("request_widget_list") < r.peers.calls.indexOf("sync_plugin_widgets"));

    int refreshed = 0;
    // Connected only after the type change, so signals from that step are not counted; the two
    // replies below must add exactly one each.
    connect(r.c.get(), &ConnectionManager::connection_status_changed, this, [&] { ++refreshed; });
    r.c->_on_firmware_ver("1.1.0");
    r.c->_on_serial_num("SN-7");
    QCOMPARE(r.c->_firmware_version, QString("1.1.0"));
    QCOMPARE(r.c->_device_serial, QString("SN-7"));
    QCOMPARE(refreshed, 2);
  }

  void any_line_ends_a_freeze_and_the_loop() {
    ConnectionIntervals iv;
    // A minute between ticks keeps the timer from firing during the case, so only the received
    // line can end the loop.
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
    ConnectionIntervals iv;
    iv.reconnect_ms = 60000;  // ticks are driven by hand
    iv.reconnect_slow_ms = 120000;
    Rig r(iv);
    PortInfo fw;
    fw.name = "/dev/ttyACM1";
    fw.vid = 0x303A;
    fw.interface_number = 1;
    r.ports = {fw};
    r.c->_begin_auto_reconnect();
    // Ticks 1 to 15 keep the 60000 ms pace; the sixteenth raises the count to 16 and switches the
    // timer to 120000 ms.
    for (int k = 1; k <= 15; ++k) r.c->_auto_reconnect_tick();
    QCOMPARE(r.c->_auto_recon_attempts, 15);
    QCOMPARE(r.c->_auto_recon_timer.interval(), 60000);
    r.c->_auto_reconnect_tick();
    QCOMPARE(r.c->_auto_recon_attempts, 16);
    QCOMPARE(r.c->_auto_recon_timer.interval(), 120000);
    QCOMPARE(r.c->_selected_port, QString("/dev/ttyACM1"));
    // One open per tick: 16 ticks give 16 entries, so starting the loop opens nothing by itself.
    QCOMPARE(r.opened.size(), 16);
    QVERIFY(r.c->_recovering);  // no limit: only a line or the user's Disconnect ends it
    r.c->_user_disconnect();
    QVERIFY(!r.c->_recovering);
    QVERIFY(!r.c->_auto_recon_timer.isActive());
    // The count returns to zero with the disconnect, so the old 16 attempts do not linger.
    QCOMPARE(r.c->_auto_recon_attempts, 0);
  }

  void no_serial_support_opens_nothing() {
    Rig r;
    r.c->set_serial_available(false);
    // With a port already selected, the missing open below cannot be put down to having no port to
    // try.
    r.c->_selected_port = "/dev/ttyACM0";
    r.c->_start_device_monitoring();
    QVERIFY(r.opened.isEmpty());
    QVERIFY(!r.c->_cdc_reader);
    // The selected port is still returned without serial support, while autodetection yields an
    // empty name.
    QCOMPARE(r.c->_best_device_port(), QString("/dev/ttyACM0"));
    QCOMPARE(r.c->_autodetect_ostrel_port(), QString());
  }

  void enumeration_failures_are_quiet() {
    Rig r;
    // The enumerator throws instead of returning an empty list; an exception escaping any call
    // below would fail the case.
    r.c->set_port_enumerator([]() -> QList<PortInfo> { throw std::runtime_error("no ports"); });
    r.c->_selected_port = "keep";
    QCOMPARE(r.c->_best_device_port(), QString("keep"));
    QCOMPARE(r.c->_autodetect_ostrel_port(), QString());
    QVERIFY(r.c->_classify_ostrel_ports().fw.isEmpty());
    r.settings.setValue("setup_complete", true);
    r.c->_device_arrival_tick();
    QVERIFY(r.opened.isEmpty());
  }
};

OSTREL_QTEST_MAIN(TestConnectionManager)
#include "test_connection_manager.moc"
