// The maker web-service request against a loopback fake, and the version comparison.
#include "core/json.h"
#include "core/maker_api.h"
#include "core/settings.h"
#include "core/version_compare.h"
#include "support/http_fake_server.h"
#include "support/test_env.h"

#include <QtTest>

#include <mutex>

using namespace ostrel;
using ostrel::test::HttpFakeServer;

namespace {
// The handler overwrites these fields on each request, so assertions about a request must come
// before the next one is sent. The "unset" start value of auth differs from the empty string that
// a missing header yields, which shows whether the handler ran at all.
struct Seen {
  std::mutex m;
  std::string method, path, query_code, body, ua, type, auth = "unset";
  bool has_auth = false;
};
// The address is written to the settings and stays there after the calling test ends, so a test
// that sends requests has to set it again for its own server, whose port may differ.
void point_at(const HttpFakeServer& s) {
  auto st = open_settings();
  st->setValue(MAKER_BASE_URL_KEY, s.base() + "/");  // a trailing slash is tolerated
}
}  // namespace

class TestMakerApi : public QObject {
  Q_OBJECT
 private slots:
  void default_base_is_the_maker_and_setting_overrides() {
    auto st = open_settings();
    // The fallback shows only while the key is absent, and another test may have left a value
    // behind.
    st->remove(MAKER_BASE_URL_KEY);
    QCOMPARE(maker_base_url(), QString::fromLatin1(DEFAULT_MAKER_BASE_URL));
    st->setValue(MAKER_BASE_URL_KEY, "http://127.0.0.1:9//");
    QCOMPARE(maker_base_url(), QString("http://127.0.0.1:9"));
  }

  void request_url_headers_and_body_bytes() {
    // Declared before the server because its handler holds a reference to this object; locals are
    // destroyed in reverse order, so the server goes first.
    Seen seen;
    HttpFakeServer s([&](httplib::Server& srv) {
      auto h = [&](const httplib::Request& r, httplib::Response& res) {
        std::lock_guard<std::mutex> l(seen.m);
        seen.method = r.method;
        seen.path = r.path;
        seen.query_code = r.get_param_value("code");
        seen.body = r.body;
        seen.ua = r.get_header_value("User-Agent");
        seen.type = r.get_header_value("Content-Type");
        // Reading a missing header and reading an empty one both give "", so presence is recorded
        // separately.
        seen.has_auth = r.has_header("Authorization");
        seen.auth = r.get_header_value("Authorization");
        res.set_content("{\"success\":true,\"n\":1}", "application/json");
      };
      srv.Get(R"(/dashboard/api/.*)", h);
      srv.Post(R"(/dashboard/api/.*)", h);
    });
    point_at(s);

    // GET without data: no body, Content-Type still sent, no Authorization.
    auto r = _ostrel_api_request("auth/app-poll.php?code=AB12");
    QVERIFY(r.has_value());
    // Key order has to survive parsing: a JSON type that sorts its keys would dump n before
    // success and fail here.
    QCOMPARE(QString::fromStdString(r->dump()), QString("{\"success\":true,\"n\":1}"));
    QCOMPARE(seen.method, std::string("GET"));
    QCOMPARE(seen.path, std::string("/dashboard/api/auth/app-poll.php"));
    QCOMPARE(seen.query_code, std::string("AB12"));
    QCOMPARE(seen.body, std::string());
    QCOMPARE(seen.ua, std::string("OstrelControl"));
    QCOMPARE(seen.type, std::string("application/json"));
    QVERIFY(!seen.has_auth);

    // POST with data and a token: the body bytes are the escaped ASCII form.
    Json data = Json::object();
    data["plugin_id"] = "ex.ample";
    data["status"] = "installed";
    data["name"] = "Jörg \"😀\"\n";
    data["list"] = Json::array({1, 2.5, true, nullptr});
    r = _ostrel_api_request("add-to-library.php", "POST", data, "tok.en.x");
    QVERIFY(r.has_value());
    QCOMPARE(seen.method, std::string("POST"));
    // Compared byte for byte, so the space after each comma and colon matters, unlike the compact
    // dump() text checked above.
    QCOMPARE(seen.body, std::string("{\"plugin_id\": \"ex.ample\", \"status\": \"installed\", "
                                    "\"name\": \"J\\u00f6rg \\\"\\ud83d\\ude00\\\"\\n\", \"list\": [1, 2.5, true, null]}"));
    QCOMPARE(seen.auth, std::string("Bearer tok.en.x"));

    // An empty object is a body too; an empty token is no token.
    r = _ostrel_api_request("auth/app-login.php", "POST", Json::object(), "");
    QVERIFY(r.has_value());
    QCOMPARE(seen.body, std::string("{}"));
    // The previous request set this to true, so false here comes from this request.
    QVERIFY(!seen.has_auth);
  }

