// The FlashForge client against a loopback command port and detail endpoint: host parsing,
// the reply parsing per command, the measured progress rate, the chunk rule of the reply and
// what a failing step leaves in the record.
#include "core/json.h"
#include "integrations/printers/flashforge_client.h"
#include "support/fake_tcp_server.h"
#include "support/http_fake_server.h"
#include "support/test_env.h"

#include <QtTest>

#include <atomic>
#include <climits>

using namespace ostrel;
using ostrel::test::FakeTcpServer;

namespace {
// Drives the FlashForge client over loopback, feeding it canned replies and checking the record or
// error that comes out. Most tests fill a Printer with reply texts, pass its address to
// handler_for, start a FakeTcpServer on that handler and point a client at the server's port. The
// handler looks the texts up at each command, so a test can change a reply between two polls of
// the same client. The Printer is declared before the server, so it outlives the handler that
// points to it. Tests about reply length or rejected commands use handlers of their own.
struct Printer {
  QByteArray m119 = "CMD M119 Received.\r\nEndstop: X-max:1 Y-max:0 Z-min:0\r\nMachineStatus: BUILDING_FROM_SD\r\n"
                    "MoveMode: MOVING\r\nStatus: S:1 L:0 J:0 F:0\r\nLED: 1\r\nCurrentFile: Benchy Boat.gx\r\nok\r\n";
  QByteArray m105 = "CMD M105 Received.\r\nT0:210.4/220.0 B:59/60\r\nok\r\n";
  QByteArray m27 = "CMD M27 Received.\r\nSD printing byte 40/100\r\nLayer: 3/50\r\nok\r\n";
};
// Captures the pointer, not a copy: an edit to p->m27 shows in the next ~M27 reply, and p must
// stay alive as long as the server can call the handler.
FakeTcpServer::Handler handler_for(Printer* p) {
  return [p](const QString& cmd) {
    FakeTcpServer::Reply r;
    if (cmd == QLatin1String("~M601 S1")) r.bytes = "CMD M601 Received.\r\nControl Success.\r\nok\r\n";
    else if (cmd == QLatin1String("~M119")) r.bytes = p->m119;
    else if (cmd == QLatin1String("~M105")) r.bytes = p->m105;
    else if (cmd == QLatin1String("~M27")) r.bytes = p->m27;
    else r.bytes = "ok\r\n";
    return r;
  };
}
}  // namespace

