// The Spotify connection dialog with the in-memory credential store: Save, Forget and the
// secret warning, and whole sign-ins where the test acts as the browser and a loopback fake
// plays the accounts service.
#include "core/credential_store.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "integrations/spotify/spotify_auth_worker.h"
#include "integrations/spotify/spotify_client.h"
#include "integrations/spotify/spotify_login_dialog.h"
#include "support/http_fake_server.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTcpServer>
#include <QUrlQuery>
#include <QtTest>

#include <mutex>
#include <thread>

using namespace ostrel;
using ostrel::test::find_button;
using ostrel::test::HttpFakeServer;
using ostrel::test::wait_until;

namespace {

// The cases work a SpotifyLoginDialog through its members, with the credentials in a memory store
// that all of them share. For a sign-in, browser() gives the dialog a hook that prepares its
// worker: it sets the port and the wait, and installs an opener that requests the redirect from a
// thread. The fake accounts service records each token request and answers with a fixed pair,
// while run_sign_in() starts the flow and waits for its end. Store, endpoints and port are set up
// once; init() empties the secrets, the client cache and the recorded requests before each case
// and each data row.
const QString kId = QStringLiteral("spotify_client_id");
const QString kSecret = QStringLiteral("spotify_client_secret");
const QString kAccess = QStringLiteral("spotify_access_token");
const QString kRefresh = QStringLiteral("spotify_refresh_token");

// Binds the port for a moment and lets it go on return. It fails while a worker is still
// listening.
bool port_free(quint16 port) {
  QTcpServer probe;
  return probe.listen(QHostAddress(QStringLiteral("127.0.0.1")), port);
}

}  // namespace

class TestSpotifyLoginDialog : public QObject {
  Q_OBJECT
  std::shared_ptr<test::MemoryCredentialStore> _store;
  std::unique_ptr<QSettings> _s;
  std::unique_ptr<HttpFakeServer> _accounts;
  // Guards _token_bodies, which the server's threads fill, and _browsers, which the opener fills.
  std::mutex _m;
  std::vector<std::string> _token_bodies;
  std::vector<std::thread> _browsers;
  quint16 _port = 0;

  // The browser: follows the authorisation URL's redirect with the given answer. `state`
  // "echo" sends the flow's own state back.
  std::function<void(_SpotifyAuthWorker*)> browser(const QString& answer, const QString& state = "echo") {
    return [this, answer, state](_SpotifyAuthWorker* w) {
      w->set_listen_port(_port);
      // An empty answer gets a wait of 60 seconds, far longer than its case lasts, so the end of
      // the wait cannot be what frees the port there.
      w->set_wait_ms(answer.isEmpty() ? 60000 : 10000);
      w->set_url_opener([this, answer, state](const QUrl& url) {
        if (answer.isEmpty()) return;  // the user never comes back
        const QString flow_state = QUrlQuery(url).queryItemValue(QStringLiteral("state"));
        const quint16 port = _port;
        std::lock_guard<std::mutex> l(_m);
        // Get blocks until the listener answers, so it has a thread of its own and the opener can
        // return. The thread works on copies and needs nothing of the opener's once that is over.
        _browsers.emplace_back([=] {
          httplib::Client c("127.0.0.1", port);
          const QString s = state == QLatin1String("echo") ? flow_state : state;
          c.Get(("/callback?" + answer + "&state=" + QUrl::toPercentEncoding(s)).toStdString().c_str());
        });
      });
    };
  }

  void join_browsers() {
    std::vector<std::thread> all;
    {
      std::lock_guard<std::mutex> l(_m);
      // The threads are moved out under the lock and joined without it. The token handler needs
      // the same lock, so joining while holding it could block the flow a thread is waiting on.
      all.swap(_browsers);
    }
    for (auto& t : all) t.join();
  }

  int token_requests() {
    std::lock_guard<std::mutex> l(_m);
    return int(_token_bodies.size());
  }

  QString run_sign_in(SpotifyLoginDialog& dlg) {
    dlg._start_auth();
    // No worker means that the dialog refused to start, and its status label already tells why.
    if (!dlg._worker) return dlg._status_lbl->text();
    // The button is enabled again at the end of a flow, whether it succeeded or failed. A timeout
    // is not checked here: it shows as a wrong status text in the caller's comparison.
    wait_until([&] { return dlg._auth_btn->isEnabled(); }, 20000);
    join_browsers();
    return dlg._status_lbl->text();
  }

