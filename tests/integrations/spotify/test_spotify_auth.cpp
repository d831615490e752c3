// The sign-in flow: the test plays the browser (it follows the authorisation URL to the
// loopback redirect) and a loopback fake plays the accounts service.
#include "core/http_client.h"
#include "integrations/spotify/spotify_auth_worker.h"
#include "integrations/spotify/spotify_client.h"
#include "support/http_fake_server.h"
#include "support/test_env.h"

#include <httplib.h>

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QtTest>
#include <atomic>
#include <mutex>
#include <thread>

using namespace ostrel;

namespace {

struct FakeAccounts {
  std::mutex m;
  std::vector<std::string> token_bodies;
  // The handler reads status and answer on the server's thread, while the cases write them without
  // the lock, so a change has to come before the worker starts.
  int status = 200;
  std::string answer = R"({"access_token":"AT","refresh_token":"RT"})";
  // Declared last, so the mutex and the strings its handler uses exist before the server starts
  // and are destroyed only after it has gone.
  test::HttpFakeServer http{[this](httplib::Server& srv) {
    srv.Post("/api/token", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> l(m);
      token_bodies.push_back(r.body);
      res.status = status;
      res.set_content(answer, "application/json");
    });
  }};
  FakeAccounts() {
    SpotifyClient::_set_endpoints_for_tests(http.url(QStringLiteral("/v1")), http.url(QStringLiteral("/api/token")));
  }
  // Returns a copy taken under the lock, so a case can look through it while the server's thread
  // may still append.
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> l(m);
    return token_bodies;
  }
};

// A browser that follows the authorisation URL: it calls the redirect with `extra` query items
// and the flow's state (or `state_override`).
struct Browser {
  QUrl seen;
  std::thread th;
  // `extra` goes into the URL as it is and must already be encoded, while the state is decoded
  // from the URL and encoded again. The override is tested with isNull(), so an empty but non-null
  // string would be sent as an empty state.
  void go(const QUrl& url, const QString& extra, const QString& state_override = QString()) {
    seen = url;
    const QUrlQuery q(url);
    const QString redirect = q.queryItemValue("redirect_uri", QUrl::FullyDecoded);
    const QString state = state_override.isNull() ? q.queryItemValue("state", QUrl::FullyDecoded) : state_override;
    const QString target = redirect + "?" + extra + "&state=" + QUrl::toPercentEncoding(state);
    // The request has its own thread so that the opener returns at once, instead of blocking on an
    // answer from the very flow that called it. It takes `target` by value because go() is over by
    // then.
    th = std::thread([target] {
      HttpClient c;
      c.get(target, {}, 5);
    });
  }
  // Destroying a joinable std::thread ends the process, so the join also has to cover a case that
  // returns early from a failed QVERIFY.
  ~Browser() {
    if (th.joinable()) th.join();
  }
};

// The probe's socket closes on return, so a successful check leaves the port free again.
bool port_free(quint16 port) {
  QTcpServer s;
  return s.listen(QHostAddress("127.0.0.1"), port);
}

}  // namespace

class TestSpotifyAuth : public QObject {
  Q_OBJECT
 private slots:
  // The row's secret picks the flow: empty means PKCE, anything else means the client secret.
  void pkce_and_secret_flows_send_the_right_proofs() {
    QFETCH(QString, secret);
    FakeAccounts accounts;
    Browser browser;
    _SpotifyAuthWorker w("client-1", secret);
    const quint16 port = test::free_tcp_port();
    w.set_listen_port(port);
    w.set_url_opener([&](const QUrl& u) { browser.go(u, "code=the-code"); });
    // The spies are connected before start(), or a quick outcome could be emitted with nobody
    // listening.
    QSignalSpy ok(&w, &_SpotifyAuthWorker::finished_ok);
    QSignalSpy err(&w, &_SpotifyAuthWorker::finished_err);
    w.start();
    QVERIFY(ok.wait(ostrel::test::deadline_ms(10000)));
    QCOMPARE(err.count(), 0);
    QCOMPARE(ok.first().at(0).toString(), QStringLiteral("AT"));
    QCOMPARE(ok.first().at(1).toString(), QStringLiteral("RT"));

    const QUrlQuery q(browser.seen);
    QCOMPARE(q.queryItemValue("scope", QUrl::FullyDecoded), QString::fromLatin1(_SpotifyAuthWorker::SCOPES));
    QCOMPARE(q.queryItemValue("redirect_uri", QUrl::FullyDecoded),
             QStringLiteral("http://127.0.0.1:%1/callback").arg(port));
    QCOMPARE(q.queryItemValue("state").size(), 43);
    const auto bodies = accounts.bodies();
    QCOMPARE(bodies.size(), size_t(1));
    const bool pkce = secret.isEmpty();
    QCOMPARE(q.hasQueryItem("code_challenge"), pkce);
    // Together with the next check this demands exactly one kind of proof: sending both or neither
    // fails in either row.
    QCOMPARE(bodies[0].find("code_verifier=") != std::string::npos, pkce);
    QCOMPARE(bodies[0].find("client_secret=") != std::string::npos, !pkce);
    if (pkce) {
      QCOMPARE(q.queryItemValue("code_challenge_method"), QStringLiteral("S256"));
      // The challenge is the digest of the verifier the token request proves.
      const QUrlQuery form(QString::fromStdString(bodies[0]));
      const QString verifier = form.queryItemValue("code_verifier", QUrl::FullyDecoded);
      // PKCE allows a verifier of 43 to 128 characters, so 86 is within its range.
      QCOMPARE(verifier.size(), 86);
      QCOMPARE(_SpotifyAuthWorker::code_challenge(verifier), q.queryItemValue("code_challenge"));
    }
    QVERIFY(w.wait(ostrel::test::deadline_ms(5000)));
    QVERIFY(port_free(port));
  }
  void pkce_and_secret_flows_send_the_right_proofs_data() {
    QTest::addColumn<QString>("secret");
    QTest::newRow("pkce") << QString();
    QTest::newRow("client secret") << QStringLiteral("s3cret");
  }

