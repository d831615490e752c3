// The shared HTTP client against loopback servers (plain and TLS): methods, bodies,
// time-outs, size caps, redirects, and that credentials and bodies never follow a redirect
// to another origin nor anything from https down to http.
#include "core/cancel_flag.h"
#include "core/http_client.h"
#include "support/fake_tcp_server.h"
#include "support/http_fake_server.h"
#include "support/silent_listener.h"
#include "support/test_env.h"
#include "support/thread_state.h"

#include <httplib.h>

#include <QtTest>
#include <atomic>
#include <limits>
#include <thread>

using namespace ostrel;

using ostrel::test::HttpFakeServer;
using ostrel::test::HttpsFakeServer;
using ostrel::test::ScopedTrust;

// Lets a std::string travel inside a QVariant, which the `path` column of
// every_answer_has_a_size_cap needs for addColumn and QFETCH.
Q_DECLARE_METATYPE(std::string)

class TestHttpClient : public QObject {
  Q_OBJECT
 private slots:
  void post_body_and_headers_arrive() {
    // Filled by the handler while post_json blocks, and read only after the answer has come back.
    // The handler captures them by reference, so they are declared before the server.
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
    // Only Authorization is passed in, so the application/json that the server sees as
    // Content-Type is added by post_json itself.
    HttpResponse r = c.post_json(s.url("/echo"), "{\"a\":1}", {{"Authorization", "Bearer t"}});
    QCOMPARE(r.status, 201);
    // A 201 counts as ok(), so success is not limited to 200.
    QVERIFY(r.ok());
    QCOMPARE(r.body, QByteArray("{\"ok\":true}"));
    // The lookup is in lower case although the server sends Content-Type: header names match
    // without regard to case.
    QCOMPARE(r.header("content-type"), QByteArray("application/json"));
    QCOMPARE(got_body, std::string("{\"a\":1}"));
    QCOMPARE(got_type, std::string("application/json"));
    QCOMPARE(got_auth, std::string("Bearer t"));
  }

  void redirects_only_when_asked_and_never_carry_credentials_elsewhere() {
    // "unset" tells a handler that never ran from one that ran and found no header, since httplib
    // gives an empty string for a missing header.
    std::string auth_on_other = "unset", auth_on_same = "unset";
    // Declared before `s` because the /away handler of `s` builds its target from other.url(). The
    // two servers differ only in port, which is enough to make them different origins.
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

    // The same request object goes out again, still holding its Authorization header, so the flag
    // is the only thing that changed.
    req.follow_redirects = true;
    r = c.request(req);
    QCOMPARE(r.body, QByteArray("other"));
    // Empty, not "unset": the redirect was followed and /land was reached, but the header had been
    // dropped on the way.
    QCOMPARE(auth_on_other, std::string(""));

    // /here redirects to the relative "/land", which resolves against the same server, so here the
    // credentials must stay on.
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
    // The answer takes 1.5 s and the time-out is 0.3 s, a gap wide enough that a slow machine does
    // not change the outcome.
    HttpResponse r = c.get(s.url("/slow"), {}, 0.3);
    QVERIFY(r.timed_out);
    QVERIFY(!r.ok());
    HttpRequest big;
    big.url = s.url("/big");
    // The body is 100000 bytes, a hundred times this cap; the outcome must be reported as
    // too_large and not as a success with a shortened body.
    big.max_body_bytes = 1000;
    r = c.request(big);
    QVERIFY(r.too_large);
    QVERIFY(!r.ok());
    // Nothing listening: an error, never a crash or a hang.
    r = c.get(QStringLiteral("http://127.0.0.1:%1/").arg(test::free_tcp_port()), {}, 2);
    // Status 0 means that no HTTP answer arrived; the reason is then in `error`.
    QCOMPARE(r.status, 0);
    QVERIFY(!r.error.isEmpty());
  }

