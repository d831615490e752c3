// The Bambu Lab clients against a private mosquitto broker over TLS (certificate made by the
// test) and a loopback fake of the cloud's REST API: report handling, the exact command
// payloads, refused logins, the cloud's user-name derivation and check texts, the printer
// list and Bambu Studio's token files; a scripted broker for packet sizes no real broker
// sends, and the broker going away under a connected client.
#include "integrations/printers/bambu_client.h"
#include "integrations/printers/bambu_cloud_api.h"
#include "integrations/printers/bambu_cloud_client.h"
#include "support/fake_mqtt_broker.h"
#include "support/http_fake_server.h"
#include "support/mosquitto_broker.h"
#include "support/silent_listener.h"
#include "support/test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <thread>

using namespace ostrel;

#include "support/std_string_metatype.h"

namespace {
// The serial is the middle level of the topics the tests use: `device/<serial>/report` towards the
// client and `device/<serial>/request` from it.
const QString kSerial = QStringLiteral("01S00A123456789");
const QString kCode = QStringLiteral("12345678");
// The broker registers `u_987` with this whole token as its password. The REST fake's uid and this
// payload both lead to that name, so either source of the user name gives a login that works.
const QString kToken = QStringLiteral("tok.eyJ1c2VybmFtZSI6Ijk4NyJ9.sig");  // payload {"username":"987"}

// Encodes a payload the way the middle part of a token carries it: the URL alphabet and no
// trailing `=`, so that it can stand between two dots.
QString b64url(const QByteArray& s) {
  return QString::fromLatin1(s.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}
// Reports and recorded commands arrive from another process or thread some time after they are
// sent, so tests poll for them here. The condition may run many times and must give the same
// answer when repeated.
bool wait_for(const std::function<bool()>& cond, int ms = 10000) { return test::wait_until(cond, ms, 20); }
// The parent folders are made first because QFile does not create them. The file closes when `f`
// goes out of scope, so the content is on disk before the caller's next step reads it.
void write_file(const QString& path, const QByteArray& data) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write(data);
}
// Makes the authorities in `ca_file` what Qt trusts by default for the scope's life: they stand
// in for the system's roots.
class ScopedDefaultTrust {
 public:
  explicit ScopedDefaultTrust(const QString& ca_file) : _old(QSslConfiguration::defaultConfiguration()) {
    QSslConfiguration c = _old;
    // This replaces the default list of authorities and does not add to it. The setting is
    // process-wide and reaches sockets created after it, so the object has to exist before the
    // client under test connects.
    c.setCaCertificates(QSslCertificate::fromPath(ca_file));
    QSslConfiguration::setDefaultConfiguration(c);
  }
  ~ScopedDefaultTrust() { QSslConfiguration::setDefaultConfiguration(_old); }
  // A copy would put the old configuration back a second time, perhaps while another scope still
  // relies on its own.
  ScopedDefaultTrust(const ScopedDefaultTrust&) = delete;
  ScopedDefaultTrust& operator=(const ScopedDefaultTrust&) = delete;

 private:
  QSslConfiguration _old;
};
}  // namespace

// Qt Test runs `initTestCase` first, then the slots in declaration order, each once per row of its
// `_data` function, and `cleanupTestCase` last. One broker, one REST fake and the process-wide
// region table serve all the tests, so a test that changes a region or `_pref_status` puts it
// back. The broker's record of requests grows from test to test, so tests compare it from a count
// taken beforehand. The test that stops the shared broker has to stay the last one.
class TestBambuClients : public QObject {
  Q_OBJECT
  QTemporaryDir _dir;
  // Declared after `_dir`, so it is destroyed first: the broker is started in that temporary
  // folder.
  test::MosquittoBroker _broker;
  std::unique_ptr<test::HttpFakeServer> _rest;
  // The answer the preference call gives for `kToken`. A test sets it on its own thread while the
  // REST fake reads it in a request handler, hence the atomic.
  std::atomic<int> _pref_status{200};
  std::atomic<int> _pref_calls{0};

  std::unique_ptr<BambuClient> lan(const QString& code = kCode) {
    auto c = std::make_unique<BambuClient>(QStringLiteral("127.0.0.1"), code, kSerial);
    c->port = _broker.tls_port;
    c->ca_file = _broker.tls.ca_cert;
    return c;
  }