  void refused_redirects_end_without_a_token_request() {
    QFETCH(QString, extra);
    QFETCH(bool, wrong_state);
    QFETCH(QString, message);
    FakeAccounts accounts;
    Browser browser;
    _SpotifyAuthWorker w("client-1");
    const quint16 port = test::free_tcp_port();
    w.set_listen_port(port);
    // A request with another state does not end the wait: its end tells of the mismatch.
    if (wrong_state) w.set_wait_ms(1500);
    // Only the first row overrides the state; a null QString makes the browser echo the flow's
    // own.
    w.set_url_opener([&](const QUrl& u) { browser.go(u, extra, wrong_state ? QStringLiteral("forged") : QString()); });
    QSignalSpy err(&w, &_SpotifyAuthWorker::finished_err);
    w.start();
    QVERIFY(err.wait(ostrel::test::deadline_ms(10000)));
    QCOMPARE(err.first().at(0).toString(), message);
    // No request at the token endpoint means that the code of the wrong-state row was never
    // exchanged.
    QVERIFY(accounts.bodies().empty());
    QVERIFY(w.wait(ostrel::test::deadline_ms(5000)));
    QVERIFY(port_free(port));
  }
  void refused_redirects_end_without_a_token_request_data() {
    QTest::addColumn<QString>("extra");
    QTest::addColumn<bool>("wrong_state");
    QTest::addColumn<QString>("message");
    QTest::newRow("wrong state with a code") << "code=abc" << true << "Denied: state_mismatch";
    QTest::newRow("denied") << "error=access_denied" << false << "Denied: access_denied";
    // The state is right here but neither a code nor an error comes with it, which ends in the
    // same message as no redirect at all.
    QTest::newRow("neither") << "x=1" << false << "No authorization code received";
  }

  // Before the browser's redirect: a connection that never says a word, a page's request
  // with another state, and one with another method. None of them ends the sign-in.
  void stray_requests_leave_the_listener_for_the_real_redirect() {
    FakeAccounts accounts;
    _SpotifyAuthWorker w("client-1");
    const quint16 port = test::free_tcp_port();
    w.set_listen_port(port);
    std::thread browser;
    // -1 marks that no answer has come yet. The browser thread writes it and the test thread reads
    // it.
    std::atomic<int> stray_status{-1};
    w.set_url_opener([&](const QUrl& u) {
      const QUrlQuery q(u);
      const QString redirect = q.queryItemValue("redirect_uri", QUrl::FullyDecoded);
      const QString state = q.queryItemValue("state", QUrl::FullyDecoded);
      browser = std::thread([&stray_status, redirect, state, port] {
        // The socket lives until the end of this lambda, so the listener has an idle connection
        // open during all three requests that follow.
        QTcpSocket silent;
        silent.connectToHost(QHostAddress::LocalHost, port);
        silent.waitForConnected(2000);
        HttpClient c;
        stray_status = c.get(redirect + "?code=stolen&state=forged", {}, 10).status;
        HttpRequest post;
        post.method = "POST";
        // The state is the true one here, so the method is all that sets this request apart from
        // the real redirect.
        post.url = redirect + "?code=posted&state=" + QUrl::toPercentEncoding(state);
        post.timeout_s = 10;
        c.request(post);
        c.get(redirect + "?code=the-code&state=" + QUrl::toPercentEncoding(state), {}, 10);
      });
    });
    QSignalSpy ok(&w, &_SpotifyAuthWorker::finished_ok);
    QSignalSpy err(&w, &_SpotifyAuthWorker::finished_err);
    w.start();
    // Waiting for either signal lets a failed sign-in show up at once in the count below, instead
    // of after the full 20 seconds.
    QVERIFY(test::wait_until([&] { return ok.count() + err.count() > 0; }, 20000));
    // Joined before the checks below, since a failing one returns from the method and would
    // destroy a running thread. The join also makes sure that stray_status has its final value.
    if (browser.joinable()) browser.join();
    QCOMPARE(err.count(), 0);
    QCOMPARE(ok.first().at(0).toString(), QStringLiteral("AT"));
    QCOMPARE(stray_status.load(), 200);  // answered with the page, like any redirect
    const auto bodies = accounts.bodies();
    QCOMPARE(bodies.size(), size_t(1));
    // With one body in all, this rules out that "stolen" or "posted" was ever exchanged.
    QVERIFY(bodies[0].find("code=the-code") != std::string::npos);
    QVERIFY(w.wait(ostrel::test::deadline_ms(5000)));
    QVERIFY(port_free(port));
  }