  // Each hop of the chain answers well within the time-out; together they take far longer.
  void time_out_covers_the_whole_redirect_chain() {
    // Atomic because a handler can still be running on the server's side after the client has
    // given up and the checks below have begun.
    std::atomic<int> hops{0};
    std::atomic<bool> landed{false};
    HttpFakeServer s([&](httplib::Server& srv) {
      // The number in the path is the hop count: /hop/1 sends the client to /hop/2 and so on, and
      // /hop/8 sends it to /land. Eight hops of 400 ms make 3.2 s in all.
      srv.Get(R"(/hop/(\d+))", [&](const httplib::Request& r, httplib::Response& res) {
        ++hops;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const int n = std::stoi(r.matches[1]);
        res.set_redirect(n < 8 ? "/hop/" + std::to_string(n + 1) : std::string("/land"));
      });
      srv.Get("/land", [&](const httplib::Request&, httplib::Response& res) {
        landed = true;
        res.set_content("landed", "text/plain");
      });
    });
    HttpClient c;
    HttpRequest req;
    req.url = s.url("/hop/1");
    req.follow_redirects = true;
    // One second is more than any single 400 ms hop needs. A client that restarted its clock at
    // each redirect would therefore get through the whole chain and set `landed`.
    req.timeout_s = 1.0;
    const HttpResponse r = c.request(req);
    QVERIFY2(r.timed_out, qPrintable(QStringLiteral("status %1, %2 hops").arg(r.status).arg(hops.load())));
    QCOMPARE(r.failure, HttpFailure::TimedOut);
    QVERIFY(!landed);
    // Hops begin at about 0, 400 and 800 ms, so three fit into the second; the fourth is slack for
    // timing.
    QVERIFY2(hops.load() <= 4, qPrintable(QString::number(hops.load())));
  }

