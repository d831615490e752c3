// The device's own update requests: the check against a loopback maker service, and the
// download-and-flash road against the fake deck.
#include "core/maker_api.h"
#include "core/settings.h"
#include "core/http_client.h"
#include "device/device_update_handler.h"
#include "device/firmware_update_check.h"
#include "firmware_fixture.h"
#include "support/http_fake_server.h"
#include "support/timers_due.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <mutex>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// What the handler asks of the application, answered from fields the test sets. Restarting the
// monitoring is only counted, so a test can tell whether a flash led to it.
class Host : public DeviceUpdateHost {
 public:
  std::shared_ptr<CDCReader> reader;
  QString version, type = QStringLiteral("R5K");
  std::atomic<int> monitoring{0};
  std::shared_ptr<CDCReader> _get_active_reader() override { return reader; }
  QString firmware_version() const override { return version; }
  QString device_type() const override { return type; }
  void _start_device_monitoring() override { ++monitoring; }
};

// The maker service: a check reply the test sets, and firmware images by path.
struct Maker {
  // The server runs its handlers on its own threads; they take this lock around the replies, the
  // image and the seen values they share with the test.
  std::mutex m;
  std::string check_reply = "{\"update_available\":false}";
  int check_status = 200;
  std::atomic<int> checks{0};
  std::string seen_device_type, seen_version, seen_action, seen_query;
  QByteArray image;
  int image_status = 200;
  std::string seen_agent;
  // Counts requests for an image on either server, except for the stalled one, so a test can tell
  // an address that was never asked from an answer that was refused.
  std::atomic<int> image_fetches{0};
  StalledBody stalled;  // the firmware at /fw/stall.bin
  std::unique_ptr<HttpFakeServer> srv;
  std::unique_ptr<HttpsFakeServer> images;  // firmware travels over https only
  std::unique_ptr<ScopedTrust> trust;