 private slots:
  void initTestCase() {
    OSTREL_REQUIRE_TOOL("mosquitto");
    OSTREL_REQUIRE_TOOL("mosquitto_passwd");
    OSTREL_REQUIRE_TOOL("mosquitto_pub");
    OSTREL_REQUIRE_TOOL("mosquitto_sub");
    OSTREL_REQUIRE_TOOL("openssl");
    QString error;
    // Two accounts: `bblp` with the access code for the LAN client, and `u_987` with the token for
    // the cloud client. Any other pair is a refused login, which the wrong-code and "not
    // authorized" cases need.
    QVERIFY2(_broker.start(_dir.path(), {{"bblp", kCode}, {"u_987", kToken}}, &error), qPrintable(error));
    // `+` matches exactly one topic level, so requests for any serial are recorded. Each entry is
    // the topic, a space and the payload, the form the tests compare with.
    QVERIFY(_broker.start_recording(QStringLiteral("device/+/request")));
    _rest = std::make_unique<test::HttpFakeServer>([this](httplib::Server& s) {
      s.Get("/v1/design-user-service/my/preference", [this](const httplib::Request& r, httplib::Response& res) {
        ++_pref_calls;
        // A token other than `kToken` gets 401 whatever `_pref_status` says. The body with uid 987
        // is sent along with a refusal too, so a client that ignored the status would come up with
        // `u_987` for a foreign token.
        res.status = r.get_header_value("Authorization") == "Bearer " + kToken.toStdString() ? _pref_status.load() : 401;
        res.set_content(R"({"uid": 987, "name": "someone"})", "application/json");
      });
    });
    // Both region names lead to the same broker and REST fake. Tests that need a different server
    // override one region and restore it afterwards.
    for (const char* region : {"global", "china"}) {
      BambuRegion where;
      where.mqtt_host = QStringLiteral("localhost");  // the test certificate names localhost
      where.mqtt_port = _broker.tls_port;
      where.api_base = _rest->base();
      where.ca_file = _broker.tls.ca_cert;
      _set_bambu_region(QString::fromLatin1(region), where);
    }
  }
  void cleanupTestCase() {
    _reset_bambu_regions();
    // The last test has already stopped this broker, so a second stop has to do no harm.
    _broker.stop();
  }

