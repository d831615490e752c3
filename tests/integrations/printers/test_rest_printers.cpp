// OctoPrint and Moonraker clients against loopback fakes: status mapping from tables of
// replies, check texts, pause and resume bodies; plus the time format of the printer line.
#include "core/json.h"
#include "integrations/printers/moonraker_client.h"
#include "integrations/printers/octoprint_client.h"
#include "support/http_fake_server.h"
#include "support/test_env.h"

#include <QtTest>

#include <mutex>

using namespace ostrel;
using ostrel::test::HttpFakeServer;

#include "support/std_string_metatype.h"

// Checks how the OctoPrint and Moonraker clients turn HTTP replies into one common status record,
// and what they report or swallow when a request fails. Each *_data() slot fills the table for the
// slot of the same name, which Qt Test runs once per row. Tests that talk HTTP start their own
// loopback fake with canned replies, call the client synchronously, then compare the record as
// JSON or look at what the fake received.
class TestRestPrinters : public QObject {
  Q_OBJECT
 private slots:
  void format_seconds_data() {
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0.0 << "0:00";
    QTest::newRow("59") << 59.0 << "0:59";
    QTest::newRow("61") << 61.0 << "1:01";
    QTest::newRow("just short of an hour") << 3599.0 << "59:59";
    QTest::newRow("an hour") << 3600.0 << "1:00:00";
    // 90061 = 25 * 3600 + 1 * 60 + 1. Hours run on past 24 and are not split into days.
    QTest::newRow("25h 1m 1s") << 90061.0 << "25:01:01";
    // Below zero is clamped to "0:00". In the next row 59.9 is cut to 59; rounding would give
    // "1:00".
    QTest::newRow("negative") << -5.0 << "0:00";
    QTest::newRow("fraction truncated") << 59.9 << "0:59";
  }
  void format_seconds() {
    QFETCH(double, seconds);
    QFETCH(QString, text);
    QCOMPARE(_format_seconds(seconds), text);
  }