  // Starts the https server for images and then the plain one for checks, and finally writes the
  // address of the plain one into the settings. A Maker must therefore exist before the device
  // asks for a check.
  Maker() {
    // Shared by both servers, so that the plain http address would deliver the same image if it
    // were asked.
    auto serve_image = [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> l(m);
      ++image_fetches;
      seen_agent = r.get_header_value("User-Agent");
      res.status = image_status;
      res.set_content(image.toStdString(), "application/octet-stream");
    };
    images = std::make_unique<HttpsFakeServer>([&](httplib::Server& s) {
      s.Get("/fw/image.bin", serve_image);
      s.Get("/fw/stall.bin", [this](const httplib::Request&, httplib::Response& res) {
        stalled.serve(res, std::string(4096, 'f'), 1 << 20, "application/octet-stream");
      });
      // Without a length the end of the connection is the end of the body: `cut` stops
      // sending halfway, as a broken connection or a cut-off proxy would.
      auto unmeasured = [this](bool cut) {
        // A handler is made for each value of cut, which is captured by value because the handler
        // outlives this call.
        return [this, cut](const httplib::Request&, httplib::Response& res) {
          std::string body;
          {
            std::lock_guard<std::mutex> l(m);
            ++image_fetches;
            // Copied under the lock, because the content provider runs after this handler has
            // returned and released it.
            body = image.toStdString();
          }
          // Ends by closing the connection, the only end such an answer has.
          res.set_content_provider("application/octet-stream", [body, cut](size_t, httplib::DataSink& sink) {
            sink.write(body.data(), cut ? body.size() / 2 : body.size());
            return false;
          });
        };
      };
      // The image's own length, but coded: the bytes that came are not the image.
      auto coded = [this](std::vector<std::pair<std::string, std::string>> headers) {
        return [this, headers](const httplib::Request&, httplib::Response& res) {
          std::lock_guard<std::mutex> l(m);
          ++image_fetches;
          // The headers are a multimap, so two Content-Encoding entries stay separate lines.
          // Writing to it directly also avoids the check for line breaks in set_header, which the
          // folded values would not pass.
          for (const auto& h : headers) res.headers.emplace(h.first, h.second);
          // The length named by hand, and the answer ends with its connection: the server
          // library names no length beside a transfer coding, and a reader may go by either.
          const std::string body = image.toStdString();
          res.set_header("Content-Length", std::to_string(body.size()));
          res.set_content_provider("application/octet-stream", [body](size_t, httplib::DataSink& sink) {
            sink.write(body.data(), body.size());
            return false;
          });
        };
      };
      // A reader that looks at the first Content-Encoding alone would see identity and miss the
      // gzip.
      s.Get("/fw/identity-then-gzip.bin", coded({{"Content-Encoding", "identity"}, {"Content-Encoding", "gzip"}}));
      s.Get("/fw/listed-gzip.bin", coded({{"Content-Encoding", "identity, gzip"}}));
      s.Get("/fw/transfer-gzip.bin", coded({{"Transfer-Encoding", "gzip"}}));
      // gzip on a line of its own that continues the header above it (an old form of HTTP/1.1).
      s.Get("/fw/folded-gzip.bin", coded({{"Content-Encoding", "identity,\r\n gzip"}}));
      // Folded with a tab where the line above has a space; both continue the header before them.
      s.Get("/fw/folded-transfer-gzip.bin", coded({{"Transfer-Encoding", "identity\r\n\tgzip"}}));
      s.Get("/fw/cut.bin", unmeasured(true));
      s.Get("/fw/unmeasured.bin", unmeasured(false));
      // Names the whole length, sends half and closes.
      s.Get("/fw/short.bin", [this](const httplib::Request&, httplib::Response& res) {
        std::string body;
        {
          std::lock_guard<std::mutex> l(m);
          ++image_fetches;
          body = image.toStdString();
        }
        // Giving the size makes the server announce the full length, and returning false after
        // half of it breaks the answer off.
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [body](size_t, size_t, httplib::DataSink& sink) {
                                   sink.write(body.data(), body.size() / 2);
                                   return false;
                                 });
      });
    });
    // The image server has a certificate of its own authority, which has to be trusted before a
    // download can succeed.
    trust = std::make_unique<ScopedTrust>(images->ca_cert());
    srv = std::make_unique<HttpFakeServer>([this, &serve_image](httplib::Server& s) {
      s.Get("/dashboard/api/check-update.php", [this](const httplib::Request& r, httplib::Response& res) {
        std::lock_guard<std::mutex> l(m);
        ++checks;
        // The server hands out parameters already decoded, so these can be compared with the plain
        // values the host gave.
        seen_action = r.get_param_value("action");
        seen_device_type = r.get_param_value("device_type");
        seen_version = r.get_param_value("current_version");
        res.status = check_status;
        res.set_content(check_reply, "application/json");
      });
      s.Get("/fw/image.bin", serve_image);  // refused: not https
    });
    // Points the update check at this server in place of the real service.
    open_settings()->setValue(MAKER_BASE_URL_KEY, srv->base());
  }
  // Lets go of a held answer first, so that no server thread is still inside it when the servers
  // are destroyed.
  ~Maker() {
    stalled.release();
    images.reset();
    srv.reset();
  }
  // Replaces reply and status together: leaving out the status puts it back to 200, even after an
  // earlier error.
  void set_check(const std::string& reply, int status = 200) {
    std::lock_guard<std::mutex> l(m);
    check_reply = reply;
    check_status = status;
  }
  std::string fw_url(const char* path = "/fw/image.bin") const { return images->url(path).toStdString(); }
  std::string plain_fw_url() const { return srv->url("/fw/image.bin").toStdString(); }
};

// Deadlines short enough for the failing cases to run out within the tests' own waits. They are in
// seconds, apart from the reconnect delay in milliseconds.
DeviceUpdateTimings fast_update() {
  DeviceUpdateTimings t;
  t.check_timeout = 5.0;
  t.download_timeout = 5.0;
  t.lock_wait = 0.5;
  t.ready_deadline = 1.0;
  t.before_payload = 0.01;
  t.chunk_gap = 0.002;
  t.ok_deadline = 1.5;
  t.reconnect_delay_ms = 50;
  return t;
}

