// The PRINTER widget and the deck's pause and resume inside one process: a real reader on
// the fake deck reports the widget and presses the buttons, the feed polls the OctoPrint
// client against a loopback OctoPrint fake, and the deck records what it is sent. The poll
// period is shortened and the local clock fixed at 14:58.
#include "core/credential_store.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "device/reader_fixture.h"
#include "feeds/device_feeds.h"
#include "feeds/printer_feed.h"
#include "integrations/printers/printer_client_cache.h"
#include "support/http_fake_server.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"

#include <QtTest>

#include <memory>
#include <mutex>

using namespace ostrel;

namespace {

// Fixes the finish times the expected lines spell out: 14:58 plus 45:12 is 3:43 PM, and 14:58 plus
// 10:02:00 is 1:00 AM the next day.
const QDateTime kPrinterNow(QDate(2026, 3, 2), QTime(14, 58), Qt::LocalTime);

// OctoPrint's job, printer and layer endpoints with a scriptable job; pause and resume
// recorded; the API key checked.
struct FakeOctoPrint {
  // Guards job, commands and polls: the handlers use them on the server's threads while the test
  // thread scripts and reads them.
  std::mutex m;
  // The values are picked for what the line does with them: the bar in the name becomes a space,
  // 42.7 percent is sent as 42, and 2712 seconds left read 45:12.
  std::string job = R"({"state": "Printing", "job": {"file": {"display": "Benchy|v2.gcode"}},
                        "progress": {"completion": 42.7, "printTime": 600, "printTimeLeft": 2712}})";
  QStringList commands;
  int polls = 0;
  // Declared after the members its handlers use, so they exist before the server is built and
  // outlive it on destruction.
  test::HttpFakeServer http{[this](httplib::Server& srv) {
    // Captures nothing and is copied into each handler that needs it, since this local is gone
    // once the setup lambda returns.
    auto key_ok = [](const httplib::Request& r, httplib::Response& res) {
      if (r.get_header_value("X-Api-Key") == "OCTOKEY") return true;
      res.status = 403;
      return false;
    };
    srv.Get("/api/job", [this, key_ok](const httplib::Request& r, httplib::Response& res) {
      if (!key_ok(r, res)) return;
      std::lock_guard<std::mutex> l(m);
      ++polls;
      res.set_content(job, "application/json");
    });
    // The expected lines carry 210 and 59 for these readings, so temperatures are cut to whole
    // degrees, not rounded.
    srv.Get("/api/printer", [key_ok](const httplib::Request& r, httplib::Response& res) {
      if (!key_ok(r, res)) return;
      res.set_content(R"({"temperature": {"tool0": {"actual": 210.6, "target": 215},
                                           "bed": {"actual": 59.9, "target": 60}}})",
                      "application/json");
    });
    srv.Get("/plugin/DisplayLayerProgress/values", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"layer": {"current": "12", "total": "200"}})", "application/json");
    });
    // Only records the body; the scripted job stays as it is, so a test that wants the printer to
    // look paused must call set_job itself.
    srv.Post("/api/job", [this, key_ok](const httplib::Request& r, httplib::Response& res) {
      if (!key_ok(r, res)) return;
      std::lock_guard<std::mutex> l(m);
      commands << QString::fromStdString(r.body);
      res.status = 204;
    });
  }};
  void set_job(const std::string& j) {
    std::lock_guard<std::mutex> l(m);
    job = j;
  }
  int poll_count() {
    std::lock_guard<std::mutex> l(m);
    return polls;
  }
  QStringList seen() {
    std::lock_guard<std::mutex> l(m);
    return commands;
  }
};

// Member order matters: env is in place before open_settings() runs, and feeds comes last because
// it uses the settings, the reader and the fake printer.
struct PrinterRig {
  test::TestEnv env;
  FakeOctoPrint octo;
  test::ConnectedReader c;
  std::unique_ptr<QSettings> settings = open_settings();
  std::unique_ptr<DeviceFeeds> feeds;