class TestFlashForgeClient : public QObject {
  Q_OBJECT
 private slots:
  void host_and_port_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::newRow("address only") << "192.168.1.9" << "192.168.1.9" << 8899;
    QTest::newRow("with port") << "192.168.1.9:9000" << "192.168.1.9" << 9000;
    // A port that does not parse falls back to 8899, but the text after the colon is still cut
    // from the address.
    QTest::newRow("port not a number") << "192.168.1.9:abc" << "192.168.1.9" << 8899;
  }
  void host_and_port() {
    QFETCH(QString, host);
    QFETCH(QString, address);
    QFETCH(int, port);
    FlashForgeClient c(host);
    QCOMPARE(c.address(), address);
    QCOMPARE(c.port(), port);
  }

  void status_from_replies_data() {
    QTest::addColumn<QByteArray>("machine");
    QTest::addColumn<QByteArray>("move");
    QTest::addColumn<QByteArray>("sd");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("progress");
    QTest::newRow("printing") << QByteArray("BUILDING_FROM_SD") << QByteArray("MOVING") << QByteArray("40/100") << "printing" << 40;
    // READY outranks the move mode. The 0/0 count also has to give 0 rather than a division by
    // zero.
    QTest::newRow("ready but move mode paused stays idle") << QByteArray("READY") << QByteArray("PAUSED")
                                                           << QByteArray("0/0") << "idle" << 0;
    QTest::newRow("building with move mode paused is paused") << QByteArray("BUILDING_FROM_SD") << QByteArray("PAUSED")
                                                              << QByteArray("50/100") << "paused" << 50;
    // The byte count decides here: the machine still reports BUILDING_FROM_SD, yet 100/100 turns
    // the status to complete.
    QTest::newRow("all bytes done is complete") << QByteArray("BUILDING_FROM_SD") << QByteArray("MOVING")
                                                << QByteArray("100/100") << "complete" << 100;
    // The reverse case: the machine status alone gives complete, and progress stays at the 0 that
    // 0/0 yields.
    QTest::newRow("completed") << QByteArray("BUILDING_COMPLETED") << QByteArray("READY") << QByteArray("0/0") << "complete" << 0;
    QTest::newRow("paused") << QByteArray("PAUSED") << QByteArray("PAUSED") << QByteArray("10/100") << "paused" << 10;
    // A machine status without a mapping reads as idle, but the progress from the byte count is
    // still kept.
    QTest::newRow("unknown machine status") << QByteArray("HEATING") << QByteArray("MOVING") << QByteArray("5/100") << "idle" << 5;
  }
  void status_from_replies() {
    QFETCH(QByteArray, machine);
    QFETCH(QByteArray, move);
    QFETCH(QByteArray, sd);
    QFETCH(QString, status);
    QFETCH(int, progress);
    Printer p;
    // MachineStatus and CurrentFile have their values on the next line, padded with spaces, while
    // MoveMode keeps its value beside the label. The parser must accept both layouts and trim the
    // padding, or the file name would not equal "cube.gx".
    p.m119 = "CMD M119 Received.\r\nMachineStatus:\r\n  " + machine + "\r\nMoveMode: " + move + "\r\nCurrentFile:\r\n  cube.gx  \r\nok\r\n";
    p.m27 = "SD printing byte " + sd + "\r\nok\r\n";
    FakeTcpServer srv(handler_for(&p));
    FlashForgeClient c(QStringLiteral("127.0.0.1:%1").arg(srv.port()));
    c.detail_port = test::free_tcp_port();  // nothing there: no layers
    const PrinterStatus st = c.get_status();
    QCOMPARE(st.status, status);
    QCOMPARE(st.progress, progress);
    QCOMPARE(st.filename, QStringLiteral("cube.gx"));
    QCOMPARE(st.hotend_temp, 210);
    QCOMPARE(st.hotend_target, 220);
    QCOMPARE(st.bed_temp, 59);
    QCOMPARE(st.bed_target, 60);
    // The order is part of the contract: the control request goes first, then state, temperatures
    // and byte count, each sent once per poll.
    QCOMPARE(srv.commands(), QStringList({"~M601 S1", "~M119", "~M105", "~M27"}));
  }

  // Figures no printer has are held at the ends of the range, not turned into whatever the
  // processor makes of a conversion that does not fit.
  void absurd_figures_stay_in_range() {
    Printer p;
    p.m105 = "T0:100000000000000000000/-100000000000000000000 B:59/60\r\nok\r\n";
    p.m27 = "SD printing byte 99999999999999999999999/1\r\nok\r\n";
    FakeTcpServer srv(handler_for(&p));
    FlashForgeClient c(QStringLiteral("127.0.0.1:%1").arg(srv.port()));
    c.detail_port = test::free_tcp_port();
    const PrinterStatus st = c.get_status();
    QCOMPARE(st.hotend_temp, INT_MAX);
    QCOMPARE(st.hotend_target, INT_MIN);
    QCOMPARE(st.bed_temp, 59);
    // Progress is held at the int range, not at 100, so 99999999999999999999999/1 ends at INT_MAX.
    // Anything from 100 up must therefore count as complete, not just 100 itself.
    QCOMPARE(st.progress, INT_MAX);
    QCOMPARE(st.status, QStringLiteral("complete"));
  }

  void measured_rate_gives_elapsed_and_eta() {
    Printer p;
    FakeTcpServer srv(handler_for(&p));
    FlashForgeClient c(QStringLiteral("127.0.0.1:%1").arg(srv.port()));
    c.detail_port = test::free_tcp_port();
    double now = 1000.0;
    // The lambda refers to the local variable, so adding to now moves the client's time without
    // any real waiting. The unit is seconds.
    c.clock = [&] { return now; };
    p.m27 = "SD printing byte 40/100\r\nok\r\n";
    PrinterStatus st = c.get_status();
    // The first printing poll only sets the starting point (40 % at 1000 s). With no second sample
    // there is no rate, so both figures stay 0.
    QCOMPARE(st.elapsed, 0);
    QCOMPARE(st.eta, 0);
    now += 600;
    p.m27 = "SD printing byte 50/100\r\nok\r\n";
    st = c.get_status();
    QCOMPARE(st.elapsed, 600);
    // From 40 % to 50 % in 600 s is 10 / 600 % per second. The 60 % left at the start would take
    // 3600 s, and less the 600 s already spent that leaves 3000 s.
    QCOMPARE(st.eta, 3000);
    // A pause clears the measurement; the resumed job starts a new one.
    p.m119.replace("MoveMode: MOVING", "MoveMode: PAUSED");
    st = c.get_status();
    QCOMPARE(st.status, QStringLiteral("paused"));
    QCOMPARE(st.elapsed, 0);
    QCOMPARE(st.eta, 0);
    p.m119.replace("MoveMode: PAUSED", "MoveMode: MOVING");
    now += 100;
    st = c.get_status();
    // The first poll after the pause is a new starting point at 50 %, so neither the 600 s before
    // the pause nor the 100 s since it is counted.
    QCOMPARE(st.elapsed, 0);
    now += 50;
    p.m27 = "SD printing byte 55/100\r\nok\r\n";
    st = c.get_status();
    QCOMPARE(st.elapsed, 50);
    QCOMPARE(st.eta, 450);  // measured from the resumed 50 %: 50 / (5 / 50) - 50
  }

  void layers_come_from_the_detail_call() {
    Printer p;
    FakeTcpServer srv(handler_for(&p));
    std::atomic<int> posts{0};
    test::HttpFakeServer detail([&](httplib::Server& s) {
      s.Post("/detail", [&](const httplib::Request&, httplib::Response& res) {
        // Counted to show that one get_status makes exactly one detail request.
        ++posts;
        res.set_content(R"({"code": 0, "printLayer": 12, "targetPrintLayer": null})", "application/json");
      });
    });
    FlashForgeClient c(QStringLiteral("127.0.0.1:%1").arg(srv.port()));
    c.detail_port = detail.port;
    const PrinterStatus st = c.get_status();
    QCOMPARE(posts.load(), 1);
    // The default ~M27 reply says "Layer: 3/50", so 12 can only have come from the detail
    // endpoint.
    QCOMPARE(st.current_layer.value_or(-1), 12);
    // The -1 fallback separates absent from zero: a null targetPrintLayer is stored as a present
    // 0.
    QCOMPARE(st.total_layers.value_or(-1), 0);
  }

  void a_failing_step_keeps_what_came_before() {
    Printer p;
    p.m105 = "T0:1.2.3/220 B:60/60\r\nok\r\n";  // no valid number: the sequence ends here
    FakeTcpServer srv(handler_for(&p));
    FlashForgeClient c(QStringLiteral("127.0.0.1:%1").arg(srv.port()));
    const PrinterStatus st = c.get_status();
    QCOMPARE(st.status, QStringLiteral("printing"));
    QCOMPARE(st.filename, QStringLiteral("Benchy Boat.gx"));
    // The canned ~M27 reply would give 40, but it is never requested once the temperatures fail to
    // parse, so progress keeps its default.
    QCOMPARE(st.progress, 0);
    QCOMPARE(srv.commands(), QStringList({"~M601 S1", "~M119", "~M105"}));

    // With nothing listening, get_status does not throw: it returns a record that serialises like
    // a default one.
    FlashForgeClient gone(QStringLiteral("127.0.0.1:%1").arg(test::free_tcp_port()));
    QCOMPARE(gone.get_status().to_json(), PrinterStatus().to_json());
  }

  void reply_of_exactly_one_chunk_waits_for_more() {
    std::atomic<bool> close{true};
    FakeTcpServer srv([&](const QString&) {
      FakeTcpServer::Reply r;
      // A read that fills the whole chunk cannot show whether more follows, so the client has to
      // read again. Only the server's close or the time-out can settle it.
      r.bytes = QByteArray(4096, 'x');
      r.close = close;
      return r;
    });
    FlashForgeClient c(QStringLiteral("127.0.0.1:%1").arg(srv.port()));
    // Keeps the second call short, since it has to sit out the whole time-out.
    c.timeout_ms = 500;
    QCOMPARE(c._send_cmd(QStringLiteral("~M119")).size(), 4096);  // ended by the close
    close = false;
    // With the connection left open, the 4096 bytes already received are not returned as a reply;
    // the call throws instead.
    QVERIFY_EXCEPTION_THROWN(c._send_cmd(QStringLiteral("~M119")), PrinterError);  // ended by the time-out
  }

  void endless_reply_is_capped() {
    // Whole pieces of the client's read size, without a pause: the reply never looks ended, so
    // only the cap stops it.
    FakeTcpServer srv([](const QString&) {
      FakeTcpServer::Reply r;
      // Sixteen chunks more than the cap allows, so the limit is reached before the data runs out.
      r.bytes = QByteArray(FlashForgeClient::MAX_REPLY_BYTES + 16 * FlashForgeClient::CHUNK, 'y');
      r.piece = FlashForgeClient::CHUNK;
      return r;
    });
    FlashForgeClient c(QStringLiteral("127.0.0.1:%1").arg(srv.port()));
    // Repeated on one client to show that an oversized reply does not change how the next command
    // ends.
    for (int i = 0; i < 3; ++i) {
      // Fresh for each round, so a call that returns without throwing leaves it empty and fails
      // the comparison.
      QString error;
      try {
        c._send_cmd(QStringLiteral("~M119"));
      } catch (const PrinterError& e) {
        error = QString::fromUtf8(e.what());
      }
      QCOMPARE(error, QStringLiteral("reply too large"));
    }
  }

  void check_and_commands() {
    std::atomic<bool> say_ok{true};
    FakeTcpServer srv([&](const QString&) {
      FakeTcpServer::Reply r;
      r.bytes = say_ok ? QByteArray("Control Success.\r\nOK\r\n") : QByteArray("Control Failed.\r\n");
      return r;
    });
    FlashForgeClient c(QStringLiteral("127.0.0.1:%1").arg(srv.port()));
    QCOMPARE(c.check_connection(), std::make_pair(true, QString()));
    say_ok = false;
    QCOMPARE(c.check_connection(), std::make_pair(false, QStringLiteral("Unexpected response")));
    c.pause();
    c.resume();
    // Skips the one command sent by each of the two connection checks. Pause and resume each ask
    // for control first, and send ~M25 or ~M24 even though the reply to that request was "Control
    // Failed."
    QCOMPARE(srv.commands().mid(2), QStringList({"~M601 S1", "~M25", "~M601 S1", "~M24"}));
    const quint16 dead = test::free_tcp_port();
    const auto r = FlashForgeClient(QStringLiteral("127.0.0.1:%1").arg(dead)).check_connection();
    QVERIFY(!r.first);
    // Only the start is compared, because the text after the dash is the reason for the failure
    // and may differ between systems.
    QVERIFY2(r.second.startsWith(QStringLiteral("Cannot reach 127.0.0.1:%1 — ").arg(dead)), qPrintable(r.second));
  }
};

OSTREL_QTEST_CORE_MAIN(TestFlashForgeClient)
#include "test_flashforge_client.moc"