// Connects a fake deck, its reader, the maker service and the handler the way the application
// does. A request written by the deck reaches the handler through the reader's signals, and the
// answer comes back as a line the deck records.
struct Rig {
  FirmwareDeck f;
  Host host;
  Maker maker;
  std::unique_ptr<DeviceUpdateHandler> handler;
  bool open() {
    if (!f.open()) return false;
    host.reader = f.reader;
    // A version has to be known, or each check would be answered with an error.
    host.version = QStringLiteral("1.4.0");
    handler = std::make_unique<DeviceUpdateHandler>(&host);
    handler->set_timings(fast_update());
    // The reader emits from its own thread. The queued connection moves the call to the handler's
    // thread, where it runs once the test lets events through.
    QObject::connect(f.reader.get(), &CDCReader::check_update, handler.get(),
                     &DeviceUpdateHandler::_handle_device_update_check, Qt::QueuedConnection);
    QObject::connect(f.reader.get(), &CDCReader::fw_do_update, handler.get(),
                     &DeviceUpdateHandler::_handle_device_do_update, Qt::QueuedConnection);
    return true;
  }
  // The device asks; returns the UPDATE_RESULT line it got back ("" when none came).
  QString ask(const QString& request, int timeout_ms = 8000) {
    // Remembers how many lines the deck already has, so an answer to an earlier request is not
    // taken for this one.
    const int from = f.deck.lines().size();
    f.deck.send_line(request);
    QString got;
    // Polls for the first new UPDATE_RESULT line. If the time runs out, got stays empty and the
    // caller's comparison fails.
    wait_until(
        [&] {
          const auto lines = f.deck.lines();
          for (int i = from; i < lines.size(); ++i)
            if (lines[i].text.startsWith("UPDATE_RESULT")) {
              got = lines[i].text;
              return true;
            }
          return false;
        },
        timeout_ms);
    return got;
  }
  // The handler goes first, while the host it points to, the servers and the deck still exist. The
  // members would otherwise be destroyed in reverse order only after this body.
  ~Rig() {
    host.reader.reset();
    handler.reset();
  }
};

}  // namespace

class TestDeviceUpdateHandler : public QObject {
  Q_OBJECT
 private slots:
  void check_before_the_version_is_known_answers_error_without_asking() {
    Rig rig;
    QVERIFY(rig.open());
    // The state before the device has reported its version.
    rig.host.version.clear();
    QCOMPARE(rig.ask("CHECK_UPDATE"), QString("UPDATE_RESULT,ERROR"));
    // The error was decided locally; the service did not see a request.
    QCOMPARE(rig.maker.checks.load(), 0);
  }