  void status_from_report_data() {
    QTest::addColumn<std::string>("report");
    QTest::addColumn<std::string>("expected");
    // `subtask_name` wins over `gcode_file`. Temperatures are cut, not rounded: 219.9 gives 219
    // and 54.6 gives 54. The eta is 30 minutes × 60 = 1800 s, and at 50 % the time already spent
    // equals the time left, so elapsed is 1800 as well.
    QTest::newRow("half done") << std::string(R"({"gcode_state": "RUNNING", "subtask_name": "Benchy", "gcode_file": "b.3mf",
        "mc_percent": 50, "mc_remaining_time": 30, "nozzle_temper": 219.9, "nozzle_target_temper": 220,
        "bed_temper": 54.6, "bed_target_temper": 55, "layer_num": 10, "total_layer_num": 100})")
                               << std::string(R"({"filename": "Benchy", "progress": 50, "status": "printing", "hotend_temp": 219,
        "hotend_target": 220, "bed_temp": 54, "bed_target": 55, "elapsed": 1800, "eta": 1800, "current_layer": 10, "total_layers": 100})");
    // An empty `subtask_name` falls back to `gcode_file`. At 100 % no share of the job is left to
    // work the elapsed time out from, so it stays 0.
    QTest::newRow("done: no elapsed") << std::string(R"({"gcode_state": "FINISH", "subtask_name": "", "gcode_file": "b.3mf",
        "mc_percent": 100, "mc_remaining_time": 0})")
                                      << std::string(R"({"filename": "b.3mf", "progress": 100, "status": "complete", "hotend_temp": 0,
        "hotend_target": 0, "bed_temp": 0, "bed_target": 0, "elapsed": 0, "eta": 0, "current_layer": 0, "total_layers": 0})");
    // The state is matched without regard to case. 12 minutes × 60 = 720 s of eta, while nothing
    // done yet means no elapsed time. A null `layer_num` reads as 0 and is no error.
    QTest::newRow("0 %: eta only") << std::string(R"({"gcode_state": "running", "mc_percent": 0, "mc_remaining_time": 12,
        "layer_num": null})")
                                   << std::string(R"({"filename": "", "progress": 0, "status": "printing", "hotend_temp": 0,
        "hotend_target": 0, "bed_temp": 0, "bed_target": 0, "elapsed": 0, "eta": 720, "current_layer": 0, "total_layers": 0})");
    // 99999999999 minutes × 60 is 5999999999940 s, far past what a 32-bit int holds, so both times
    // stop at 2147483647.
    QTest::newRow("minutes no print takes: held in range, not wrapped")
        << std::string(R"({"gcode_state": "RUNNING", "mc_percent": 50, "mc_remaining_time": 99999999999})")
        << std::string(R"({"filename": "", "progress": 50, "status": "printing", "hotend_temp": 0, "hotend_target": 0,
        "bed_temp": 0, "bed_target": 0, "elapsed": 2147483647, "eta": 2147483647, "current_layer": 0, "total_layers": 0})");
    QTest::newRow("prepare is idle") << std::string(R"({"gcode_state": "PREPARE"})")
                                     << std::string(R"({"filename": "", "progress": 0, "status": "idle", "hotend_temp": 0,
        "hotend_target": 0, "bed_temp": 0, "bed_target": 0, "elapsed": 0, "eta": 0, "current_layer": 0, "total_layers": 0})");
    // A missing `gcode_state` counts as idle, but the progress is still taken. Without a remaining
    // time there is nothing to scale, so 3 % done still gives an elapsed time of 0.
    QTest::newRow("no state, paused and failed")
        << std::string(R"({"mc_percent": 3})")
        << std::string(R"({"filename": "", "progress": 3, "status": "idle", "hotend_temp": 0,
        "hotend_target": 0, "bed_temp": 0, "bed_target": 0, "elapsed": 0, "eta": 0, "current_layer": 0, "total_layers": 0})");
    QTest::newRow("pause") << std::string(R"({"gcode_state": "PAUSE"})")
                           << std::string(R"({"filename": "", "progress": 0, "status": "paused", "hotend_temp": 0,
        "hotend_target": 0, "bed_temp": 0, "bed_target": 0, "elapsed": 0, "eta": 0, "current_layer": 0, "total_layers": 0})");
    QTest::newRow("failed") << std::string(R"({"gcode_state": "FAILED"})")
                            << std::string(R"({"filename": "", "progress": 0, "status": "error", "hotend_temp": 0,
        "hotend_target": 0, "bed_temp": 0, "bed_target": 0, "elapsed": 0, "eta": 0, "current_layer": 0, "total_layers": 0})");
    // Only a report without a single member leaves the layer fields out. The PAUSE row above names
    // no layers either, yet its status carries both as 0.
    QTest::newRow("empty: no layer fields") << std::string("{}")
                                            << std::string(R"({"filename": "", "progress": 0, "status": "idle", "hotend_temp": 0,
        "hotend_target": 0, "bed_temp": 0, "bed_target": 0, "elapsed": 0, "eta": 0})");
  }
  void status_from_report() {
    QFETCH(std::string, report);
    QFETCH(std::string, expected);
    // Comparing parsed JSON makes the line breaks in the expected text irrelevant, while a missing
    // or an extra member still fails the row.
    QCOMPARE(_bambu_status_from_report(Json::parse(report)).to_json(), Json::parse(expected));
  }

  // Text or an array where a number belongs raises `PrinterError` instead of passing as 0. Null is
  // different: the "0 %" row above reads it as 0.
  void unreadable_number_fails_the_status() {
    QVERIFY_EXCEPTION_THROWN(_bambu_status_from_report(Json{{"mc_percent", "lots"}}), PrinterError);
    QVERIFY_EXCEPTION_THROWN(_bambu_status_from_report(Json{{"bed_temper", Json::array()}}), PrinterError);
  }

  // Reports full of members the status never reads (a printer, or whatever answers in its
  // name, sending partial reports of a megabyte each): the held report keeps only what the
  // status reads, each member bounded, however many messages come; what it reads is as before.
  void held_report_keeps_only_what_the_status_reads_data() {
    QTest::addColumn<bool>("whole");
    QTest::newRow("cloud: partial reports merged") << false;
    QTest::newRow("LAN: each report replaces the last") << true;
  }
  void held_report_keeps_only_what_the_status_reads() {
    QFETCH(bool, whole);
    Json held = Json::object();
    // The temperature and the state come in this first message only. Whether they outlive the
    // later ones is what tells merging from replacing at the end.
    QVERIFY(_bambu_take_report(held, R"({"print": {"nozzle_temper": 215, "gcode_state": "RUNNING"}})", whole));
    // The accent takes two bytes in UTF-8: the first is the last byte within the limit, the second
    // lies just past it. A cut by byte count alone would leave half a character, which the JSON
    // library refuses to write out again.
    const std::string long_name = std::string(kBambuTextBytes - 1, 'n') + "\u00e9" + std::string(4000, 'n');
    for (int m = 0; m < 60; ++m) {
      Json print = Json::object();
      print["mc_percent"] = m;
      print["subtask_name"] = long_name;
      // The message number is part of each name, so no message overwrites another's members. A
      // report that kept them all would grow to 60 × 2000 = 120000 entries.
      for (int k = 0; k < 2000; ++k)
        print["member_" + std::to_string(m) + "_" + std::to_string(k)] = Json::array({1, Json{{"a", 2}}});
      QVERIFY(_bambu_take_report(held, QByteArray::fromStdString(Json{{"print", std::move(print)}}.dump()), whole));
    }
    QVERIFY2(held.size() <= std::size(kBambuReportFields), qPrintable(QString::number(held.size())));
    for (auto it = held.begin(); it != held.end(); ++it)
      QVERIFY2(std::find_if(std::begin(kBambuReportFields), std::end(kBambuReportFields),
                            [&](const char* f) { return it.key() == f; }) != std::end(kBambuReportFields),
               it.key().c_str());
    // Cut at a character's start: the two bytes of the accent do not fit.
    QCOMPARE(held["subtask_name"].get<std::string>(), std::string(kBambuTextBytes - 1, 'n'));
    // The last message carried `mc_percent` 59. Merged, the first message's 215 degrees and
    // RUNNING are still held; replaced, they are gone, and the status falls back to 0 and idle.
    const PrinterStatus st = _bambu_status_from_report(held);
    QCOMPARE(st.progress, 59);
    QCOMPARE(st.hotend_temp, whole ? 0 : 215);
    QCOMPARE(st.status, whole ? QStringLiteral("idle") : QStringLiteral("printing"));
    // A number member that nests is kept empty: it still cannot be read as a number.
    QVERIFY(_bambu_take_report(held, R"({"print": {"bed_temper": [[1, 2], {"a": [3]}]}})", whole));
    QCOMPARE(held["bed_temper"], Json::array());
    QVERIFY_EXCEPTION_THROWN(_bambu_status_from_report(held), PrinterError);
    // A message whose "print" holds nothing the status reads still counts as a report.
    QVERIFY(_bambu_take_report(held, R"({"print": {"command": "push_status", "sequence_id": "7"}})", whole));
    // This report does not name `bed_temper`. Replacing therefore drops the unreadable array with
    // the old report, whereas merging keeps it until a later report overwrites it.
    QCOMPARE(held.contains("bed_temper"), !whole);
  }

  // Compared as bytes, not as parsed JSON, so the spaces and the order of members count too. Note
  // that `command` comes first in one payload and second in the other.
  void payloads_are_exact() {
    QCOMPARE(_bambu_print_command("pause"), QByteArray(R"({"print": {"command": "pause", "sequence_id": "0"}})"));
    QCOMPARE(_bambu_pushall_request(), QByteArray(R"({"pushing": {"sequence_id": "0", "command": "pushall"}})"));
  }

  void lan_report_replaces_and_commands_publish() {
    auto c = lan();
    // The connection has to stand before the first publish: MQTT hands an ordinary message only to
    // clients that are already subscribed.
    QCOMPARE(c->check_connection(), std::make_pair(true, QString()));
    const QString topic = QStringLiteral("device/%1/report").arg(kSerial);
    QVERIFY(_broker.publish(topic, R"({"print": {"gcode_state": "RUNNING", "mc_percent": 20, "nozzle_temper": 200}})"));
    QVERIFY(wait_for([&] { return c->get_status().hotend_temp == 200; }));
    // Ignored: no "print", an empty one, no JSON at all, another printer's report.
    QVERIFY(_broker.publish(topic, R"({"info": {"x": 1}})"));
    QVERIFY(_broker.publish(topic, R"({"print": {}})"));
    QVERIFY(_broker.publish(topic, "not json"));
    QVERIFY(_broker.publish(QStringLiteral("device/OTHER/report"), R"({"print": {"mc_percent": 99}})"));
    // Sent last as a marker: once 21 shows up, the client has gone on taking reports after the
    // four messages above.
    QVERIFY(_broker.publish(topic, R"({"print": {"mc_percent": 21}})"));
    QVERIFY(wait_for([&] { return c->get_status().progress == 21; }));
    const PrinterStatus st = c->get_status();
    QCOMPARE(st.hotend_temp, 0);  // the LAN report replaces the held one whole
    QCOMPARE(st.status, QStringLiteral("idle"));

    // Earlier tests have left entries in the record, so only what comes after this count belongs
    // to this test.
    const int before = _broker.recorded().size();
    c->pause();
    c->resume();
    const QString req = QStringLiteral("device/%1/request ").arg(kSerial);
    QVERIFY(wait_for([&] { return _broker.recorded().size() >= before + 2; }));
    // Taking everything from `before` on, and not just the last two entries, makes a stray or
    // repeated command fail as well. The order has to be the order of the calls.
    QCOMPARE(_broker.recorded().mid(before),
             QStringList({req + R"({"print": {"command": "pause", "sequence_id": "0"}})",
                          req + R"({"print": {"command": "resume", "sequence_id": "0"}})"}));
  }

  void lan_wrong_code_is_refused_at_once() {
    auto c = lan(QStringLiteral("00000000"));
    c->connect_checks = 3000;  // five minutes: only the broker's refusal can end the wait in time
    QCOMPARE(c->check_connection(), std::make_pair(false, QStringLiteral("MQTT connection failed")));
    // After a refused login the status is that of an empty report, which also means that it has no
    // layer fields.
    QCOMPARE(c->get_status().to_json(), _bambu_status_from_report(Json::object()).to_json());
  }

  void lan_untrusted_certificate_is_refused() {
    auto c = lan();
    c->ca_file.clear();  // only the platform's trust store: the test authority is not in it
    // 3000 checks are five minutes, so one check is 100 ms and 20 of them cap the wait at about
    // two seconds.
    c->connect_checks = 20;
    QVERIFY(!c->check_connection().first);
  }

  // Somebody on the network answers in the printer's place with a certificate for another
  // name from an authority the system trusts (an ordinary public certificate). The printer's
  // name is not checked, so only the authority the user named for the printer may vouch for
  // it: the access code never reaches the impostor, whether the user named one or none.
  void impostor_with_a_publicly_trusted_certificate_gets_no_access_code_data() {
    QTest::addColumn<bool>("printer_ca_named");
    QTest::newRow("the printer's authority named") << true;
    QTest::newRow("no authority named") << false;
  }
  void impostor_with_a_publicly_trusted_certificate_gets_no_access_code() {
    QFETCH(bool, printer_ca_named);
    QTemporaryDir dir;
    test::MosquittoBroker impostor;
    QString error;
    // The impostor has the same account as the real printer. If the client sent its code, the
    // login would succeed, so a failed check means it stopped at the certificate.
    QVERIFY2(impostor.start(dir.path(), {{"bblp", kCode}}, &error, QStringLiteral("DNS:shop.example.net")),
             qPrintable(error));
    // Declared after the impostor and before the client: the trust is in place when the client
    // connects and is put back when the test returns, also after a failed check.
    ScopedDefaultTrust system_roots(impostor.tls.ca_cert);
    auto c = std::make_unique<BambuClient>(QStringLiteral("127.0.0.1"), kCode, kSerial);
    c->port = impostor.tls_port;
    c->ca_file = printer_ca_named ? _broker.tls.ca_cert : QString();
    c->connect_checks = 20;
    QCOMPARE(c->check_connection(), std::make_pair(false, QStringLiteral("MQTT connection failed")));
    if (printer_ca_named)  // the client did reach it: the refusal was the certificate's
      QVERIFY(wait_for([&] { return impostor.log().contains("New connection from"); }, 5000));
    // Stopping first ends any further attempts, so the log read next covers the client's whole
    // life.
    c->stop();
    // Mosquitto logs the user of an accepted connection in the form `u'name'`, so its absence
    // shows that no login went through.
    QVERIFY2(!impostor.log().contains("u'bblp'"), impostor.log().constData());
  }

  // The file the user names may hold the printer's own certificate instead of its authority.
  void lan_pinned_printer_certificate_connects() {
    auto c = lan();
    c->ca_file = _broker.tls.server_cert;
    QCOMPARE(c->check_connection(), std::make_pair(true, QString()));
  }

  void stopped_client_stays_stopped() {
    auto c = lan();
    QVERIFY(c->check_connection().first);
    c->stop();
    QVERIFY(!c->check_connection().first);
    const int before = _broker.recorded().size();
    c->pause();
    // That nothing is sent cannot be polled for. The pause gives a command that did go out time to
    // reach the record before the count is compared.
    QThread::msleep(300);
    QCOMPARE(_broker.recorded().size(), before);
  }

  // A broker that accepts and never answers, the client connecting to it on another thread
  // (a poll of the printer widget): stopping the client (a form's Save or Forget, quit) ends
  // that wait at once instead of after the connection's own time-out (30 s here).
  void stop_ends_a_connection_waiting_on_the_broker_data() {
    QTest::addColumn<bool>("cloud");
    QTest::newRow("LAN") << false;
    QTest::newRow("cloud") << true;
  }
  void stop_ends_a_connection_waiting_on_the_broker() {
    QFETCH(bool, cloud);
    test::SilentListener silent;
    std::unique_ptr<BambuMqttPrinter> c;
    if (cloud) {
      // Only the broker's address changes. `api_base` stays on the REST fake, so the client still
      // gets its user name and goes on to the silent listener.
      BambuRegion where = _bambu_region(QStringLiteral("china"));
      where.mqtt_host = QStringLiteral("127.0.0.1");
      where.mqtt_port = silent.port();
      _set_bambu_region(QStringLiteral("china"), where);
      c = std::make_unique<BambuCloudClient>(kSerial, QStringLiteral("china"), kToken);
    } else {
      auto l = lan();
      l->port = silent.port();
      c = std::move(l);
    }
    // 300 checks are the 30 s mentioned above, so a stop that returns in under two seconds cannot
    // be the time-out running down.
    c->connect_checks = 300;
    std::thread polling([&c] { c->get_status(); });
    // `stop()` must find the other thread inside its wait, so it is held back until the listener
    // has accepted the connection. The result is only stored here, because a failing check would
    // return from the function with the thread still running.
    const bool reached = wait_for([&] { return silent.accepted() == 1; });
    QElapsedTimer t;
    t.start();
    c->stop();
    const qint64 took = t.elapsed();
    // Joined before any check: destroying a `std::thread` that is still joinable ends the whole
    // process. It also comes before `c` goes away, which the thread uses by reference.
    polling.join();
    if (cloud) {
      BambuRegion back = _bambu_region(QStringLiteral("china"));
      back.mqtt_host = QStringLiteral("localhost");
      back.mqtt_port = _broker.tls_port;
      _set_bambu_region(QStringLiteral("china"), back);
    }
    // The checks wait until the thread is joined and the region is restored, since a failing one
    // leaves the function and would skip both.
    QVERIFY(reached);
    QVERIFY2(took < 2000, qPrintable(QString::number(took)));
  }

  void packets_past_the_size_rule_data() {
    QTest::addColumn<bool>("oversized");
    QTest::newRow("a report of exactly a megabyte arrives") << false;
    QTest::newRow("a larger packet is refused on its header") << true;
  }
  void packets_past_the_size_rule() {
    QFETCH(bool, oversized);
    const QString topic = QStringLiteral("device/%1/report").arg(kSerial);
    test::FakeMqttBroker fake;
    if (oversized) {
      // Announces 200 MiB and sends a little of it: a client that reads on waits for the rest.
      fake.after_subscribe = test::FakeMqttBroker::publish_header(topic, 200 * 1024 * 1024) + QByteArray(4096, 'x');
    } else {
      QByteArray report = "{\"print\": {\"mc_percent\": 42, \"pad\": \"";
      const QByteArray tail = "\"}}";
      // Pads the report to exactly `MAX_PAYLOAD` bytes. The opening is 37 bytes and the tail 3, so
      // the filler is `MAX_PAYLOAD` − 40. A change to either text is taken up by the subtraction.
      report += QByteArray(BambuMqttLink::MAX_PAYLOAD - report.size() - tail.size(), 'p') + tail;
      fake.after_subscribe = test::FakeMqttBroker::publish_packet(topic, report);
    }
    QString error;
    // The fake presents the shared broker's certificate, so the client can trust it through the
    // same authority.
    QVERIFY2(fake.start(_broker.tls, &error), qPrintable(error));
    auto c = std::make_unique<BambuClient>(QStringLiteral("127.0.0.1"), kCode, kSerial);
    c->port = fake.port();
    c->ca_file = _broker.tls.ca_cert;
    if (oversized) {
      // The refusal may come before a check could see the session: ask for the status instead.
      QCOMPARE(c->get_status().progress, 0);
      QVERIFY(wait_for([&] { return fake.sessions() >= 1 && fake.closed_by_client() >= 1; }, 5000));
    } else {
      QVERIFY(c->check_connection().first);
      QVERIFY(wait_for([&] { return c->get_status().progress == 42; }, 5000));
      // The limit itself is still allowed: a payload of exactly that size must not cost the
      // connection.
      QCOMPARE(fake.closed_by_client(), 0);
    }
    c->stop();
  }

  // A broker that sends reports far faster than a printer does: the link takes a bounded
  // number of them and drops the broker like a broken one, instead of parsing without end.
  void a_flooding_broker_is_dropped() {
    const QString topic = QStringLiteral("device/%1/report").arg(kSerial);
    test::FakeMqttBroker fake;
    fake.after_subscribe = test::FakeMqttBroker::publish_packet(topic, "{\"print\": {\"mc_percent\": 42}}");
    // Has to stay above `MAX_MESSAGES_PER_WINDOW`, or the link would have no reason to drop the
    // broker and the wait below would run out.
    fake.after_subscribe_times = 5000;
    QString error;
    QVERIFY2(fake.start(_broker.tls, &error), qPrintable(error));
    std::atomic<int> messages{0};
    // The connect callback needs the link that is still being built around it, so it goes through
    // this pointer, which is set before `start()`. The pointer and the counter are declared ahead
    // of the link and so outlive it.
    BambuMqttLink* self = nullptr;
    BambuMqttLink link(
        [&](int rc) {
          // Return code 0 is an accepted login. The fake sends its reports only after a
          // subscription, so without this call the flood would never begin.
          if (rc == 0 && self) self->subscribe(topic);
        },
        [&](const QByteArray&) { ++messages; });
    self = &link;
    BambuMqttOptions o;
    o.host = QStringLiteral("127.0.0.1");
    o.port = fake.port();
    o.username = QStringLiteral("bblp");
    o.password = kCode;
    // The link dials an address while the certificate names localhost, so a check of the name
    // would fail here. The authority in `ca_file` still has to match.
    o.verify_hostname = false;
    o.ca_file = _broker.tls.ca_cert;
    o.reconnect_delay_ms = 60000;  // no second connection while the test looks
    QVERIFY2(link.start(o, &error), qPrintable(error));
    QVERIFY2(wait_for([&] { return fake.closed_by_client() >= 1; }, 10000),
             qPrintable(QStringLiteral("%1 messages taken, still connected").arg(messages.load())));
    // Exact on purpose: the messages up to the limit are handed on, and none that were already
    // under way follow after the drop.
    QCOMPARE(messages.load(), BambuMqttLink::MAX_MESSAGES_PER_WINDOW);
    link.stop();
  }

  // `#` is an MQTT wildcard and has no place in a topic built from a serial. Address, code and
  // authority are all right here, so the serial alone makes the check fail.
  void serial_with_wildcards_is_refused() {
    auto c = std::make_unique<BambuClient>(QStringLiteral("127.0.0.1"), kCode, QStringLiteral("#"));
    c->port = _broker.tls_port;
    c->ca_file = _broker.tls.ca_cert;
    c->connect_checks = 5;
    QVERIFY(!c->check_connection().first);
  }

  void cloud_connects_asks_for_everything_and_merges() {
    const int before = _broker.recorded().size();
    BambuCloudClient c(kSerial, QStringLiteral("global"), kToken);
    QCOMPARE(c.check_connection(), std::make_pair(true, QString()));
    QCOMPARE(c.username(), QStringLiteral("u_987"));
    // The cloud sends partial reports, so the client asks for a full one on connecting. The
    // recorder sees that request a little later than `check_connection()` returns, hence the wait
    // before reading the entry at `before`.
    QVERIFY(wait_for([&] { return _broker.recorded().size() > before; }));
    QCOMPARE(_broker.recorded().at(before), QStringLiteral("device/%1/request ").arg(kSerial) +
                                                R"({"pushing": {"sequence_id": "0", "command": "pushall"}})");
    const QString topic = QStringLiteral("device/%1/report").arg(kSerial);
    QVERIFY(_broker.publish(topic, R"({"print": {"gcode_state": "RUNNING", "nozzle_temper": 215, "bed_temper": 60}})"));
    QVERIFY(wait_for([&] { return c.get_status().hotend_temp == 215; }));
    QVERIFY(_broker.publish(topic, R"({"print": {"mc_percent": 33}})"));
    QVERIFY(wait_for([&] { return c.get_status().progress == 33; }));
    const PrinterStatus st = c.get_status();
    QCOMPARE(st.hotend_temp, 215);  // merged: earlier members stay
    QCOMPARE(st.bed_temp, 60);
    QCOMPARE(st.status, QStringLiteral("printing"));
    c.pause();
    QVERIFY(wait_for([&] {
      return _broker.recorded().last() ==
             QStringLiteral("device/%1/request ").arg(kSerial) + R"({"print": {"command": "pause", "sequence_id": "0"}})";
    }));
  }

  void cloud_check_texts_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<int>("pref_status");
    QTest::addColumn<QString>("text");
    const QString other_token = QStringLiteral("x.") + b64url(R"({"username": "u_555"})") + QStringLiteral(".y");
    QTest::newRow("no token") << "" << 200 << "No token — login first";
    // Without dots there is no payload to read, and the preference call refuses a token that is
    // not `kToken`. With both sources of the name gone, the check ends with this text.
    QTest::newRow("no user name anywhere") << "opaque-token-without-parts" << 500 << "Could not get username from token";
    // The preference call refuses this token; its payload names u_555, whom the broker
    // does not know: a refused login with the broker's return code.
    QTest::newRow("not authorized") << other_token << 200 << "MQTT: not authorized (rc=5)";
  }
  void cloud_check_texts() {
    QFETCH(QString, token);
    QFETCH(int, pref_status);
    QFETCH(QString, text);
    _pref_status = pref_status;
    BambuCloudClient c(kSerial, QStringLiteral("global"), token);
    c.connect_checks = 3000;  // only an answer from the broker ends the wait in time
    QCOMPARE(c.check_connection(), std::make_pair(false, text));
    _pref_status = 200;
  }

  void cloud_user_name_from_the_token_payload_data() {
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("user");
    // A number and a text give the same name, and the `u_` prefix is added only where it is
    // missing. An empty name stays empty and does not turn into a bare `u_`.
    QTest::newRow("number") << R"({"username": 987})" << "u_987";
    QTest::newRow("text without prefix") << R"({"username": "987"})" << "u_987";
    QTest::newRow("already prefixed") << R"({"username": "u_987"})" << "u_987";
    QTest::newRow("empty") << R"({"username": ""})" << "";
    QTest::newRow("not JSON") << "nope" << "";
  }
  void cloud_user_name_from_the_token_payload() {
    QFETCH(QString, payload);
    QFETCH(QString, user);
    _pref_status = 503;
    // None of these tokens is `kToken`, so the preference call answers 401 and the name can come
    // only from the payload. The uid 987 in the refused answer must not show up in the last two
    // rows.
    const QString token = QStringLiteral("h.") + b64url(payload.toUtf8()) + QStringLiteral(".s");
    QCOMPARE(_bambu_fetch_username(token, QStringLiteral("global")), user);
    _pref_status = 200;
    // A region name that is not in the table still has to give a user name and not an error.
    QCOMPARE(_bambu_fetch_username(kToken, QStringLiteral("elsewhere")), QStringLiteral("u_987"));
  }

  void stopped_cloud_client_forgets_its_token() {
    BambuCloudClient c(kSerial, QStringLiteral("global"), kToken);
    QVERIFY(c.check_connection().first);
    c.stop();
    // The same text as for a client built without a token, so after a stop a new login is needed.
    // The LAN client, by contrast, is only refused its connection.
    QCOMPARE(c.check_connection(), std::make_pair(false, QStringLiteral("No token — login first")));
  }

  void bound_printers_data() {
    QTest::addColumn<std::string>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("expected");
    // Entries with an empty or missing `dev_id` are left out. The label is `name`, then
    // `dev_product_name`, then the id itself, which is how B2 becomes P1S and C3 stays C3.
    const std::string entries = R"([{"dev_id": "A1", "name": "Shop X1", "dev_product_name": "X1C"},
                                    {"dev_id": "", "name": "ghost"}, {"name": "no id"},
                                    {"dev_id": "B2", "dev_product_name": "P1S"}, {"dev_id": "C3"}])";
    const QStringList want = {"A1=Shop X1", "B2=P1S", "C3=C3"};
    QTest::newRow("devices member") << R"({"message": "success", "devices": )" + entries + "}" << 200 << want;
    QTest::newRow("bare array") << entries << 200 << want;
    // This row and the two after it give an empty list and no exception, whether the answer lacks
    // the list, is refused or is not JSON.
    QTest::newRow("neither") << std::string(R"({"message": "success"})") << 200 << QStringList();
    QTest::newRow("refused") << std::string(R"({"devices": []})") << 401 << QStringList();
    QTest::newRow("not JSON") << std::string("<html>") << 200 << QStringList();
  }
  void bound_printers() {
    QFETCH(std::string, body);
    QFETCH(int, status);
    QFETCH(QStringList, expected);
    std::string auth;
    test::HttpFakeServer s([&](httplib::Server& srv) {
      srv.Get("/v1/iot-service/api/user/bind", [&](const httplib::Request& r, httplib::Response& res) {
        auth = r.get_header_value("Authorization");
        res.status = status;
        res.set_content(body, "application/json");
      });
    });
    BambuRegion where = _bambu_region(QStringLiteral("china"));
    const BambuRegion saved = where;
    where.api_base = s.base();
    _set_bambu_region(QStringLiteral("china"), where);
    QStringList got;
    for (const auto& p : _bambu_cloud_fetch_devices(QStringLiteral("T0K"), QStringLiteral("china")))
      got << p.first + QLatin1Char('=') + p.second;
    // Restored before the comparisons, because a failing `QCOMPARE` returns at once and would
    // leave the region pointing at a server that is gone.
    _set_bambu_region(QStringLiteral("china"), saved);
    QCOMPARE(got, expected);
    QCOMPARE(auth, std::string("Bearer T0K"));
  }

  void sign_in_calls_send_their_bodies() {
    std::string code_body, login_body;
    test::HttpFakeServer s([&](httplib::Server& srv) {
      // The handler sets no status. httplib then answers 200, which is what `sent.status` is
      // compared with below.
      srv.Post("/v1/user-service/user/sendemail/code", [&](const httplib::Request& r, httplib::Response&) {
        code_body = r.body;
      });
      srv.Post("/v1/user-service/user/login", [&](const httplib::Request& r, httplib::Response& res) {
        login_body = r.body;
        res.set_content(R"({"accessToken": "abc"})", "application/json");
      });
    });
    BambuRegion where = _bambu_region(QStringLiteral("global"));
    const BambuRegion saved = where;
    where.api_base = s.base();
    _set_bambu_region(QStringLiteral("global"), where);
    const HttpResponse sent = _bambu_cloud_send_code(QStringLiteral("me@example.org"), QStringLiteral("global"));
    const HttpResponse login = _bambu_cloud_login(QStringLiteral("me@example.org"), QStringLiteral("123456"), QStringLiteral("global"));
    _set_bambu_region(QStringLiteral("global"), saved);
    QCOMPARE(sent.status, 200);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. Comparing parsed JSON leaves the order of members free.
    QCOMPARE(Json::parse(code_body), (Json{{"email", "me@example.org"}, {"type", "codeLogin"}}));
    QCOMPARE(Json::parse(login_body), (Json{{"account", "me@example.org"}, {"code", "123456"}}));
    QCOMPARE(login.body, QByteArray(R"({"accessToken": "abc"})"));
  }

  void token_detection() {
    QTemporaryDir appdata;
    const QByteArray old = qgetenv("APPDATA");
    // The search starts from APPDATA, so pointing it at a temporary folder keeps a Bambu Studio
    // installed on the machine out of the results.
    qputenv("APPDATA", appdata.path().toUtf8());
    const QString root = appdata.path() + QStringLiteral("/BambuStudio");
    QCOMPARE(_bambu_cloud_detect_token(), QString());  // no folder
    QDir().mkpath(root);
    QCOMPARE(_bambu_cloud_detect_token(), QString());  // no files
    // From here each new file outranks those written before it, and the earlier ones stay in
    // place. Every comparison therefore checks the order of the search, not just that a file can
    // be read.
    write_file(root + "/user/b-user/credentials.json", R"({"accessToken": "from-credentials"})");
    QCOMPARE(_bambu_cloud_detect_token(), QStringLiteral("from-credentials"));
    write_file(root + "/user/a-user/token.json", R"({"access_token": "from-token-json"})");
    QCOMPARE(_bambu_cloud_detect_token(), QStringLiteral("from-token-json"));
    // A file that cannot be parsed is passed over, and the search goes on to the next one instead
    // of ending without a token.
    write_file(root + "/camera_tools.json", "{broken");
    QCOMPARE(_bambu_cloud_detect_token(), QStringLiteral("from-token-json"));
    write_file(root + "/camera_tools.json", R"({"access_token": "from-camera-tools"})");
    QCOMPARE(_bambu_cloud_detect_token(), QStringLiteral("from-camera-tools"));
    // A present but empty "token" decides for its file, even beside a non-empty access_token.
    write_file(root + "/cameratools.json", R"({"token": "", "access_token": "ignored"})");
    QCOMPARE(_bambu_cloud_detect_token(), QStringLiteral("from-camera-tools"));
    write_file(root + "/cameratools.json", R"({"token": "from-cameratools"})");
    QCOMPARE(_bambu_cloud_detect_token(), QStringLiteral("from-cameratools"));
    qputenv("APPDATA", old);
  }

  // Last: the shared broker goes away for good.
  void lost_broker_is_not_served_as_a_printing_job() {
    auto c = lan();
    // Once the broker is gone, a status call may try to connect again. Five checks, about half a
    // second, keep each such attempt short enough for the polling below.
    c->connect_checks = 5;
    QVERIFY(c->check_connection().first);
    QVERIFY(_broker.publish(QStringLiteral("device/%1/report").arg(kSerial),
                            R"({"print": {"gcode_state": "RUNNING", "mc_percent": 50}})"));
    QVERIFY(wait_for([&] { return c->get_status().progress == 50; }));
    _broker.stop();
    // The 50 % report was the last one received. It must not be served after the connection is
    // lost, so the status has to return to idle and 0 on its own.
    QVERIFY(wait_for([&] {
      const PrinterStatus st = c->get_status();
      return st.status == QLatin1String("idle") && st.progress == 0;
    }));
    QVERIFY(!c->check_connection().first);
  }
};

// The class with `Q_OBJECT` is defined in this source file, so the generated moc code has to be
// included after it; without it the test would not link.
OSTREL_QTEST_CORE_MAIN(TestBambuClients)
#include "test_bambu_clients.moc"
