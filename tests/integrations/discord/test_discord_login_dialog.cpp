/*
 * Drives the Discord sign-in dialog through its widgets and methods against a fake Discord IPC
 * server and a fake token endpoint, and checks what it shows, stores and closes. A sign-in runs on
 * a worker that authorizes over IPC, exchanges the code for a token over HTTP and authenticates
 * with it, while the status label reports the outcome. The ID, secret and token reach the stores
 * on save and not before. The tests share one settings object, one in-memory credential store and
 * the process-wide cached client, so all three are reset before each test.
 */
#include "core/secrets.h"
#include "core/settings.h"
#include "fake_discord_api.h"
#include "fake_discord_ipc.h"
#include "integrations/discord/discord_auth_worker.h"
#include "integrations/discord/discord_login_dialog.h"
#include "integrations/discord/discord_rpc_client.h"
#include "core/cancel_flag.h"
#include "support/gui_stall_probe.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"

#include <httplib.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

#include <thread>

using namespace ostrel;
using ostrel::test::find_button;
using ostrel::test::discord_slot_path;
using ostrel::test::FakeDiscordConn;
using ostrel::test::FakeDiscordIpc;
using ostrel::test::wait_until;

namespace {

// Runs one sign-in in the dialog and waits for its end; gives the status text.
QString sign_in(DiscordLoginDialog& dlg) {
  dlg._start_auth();
  // Without a worker the form was refused before any thread started, so the status text is already
  // final.
  if (!dlg._worker) return dlg._status_lbl->text();
  // The button being enabled again marks the end of the attempt. A timeout is not reported here;
  // the caller then compares whatever text stands at that moment.
  wait_until([&] { return dlg._auth_btn->isEnabled(); }, 20000);
  return dlg._status_lbl->text();
}

}  // namespace

class TestDiscordLoginDialog : public QObject {
  Q_OBJECT
  std::unique_ptr<QSettings> _s;

 private slots:
  void initTestCase() {
    // Has to come before the first use of a secret, so that the tests work on memory instead of
    // the user's own credential store.
    set_credential_store(std::make_shared<ostrel::test::MemoryCredentialStore>());
    _s = open_settings();
  }
  // Qt Test calls this before each test function, so a test that stopped at a failed check leaves
  // no ID, secret, token or cached client to the next one.
  void init() {
    _s->remove("discord_client_id");
    _del_secret("discord_client_secret");
    _del_secret("discord_access_token");
    _close_discord_client();
  }

  void formFromStores() {
    _s->setValue("discord_client_id", "123");
    _set_secret("discord_client_secret", "abcdefgh");
    DiscordLoginDialog dlg(_s.get());
    QCOMPARE(dlg._id_edit->text(), QString("123"));
    // The stored secret is never put into the field itself; an empty field stands for "keep the
    // stored one".
    QVERIFY(dlg._secret_edit->text().isEmpty());
    QCOMPARE(dlg._secret_edit->echoMode(), QLineEdit::Password);
    // Twelve bullets and the last four characters, so "abcdefgh" shows as bullets followed by
    // "efgh".
    QCOMPARE(dlg._secret_edit->placeholderText(), QString(12, QChar(0x2022)) + "efgh");
    QVERIFY(!find_button(&dlg, "Forget"));  // no token stored
    QCOMPARE(dlg._content->findChildren<QLineEdit*>().size(), 2);
    _set_secret("discord_access_token", "t");
    // The token is looked up while the dialog is built, so a second dialog is needed to see the
    // button.
    DiscordLoginDialog with_token(_s.get());
    QVERIFY(find_button(&with_token, "Forget"));
  }

  void missingValuesAndDiscordNotRunning() {
    DiscordLoginDialog dlg(_s.get());
    // init() has emptied both stores, so there is neither a typed nor a stored value to fall back
    // on.
    dlg._start_auth();
    QCOMPARE(dlg._status_lbl->text(), QString("Enter Client ID and Secret first"));
    QVERIFY(!dlg._worker);
    dlg._id_edit->setText("123");
    dlg._secret_edit->setText("sec");
    // No fake listens on any slot here, so the worker does start and fails at its first step.
    QCOMPARE(sign_in(dlg), QString("Discord is not running"));
    QVERIFY(dlg._auth_btn->isEnabled());
  }