  void base_url_normalised_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("base");
    // A missing scheme becomes http, as here; a given https is kept, and all trailing slashes are
    // dropped, so request paths can be appended directly.
    QTest::newRow("bare address") << "192.168.1.5" << "http://192.168.1.5";
    QTest::newRow("trailing slashes") << "192.168.1.5:7125//" << "http://192.168.1.5:7125";
    QTest::newRow("https stays") << "https://octo.lan/" << "https://octo.lan";
  }
  void base_url_normalised() {
    QFETCH(QString, host);
    QFETCH(QString, base);
    QCOMPARE(_printer_base_url(host), base);
  }

  void octoprint_state_text_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("status");
    // The state is free text, so longer forms count as well: "Printing from SD" is still
    // "printing".
    QTest::newRow("printing from SD") << "Printing from SD" << "printing";
    QTest::newRow("pausing") << "Pausing" << "paused";
    QTest::newRow("paused") << "Paused" << "paused";
    // Mentions both offline and error; error has to win.
    QTest::newRow("offline after error") << "Offline after error" << "error";
    QTest::newRow("finishing") << "Finishing" << "complete";
    // A job being cancelled already counts as idle, and so does an empty state, while "Finishing"
    // already counts as complete.
    QTest::newRow("cancelling") << "Cancelling" << "idle";
    QTest::newRow("operational") << "Operational" << "idle";
    QTest::newRow("missing") << "" << "idle";
  }
  void octoprint_state_text() {
    QFETCH(QString, state);
    QFETCH(QString, status);
    QCOMPARE(OctoPrintClient::map_state(state), status);
  }

  void octoprint_status_from_replies_data() {
    QTest::addColumn<std::string>("job");
    QTest::addColumn<std::string>("layers");  // empty: the plugin is not installed (404)
    QTest::addColumn<std::string>("expected");
    // Numbers are truncated, not rounded: completion 42.9 gives 42, time 600.7 gives 600, bed 59.9
    // gives 59. The layer counts arrive as strings, "12" giving 12, and the display name is
    // preferred to the plain one.
    QTest::newRow("printing with layers")
        << std::string(R"({"state": "Printing", "job": {"file": {"display": "Benchy.gcode", "name": "benchy.gcode"}},
                          "progress": {"completion": 42.9, "printTime": 600.7, "printTimeLeft": 800.2}})")
        << std::string(R"({"layer": {"current": "12", "total": "200"}})")
        << std::string(R"({"filename": "Benchy.gcode", "progress": 42, "status": "printing", "hotend_temp": 210,
                          "hotend_target": 215, "bed_temp": 59, "bed_target": 60, "elapsed": 600, "eta": 800,
                          "current_layer": 12, "total_layers": 200})");
    // The keys are present but null, which is not the same as missing: the text becomes "" and the
    // numbers 0. The temperatures still come through, as they are from a separate reply.
    QTest::newRow("idle with null file fields")
        << std::string(R"({"state": "Operational", "job": {"file": {"display": null, "name": null}},
                          "progress": {"completion": null, "printTime": null, "printTimeLeft": null}})")
        << std::string()
        << std::string(R"({"filename": "", "progress": 0, "status": "idle", "hotend_temp": 210, "hotend_target": 215,
                          "bed_temp": 59, "bed_target": 60, "elapsed": 0, "eta": 0, "current_layer": 0, "total_layers": 0})");
    // Without a display name the plain name is used, and "-" for a layer becomes 0 without
    // spoiling the rest of the record. The missing print times also give 0.
    QTest::newRow("name when no display, layers not numbers")
        << std::string(R"({"state": "Paused", "job": {"file": {"name": "part.gcode"}}, "progress": {"completion": 5}})")
        << std::string(R"({"layer": {"current": "-", "total": "-"}})")
        << std::string(R"({"filename": "part.gcode", "progress": 5, "status": "paused", "hotend_temp": 210,
                          "hotend_target": 215, "bed_temp": 59, "bed_target": 60, "elapsed": 0, "eta": 0,
                          "current_layer": 0, "total_layers": 0})");
  }
  void octoprint_status_from_replies() {
    QFETCH(std::string, job);
    QFETCH(std::string, layers);
    QFETCH(std::string, expected);
    // Declared before the server because a handler writes to it by reference; it is therefore
    // destroyed after the server.
    std::string got_key;
    HttpFakeServer s([&](httplib::Server& srv) {
      srv.Get("/api/job", [&](const httplib::Request& r, httplib::Response& res) {
        got_key = r.get_header_value("X-Api-Key");
        res.set_content(job, "application/json");
      });
      srv.Get("/api/printer", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"temperature": {"tool0": {"actual": 210.6, "target": 215.0},
                                             "bed": {"actual": 59.9, "target": 60}}})",
                        "application/json");
      });
      srv.Get("/plugin/DisplayLayerProgress/values", [&](const httplib::Request&, httplib::Response& res) {
        // A 404 here must cost only the layer counts, not the whole status.
        if (layers.empty()) res.status = 404;
        else res.set_content(layers, "application/json");
      });
    });
    // The extra slash checks normalisation: unstripped, the request would go to "//api/job", which
    // the fake does not serve.
    OctoPrintClient c(s.base() + "/", QStringLiteral("KEY123"));
    QCOMPARE(c.get_status().to_json(), Json::parse(expected));
    QCOMPARE(got_key, std::string("KEY123"));
  }

  // The job reply is usable and says "Printing", but the printer reply is not JSON. The result is
  // the complete default record, not a half-filled one, and a port nobody listens on gives the
  // same.
  void octoprint_failures_give_the_default_record() {
    HttpFakeServer s([](httplib::Server& srv) {
      srv.Get("/api/job", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"state": "Printing"})", "application/json");
      });
      srv.Get("/api/printer", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html>not json</html>", "text/html");
      });
    });
    OctoPrintClient c(s.base(), QString());
    QCOMPARE(c.get_status().to_json(), PrinterStatus().to_json());
    OctoPrintClient gone(QStringLiteral("127.0.0.1:%1").arg(test::free_tcp_port()), QString());
    QCOMPARE(gone.get_status().to_json(), PrinterStatus().to_json());
  }

  void moonraker_status_from_replies_data() {
    QTest::addColumn<std::string>("status_obj");
    QTest::addColumn<std::string>("expected");
    // Progress 0.427 is cut to 42 and the duration 1000.9 to 1000, then eta = 1000 * (100 - 42) /
    // 42 = 1380.95, cut to 1380. Working from the raw 0.427 would give 1341.
    QTest::newRow("printing, eta from the truncated percent")
        << std::string(R"({"print_stats": {"state": "printing", "filename": "cube.gcode", "total_duration": 1000.9,
                            "info": {"current_layer": 7, "total_layer": 80}},
                          "virtual_sdcard": {"progress": 0.427},
                          "extruder": {"temperature": 200.4, "target": 205}, "heater_bed": {"temperature": 55.5, "target": 60}})")
        << std::string(R"({"filename": "cube.gcode", "progress": 42, "status": "printing", "hotend_temp": 200,
                          "hotend_target": 205, "bed_temp": 55, "bed_target": 60, "elapsed": 1000, "eta": 1380,
                          "current_layer": 7, "total_layers": 80})");
    // Progress 0 has to give eta 0 without dividing by it. The extruder and bed objects are
    // absent, so their temperatures are 0.
    QTest::newRow("standby is idle, null layers")
        << std::string(R"({"print_stats": {"state": "standby", "filename": "", "total_duration": 0,
                            "info": {"current_layer": null, "total_layer": null}}, "virtual_sdcard": {"progress": 0}})")
        << std::string(R"({"filename": "", "progress": 0, "status": "idle", "hotend_temp": 0, "hotend_target": 0,
                          "bed_temp": 0, "bed_target": 0, "elapsed": 0, "eta": 0, "current_layer": 0, "total_layers": 0})");
    QTest::newRow("cancelled is idle") << std::string(R"({"print_stats": {"state": "cancelled"}})")
                                       << std::string(R"({"filename": "", "progress": 0, "status": "idle", "hotend_temp": 0,
                          "hotend_target": 0, "bed_temp": 0, "bed_target": 0, "elapsed": 0, "eta": 0,
                          "current_layer": 0, "total_layers": 0})");
    // The capital C shows that the state's case is ignored. At 100 percent nothing remains, so eta
    // is 0 while elapsed stays 50.
    QTest::newRow("complete keeps itself, no time left")
        << std::string(R"({"print_stats": {"state": "Complete", "total_duration": 50}, "virtual_sdcard": {"progress": 1.0}})")
        << std::string(R"({"filename": "", "progress": 100, "status": "complete", "hotend_temp": 0, "hotend_target": 0,
                          "bed_temp": 0, "bed_target": 0, "elapsed": 50, "eta": 0, "current_layer": 0, "total_layers": 0})");
  }
  void moonraker_status_from_replies() {
    QFETCH(std::string, status_obj);
    QFETCH(std::string, expected);
    std::string query;
    HttpFakeServer s([&](httplib::Server& srv) {
      srv.Get("/printer/objects/query", [&](const httplib::Request& r, httplib::Response& res) {
        // `target` holds the path together with the query string, so the comparison below pins the
        // requested objects and their order.
        query = r.target;
        // Wraps the row's object in the result/status envelope that Moonraker puts around its
        // replies.
        res.set_content(R"({"result": {"status": )" + status_obj + "}}", "application/json");
      });
    });
    MoonrakerClient c(s.base());
    QCOMPARE(c.get_status().to_json(), Json::parse(expected));
    QCOMPARE(query, std::string("/printer/objects/query?heater_bed&extruder&virtual_sdcard&print_stats"));
  }

  void checks_report_what_went_wrong() {
    HttpFakeServer ok_srv([](httplib::Server& srv) {
      srv.Get("/api/version", [](const httplib::Request& r, httplib::Response& res) {
        // Only the key "good" is accepted, so both the success and the 403 text come from the same
        // route.
        res.status = r.get_header_value("X-Api-Key") == "good" ? 200 : 403;
      });
      srv.Get("/server/info", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    });
    QCOMPARE(OctoPrintClient(ok_srv.base(), "good").check_connection(), std::make_pair(true, QString()));
    QCOMPARE(OctoPrintClient(ok_srv.base(), "bad").check_connection(), std::make_pair(false, QStringLiteral("HTTP 403 (forbidden)")));
    QCOMPARE(MoonrakerClient(ok_srv.base()).check_connection(), std::make_pair(true, QString()));
    // The path in the base address is kept, so the request goes to "/nothing/server/info", for
    // which the fake has no route.
    QCOMPARE(MoonrakerClient(ok_srv.base() + "/nothing").check_connection(),
             std::make_pair(false, QStringLiteral("HTTP 404 (not found)")));
    const QString dead = QStringLiteral("127.0.0.1:%1").arg(test::free_tcp_port());
    QCOMPARE(MoonrakerClient(dead).check_connection(),
             std::make_pair(false, QStringLiteral("Cannot reach http://%1 — connection refused; check IP and port").arg(dead)));
  }

  void pause_and_resume_send_their_bodies() {
    // The handlers may run on different server threads, so appending to the list is guarded. Both
    // locals are declared before the server and outlive its handlers.
    std::mutex m;
    QStringList seen;
    HttpFakeServer s([&](httplib::Server& srv) {
      auto rec = [&](const httplib::Request& r, httplib::Response& res) {
        std::lock_guard<std::mutex> l(m);
        seen << QString::fromStdString(r.method + " " + r.path + " " + r.body);
        res.status = 204;
      };
      srv.Post("/api/job", rec);
      srv.Post("/printer/print/pause", rec);
      srv.Post("/printer/print/resume", rec);
    });
    OctoPrintClient o(s.base(), "k");
    o.pause();
    o.resume();
    MoonrakerClient mr(s.base());
    mr.pause();
    mr.resume();
    // This checks that a refused connection raises nothing to the caller. It goes to another port,
    // so it adds no entry to `seen`.
    OctoPrintClient(QStringLiteral("127.0.0.1:%1").arg(test::free_tcp_port()), "k").pause();  // swallowed
    // The calls run one after another, so the order is fixed. OctoPrint uses one path and the
    // command "pause" for both, and only the action differs. Moonraker has a path for each and an
    // empty body, hence the trailing space.
    QCOMPARE(seen, QStringList({R"(POST /api/job {"command": "pause", "action": "pause"})",
                                R"(POST /api/job {"command": "pause", "action": "resume"})",
                                "POST /printer/print/pause ", "POST /printer/print/resume "}));
  }
};

OSTREL_QTEST_CORE_MAIN(TestRestPrinters)
#include "test_rest_printers.moc"