  // The memory store has to be in place before the key is saved, and the settings and key before
  // the feeds that poll with them. False means the key was not stored or the deck did not connect.
  bool open() {
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
    _reset_printer_client();
    settings->setValue("printer_type", "octoprint");
    settings->setValue(_printer_host_key("octoprint"), octo.http.base());
    if (!_set_secret(_printer_secret_key("octoprint"), "OCTOKEY")) return false;
    if (!c.open()) return false;
    FeedTimings t;
    // Five polls a second, so a test can watch several go by within its waits.
    t.printer_poll_s = 0.2;
    t.now = [] { return kPrinterNow; };
    feeds = std::make_unique<DeviceFeeds>(settings.get(), [this] { return c.reader; }, t);
    // The reader was opened before the feeds existed, so its start is reported by hand.
    feeds->dispatcher()->reader_started(c.reader);
    return true;
  }
  // The prefix goes into a regular expression unescaped, so it must hold no special characters.
  // The anchor keeps "PRINTER" from matching MULTIPRINTERDATA lines.
  QStringList sent(const QString& prefix) { return c.deck.line_texts().filter(QRegularExpression("^" + prefix)); }
  // The deck's wait would block the thread the feed runs on.
  bool has(const QString& line, int ms = 5000) {
    // Looks for a whole line among all those received so far, so an earlier identical line
    // satisfies it at once.
    return test::wait_until([&] { return c.deck.line_texts().contains(line); }, ms);
  }
  // The feeds are told to quit and destroyed before the client and the credential store are taken
  // away. They are null when open() failed early.
  ~PrinterRig() {
    if (feeds) feeds->dispatcher()->quitting();
    feeds.reset();
    _reset_printer_client();
    set_credential_store(nullptr);
  }
};

}  // namespace

class TestPrinterFeed : public QObject {
  Q_OBJECT
 private slots:
  void the_line_data() {
    QTest::addColumn<PrinterReport>("status");
    QTest::addColumn<QString>("line");
    PrinterStatus printing;
    printing.filename = "cube.gcode";
    printing.progress = 42;
    printing.status = "printing";
    printing.hotend_temp = 210;
    printing.hotend_target = 215;
    printing.bed_temp = 59;
    printing.bed_target = 60;
    printing.elapsed = 600;
    // 2712 seconds: shown as 45:12 left, and as done@3:43 PM because 15:43:12 loses its seconds.
    printing.eta = 45 * 60 + 12;
    printing.current_layer = 12;
    printing.total_layers = 200;
    QTest::newRow("printing: finish time and time left")
        << PrinterReport(printing) << "MULTIPRINTERDATA=cube.gcode|42|printing|210|215|59|60|done@3:43 PM|45:12|12|200";
    PrinterStatus finished = printing;
    finished.status = "complete";
    finished.eta = 0;
    // 8130 seconds, shown as elapsed@2:15:30; with the job complete, the time left field stays
    // empty.
    finished.elapsed = 2 * 3600 + 15 * 60 + 30;
    QTest::newRow("finished: time spent")
        << PrinterReport(finished) << "MULTIPRINTERDATA=cube.gcode|42|complete|210|215|59|60|elapsed@2:15:30||12|200";
    PrinterStatus past_midnight = printing;
    past_midnight.eta = 10 * 3600 + 2 * 60;
    QTest::newRow("finishing after midnight")
        << PrinterReport(past_midnight)
        << "MULTIPRINTERDATA=cube.gcode|42|printing|210|215|59|60|done@1:00 AM|10:02:00|12|200";
    PrinterStatus bambu_without_report;
    // Layers without a value are written as 0, the same as in the idle record.
    bambu_without_report.current_layer.reset();
    bambu_without_report.total_layers.reset();
    QTest::newRow("unreachable or no report: the idle record is the no-data line")
        << PrinterReport(bambu_without_report) << "MULTIPRINTERDATA=|0|idle|0|0|0|0|||0|0";
    QTest::newRow("failed poll") << PrinterReport() << "MULTIPRINTERDATA=|0|idle|0|0|0|0|||0|0";
    PrinterStatus odd_name;
    // A bar separates fields and a newline ends the line, so each must come out as a space.
    odd_name.filename = "a|b\nc.gcode";
    QTest::newRow("a bar in the file name") << PrinterReport(odd_name) << "MULTIPRINTERDATA=a b c.gcode|0|idle|0|0|0|0|||0|0";
  }
  void the_line() {
    QFETCH(PrinterReport, status);
    QFETCH(QString, line);
    QCOMPARE(_multi_printer_line(status, kPrinterNow), line);
  }