  void token_exchange_refused() {
    FakeAccounts accounts;
    accounts.status = 400;
    // The message is expected to carry error_description, the readable text, rather than the short
    // error code.
    accounts.answer = R"({"error":"invalid_grant","error_description":"Invalid authorization code"})";
    Browser browser;
    _SpotifyAuthWorker w("client-1", "sec");
    w.set_listen_port(test::free_tcp_port());
    w.set_url_opener([&](const QUrl& u) { browser.go(u, "code=bad"); });
    QSignalSpy err(&w, &_SpotifyAuthWorker::finished_err);
    w.start();
    QVERIFY(err.wait(ostrel::test::deadline_ms(10000)));
    QCOMPARE(err.first().at(0).toString(), QStringLiteral("Token exchange failed: Invalid authorization code"));
  }

  void no_browser_return_times_out_and_frees_the_port() {
    FakeAccounts accounts;
    _SpotifyAuthWorker w("client-1");
    const quint16 port = test::free_tcp_port();
    w.set_listen_port(port);
    w.set_wait_ms(300);
    // The URL is dropped, so nothing but the 300 ms wait can end this flow.
    w.set_url_opener([](const QUrl&) {});
    QSignalSpy err(&w, &_SpotifyAuthWorker::finished_err);
    w.start();
    QVERIFY(err.wait(ostrel::test::deadline_ms(10000)));
    QCOMPARE(err.first().at(0).toString(), QStringLiteral("No authorization code received"));
    QVERIFY(w.wait(ostrel::test::deadline_ms(5000)));
    QVERIFY(port_free(port));
  }

  void busy_port_fails_at_once_and_a_stopped_flow_frees_it() {
    FakeAccounts accounts;
    // A port of the test's own, as the redirect port would be held by another sign-in: the
    // real one may be held by any program on the machine.
    const quint16 port = test::free_tcp_port();
    _SpotifyAuthWorker first("client-1");
    first.set_listen_port(port);
    first.set_url_opener([](const QUrl&) {});
    QSignalSpy waiting(&first, &_SpotifyAuthWorker::status);
    first.start();  // holds the port
    // The second status serves as the sign that the first worker is listening. Starting the second
    // worker sooner would make the two race for the port.
    QVERIFY(test::wait_until([&] { return waiting.count() >= 2; }, 5000));

    _SpotifyAuthWorker second("client-1");
    second.set_listen_port(port);
    // No opener is set for this worker, because it has to fail on the port before there is a URL
    // to open.
    QSignalSpy err(&second, &_SpotifyAuthWorker::finished_err);
    second.start();
    QVERIFY(err.wait(ostrel::test::deadline_ms(5000)));
    QVERIFY2(err.first().at(0).toString().contains("Address already in use"), qPrintable(err.first().at(0).toString()));

    first.request_stop();  // the dialog closed mid-flow
    QVERIFY(first.wait(ostrel::test::deadline_ms(5000)));
    QVERIFY(port_free(port));
  }

  // Quit stops a sign-in still waiting for the browser, whose dialog may be long gone.
  void quit_stops_a_waiting_sign_in() {
    FakeAccounts accounts;
    auto* w = new _SpotifyAuthWorker("client-1");
    w->set_listen_port(test::free_tcp_port());
    w->set_url_opener([](const QUrl&) {});
    QSignalSpy waiting(w, &_SpotifyAuthWorker::status);
    QSignalSpy err(w, &_SpotifyAuthWorker::finished_err);
    w->start();
    QVERIFY(test::wait_until([&] { return waiting.count() >= 2; }, 5000));
    // True means that the workers ended within the time given. The object itself remains, so its
    // state and its single error signal can still be read before the delete.
    QVERIFY(_SpotifyAuthWorker::_stop_all(3000));
    QVERIFY(w->isFinished());
    QCOMPARE(err.count(), 1);
    delete w;
    QVERIFY(_SpotifyAuthWorker::_stop_all(100));  // nothing left to stop
  }
};

OSTREL_QTEST_MAIN(TestSpotifyAuth)
#include "test_spotify_auth.moc"