  void signInWithStoredSecretThenSave() {
    FakeDiscordIpc fake(discord_slot_path(0));
    // The token has to match the one the endpoint hands out by default, or the last stage would
    // refuse it.
    fake.set_valid_token("tok-1");
    test::FakeDiscordTokenEndpoint ep;
    _set_secret("discord_client_secret", "stored-secret");
    // On the heap because the dialog deletes itself when it closes; the QPointer turns null then.
    QPointer<DiscordLoginDialog> dlg = new DiscordLoginDialog(_s.get());
    QStringList stages;
    // The blanks test trimming: " 123 " has to be saved as "123" below.
    dlg->_id_edit->setText(" 123 ");
    QCOMPARE(sign_in(*dlg), QString("Connected!"));
    // The secret field was left empty, so the stored secret is what goes to the endpoint.
    QVERIFY(ep.body().find("client_secret=stored-secret") != std::string::npos);
    QVERIFY(!find_button(dlg, "Forget"));  // not even after a sign-in in this dialog
    QVERIFY(_get_secret("discord_access_token").isEmpty());  // nothing stored yet

    dlg->_save();
    QCOMPARE(_s->value("discord_client_id").toString(), QString("123"));
    QCOMPARE(_get_secret("discord_client_secret"), QString("stored-secret"));
    QCOMPARE(_get_secret("discord_access_token"), QString("tok-1"));
    // The saved ID and token are enough to build a working client without another sign-in.
    QVERIFY(_get_discord_client(_s.get()));
  }

  void signInThenCancelStoresNothing() {
    FakeDiscordIpc fake(discord_slot_path(0));
    fake.set_valid_token("tok-1");
    test::FakeDiscordTokenEndpoint ep;
    QPointer<DiscordLoginDialog> dlg = new DiscordLoginDialog(_s.get());
    dlg->_id_edit->setText("123");
    dlg->_secret_edit->setText("typed");
    QCOMPARE(sign_in(*dlg), QString("Connected!"));
    // The sign-in has succeeded by now, so the dialog holds a valid token that must be thrown away
    // with it.
    dlg->reject();
    QVERIFY(!_s->contains("discord_client_id"));
    QVERIFY(_get_secret("discord_client_secret").isEmpty());
    QVERIFY(_get_secret("discord_access_token").isEmpty());
  }

  // One dialog goes through four failing attempts, each getting one step further than the last or
  // failing differently in the same stage. This also shows that a failed attempt leaves the dialog
  // ready for the next.
  void stageErrorTexts() {
    FakeDiscordIpc fake(discord_slot_path(0));
    test::FakeDiscordTokenEndpoint ep;
    DiscordLoginDialog dlg(_s.get());
    dlg._id_edit->setText("123");
    dlg._secret_edit->setText("sec");

    // A hook that returns true has dealt with the command itself; false leaves it to the fake's
    // normal answer.
    fake.set_hook([](FakeDiscordConn& conn, const QString& cmd, const Json& f) {
      if (cmd != "AUTHORIZE") return false;
      Json a = FakeDiscordIpc::answer(f, Json::object());
      a["evt"] = "ERROR";
      conn.send(1, a);
      return true;
    });
    QCOMPARE(sign_in(dlg), QString("[Authorize] Authorization denied"));

    fake.set_hook(nullptr);
    ep.answer(400, R"({"error":"invalid_grant","error_description":"Invalid code in request."})");
    QCOMPARE(sign_in(dlg), QString("[Token] Token exchange failed: Invalid code in request."));

    // Status 200 without an access_token still counts as a failure, and there is no detail to
    // append.
    ep.answer(200, R"({"token_type":"Bearer"})");
    QCOMPARE(sign_in(dlg), QString("[Token] Token exchange failed"));

    ep.answer(200, R"({"access_token":"tok-1"})");
    // The exchange now yields "tok-1" while the fake accepts "other", so the failure moves on to
    // the authenticate stage.
    fake.set_valid_token("other");
    QCOMPARE(sign_in(dlg), QString("[Auth] Invalid access token"));
  }

  void saveWithEmptyIdDropsClient() {
    FakeDiscordIpc fake(discord_slot_path(0));
    _s->setValue("discord_client_id", "123");
    _set_secret("discord_access_token", "good-token");
    auto cached = _get_discord_client(_s.get());
    QVERIFY(cached);
    QPointer<DiscordLoginDialog> dlg = new DiscordLoginDialog(_s.get());
    dlg->_id_edit->clear();
    dlg->_save();
    QCOMPARE(_s->value("discord_client_id").toString(), QString(""));
    // With an empty ID the accessor gives nothing, even though the token is still stored.
    QVERIFY(!_get_discord_client(_s.get()));
    // Closed beside the window.
    QVERIFY(wait_until([&] { return !_get_discord_client() && !cached->connected(); }, 3000));
  }

  void forgetClosesCachedClient() {
    FakeDiscordIpc fake(discord_slot_path(0));
    _s->setValue("discord_client_id", "123");
    _set_secret("discord_client_secret", "s");
    _set_secret("discord_access_token", "good-token");
    auto cached = _get_discord_client(_s.get());
    QVERIFY(cached);
    QPointer<DiscordLoginDialog> dlg = new DiscordLoginDialog(_s.get());
    QSignalSpy finished(dlg.data(), &QDialog::finished);
    find_button(dlg, "Forget")->click();
    QCOMPARE(finished.size(), 1);
    // Forgetting ends the dialog as accepted, so its opener sees a change and not a cancel.
    QCOMPARE(finished[0][0].toInt(), int(QDialog::Accepted));
    QVERIFY(!_s->contains("discord_client_id"));
    QVERIFY(_get_secret("discord_client_secret").isEmpty());
    QVERIFY(_get_secret("discord_access_token").isEmpty());
    // Closed beside the window.
    QVERIFY(wait_until([&] { return !_get_discord_client() && !cached->connected(); }, 3000));
    // The test still holds a reference in cached, so the connection falls to zero because it was
    // closed, not because the client was destroyed.
    QVERIFY(wait_until([&] { return fake.open_connections() == 0; }, 3000));
  }