  // "U" stands for the firmware address, which is known only once the server has a port; the test
  // puts it in. pending_set tells whether that address should be remembered for a later flash.
  void check_answers_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("pending_set");
    QTest::newRow("available") << QByteArray("{\"update_available\":true,\"latest_version\":\"1.5.0\",\"firmware_url\":\"U\"}")
                               << 200 << "UPDATE_RESULT,AVAILABLE,1.5.0" << true;
    // A missing version does not hide the update; the device gets a question mark in its place.
    QTest::newRow("available, no version") << QByteArray("{\"update_available\":true,\"firmware_url\":\"U\"}") << 200
                                           << "UPDATE_RESULT,AVAILABLE,?" << true;
    // Only JSON true is an update, however true another value reads.
    for (const char* value : {"\"false\"", "\"true\"", "1", "[0]"}) {
      QTest::newRow(qPrintable(QString("update_available %1").arg(value)))
          << QByteArray("{\"update_available\":") + value + ",\"latest_version\":\"9\",\"firmware_url\":\"U\"}" << 200
          << "UPDATE_RESULT,UP_TO_DATE" << false;
    }
    // JSON turns these escapes into real line breaks. Sent as they are, they would end the line
    // and make REBOOT a line of its own for the device; removing them leaves one harmless text.
    QTest::newRow("line breaks stripped")
        << QByteArray("{\"update_available\":true,\"latest_version\":\"2.0\\r\\nREBOOT\",\"firmware_url\":\"U\"}") << 200
        << "UPDATE_RESULT,AVAILABLE,2.0REBOOT" << true;
    QTest::newRow("up to date") << QByteArray("{\"update_available\":false,\"latest_version\":\"1.4.0\"}") << 200
                                << "UPDATE_RESULT,UP_TO_DATE" << false;
    // Only the service's own answer is "up to date".
    QTest::newRow("error status") << QByteArray("{\"update_available\":false}") << 500 << "UPDATE_RESULT,ERROR" << false;
    QTest::newRow("not found") << QByteArray("{\"error\":\"not found\"}") << 404 << "UPDATE_RESULT,ERROR" << false;
    // The service reports its own failure with status 200, so the status alone does not decide.
    QTest::newRow("success false") << QByteArray("{\"success\":false,\"update_available\":false}") << 200
                                   << "UPDATE_RESULT,ERROR" << false;
    // Without update_available nothing was said about an update, which is not the same as being up
    // to date.
    QTest::newRow("no answer") << QByteArray("{\"success\":true}") << 200 << "UPDATE_RESULT,ERROR" << false;
    QTest::newRow("not json") << QByteArray("<html>") << 200 << "UPDATE_RESULT,ERROR" << false;
    QTest::newRow("not an object") << QByteArray("[true]") << 200 << "UPDATE_RESULT,ERROR" << false;
    // The brackets balance and update_available is true, so the depth alone turns this reply into
    // an error.
    QTest::newRow("nested a million deep") << QByteArray("{\"update_available\":true,\"x\":") + QByteArray(1000000, '[') +
                                                  QByteArray(1000000, ']') + "}"
                                           << 200 << "UPDATE_RESULT,ERROR" << false;
  }
  void check_answers() {
    QFETCH(QByteArray, reply);
    QFETCH(int, status);
    QFETCH(QString, line);
    QFETCH(bool, pending_set);
    Rig rig;
    QVERIFY(rig.open());
    std::string r = reply.toStdString();
    const std::string url = rig.maker.fw_url();
    const size_t u = r.find("\"U\"");
    // Replaces the three characters "U", quotes included, with the quoted address. Rows without an
    // address are left as they are.
    if (u != std::string::npos) r.replace(u, 3, "\"" + url + "\"");
    rig.maker.set_check(r, status);
    QCOMPARE(rig.ask("CHECK_UPDATE"), line);
    // Each row has a fresh handler, so an address here can only come from this reply.
    QCOMPARE(rig.handler->_fw_pending_url(), pending_set ? QString::fromStdString(url) : QString());
  }

  // Each value holds characters with a meaning in a query. Unencoded, the & would start a second
  // action parameter, the + would be read as a space and the # would cut off the rest. The server
  // must get back exactly what the host gave.
  void query_values_are_encoded() {
    Rig rig;
    QVERIFY(rig.open());
    rig.host.type = "R5K&action=evil";
    rig.host.version = "1.4.0+local build#2";
    QCOMPARE(rig.ask("CHECK_UPDATE"), QString("UPDATE_RESULT,UP_TO_DATE"));
    std::lock_guard<std::mutex> l(rig.maker.m);
    QCOMPARE(rig.maker.seen_action, std::string("check_update"));
    QCOMPARE(rig.maker.seen_device_type, std::string("R5K&action=evil"));
    QCOMPARE(rig.maker.seen_version, std::string("1.4.0+local build#2"));
  }

  void unreachable_service_answers_error() {
    Rig rig;
    QVERIFY(rig.open());
    // Overwrites the address Maker wrote with a local port that has just been found free, so the
    // connection is refused.
    open_settings()->setValue(MAKER_BASE_URL_KEY, QString("http://127.0.0.1:%1").arg(free_tcp_port()));
    QCOMPARE(rig.ask("CHECK_UPDATE"), QString("UPDATE_RESULT,ERROR"));
  }

  // The address to flash comes from an earlier check. Without one the request ends in an error and
  // the deck receives no image.
  void do_update_without_a_found_update_answers_error() {
    Rig rig;
    QVERIFY(rig.open());
    QCOMPARE(rig.ask("FW_DO_UPDATE"), QString("UPDATE_RESULT,ERROR"));
    QVERIFY(rig.f.deck.payloads().isEmpty());
  }

  void found_update_is_downloaded_flashed_and_monitoring_restarts() {
    Rig rig;
    QVERIFY(rig.open());
    // 12388 bytes: three blocks of 4096 and a rest of 100, so a lost or padded tail would show in
    // the comparison below.
    rig.maker.image = firmware_image(3 * 4096 + 100);
    rig.maker.set_check("{\"update_available\":true,\"latest_version\":\"1.5.0\",\"firmware_url\":\"" +
                        rig.maker.fw_url() + "\"}");
    QCOMPARE(rig.ask("CHECK_UPDATE"), QString("UPDATE_RESULT,AVAILABLE,1.5.0"));
    // A later answer that finds nothing leaves the found firmware pending.
    rig.maker.set_check("{\"update_available\":false}");
    QCOMPARE(rig.ask("CHECK_UPDATE"), QString("UPDATE_RESULT,UP_TO_DATE"));
    QCOMPARE(rig.handler->_fw_pending_url(), QString::fromStdString(rig.maker.fw_url()));

    // The spy must be in place before the request, or the result could be missed.
    QSignalSpy done(rig.handler.get(), &DeviceUpdateHandler::device_flash_done);
    rig.f.deck.send_line("FW_DO_UPDATE");
    QVERIFY(wait_until([&] { return done.count() > 0; }, 15000));
    // 1 is the outcome of a confirmed flash. The failing tests below expect 0 or -1.
    QCOMPARE(done.at(0).at(0).toInt(), 1);
    const auto payloads = rig.f.deck.payloads();
    QCOMPARE(payloads.size(), 1);
    QCOMPARE(payloads[0].header, QString("FW_UPDATE,%1").arg(rig.maker.image.size()));
    QVERIFY(payloads[0].data == rig.maker.image);
    QCOMPARE(rig.maker.seen_agent, std::string("OstrelControl/1.0"));
    // The restart follows on a timer after the result, so it has to be waited for.
    QVERIFY(wait_until([&] { return rig.host.monitoring.load() == 1; }, 5000));
    QVERIFY(rig.f.reader_resumed());
    // The URL stays pending: asking again flashes the same image again.
    rig.f.deck.send_line("FW_DO_UPDATE");
    QVERIFY(wait_until([&] { return done.count() > 1; }, 15000));
    QCOMPARE(rig.f.deck.payloads().size(), 2);
  }

  // Rows whose download must be turned down. Checks succeed in each of them, so the refusal
  // belongs to the flash request.
  void refused_downloads_answer_error_without_touching_the_link_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("plain_http");
    QTest::newRow("not found") << 404 << 100 << false;
    // The address that was checked is the only one fetched; a status other than 200 is a failure
    // even with a body.
    QTest::newRow("redirect not followed") << 302 << 100 << false;
    QTest::newRow("empty") << 200 << 0 << false;
    // One byte over the limit.
    QTest::newRow("larger than 4 MiB") << 200 << int(DeviceUpdateHandler::kMaxDownloadBytes) + 1 << false;
    QTest::newRow("plain http address") << 200 << 100 << true;
  }
  // A refusal has two visible results: the device gets an error line and the application an
  // outcome of -1. The deck must see no FW_UPDATE header, and the monitoring is not restarted.
  void refused_downloads_answer_error_without_touching_the_link() {
    QFETCH(int, status);
    QFETCH(int, size);
    QFETCH(bool, plain_http);
    Rig rig;
    QVERIFY(rig.open());
    rig.maker.image = QByteArray(size, 'f');
    rig.maker.image_status = status;
    const std::string url = plain_http ? rig.maker.plain_fw_url() : rig.maker.fw_url();
    rig.maker.set_check("{\"update_available\":true,\"latest_version\":\"9\",\"firmware_url\":\"" + url + "\"}");
    QCOMPARE(rig.ask("CHECK_UPDATE"), QString("UPDATE_RESULT,AVAILABLE,9"));
    QSignalSpy done(rig.handler.get(), &DeviceUpdateHandler::device_flash_done);
    QCOMPARE(rig.ask("FW_DO_UPDATE"), QString("UPDATE_RESULT,ERROR"));
    QVERIFY(wait_until([&] { return done.count() > 0; }, 5000));
    QCOMPARE(done.at(0).at(0).toInt(), -1);
    QVERIFY(rig.f.deck.count("FW_UPDATE," + QString::number(size)) == 0);
    QVERIFY(rig.f.deck.payloads().isEmpty());
    QCOMPARE(rig.host.monitoring.load(), 0);
    if (plain_http) QCOMPARE(rig.maker.image_fetches.load(), 0);  // not even asked for
  }

  // An image is flashed only when it is known to be whole: the answer names its length and
  // exactly that much arrived.
  void cut_or_unmeasured_images_never_reach_the_deck_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("closed halfway without a length") << "/fw/cut.bin";
    QTest::newRow("whole but without a length") << "/fw/unmeasured.bin";
    QTest::newRow("closed before the length it named") << "/fw/short.bin";
    QTest::newRow("identity, then gzip in a second header") << "/fw/identity-then-gzip.bin";
    QTest::newRow("gzip after identity in one list") << "/fw/listed-gzip.bin";
    QTest::newRow("Transfer-Encoding gzip with its length") << "/fw/transfer-gzip.bin";
    QTest::newRow("gzip on a line continuing Content-Encoding") << "/fw/folded-gzip.bin";
    QTest::newRow("gzip on a line continuing Transfer-Encoding") << "/fw/folded-transfer-gzip.bin";
  }
  // Each path delivers an answer that does not prove the image whole, so the flash must stop
  // before its header is sent.
  void cut_or_unmeasured_images_never_reach_the_deck() {
    QFETCH(QString, path);
    Rig rig;
    QVERIFY(rig.open());
    // The half that the broken answers deliver is 12288 bytes, three whole blocks, so its size
    // alone looks nothing out of the ordinary.
    rig.maker.image = firmware_image(6 * 4096);
    rig.maker.set_check("{\"update_available\":true,\"latest_version\":\"3\",\"firmware_url\":\"" +
                        rig.maker.fw_url(path.toUtf8().constData()) + "\"}");
    QCOMPARE(rig.ask("CHECK_UPDATE"), QString("UPDATE_RESULT,AVAILABLE,3"));
    QSignalSpy done(rig.handler.get(), &DeviceUpdateHandler::device_flash_done);
    QCOMPARE(rig.ask("FW_DO_UPDATE"), QString("UPDATE_RESULT,ERROR"));
    QVERIFY(wait_until([&] { return done.count() > 0; }, 5000));
    QCOMPARE(done.at(0).at(0).toInt(), -1);
    // The image was asked for once: the refusal came from looking at the answer, and there was no
    // second try.
    QCOMPARE(rig.maker.image_fetches.load(), 1);
    for (const auto& line : rig.f.deck.lines()) QVERIFY2(!line.text.startsWith("FW_UPDATE"), qPrintable(line.text));
    QVERIFY(rig.f.deck.payloads().isEmpty());
    QCOMPARE(rig.host.monitoring.load(), 0);
  }

  // The outcome tells how far the flash got: -1 when the image was not fully handed over, 0 when
  // it was but the device reported an error or did not confirm it.
  void flash_outcomes_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("outcome");
    using A = FakeDeck::Answer;
    QTest::newRow("never ready") << int(A::Silent) << -1;
    // An error in reply to the header must end the attempt and not be taken for the go-ahead to
    // send the image.
    QTest::newRow("error at header is not a ready") << int(A::ErrOnHeader) << -1;
    QTest::newRow("error after payload") << int(A::ErrAfterPayload) << 0;
    QTest::newRow("no ok") << int(A::SilentAfterPayload) << 0;
    QTest::newRow("unplug mid payload") << int(A::UnplugMidPayload) << -1;
  }
  // The update is found as usual and the deck is then told how to misbehave. Whatever the failure,
  // the reader must be running again, its lock free, and the monitoring not restarted.
  void flash_outcomes() {
    QFETCH(int, answer);
    QFETCH(int, outcome);
    Rig rig;
    QVERIFY(rig.open());
    rig.maker.image = firmware_image(40000);
    rig.maker.set_check("{\"update_available\":true,\"latest_version\":\"2\",\"firmware_url\":\"" + rig.maker.fw_url() +
                        "\"}");
    QCOMPARE(rig.ask("CHECK_UPDATE"), QString("UPDATE_RESULT,AVAILABLE,2"));
    FakeDeck::Script s;
    s.answer = static_cast<FakeDeck::Answer>(answer);
    // Well inside the 40000 bytes of the image, so an unplug at this point cuts the transfer in
    // the middle.
    s.after_bytes = 8192;
    s.reason = "bad image";
    rig.f.deck.set_transfer_script("FW_UPDATE", s);
    QSignalSpy done(rig.handler.get(), &DeviceUpdateHandler::device_flash_done);
    // Taken after the check was answered, so that its UPDATE_RESULT is not counted against the
    // flash.
    const int from = rig.f.deck.lines().size();
    rig.f.deck.send_line("FW_DO_UPDATE");
    QVERIFY(wait_until([&] { return done.count() > 0; }, 15000));
    QCOMPARE(done.at(0).at(0).toInt(), outcome);
    QVERIFY(!rig.f.reader->_paused.is_set());
    QVERIFY(!rig.f.reader->_transfer_lock.locked());
    // A restart of the monitoring would be on a timer of the reconnect delay started before
    // `done`; one of the same delay started now fires after it.
    QVERIFY(timers_due_after({fast_update().reconnect_delay_ms}));
    QCOMPARE(rig.host.monitoring.load(), 0);
    // A line written now arrives after whatever the flash wrote.
    if (s.answer != FakeDeck::Answer::UnplugMidPayload) QVERIFY(rig.f.reader_resumed());
    for (int i = from; i < rig.f.deck.lines().size(); ++i)
      QVERIFY(!rig.f.deck.lines()[i].text.startsWith("UPDATE_RESULT"));  // the flash itself reports nothing
  }

  // The test holds the transfer lock as another transfer would. The handler waits for its
  // lock_wait of 0.5 s, gives up with -1 and sends no image.
  void busy_link_stops_silently() {
    Rig rig;
    QVERIFY(rig.open());
    rig.maker.image = firmware_image(1000);
    rig.maker.set_check("{\"update_available\":true,\"latest_version\":\"2\",\"firmware_url\":\"" + rig.maker.fw_url() +
                        "\"}");
    QCOMPARE(rig.ask("CHECK_UPDATE"), QString("UPDATE_RESULT,AVAILABLE,2"));
    QVERIFY(rig.f.reader->_transfer_lock.acquire(1.0));
    QSignalSpy done(rig.handler.get(), &DeviceUpdateHandler::device_flash_done);
    rig.f.deck.send_line("FW_DO_UPDATE");
    QVERIFY(wait_until([&] { return done.count() > 0; }, 10000));
    QCOMPARE(done.at(0).at(0).toInt(), -1);
    // Handed back by the test, since the handler never got it.
    rig.f.reader->_transfer_lock.release();
    QVERIFY(rig.f.deck.payloads().isEmpty());
  }

  // Quit while the device-initiated road is under way: the download is aborted or the flash
  // stops (between chunks or in a wait), nothing more reaches the device, the link is handed
  // back, and the job's thread is joined.
  void shutdown_ends_a_job_under_way_data() {
    QTest::addColumn<bool>("downloading");
    QTest::newRow("download that never ends") << true;
    QTest::newRow("flash in progress") << false;
  }
  // Starts a job that would run far longer than the test allows, waits until it is truly under
  // way, and then measures how quickly shutdown returns.
  void shutdown_ends_a_job_under_way() {
    QFETCH(bool, downloading);
    Rig rig;
    QVERIFY(rig.open());
    DeviceUpdateTimings t = fast_update();
    // The long deadlines keep the job from ending by itself, so a quick return must be the work of
    // shutdown.
    t.download_timeout = 30.0;
    t.ready_deadline = 30.0;
    // 1 MiB is 256 blocks of 4096, and 256 gaps of 0.05 s make 12.8 s.
    t.chunk_gap = 0.05;  // a 1 MiB image takes 13 s to send
    t.ok_deadline = 30.0;
    rig.handler->set_timings(t);
    rig.maker.image = firmware_image(1 << 20);
    const std::string url = rig.maker.fw_url(downloading ? "/fw/stall.bin" : "/fw/image.bin");
    rig.maker.set_check("{\"update_available\":true,\"latest_version\":\"2\",\"firmware_url\":\"" + url + "\"}");
    QCOMPARE(rig.ask("CHECK_UPDATE"), QString("UPDATE_RESULT,AVAILABLE,2"));
    QSignalSpy done(rig.handler.get(), &DeviceUpdateHandler::device_flash_done);
    const int from = rig.f.deck.lines().size();
    rig.f.deck.send_line("FW_DO_UPDATE");
    if (downloading) {
      // Without this wait, shutdown could come before the download began and the test would prove
      // nothing about stopping it.
      QVERIFY(wait_until([&] { return rig.maker.stalled.started(); }, 5000));
    } else {
      // The header with 1 << 20 = 1048576 bytes has arrived, so the flash holds the link.
      QVERIFY(wait_until([&] { return rig.f.deck.count(QStringLiteral("FW_UPDATE,1048576")) == 1; }, 5000));
    }
    QElapsedTimer clock;
    clock.start();
    rig.handler->shutdown();
    // The job would go on for 13 s of sending or the download's 30 s time-out.
    QVERIFY2(clock.elapsed() < test::deadline_below_ms(5000, 13000), qPrintable(QString::number(clock.elapsed())));
    // The worker has been joined, not merely told to stop.
    QCOMPARE(rig.handler->job_count(), 0);

    if (downloading) {
      // The server sees its connection close, so the download was really broken off and not left
      // running.
      QVERIFY(wait_until([&] { return rig.maker.stalled.dropped(); }, 5000));
      QCOMPARE(rig.f.deck.count("FW_UPDATE,1048576"), 0);
    }
    // Whatever part of the image did arrive must be less than the whole.
    for (const auto& p : rig.f.deck.payloads()) QVERIFY(p.data.size() < rig.maker.image.size());
    QVERIFY(!rig.f.reader->_paused.is_set());
    QVERIFY(!rig.f.reader->_transfer_lock.locked());
    // Nothing reached the device before the download ended, so its lines flow as before; a
    // flash cut short leaves the device waiting for the rest of its image instead.
    if (downloading) QVERIFY(rig.f.reader_resumed());
    // Delivers anything still queued, so a late result would be counted before the checks below.
    QCoreApplication::processEvents();
    QCOMPARE(done.count(), 0);
    QCOMPARE(rig.host.monitoring.load(), 0);
    for (int i = from; i < rig.f.deck.lines().size(); ++i)
      QVERIFY(!rig.f.deck.lines()[i].text.startsWith("UPDATE_RESULT"));
    // A request after the quit starts nothing.
    QSignalSpy asked(rig.f.reader.get(), &CDCReader::check_update);
    rig.f.deck.send_line("CHECK_UPDATE");
    // Shows that the request did come in, so the missing job is a decision of the handler and not
    // a lost line.
    QVERIFY(wait_until([&] { return asked.count() == 1; }, 3000));
    QCoreApplication::processEvents();  // the handler's queued slot
    QCOMPARE(rig.handler->job_count(), 0);
  }

  // The same rule as in the download tests, tried on header lists without a server. The body is
  // four bytes long, so only a length of 4 can match.
  void whole_image_rule_data() {
    QTest::addColumn<QStringList>("headers");
    QTest::addColumn<bool>("whole");
    QTest::newRow("its length") << QStringList{"Content-Length: 4"} << true;
    QTest::newRow("no length") << QStringList{} << false;
    QTest::newRow("another length") << QStringList{"Content-Length: 5"} << false;
    // Two length headers are refused even when they agree.
    QTest::newRow("two lengths") << QStringList{"Content-Length: 4", "content-length: 4"} << false;
    // Digits alone make a length; a number parser that accepts a sign would let this through.
    QTest::newRow("not a number") << QStringList{"Content-Length: +4"} << false;
    QTest::newRow("compressed") << QStringList{"Content-Length: 4", "Content-Encoding: gzip"} << false;
    QTest::newRow("identity") << QStringList{"Content-Length: 4", "Content-Encoding: identity"} << true;
    // Names and codings are compared without regard to case, and each entry of each header is
    // looked at. Identity changes no bytes, so repeating it does no harm.
    QTest::newRow("identity twice, in a list") << QStringList{"Content-Length: 4", "Content-Encoding: identity", "content-encoding: Identity, identity"} << true;
    QTest::newRow("identity, then gzip") << QStringList{"Content-Length: 4", "Content-Encoding: identity", "Content-Encoding: gzip"} << false;
    QTest::newRow("gzip in a list") << QStringList{"Content-Length: 4", "Content-Encoding: identity, GZIP"} << false;
    // A coding that is not known to leave the bytes alone counts against the image.
    QTest::newRow("an unknown coding") << QStringList{"Content-Length: 4", "Content-Encoding: x-ostrel"} << false;
    QTest::newRow("transfer gzip") << QStringList{"Content-Length: 4", "Transfer-Encoding: gzip"} << false;
    QTest::newRow("transfer gzip, chunked") << QStringList{"Content-Length: 4", "Transfer-Encoding: gzip, chunked"} << false;
    QTest::newRow("transfer identity") << QStringList{"Content-Length: 4", "Transfer-Encoding: identity"} << true;
  }
  void whole_image_rule() {
    QFETCH(QStringList, headers);
    QFETCH(bool, whole);
    HttpResponse r;
    r.status = 200;
    r.body = "abcd";
    // Splits at the first colon and trims the rest: "Content-Length: 4" gives the name
    // "Content-Length" and the value "4".
    for (const QString& h : headers) r.headers.append({h.section(':', 0, 0).toLatin1(), h.section(':', 1).trimmed().toLatin1()});
    // The function returns a description of the fault, so empty text means the image may be
    // flashed.
    QCOMPARE(_firmware_download_fault(r).isEmpty(), whole);
  }

  void one_line_and_url_helpers() {
    // Breaks are removed wherever they stand, without a space in their place, so "1.2" and "3" run
    // together.
    QCOMPARE(DeviceUpdateHandler::_one_line("1.2\r\n3\n"), QString("1.23"));
    // The space becomes %20, & becomes %26 and = becomes %3D, so neither value can add a parameter
    // of its own.
    QCOMPARE(DeviceUpdateHandler::_update_check_url("https://m.example", "R5K Duo", "1.0&x=y"),
             QString("https://m.example/dashboard/api/check-update.php?action=check_update&device_type=R5K%20Duo"
                     "&current_version=1.0%26x%3Dy"));
  }
};

OSTREL_QTEST_CORE_MAIN(TestDeviceUpdateHandler)
#include "test_device_update_handler.moc"
