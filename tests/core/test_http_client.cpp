// The shared HTTP client against a loopback server: methods, bodies, time-outs, redirects
// and that credentials never follow a redirect to another origin.
#include "core/http_client.h"
#include "support/http_fake_server.h"
#include "support/test_env.h"

#include <httplib.h>

#include <QtTest>
#include <atomic>
#include <thread>

using namespace ostrel;

using ostrel::test::HttpFakeServer;

class TestHttpClient : public QObject {
  Q_OBJECT
 private slots:
  void post_body_and_headers_arrive() {
    std::string got_body, got_type, got_auth;
    HttpFakeServer s([&](httplib::Server& srv) {
      srv.Post("/echo", [&](const httplib::Request& r, httplib::Response& res) {
        got_body = r.body;
        got_type = r.get_header_value("Content-Type");
        got_auth = r.get_header_value("Authorization");
        res.status = 201;
        res.set_content("{\"ok\":true}", "application/json");
      });
    });
    HttpClient c;
    HttpResponse r = c.post_json(s.url("/echo"), "{\"a\":1}", {{"Authorization", "Bearer t"}});
    QCOMPARE(r.status, 201);
    QVERIFY(r.ok());
    QCOMPARE(r.body, QByteArray("{\"ok\":true}"));
    QCOMPARE(r.header("content-type"), QByteArray("application/json"));
    QCOMPARE(got_body, std::string("{\"a\":1}"));
    QCOMPARE(got_type, std::string("application/json"));
    QCOMPARE(got_auth, std::string("Bearer t"));
  }

  void redirects_only_when_asked_and_never_carry_credentials_elsewhere() {
    std::string auth_on_other = "unset", auth_on_same = "unset";
    HttpFakeServer other([&](httplib::Server& srv) {
      srv.Get("/land", [&](const httplib::Request& r, httplib::Response& res) {
        auth_on_other = r.get_header_value("Authorization");
        res.set_content("other", "text/plain");
      });
    });
    HttpFakeServer s([&](httplib::Server& srv) {
      srv.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(other.url("/land").toStdString());
      });
      srv.Get("/here", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/land"); });
      srv.Get("/land", [&](const httplib::Request& r, httplib::Response& res) {
        auth_on_same = r.get_header_value("Authorization");
        res.set_content("same", "text/plain");
      });
    });
    HttpClient c;
    HttpRequest req;
    req.url = s.url("/away");
    req.headers = {{"Authorization", "Bearer secret"}};
    HttpResponse r = c.request(req);
    QCOMPARE(r.status, 302);  // not followed unless asked

    req.follow_redirects = true;
    r = c.request(req);
    QCOMPARE(r.body, QByteArray("other"));
    QCOMPARE(auth_on_other, std::string(""));

    req.url = s.url("/here");
    r = c.request(req);
    QCOMPARE(r.body, QByteArray("same"));
    QCOMPARE(auth_on_same, std::string("Bearer secret"));
  }

  void time_out_and_size_cap() {
    HttpFakeServer s([&](httplib::Server& srv) {
      srv.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        res.set_content("late", "text/plain");
      });
      srv.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(100000, 'x'), "application/octet-stream");
      });
    });
    HttpClient c;
    HttpResponse r = c.get(s.url("/slow"), {}, 0.3);
    QVERIFY(r.timed_out);
    QVERIFY(!r.ok());
    HttpRequest big;
    big.url = s.url("/big");
    big.max_body_bytes = 1000;
    r = c.request(big);
    QVERIFY(r.too_large);
    QVERIFY(!r.ok());
    // Nothing listening: an error, never a crash or a hang.
    r = c.get(QStringLiteral("http://127.0.0.1:%1/").arg(test::free_tcp_port()), {}, 2);
    QCOMPARE(r.status, 0);
    QVERIFY(!r.error.isEmpty());
  }

  void form_encoding() {
    QCOMPARE(HttpClient::form_encode({{"grant_type", "authorization_code"}, {"code", "a b&c=d"}}),
             QByteArray("grant_type=authorization_code&code=a%20b%26c%3Dd"));
    QVERIFY(HttpClient::same_origin(QUrl("https://h.example/a"), QUrl("https://H.example:443/b")));
    QVERIFY(!HttpClient::same_origin(QUrl("https://h.example/a"), QUrl("http://h.example/a")));
    QVERIFY(!HttpClient::same_origin(QUrl("http://h:80/"), QUrl("http://h:8080/")));
  }
};

OSTREL_QTEST_CORE_MAIN(TestHttpClient)
#include "test_http_client.moc"