  void display_names() {
    QCOMPARE(_printer_display_name("octoprint"), QString("OctoPrint"));
    QCOMPARE(_printer_display_name("moonraker"), QString("Klipper"));
    QCOMPARE(_printer_display_name("flashforge"), QString("FlashForge"));
    QCOMPARE(_printer_display_name("bambu"), QString("Bambu Lab"));
    QCOMPARE(_printer_display_name("bambu_cloud"), QString("Bambu Lab"));
  }

  // The name once at each start, then a line whenever the status changed; the deck's buttons
  // reach OctoPrint.
  void the_widget_and_its_buttons() {
    PrinterRig r;
    QVERIFY(r.open());
    r.c.deck.send_line("STATE,WIDGET,PRINTER");
    QVERIFY2(r.has("PRINTERNAME,OctoPrint", 5000), qPrintable(r.c.deck.line_texts().join('\n')));
    QVERIFY(r.has(
        "MULTIPRINTERDATA=Benchy v2.gcode|42|printing|210|215|59|60|done@3:43 PM|45:12|12|200", 5000));
    // Several equal statuses have to pass through the feed before the count below means anything.
    QVERIFY(test::wait_until([&] { return r.octo.poll_count() >= 5; }, 5000));
    QCOMPARE(r.sent("MULTIPRINTERDATA=").size(), 1);  // identical statuses: one line

    r.c.deck.send_line("PRINTER_PAUSE");
    QVERIFY(test::wait_until([&] { return r.octo.seen().size() == 1; }, 5000));
    // The changed state is what brings the second MULTIPRINTERDATA line.
    r.octo.set_job(R"({"state": "Paused", "job": {"file": {"display": "Benchy|v2.gcode"}},
                       "progress": {"completion": 42.7, "printTime": 600, "printTimeLeft": 2712}})");
    QVERIFY(r.has(
        "MULTIPRINTERDATA=Benchy v2.gcode|42|paused|210|215|59|60|done@3:43 PM|45:12|12|200", 5000));
    r.c.deck.send_line("PRINTER_RESUME");
    QVERIFY(test::wait_until([&] { return r.octo.seen().size() == 2; }, 5000));
    // Both buttons send the command "pause"; only the action tells them apart.
    QCOMPARE(r.octo.seen(), QStringList({R"({"command": "pause", "action": "pause"})",
                                         R"({"command": "pause", "action": "resume"})"}));

    // Another widget stops the poller; coming back names the printer and sends the line again.
    r.c.deck.send_line("STATE,WIDGET,SMARTHOME");  // none configured
    QVERIFY(test::wait_until([&] { return !r.feeds->printer()->running(); }, 3000));
    r.c.deck.send_line("STATE,WIDGET,PRINTER");
    // The job still reads Paused, so this third data line repeats the second: a restarted poller
    // sends its first status even when nothing changed.
    QVERIFY(test::wait_until([&] { return r.sent("PRINTERNAME,").size() == 2 && r.sent("MULTIPRINTERDATA=").size() == 3; },
                             5000));
  }

  void nothing_without_a_printer() {
    PrinterRig r;
    QVERIFY(r.open());
    // open() set up OctoPrint, so the type is cleared and the client reset before the deck sends
    // anything.
    r.settings->setValue("printer_type", "");
    _reset_printer_client();
    r.c.deck.send_line("STATE,WIDGET,PRINTER");
    r.c.deck.send_line("PRINTER_PAUSE");  // no client built: nothing happens
    // The widget is shown once its line was handled: a poller would have started with it.
    QVERIFY(test::wait_until([&] { return r.feeds->dispatcher()->active_widget() == "PRINTER"; }, 5000));
    QVERIFY(!r.feeds->printer()->running());
    // Nothing comes of the pause either, nor of a poller, however long one waits for it.
    QTest::qWait(600);
    QVERIFY(!r.feeds->printer()->running());
    QCOMPARE(r.sent("PRINTER").size(), 0);
    QCOMPARE(r.octo.poll_count(), 0);
    QCOMPARE(r.octo.seen().size(), 0);
  }
};

OSTREL_QTEST_MAIN(TestPrinterFeed)
#include "test_printer_feed.moc"