  // The request's rule is asked about every connection, a redirect's included, with the
  // address and the URL it is for; a refused one is never made.
  void connection_rule_sees_every_hop() {
    std::atomic<int> landed{0};
    HttpFakeServer other([&](httplib::Server& srv) {
      srv.Get("/land", [&](const httplib::Request&, httplib::Response& res) {
        ++landed;
        res.set_content("other", "text/plain");
      });
    });
    HttpFakeServer s([&](httplib::Server& srv) {
      srv.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(other.url("/land").toStdString());
      });
    });
    QStringList asked;
    HttpClient c;
    HttpRequest req;
    req.url = s.url("/away");
    req.follow_redirects = true;
    req.allow_connection = [&](const QUrl& url, const QHostAddress& address) {
      asked << url.toString() + " " + address.toString();
      // Both servers share one address, so the port is what tells them apart: the first hop is
      // allowed and the redirect's target is refused.
      return url.port() == s.port;
    };
    const HttpResponse r = c.request(req);
    // The refusal decides the result even though the first hop had already brought a valid 302.
    QCOMPARE(r.failure, HttpFailure::BadAddress);
    QCOMPARE(landed.load(), 0);
    // Compares the whole list, so order and count matter too: one question per connection, each
    // with the URL of its own hop and not that of the original request.
    QCOMPARE(asked, QStringList({s.url("/away") + " 127.0.0.1", other.url("/land") + " 127.0.0.1"}));
    // The control run: with a rule that allows everything the same request reaches the other
    // server, so it was the refusal that stopped it before.
    req.allow_connection = [](const QUrl&, const QHostAddress&) { return true; };
    QCOMPARE(c.request(req).body, QByteArray("other"));
  }

  // `refused` and `too_large` are separate columns because the oversized headers must fail the
  // request without being reported as a body that is too large.
  void every_answer_has_a_size_cap_data() {
    QTest::addColumn<std::string>("path");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<bool>("too_large");
    QTest::newRow("exactly the default cap") << std::string("/exact") << false << false;
    QTest::newRow("a byte past it, sized") << std::string("/over") << true << true;
    QTest::newRow("past it, streamed without a length") << std::string("/stream") << true << true;
    QTest::newRow("two megabytes of headers") << std::string("/headers") << true << false;
  }
  void every_answer_has_a_size_cap() {
    QFETCH(std::string, path);
    QFETCH(bool, refused);
    QFETCH(bool, too_large);
    const size_t cap = static_cast<size_t>(HttpRequest::DEFAULT_MAX_BODY_BYTES);
    HttpFakeServer s([&](httplib::Server& srv) {
      srv.Get("/exact", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(cap, 'x'), "application/octet-stream");
      });
      srv.Get("/over", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(cap + 1, 'x'), "application/octet-stream");
      });
      srv.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
        // Chunked, so there is no Content-Length to reject up front; the client has to count the
        // bytes as they arrive. httplib calls the provider again and again with the offset reached
        // so far, until it returns false.
        res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
          const std::string chunk(65536, 'y');
          if (offset > 20u * 1024 * 1024) return false;  // the test's own bound, far past the cap
          sink.write(chunk.data(), chunk.size());
          return true;
        });
      });
      srv.Get("/headers", [&](const httplib::Request&, httplib::Response& res) {
        // 2000 headers of 1000 bytes make two million bytes before names are counted, while the
        // body is only "ok". The body cap cannot be what refuses this answer.
        for (int i = 0; i < 2000; ++i) res.set_header("X-Filler-" + std::to_string(i), std::string(1000, 'h'));
        res.set_content("ok", "text/plain");
      });
    });
    HttpClient c;
    HttpRequest req;
    req.url = s.url(QString::fromStdString(path));
    // Generous, so that moving megabytes on a loaded machine does not end in a time-out, which
    // would also count as a refusal.
    req.timeout_s = 30;
    const HttpResponse r = c.request(req);
    QCOMPARE(r.too_large, too_large);
    QCOMPARE(r.ok(), !refused);
    QCOMPARE(r.error.isEmpty(), !refused);
    // The cap is inclusive: a body of exactly that size arrives whole.
    if (!refused) QCOMPARE(r.body.size(), static_cast<int>(cap));
  }

  void redirects_never_go_from_https_to_http() {
    std::atomic<int> plain_hits{0};
    HttpFakeServer plain([&](httplib::Server& srv) {
      srv.Get("/land", [&](const httplib::Request&, httplib::Response& res) {
        ++plain_hits;
        res.set_content("plain", "text/plain");
      });
    });
    HttpsFakeServer secure([&](httplib::Server& srv) {
      srv.Get("/down", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(plain.url("/land").toStdString());
      });
      srv.Get("/stay", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
      srv.Get("/ok", [&](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    });
    // Without this trust the handshake would fail, and the /down check below would pass for the
    // wrong reason. It has to stay in scope for both requests.
    ScopedTrust trust(secure.ca_cert());
    HttpClient c;
    HttpRequest req;
    req.follow_redirects = true;
    req.url = secure.url("/stay");
    HttpResponse r = c.request(req);
    QCOMPARE(r.body, QByteArray("secure"));  // https to https is followed
    req.url = secure.url("/down");
    r = c.request(req);
    QVERIFY(!r.ok());
    QVERIFY(!r.error.isEmpty());
    // An error alone would not be enough: the count shows that the plain server never received the
    // request.
    QCOMPARE(plain_hits.load(), 0);
  }

  void redirects_never_carry_a_body_to_another_origin() {
    std::atomic<int> other_bodies{0};
    std::string same_body;
    HttpFakeServer other([&](httplib::Server& srv) {
      srv.Post("/take", [&](const httplib::Request& r, httplib::Response& res) {
        if (!r.body.empty()) ++other_bodies;
        res.set_content("taken", "text/plain");
      });
    });
    HttpFakeServer s([&](httplib::Server& srv) {
      // 307 and 308 tell a client to repeat the method and the body, unlike 302, after which
      // clients commonly switch to GET. They are the codes under which a body could travel on.
      srv.Post("/307", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(other.url("/take").toStdString(), 307);
      });
      srv.Post("/308", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(other.url("/take").toStdString(), 308);
      });
      srv.Post("/307-here", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/take", 307); });
      srv.Post("/take", [&](const httplib::Request& r, httplib::Response& res) {
        same_body = r.body;
        res.set_content("same", "text/plain");
      });
    });
    HttpClient c;
    HttpRequest req;
    HttpResponse r;
    req.follow_redirects = true;
    req.method = QStringLiteral("POST");
    req.body = "secret=1";
    for (const char* path : {"/307", "/308"}) {
      req.url = s.url(QString::fromLatin1(path));
      r = c.request(req);
      // Stricter than for the GET with credentials, which goes on without its header: a POST sent
      // to another origin ends in an error and is not repeated with an empty body.
      QVERIFY2(!r.ok() && !r.error.isEmpty(), path);
    }
    QCOMPARE(other_bodies.load(), 0);
    // The same 307 within one origin is followed, and the body is sent again in full.
    req.url = s.url(QStringLiteral("/307-here"));
    r = c.request(req);
    QCOMPARE(r.body, QByteArray("same"));
    QCOMPARE(same_body, std::string("secret=1"));
  }

  void absurd_time_outs_still_give_an_answer_data() {
    QTest::addColumn<double>("timeout");
    // These values go wrong when turned into an integer count of milliseconds: 1e17 s is 1e20 ms,
    // while a signed 64-bit integer ends near 9.2e18. Converting an out-of-range double to an
    // integer is undefined in C++, so the value has to be limited first.
    QTest::newRow("past any millisecond count") << 1e300;
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity();
    QTest::newRow("past a long of milliseconds") << 1e17;
  }
  void absurd_time_outs_still_give_an_answer() {
    QFETCH(double, timeout);
    HttpFakeServer s([&](httplib::Server& srv) {
      srv.Get("/late", [&](const httplib::Request&, httplib::Response& res) {
        // The delay exposes a time-out that collapsed to zero or went negative; an instant answer
        // might slip through even then.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        res.set_content("late", "text/plain");
      });
    });
    HttpClient c;
    HttpRequest req;
    req.url = s.url("/late");
    req.timeout_s = timeout;
    const HttpResponse r = c.request(req);
    QCOMPARE(r.body, QByteArray("late"));
  }

  void form_encoding() {
    // A space becomes %20 and not a plus sign. The & and = inside the value must be escaped, or
    // the receiver would read "c" as a further field. The pairs keep their order.
    QCOMPARE(HttpClient::form_encode({{"grant_type", "authorization_code"}, {"code", "a b&c=d"}}),
             QByteArray("grant_type=authorization_code&code=a%20b%26c%3Dd"));
    // Host names compare without regard to case, and a missing port counts as the scheme's
    // default, so :443 changes nothing for https.
    QVERIFY(HttpClient::same_origin(QUrl("https://h.example/a"), QUrl("https://H.example:443/b")));
    QVERIFY(!HttpClient::same_origin(QUrl("https://h.example/a"), QUrl("http://h.example/a")));
    QVERIFY(!HttpClient::same_origin(QUrl("http://h:80/"), QUrl("http://h:8080/")));
  }

  // A failure is named by what happened on the wire, against real loopback peers.
  void failures_are_named_data() {
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("named");
    // Held as an int, a type the test table and its failure messages handle without any
    // registration of the enum.
    QTest::addColumn<int>("failure");
    QTest::newRow("nothing listens") << "refused" << "connection refused" << int(HttpFailure::Refused);
    QTest::newRow("never answers") << "silent" << "timed out" << int(HttpFailure::TimedOut);
    QTest::newRow("closes at once") << "closes" << "connection closed without an answer"
                                    << int(HttpFailure::ConnectionClosed);
    QTest::newRow("answers in no HTTP") << "garbage" << "the answer is not HTTP" << int(HttpFailure::NotHttp);
    QTest::newRow("https to plain HTTP") << "plain for tls" << "TLS handshake failed" << int(HttpFailure::TlsHandshake);
    QTest::newRow("untrusted certificate") << "untrusted" << "TLS certificate not trusted"
                                           << int(HttpFailure::TlsCertificate);
    // An error status is still an answer, so `failure` stays None and the text comes from the
    // status code. Callers cannot take None alone as success.
    QTest::newRow("401") << "401" << "HTTP 401 (unauthorized)" << int(HttpFailure::None);
    QTest::newRow("503") << "503" << "HTTP 503 (service unavailable)" << int(HttpFailure::None);
    QTest::newRow("200") << "200" << "" << int(HttpFailure::None);
  }
  void failures_are_named() {
    QFETCH(QString, peer);
    QFETCH(QString, named);
    QFETCH(int, failure);
    // All five peers are started for each row; `peer` then picks the one URL to ask.
    HttpFakeServer web([](httplib::Server& srv) {
      srv.Get("/401", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
      srv.Get("/503", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
      srv.Get("/200", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    });
    HttpsFakeServer secure([](httplib::Server& srv) {
      srv.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    });
    using Reply = test::FakeTcpServer::Reply;
    // `silent` and `closes` both send nothing and differ only in the second field: with true the
    // peer hangs up after its reply, with false it keeps the connection open, so only the time-out
    // ends the wait.
    test::FakeTcpServer silent([](const QString&) { return Reply{QByteArray(), false}; });
    test::FakeTcpServer closes([](const QString&) { return Reply{QByteArray(), true}; });
    test::FakeTcpServer garbage([](const QString&) { return Reply{QByteArray("hello there\r\n"), true}; });
    QString url;
    if (peer == "refused") url = QStringLiteral("http://127.0.0.1:%1/").arg(test::free_tcp_port());
    if (peer == "silent") url = QStringLiteral("http://127.0.0.1:%1/").arg(silent.port());
    if (peer == "closes") url = QStringLiteral("http://127.0.0.1:%1/").arg(closes.port());
    if (peer == "garbage") url = QStringLiteral("http://127.0.0.1:%1/").arg(garbage.port());
    // Speaks TLS to the port of the plain HTTP server, which cannot complete a handshake.
    if (peer == "plain for tls") url = QStringLiteral("https://127.0.0.1:%1/200").arg(web.port);
    if (peer == "untrusted") url = secure.url("/");  // its authority is not trusted here
    if (peer == "401" || peer == "503" || peer == "200") url = web.url("/" + peer);
    HttpClient c;
    // Only the silent peer is meant to run into the time-out; for the others it is a bound on
    // a hang, long enough for a handshake on a loaded machine.
    const HttpResponse r = c.get(url, {}, peer == "silent" ? 1.0 : 30.0);
    QCOMPARE(int(r.failure), failure);
    QCOMPARE(_http_failure_text(r), named);
  }

  // A request given up by its work is named as cancelled, whether the flag was up before it
  // began, came while it waited for the client's earlier request, or came while it waited
  // for an answer; callers must not read any of these as "an answer arrived".
  void a_given_up_request_is_named_cancelled_data() {
    QTest::addColumn<QString>("when");
    QTest::newRow("before it begins") << "before";
    QTest::newRow("waiting for the client") << "queued";
    QTest::newRow("waiting for an answer") << "in flight";
  }
  // The request runs on the `asker` thread while this thread brings it to the wanted state, raises
  // the flag and waits for it to return. The silent listener accepts but does not answer, so the
  // request cannot finish by success.
  void a_given_up_request_is_named_cancelled() {
    QFETCH(QString, when);
    test::SilentListener silent;
    HttpClient c;
    CancelFlag flag;
    // Holds the client in a request of its own (no flag) so the next one has to wait for it.
    std::thread holder;
    if (when == "queued") {
      // The time-out of 3 s is what ends this request, as the listener does not answer it; the
      // join further down relies on that.
      holder = std::thread([&] { c.get(silent.base() + QStringLiteral("/held"), {}, 3.0); });
      // Makes sure the holder has the client before the asker starts; otherwise the asker could
      // get in first and would not be queued.
      QTRY_COMPARE(silent.accepted(), 1);
    }
    if (when == "before") flag.raise();
    HttpResponse r;
    std::atomic<bool> done{false};
    std::atomic<long> asking{0};
    std::thread asker([&] {
      asking = test::kernel_thread_id();
      // get() takes no flag as an argument; the scope ties the flag to the requests made on this
      // thread while it lives. The holder's thread has no scope, so raising the flag does not end
      // its request.
      CancelScope scope(flag);
      r = c.get(silent.base() + QStringLiteral("/asked"), {}, 10.0);
      done = true;
    });
    // The accepted connection shows that the request has got past the client and is on the wire
    // before the flag goes up.
    if (when == "in flight") QTRY_COMPARE(silent.accepted(), 1);
    // Held behind the client's own request: asleep, its request not sent.
    if (when == "queued") QTRY_VERIFY(test::thread_asleep(asking));
    flag.raise();
    // The limit is meant to stay under the request's own 10 s, so that a return within it is the
    // flag's doing and not a time-out.
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), test::deadline_below_ms(2000, 10000));
    // `r` is a plain object written by the other thread, so it is read only after the join.
    asker.join();
    if (holder.joinable()) holder.join();
    QCOMPARE(r.error, QStringLiteral("cancelled"));
    QCOMPARE(int(r.failure), int(HttpFailure::Cancelled));
    QCOMPARE(_http_failure_text(r), QStringLiteral("cancelled"));
    QCOMPARE(r.status, 0);
    // A request cancelled before it began or while queued must never reach the server. The one in
    // flight was already sent, so it is left out.
    if (when != "in flight") QVERIFY(!silent.requests().join(' ').contains(QStringLiteral("/asked")));
  }

  // An empty reason leaves out the colon. The opening capital of an ordinary word is lowered after
  // it, as in "connection refused", while OBS and HTTP keep theirs.
  void connection_failed_texts() {
    QCOMPARE(_connection_failed_text(QString()), QStringLiteral("Connection failed"));
    QCOMPARE(_connection_failed_text(QStringLiteral("Connection refused")),
             QStringLiteral("Connection failed: connection refused"));
    QCOMPARE(_connection_failed_text(QStringLiteral("OBS requires a password")),
             QStringLiteral("Connection failed: OBS requires a password"));
    QCOMPARE(_connection_failed_text(QStringLiteral("HTTP 401 (unauthorized)")),
             QStringLiteral("Connection failed: HTTP 401 (unauthorized)"));
  }
};

// Supplies the program's main for this class. The .moc include after it is needed because a
// Q_OBJECT class defined in a .cpp has its generated code compiled in the same file, after the
// class.
OSTREL_QTEST_CORE_MAIN(TestHttpClient)
#include "test_http_client.moc"