  // A thread is building a client while Discord keeps the handshake waiting (it holds the
  // client lock for up to 10 s): Forget returns at once, and the cached client is closed once
  // that thread lets go.
  void forgetNeverWaitsForAClientBeingBuilt() {
    FakeDiscordIpc fake(discord_slot_path(0));
    _s->setValue("discord_client_id", "123");
    _set_secret("discord_client_secret", "s");
    _set_secret("discord_access_token", "good-token");
    auto cached = _get_discord_client(_s.get());
    QVERIFY(cached);
    // Set after the cached client has finished its own handshake, so that one stays connected and
    // only later clients are stuck.
    fake.set_handshake_reply(Json(), true);  // from now on Discord keeps every handshake waiting
    QPointer<DiscordLoginDialog> dlg = new DiscordLoginDialog(_s.get());
    CancelFlag building_cancel;
    std::thread building([building_cancel] {
      CancelScope scope(building_cancel);
      // A different ID from the cached client's "123", so the cached one can't be reused and a new
      // handshake has to start.
      _get_discord_client_for(QStringLiteral("456"));
    });
    // Cancels and joins on every way out. A failed check returns early, and destroying a
    // std::thread that is still joinable ends the whole process.
    struct Ends {
      CancelFlag flag;
      std::thread& t;
      ~Ends() {
        flag.raise();
        if (t.joinable()) t.join();
      }
    } ends{building_cancel, building};
    // The first connection is the cached client's, the second the one being built.
    QVERIFY(wait_until([&] { return fake.connections() == 2; }, 5000));  // it holds the lock now
    QElapsedTimer t;
    t.start();
    find_button(dlg, "Forget")->click();
    const qint64 took = t.elapsed();
    QVERIFY2(took < ostrel::test::kStallBoundMs, qPrintable(QString::number(took)));
    QVERIFY(!_s->contains("discord_client_id"));
    // Ending the stuck handshake releases the client lock, which lets the pending close of the
    // cached client go ahead.
    building_cancel.raise();
    building.join();
    QVERIFY(wait_until([&] { return !_get_discord_client() && !cached->connected(); }, 3000));
  }

  void closingDuringSignInIsSafe() {
    FakeDiscordIpc fake(discord_slot_path(0));
    // Takes AUTHORIZE without answering it, which keeps the worker waiting for the user's
    // approval.
    fake.set_hook([](FakeDiscordConn&, const QString& cmd, const Json&) { return cmd == "AUTHORIZE"; });
    auto* dlg = new DiscordLoginDialog(_s.get());
    dlg->_id_edit->setText("123");
    dlg->_secret_edit->setText("sec");
    dlg->_start_auth();
    QPointer<_DiscordAuthWorker> worker = dlg->_worker.data();
    QVERIFY(worker);
    // Two frames are the handshake and AUTHORIZE.
    QVERIFY(wait_until([&] { return fake.frames().size() == 2; }, 5000));  // waiting for approval
    dlg->reject();  // deleted on close
    // Outside a running event loop deferred deletes need a nudge; the application's loop does
    // this by itself.
    QVERIFY(wait_until(
        [&] {
          QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
          return worker.isNull();
        },
        10000));
    QVERIFY(wait_until([&] { return fake.open_connections() == 0; }, 3000));
  }

  void stopAllAtQuit() {
    FakeDiscordIpc fake(discord_slot_path(0));
    fake.set_hook([](FakeDiscordConn&, const QString& cmd, const Json&) { return cmd == "AUTHORIZE"; });
    auto* w = new _DiscordAuthWorker("123", "sec");
    QSignalSpy err(w, &_DiscordAuthWorker::finished_err);
    w->start();
    QVERIFY(wait_until([&] { return fake.frames().size() == 2; }, 5000));
    // Returns true when the workers have ended within the 5 s given, although this one was waiting
    // for an answer that never comes.
    QVERIFY(_DiscordAuthWorker::_stop_all(5000));
    QVERIFY(w->isFinished());
    // The signal may reach the spy a little after the thread has ended, hence the wait.
    QVERIFY(wait_until([&] { return err.size() == 1; }, 2000));
    QVERIFY(err[0][0].toString().startsWith("[Authorize] "));
    // No dialog owns this worker, so the test deletes it, and only after its thread has finished.
    delete w;
  }
};

OSTREL_QTEST_MAIN(TestDiscordLoginDialog)
#include "test_discord_login_dialog.moc"