 private slots:
  void initTestCase() {
    _store = std::make_shared<test::MemoryCredentialStore>();
    // Installed before the first secret is read or written, so the cases leave the desktop's
    // keyring alone.
    set_credential_store(_store);
    _s = open_settings();
    _accounts = std::make_unique<HttpFakeServer>([this](httplib::Server& s) {
      s.Post("/api/token", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> l(_m);
        _token_bodies.push_back(req.body);
        res.set_content(R"({"access_token":"new-acc","refresh_token":"new-ref","token_type":"Bearer"})",
                        "application/json");
      });
    });
    // The endpoints are set through a static function, so they hold for clients and workers alike
    // and need setting only once.
    SpotifyClient::_set_endpoints_for_tests(_accounts->url("/v1"), _accounts->url("/api/token"));
    _port = test::free_tcp_port();
  }

  void init() {
    for (const auto& k : {kId, kSecret, kAccess, kRefresh}) _del_secret(k);
    // Removing the secrets does not empty the cache, and a client left there would still be handed
    // out to a call without settings.
    _clear_spotify_client_cache();
    std::lock_guard<std::mutex> l(_m);
    _token_bodies.clear();
  }

  void body_and_stored_values_never_shown() {
    _set_secret(kId, QStringLiteral("client-id-1234"));
    _set_secret(kSecret, QStringLiteral("secret-5678"));
    _set_secret(kAccess, QStringLiteral("acc"));
    SpotifyLoginDialog dlg(_s.get());
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Spotify"));
    QCOMPARE(dlg.size(), QSize(440, 420));
    // Both values are stored, yet the fields start empty; a masked hint in the placeholder is all
    // that shows they exist.
    QVERIFY(dlg._id_edit->text().isEmpty());
    QVERIFY(dlg._secret_edit->text().isEmpty());
    QCOMPARE(dlg._id_edit->echoMode(), QLineEdit::Password);
    QCOMPARE(dlg._secret_edit->placeholderText(), _masked_hint(QStringLiteral("secret-5678")));
    QCOMPARE(dlg._id_edit->placeholderText(), _masked_hint(QStringLiteral("client-id-1234")));
    QVERIFY(find_button(&dlg, QStringLiteral("Forget")));
    bool hint = false;
    // The dialog has no member for this label, so all labels are searched for the exact redirect
    // address to register.
    for (auto* l : dlg.findChildren<QLabel*>())
      hint |= l->text() == QStringLiteral("Add redirect URI: http://127.0.0.1:8721/callback");
    QVERIFY(hint);
    _del_secret(kAccess);
    SpotifyLoginDialog fresh(_s.get());
    // Forget depends on the access token: the client ID and the secret are still stored, but the
    // button is gone. The dialog decides this when it is built, hence the second one.
    QVERIFY(!find_button(&fresh, QStringLiteral("Forget")));
    QCOMPARE(fresh._secret_edit->placeholderText(), _masked_hint(QStringLiteral("secret-5678")));
  }

  void secret_warning_rules() {
    _set_secret(kSecret, QStringLiteral("old-secret"));
    SpotifyLoginDialog dlg(_s.get());
    // isVisible() is false for any child of a hidden window, so without show() the checks that
    // expect no warning would prove nothing.
    dlg.show();
    QVERIFY(!dlg._secret_warn_lbl->isVisible());
    // The typed text is compared without the blanks around it, so this counts as the old secret.
    dlg._secret_edit->setText(QStringLiteral("  old-secret "));
    QVERIFY(!dlg._secret_warn_lbl->isVisible());
    dlg._secret_edit->setText(QStringLiteral("new-secret"));
    QVERIFY(dlg._secret_warn_lbl->isVisible());
    // Blanks alone count as nothing typed, not as a changed secret.
    dlg._secret_edit->setText(QStringLiteral("   "));
    QVERIFY(!dlg._secret_warn_lbl->isVisible());
    dlg._secret_edit->setText(QStringLiteral("new-secret"));
    // A completed sign-in ends the warning.
    dlg._on_auth_ok(QStringLiteral("a"), QStringLiteral("r"));
    QVERIFY(!dlg._secret_warn_lbl->isVisible());
    QCOMPARE(dlg._original_secret, QStringLiteral("new-secret"));
    // After the sign-in even a further change brings no warning back.
    dlg._secret_edit->setText(QStringLiteral("newer-secret"));
    QVERIFY(!dlg._secret_warn_lbl->isVisible());
  }

  void save_rules_data() {
    QTest::addColumn<QString>("typed_id");
    QTest::addColumn<QString>("typed_secret");
    QTest::addColumn<bool>("signed_in");
    QTest::addColumn<QString>("id_after");
    QTest::addColumn<QString>("secret_after");
    QTest::addColumn<QString>("access_after");
    QTest::newRow("nothing typed") << "" << "" << false << "old-id" << "old-secret" << "old-acc";
    QTest::newRow("new id only") << "new-id" << "" << false << "new-id" << "old-secret" << "old-acc";
    QTest::newRow("same secret") << "" << " old-secret " << false << "old-id" << "old-secret" << "old-acc";
    // A changed secret with no new sign-in removes both tokens. The last row signs in within the
    // same dialog, so the pair from that sign-in stays.
    QTest::newRow("new secret drops tokens") << "" << "new-secret" << false << "old-id" << "new-secret" << "";
    QTest::newRow("new secret, signed in") << "" << "new-secret" << true << "old-id" << "new-secret" << "new-acc";
  }
  void save_rules() {
    QFETCH(QString, typed_id);
    QFETCH(QString, typed_secret);
    QFETCH(bool, signed_in);
    QFETCH(QString, id_after);
    QFETCH(QString, secret_after);
    QFETCH(QString, access_after);
    _set_secret(kId, QStringLiteral("old-id"));
    _set_secret(kSecret, QStringLiteral("old-secret"));
    _set_secret(kAccess, QStringLiteral("old-acc"));
    _set_secret(kRefresh, QStringLiteral("old-ref"));
    // Fills the cache on purpose: the check without settings at the end could otherwise pass
    // although saving had cleared nothing.
    QVERIFY(_get_spotify_client(_s.get()));
    // The pointer turns null if the dialog is deleted elsewhere, and deleting null does nothing,
    // so the last line works in either case.
    QPointer<SpotifyLoginDialog> dlg = new SpotifyLoginDialog(_s.get());
    dlg->_id_edit->setText(typed_id);
    dlg->_secret_edit->setText(typed_secret);
    if (signed_in) {
      dlg->_configure_worker = browser(QStringLiteral("code=c1"));
      QCOMPARE(run_sign_in(*dlg), QStringLiteral("Connected!"));
    }
    dlg->_save();
    QCOMPARE(dlg->result(), int(QDialog::Accepted));
    QCOMPARE(_get_secret(kId), id_after);
    QCOMPARE(_get_secret(kSecret), secret_after);
    QCOMPARE(_get_secret(kAccess), access_after);
    // The refresh token follows the access token: both are gone, both are new, or both are old. A
    // mixed pair fails here.
    QCOMPARE(_get_secret(kRefresh), access_after.isEmpty() ? QString()
                                    : signed_in          ? QStringLiteral("new-ref")
                                                         : QStringLiteral("old-ref"));
    // The cache was cleared: without settings nothing is handed out until the next refresh.
    QVERIFY(!_get_spotify_client(nullptr));
    delete dlg.data();
  }

  void forget_removes_everything() {
    // Each secret holds a value made from its own key, so all four are present before Forget is
    // pressed.
    for (const auto& k : {kId, kSecret, kAccess, kRefresh}) _set_secret(k, QStringLiteral("v-") + k);
    QVERIFY(_get_spotify_client(_s.get()));
    QPointer<SpotifyLoginDialog> dlg = new SpotifyLoginDialog(_s.get());
    QPushButton* forget = find_button(dlg, QStringLiteral("Forget"));
    QVERIFY(forget);
    forget->click();
    QCOMPARE(dlg->result(), int(QDialog::Accepted));
    delete dlg.data();
    for (const auto& k : {kId, kSecret, kAccess, kRefresh}) QVERIFY2(_get_secret(k).isEmpty(), qPrintable(k));
    QVERIFY(!_get_spotify_client(nullptr));
    // With settings the accessor would build a new client from stored tokens, so an empty result
    // shows that none are left to build from.
    QVERIFY(!_get_spotify_client(_s.get()));
  }

  void sign_in_outcomes_data() {
    QTest::addColumn<QString>("typed_secret");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("token_calls");
    QTest::newRow("pkce") << "" << "code=c1" << "echo" << "Connected!" << 1;
    QTest::newRow("with secret") << "typed-secret" << "code=c1" << "echo" << "Connected!" << 1;
    QTest::newRow("denied") << "" << "error=access_denied" << "echo" << "Denied: access_denied" << 0;
    // A forged state does not end the worker's wait, so this row takes the full 10 seconds set by
    // browser() and still fits into the 20 that run_sign_in() allows.
    QTest::newRow("wrong state with code") << "" << "code=c1" << "forged" << "Denied: state_mismatch" << 0;
  }
  void sign_in_outcomes() {
    QFETCH(QString, typed_secret);
    QFETCH(QString, answer);
    QFETCH(QString, state);
    QFETCH(QString, status);
    QFETCH(int, token_calls);
    SpotifyLoginDialog dlg(_s.get());
    // The blanks show the trimming: the ID has to be stored and sent as "my-client".
    dlg._id_edit->setText(QStringLiteral(" my-client "));
    dlg._secret_edit->setText(typed_secret);
    dlg._configure_worker = browser(answer, state);
    QCOMPARE(run_sign_in(dlg), status);
    QCOMPARE(token_requests(), token_calls);
    const bool ok = status == QLatin1String("Connected!");
    // A sign-in that fails stores neither a token nor the typed client ID.
    QCOMPARE(_get_secret(kAccess), ok ? QStringLiteral("new-acc") : QString());
    QCOMPARE(_get_secret(kId), ok ? QStringLiteral("my-client") : QString());
    // A typed secret is stored before the flow, whatever its end.
    QCOMPARE(_get_secret(kSecret), typed_secret);
    if (ok) {
      std::lock_guard<std::mutex> l(_m);
      // A form body is written like a URL query, so QUrlQuery can read its fields.
      const QUrlQuery form(QString::fromStdString(_token_bodies.back()));
      // With the next check this demands one proof, never both: the secret when one was typed,
      // otherwise the verifier.
      QCOMPARE(form.hasQueryItem(QStringLiteral("client_secret")), !typed_secret.isEmpty());
      QCOMPARE(form.hasQueryItem(QStringLiteral("code_verifier")), typed_secret.isEmpty());
      QCOMPARE(form.queryItemValue(QStringLiteral("client_id")), QStringLiteral("my-client"));
    }
    QVERIFY(dlg._auth_btn->isEnabled());
    // The button can come back while the worker is still closing its listener, so the port is
    // polled and not checked once.
    QVERIFY(wait_until([&] { return port_free(_port); }, 3000));
  }

  void stored_id_is_used_and_missing_id_refused() {
    SpotifyLoginDialog dlg(_s.get());
    // init() removed the stored ID and none is typed, so the dialog has to refuse before it makes
    // a worker.
    dlg._start_auth();
    QCOMPARE(dlg._status_lbl->text(), QStringLiteral("Enter Client ID first"));
    QVERIFY(!dlg._worker);
    QVERIFY(dlg._auth_btn->isEnabled());
    // Stored only after the dialog was built, so the second start passes only if the store is read
    // again when the flow begins.
    _set_secret(kId, QStringLiteral("stored-id"));
    dlg._configure_worker = browser(QStringLiteral("code=c2"));
    QCOMPARE(run_sign_in(dlg), QStringLiteral("Connected!"));
    std::lock_guard<std::mutex> l(_m);
    QCOMPARE(QUrlQuery(QString::fromStdString(_token_bodies.back())).queryItemValue(QStringLiteral("client_id")),
             QStringLiteral("stored-id"));
  }

  void closing_mid_flow_frees_the_port() {
    auto* dlg = new SpotifyLoginDialog(_s.get());
    dlg->_id_edit->setText(QStringLiteral("cid"));
    dlg->_configure_worker = browser(QString());  // the browser never returns
    dlg->_start_auth();
    // Becomes null when the worker is deleted, which lets the case follow the worker after the
    // dialog has gone.
    QPointer<_SpotifyAuthWorker> worker = dlg->_worker;
    QVERIFY(worker);
    // By this status the worker is listening; checking the port earlier would race with its start.
    QVERIFY(wait_until([&] { return dlg->_status_lbl->text() == QStringLiteral("Waiting for approval in browser…"); },
                       5000));
    QVERIFY(!port_free(_port));
    dlg->reject();
    // The dialog is gone before the checks below, so the port and the worker have to be released
    // without its help.
    delete dlg;
    // The listener closes long before its wait would have ended, and the worker goes away.
    QVERIFY(wait_until([&] { return port_free(_port); }, 3000));
    QVERIFY(wait_until([&] { return worker.isNull(); }, 3000));
    // Nothing was stored by the abandoned flow.
    QVERIFY(_get_secret(kAccess).isEmpty());
  }

  void cleanupTestCase() {
    // A thread left joinable in the vector would end the process when the vector is destroyed.
    join_browsers();
    // The server is ended by hand because _m and _token_bodies are declared after it and so are
    // destroyed before it, while its handler still uses both.
    _accounts.reset();
  }
};

OSTREL_QTEST_MAIN(TestSpotifyLoginDialog)
#include "test_spotify_login_dialog.moc"