  void failures_give_nothing_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // The body is valid JSON that claims success, so only the status can cause the rejection.
    QTest::newRow("404 with json body") << 404 << QByteArray("{\"success\":true}");
    QTest::newRow("500") << 500 << QByteArray("{}");
    QTest::newRow("not json") << 200 << QByteArray("<html>oops</html>");
    QTest::newRow("empty body") << 200 << QByteArray("");
    QTest::newRow("truncated json") << 200 << QByteArray("{\"a\":");
    // Quoted like a JSON string, but 0xff and 0xfe never occur in UTF-8.
    QTest::newRow("not utf8") << 200 << QByteArray("\"\xff\xfe\"");
  }
  // A bad status and an unreadable body look the same to the caller: both give an empty optional,
  // not an exception.
  void failures_give_nothing() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    const std::string b = body.toStdString();
    HttpFakeServer s([&](httplib::Server& srv) {
      srv.Get("/dashboard/api/plugin-list.php", [&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(b, "application/json");
      });
    });
    point_at(s);
    QVERIFY(!_ostrel_api_request("plugin-list.php").has_value());
  }

  void no_server_gives_nothing() {
    quint16 port = ostrel::test::free_tcp_port();
    open_settings()->setValue(MAKER_BASE_URL_KEY, QString("http://127.0.0.1:%1").arg(port));
    QVERIFY(!_ostrel_api_request("plugin-list.php").has_value());
  }

  void redirect_followed_but_token_stays_home() {
    std::string other_auth = "unset", same_auth = "unset";
    // Created before the redirecting server, whose handler asks this one for its URL.
    HttpFakeServer other([&](httplib::Server& srv) {
      srv.Get("/land", [&](const httplib::Request& r, httplib::Response& res) {
        other_auth = r.get_header_value("Authorization");
        res.set_content("{\"where\":\"other\"}", "application/json");
      });
    });
    HttpFakeServer s([&](httplib::Server& srv) {
      srv.Get("/dashboard/api/away.php", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(other.url("/land").toStdString());
      });
      srv.Get("/dashboard/api/here.php", [&](const httplib::Request&, httplib::Response& res) {
        // A Location without a host has to be resolved against the server that sent it.
        res.set_redirect("/dashboard/api/land.php");
      });
      srv.Get("/dashboard/api/land.php", [&](const httplib::Request& r, httplib::Response& res) {
        same_auth = r.get_header_value("Authorization");
        res.set_content("{\"where\":\"same\"}", "application/json");
      });
    });
    point_at(s);
    auto r = _ostrel_api_request("away.php", "GET", std::nullopt, "secret-token");
    QVERIFY(r.has_value());
    QCOMPARE((*r)["where"].get<std::string>(), std::string("other"));
    // Empty rather than "unset" proves that the second server was reached and got no token.
    QCOMPARE(other_auth, std::string());
    r = _ostrel_api_request("here.php", "GET", std::nullopt, "secret-token");
    QVERIFY(r.has_value());
    QCOMPARE(same_auth, std::string("Bearer secret-token"));
  }

  void version_newer_data() {
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("local");
    QTest::addColumn<bool>("newer");
    // Missing trailing parts count as zero, so 5.1 equals 5.1.0 and neither is newer.
    QTest::newRow("5.1.0 vs 5.1") << "5.1.0" << "5.1" << false;
    QTest::newRow("1.10 vs 1.9") << "1.10" << "1.9" << true;
    QTest::newRow("1.9 vs 1.10") << "1.9" << "1.10" << false;
    QTest::newRow("rc before release") << "1.0.0rc1" << "1.0.0" << false;
    QTest::newRow("release after rc") << "1.0.0" << "1.0.0rc1" << true;
    QTest::newRow("equal") << "1.0" << "1.0" << false;
    QTest::newRow("v prefix") << "v1.2.1" << "1.2" << true;
    QTest::newRow("a before b") << "2.0b1" << "2.0a1" << true;
    QTest::newRow("b before release") << "2.0" << "2.0b1" << true;
    QTest::newRow("dev before alpha") << "1.0a1" << "1.0.dev1" << true;
    QTest::newRow("post after release") << "1.0.post1" << "1.0" << true;
    // The number before "!" is compared first: epoch 1 beats the implied epoch 0, whatever
    // follows.
    QTest::newRow("epoch wins") << "1!0.1" << "9.9" << true;
    QTest::newRow("upper RC") << "1.0RC2" << "1.0rc1" << true;
    // These parts exceed a signed 64-bit integer and would round to the same double, so they need
    // a comparison that keeps every digit.
    QTest::newRow("huge numbers") << "1.99999999999999999999" << "1.99999999999999999998" << true;
    QTest::newRow("not versions, differ") << "banana" << "apple" << true;
    QTest::newRow("not versions, same") << "banana" << "banana" << false;
    QTest::newRow("remote unparsable") << "latest" << "1.0" << true;
    // When either side cannot be parsed, any difference counts as newer. Text ordering would fail
    // this row, because "" sorts before "1.0".
    QTest::newRow("empty vs version") << "" << "1.0" << true;
  }
  void version_newer() {
    QFETCH(QString, remote);
    QFETCH(QString, local);
    QFETCH(bool, newer);
    QCOMPARE(_version_newer(remote, local), newer);
  }
};

OSTREL_QTEST_CORE_MAIN(TestMakerApi)
#include "test_maker_api.moc"
