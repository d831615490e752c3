// The maker-account sign-in against the maker service fake on loopback HTTPS: password
// sign-in, refusals, the second-factor page, the browser sign-in with a fake xdg-open on PATH
// that records the address, its poll limit and restart. The token lands in a real
// gnome-keyring on a private D-Bus; a token that cannot be stored is no success.
#include "test_ostrel_login.h"

#include "core/account_token.h"
#include "core/credential_store.h"
#include "core/json.h"
#include "core/maker_api.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "plugins/market_workers.h"
#include "plugins/ostrel_login_dialog.h"
#include "support/keyring_calls.h"
#include "support/test_env.h"
#include "support/watched_pipe.h"
#include "ui/primary_btn.h"
#include "ui/theme.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QUrlQuery>
#include <QtTest>

#include <atomic>

using namespace ostrel;

namespace {

// The URL-safe alphabet without "=" padding is the form JWT segments take, and it holds no dot, so
// a token splits cleanly into its parts.
QString b64url(const QByteArray& b) {
  return QString::fromLatin1(b.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Joins header, payload and a fixed third segment with dots. The expiry is one hour ahead of the
// call, so the token is current throughout a case. The email is pasted into the JSON text without
// escaping, so it must hold no quote or backslash.
std::string jwt_for(const QString& email) {
  const qint64 exp = QDateTime::currentSecsSinceEpoch() + 3600;
  const QByteArray payload = QStringLiteral("{\"exp\": %1, \"email\": \"%2\"}").arg(exp).arg(email).toUtf8();
  return (b64url("{\"alg\": \"HS256\"}") + "." + b64url(payload) + ".c2ln").toStdString();
}

// Atomic because a test may store a new mode while poll_reply is answering. The restart case
// relies on this: it switches a wait that is already running from 0 to 2. init() puts it back to 0
// before the next case.
std::atomic<int> poll_mode{0};  // 0 pending, 1 success on the third poll of a code, 2 refused, 3 HTTP 500
// Counts the polls of last_code alone. poll_reply zeroes it when another code arrives, so a
// restarted sign-in begins its own count.
std::atomic<int> polls_of_code{0};
std::string last_code;  // guarded by the server's one handler at a time

// The picture a refusal in markup names.
std::string g_markup_picture;

// The email picks the outcome, so a test chooses a reply by the address it types and needs no
// further setup, the markup picture apart. An address that matches no branch falls through to the
// plain wrong-password refusal.
std::pair<std::string, int> login_reply(const test::FakeMakerService::Request& r) {
  const Json body = Json::parse(r.body, nullptr, false);
  const std::string email = body.value("email", "");
  // The default below makes a missing code look like an empty one. This flag keeps them apart: a
  // request without a code is asked for one, while one with a wrong code is refused.
  const bool has_code = body.contains("totp_code");
  const std::string code = body.value("totp_code", "");
  // Wraps the account data in the envelope that the sign-in and the poll replies share: a success
  // flag beside a data object.
  auto success = [](const Json& data) { return Json{{"success", true}, {"data", data}}.dump(); };
  if (email == "sso@example.com") return {R"({"sso_required": true, "sso_provider": "Google"})", 200};
  if (email == "sso2@example.com") return {R"({"sso_required": true})", 200};
  if (email == "2fa@example.com") {
    // The first request carries no code and gets the second-factor demand. The code "again" draws
    // the same demand from a request that did carry one, which the dialog has to treat as a
    // failure, not as another change of page.
    if (!has_code || code == "again") return {R"({"requires_2fa": true})", 200};
    if (code == "123456") return {success({{"jwt_token", jwt_for("2fa@example.com")}, {"username", "twofa"}}), 200};
    return {R"({"success": false, "message": "Invalid code"})", 200};
  }
  if (email == "ok@example.com")
    return {success({{"jwt_token", jwt_for("ok@example.com")}, {"username", "okuser"}}), 200};
  // Gives the name under user_email instead of username. success_needs_a_stored_token expects that
  // address to be what the settings keep.
  if (email == "mail@example.com")
    return {success({{"jwt_token", jwt_for("mail@example.com")}, {"user_email", "mail@example.com"}}), 200};
  if (email == "noname@example.com") return {success({{"jwt_token", jwt_for("noname@example.com")}}), 200};
  if (email == "notoken@example.com") return {success(Json::object()), 200};
  if (email == "down@example.com") return {R"({"success": false})", 500};
  if (email == "garbage@example.com") return {"this is not json", 200};
  if (email == "list@example.com") return {"[1, 2]", 200};
  if (email == "nomsg@example.com") return {R"({"success": false})", 200};
  // Built through Json and not as raw text, so that dump() escapes the quotes inside the markup
  // and the reply stays valid JSON.
  if (email == "markup@example.com")
    return {Json{{"success", false}, {"message", "<img src=\"" + g_markup_picture + "\"> Wrong email or password"}}.dump(), 200};
  return {R"({"success": false, "message": "Wrong email or password"})", 200};
}

// Answers according to poll_mode and keeps one count per code. With mode 1, polls 1 and 2 of a
// code are pending and poll 3 brings the token.
std::pair<std::string, int> poll_reply(const test::FakeMakerService::Request& r) {
  const std::string code = QUrlQuery(QString::fromStdString(r.query)).queryItemValue("code").toStdString();
  // A code not seen last time means a new browser sign-in, so its count starts over. Without this,
  // polls of an abandoned code would shorten the next wait in mode 1.
  if (code != last_code) {
    last_code = code;
    polls_of_code = 0;
  }
  const int n = ++polls_of_code;
  switch (poll_mode.load()) {
    case 1:
      // The comparison is "at least", so a fourth poll that was already under way when the third
      // succeeded gets the same answer.
      if (n >= 3) return {Json{{"success", true}, {"data", {{"jwt_token", jwt_for("web@example.com")}, {"username", "webuser"}}}}.dump(), 200};
      return {R"({"pending": true})", 200};
    case 2: return {R"({"success": false, "message": "Code expired"})", 200};
    case 3: return {"{}", 500};
    default: return {R"({"pending": true})", 200};
  }
}

// The real keyring store, with a switch that makes it refuse writes.
class RefusableStore : public CredentialStore {
 public:
  // Shares ownership of the wrapped store, which therefore lives at least as long as this wrapper.
  explicit RefusableStore(std::shared_ptr<CredentialStore> inner) : _inner(std::move(inner)) {}
  CredentialResult read(const QString& s, const QString& k) override { return _inner->read(s, k); }
  // A refusal returns before the inner store is touched, so nothing reaches the keyring. Reads and
  // removals still pass through, which lets a test confirm afterwards that no token is there.
  CredentialResult write(const QString& s, const QString& k, const QString& v) override {
    if (refuse) {
      CredentialResult r;
      r.error = QStringLiteral("the keyring is locked");
      return r;
    }
    return _inner->write(s, k, v);
  }
  CredentialResult remove(const QString& s, const QString& k) override { return _inner->remove(s, k); }
  // init() does not reset this switch, so the case that turns it on also turns it off.
  std::atomic<bool> refuse{false};

 private:
  std::shared_ptr<CredentialStore> _inner;
};
// Held under its concrete type so that a test can reach the refuse switch. set_credential_store
// receives the same object, so flipping the switch here affects the store the sign-in uses.
std::shared_ptr<RefusableStore> g_store;

// Runs one sign-in dialog for the length of a scope. The tests drive the dialog's own widgets
// through it, and the destructor clears up even when a failed check returns early.
struct Dialog {
  QPointer<OstrelLoginDialog> d;
  std::unique_ptr<QSignalSpy> finished;
  explicit Dialog(QSettings* settings) {
    d = new OstrelLoginDialog(settings);
    // The spy is attached before the dialog is shown, so no finish can slip by unrecorded.
    finished = std::make_unique<QSignalSpy>(d.data(), &QDialog::finished);
    d->show();
  }
  // QPointer goes null if the dialog has been deleted, hence the test before reject(). Rejecting
  // comes first, so that the dialog is closed by the time its workers are waited for.
  ~Dialog() {
    if (d) d->reject();
    // Workers still waiting end before the next case (their answers would reach nothing).
    _stop_market_workers(15000);
  }
  // Fills the fields and clicks as a user would, then returns without waiting for the reply.
  // Callers can therefore look at the busy state straight away and must wait for the outcome
  // themselves.
  void sign_in(const QString& email, const QString& password) {
    d->_email->setText(email);
    d->_password->setText(password);
    d->_signin_btn->click();
  }
  // The count is looked at first because QSignalSpy::wait() only sees signals emitted after it
  // starts; a dialog that had already finished would otherwise run into the time limit. A
  // rejection counts as done too, so callers check the result code where it matters.
  bool wait_done(int ms = 15000) { return finished->count() > 0 || finished->wait(ms); }
  // A hidden label reads as no error, whatever text it still holds. A widget on a page that is not
  // showing is also not visible, so error0 is empty while page 1 is up, and error1 is empty while
  // page 0 is.
  QString error0() const { return d->_err->isVisible() ? d->_err->text() : QString(); }
  QString error1() const { return d->_err2->isVisible() ? d->_err2->text() : QString(); }
};

// Counts over everything the fake still lists, earlier cases included, so a caller compares the
// number before and after its own action.
int login_requests(test::FakeMakerService& m) {
  int n = 0;
  for (const auto& r : m.requests())
    if (r.path == "/dashboard/api/auth/app-login.php") ++n;
  return n;
}

}  // namespace

// The order matters. The keyring has to run before its store is used, the store is wrapped before
// any sign-in writes to it, and the fake must be up before its address can go into the settings.
void TestOstrelLogin::initTestCase() {
  OSTREL_REQUIRE_TOOL("dbus-daemon");
  OSTREL_REQUIRE_TOOL("gnome-keyring-daemon");
  QVERIFY2(keyring.start(), qPrintable(keyring.error()));
  // The store in use becomes the inner one, and the wrapper then takes its place, so later calls
  // to credential_store() pass through the switch.
  g_store = std::make_shared<RefusableStore>(credential_store());
  set_credential_store(g_store);
  maker = std::make_unique<test::FakeMakerService>(QDir::homePath() + "/maker");
  QVERIFY2(maker->ok(), qPrintable(maker->error()));
  maker->trust_in_process();
  maker->set_handler("/dashboard/api/auth/app-login.php", login_reply);
  maker->set_handler("/dashboard/api/auth/app-poll.php", poll_reply);
  // Points the sign-in at the fake. The browser and link tests expect their addresses to start
  // with this same base.
  open_settings()->setValue(MAKER_BASE_URL_KEY, maker->base());
  // The system browser: a fake xdg-open that records every address it is given.
  opened_file = bin.path() + "/opened.txt";
  QFile script(bin.path() + "/xdg-open");
  QVERIFY(script.open(QIODevice::WriteOnly));
  // Only %1 is a place marker for arg(); the shell's %s is left alone. The script appends one line
  // per call, so a second address does not overwrite the first.
  script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n").arg(opened_file).toUtf8());
  script.close();
  script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  // The temporary directory goes in front of the old PATH, so this xdg-open is found before an
  // installed one.
  qputenv("PATH", (bin.path() + ":" + qgetenv("PATH")).toUtf8());
  logs = std::make_unique<test::LogCapture>();
}

// Workers end first, since they may still be using the fake or the store. The wrapper is then
// taken out of use before its last reference here is dropped, and the keyring stops only after the
// store on top of it is closed.
void TestOstrelLogin::cleanupTestCase() {
  _stop_market_workers(15000);
  logs.reset();
  maker.reset();
  set_credential_store(nullptr);
  g_store.reset();
  _close_credential_store();
  keyring.stop();
}

// Each case and each data row starts signed out, with no recorded address, with pending polls and
// with an empty log. The last matters because the password checks read the whole log.
void TestOstrelLogin::init() {
  test::off_the_window(&_del_ostrel_jwt);
  QFile::remove(opened_file);
  poll_mode = 0;
  logs->clear();
}

// Rereads the whole file until it holds at least the wanted number of addresses. When the wait
// gives up, it returns what is there, so the list may be shorter than asked; it may also be
// longer. A file that does not exist yet counts as no lines.
static QStringList opened(const QString& file, int at_least) {
  QStringList lines;
  test::wait_until(
      [&] {
        QFile f(file);
        lines.clear();
        if (f.open(QIODevice::ReadOnly)) lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
        return lines.size() >= at_least;
      },
      10000);
  return lines;
}

// Follows one successful sign-in from the typed fields to the keyring, the settings and the
// request that was sent.
void TestOstrelLogin::password_sign_in_lands_in_the_keyring() {
  QSettings settings(QDir::homePath() + "/s.ini", QSettings::IniFormat);
  Dialog dlg(&settings);
  QCOMPARE(dlg.d->windowTitle(), QString("Sign in to Ostrel"));
  QCOMPARE(dlg.d->width(), 420);
  // The blanks are deliberate: those around the email must be gone from the request, while those
  // around the password belong to it and must arrive.
  dlg.sign_in("  ok@example.com ", " S3cret pw ");
  // Checked before the event loop runs again, so the reply cannot yet have restored the button.
  QCOMPARE(dlg.d->_signin_btn->text(), QString("Signing in..."));
  QVERIFY(!dlg.d->_signin_btn->isEnabled());
  QVERIFY(dlg.d->_google_btn->isEnabled());
  QVERIFY(dlg.wait_done());
  QCOMPARE(dlg.finished->first().first().toInt(), int(QDialog::Accepted));
  // In the keyring, under the application's service name.
  const auto r = test::off_the_window([] { return credential_store()->read(QString::fromLatin1(_KEYRING_SERVICE), "ostrel_jwt"); });
  QVERIFY(r.ok);
  // Header, payload and signature make three parts, so the token was stored whole.
  QCOMPARE(r.value.split('.').size(), 3);
  QCOMPARE(r.value, test::off_the_window(&_get_ostrel_jwt));
  QVERIFY(test::off_the_window(&_is_ostrel_logged_in));
  QCOMPARE(test::off_the_window(&_get_ostrel_username), QString("ok@example.com"));
  QCOMPARE(settings.value("ostrel_username").toString(), QString("okuser"));
  const auto req = maker->requests().back();
  QCOMPARE(req.method, std::string("POST"));
  QCOMPARE(req.user_agent, std::string("OstrelControl"));
  QCOMPARE(req.authorization, std::string());
  const Json body = Json::parse(req.body);
  // Compared as parsed JSON, so member order and spacing do not count, but an extra member would:
  // a first request must carry no totp_code.
  QCOMPARE(body, Json::parse(R"({"email": "ok@example.com", "password": " S3cret pw "})"));
  for (const QString& m : logs->messages()) QVERIFY2(!m.contains("S3cret"), qPrintable(m));
}

// The sent column tells apart the rows refused inside the dialog, which must cause no request,
// from those the service answers.
void TestOstrelLogin::refusals_keep_the_dialog_open_data() {
  QTest::addColumn<QString>("email");
  QTest::addColumn<QString>("password");
  QTest::addColumn<QString>("error");
  QTest::addColumn<bool>("sent");
  const QString unreachable = "Could not reach Ostrel servers. Check your connection.";
  // Two blanks are not an email: the field is trimmed before it is tested for being empty.
  QTest::newRow("no email") << "  " << "pw" << "Please enter email and password." << false;
  QTest::newRow("no password") << "a@example.com" << "" << "Please enter email and password." << false;
  QTest::newRow("sso") << "sso@example.com" << "pw"
                       << "This account uses Google sign-in.\nUse the \"Sign in with Google\" button above instead."
                       << true;
  // With no provider in the reply, the word SSO stands in for its name in both places of the
  // message.
  QTest::newRow("sso without provider") << "sso2@example.com" << "pw"
                                        << "This account uses SSO sign-in.\nUse the \"Sign in with SSO\" button above instead."
                                        << true;
  QTest::newRow("refused") << "bad@example.com" << "pw" << "Wrong email or password" << true;
  QTest::newRow("refused without message") << "nomsg@example.com" << "pw" << "Login failed." << true;
  QTest::newRow("error status") << "down@example.com" << "pw" << unreachable << true;
  QTest::newRow("not JSON") << "garbage@example.com" << "pw" << unreachable << true;
  QTest::newRow("not an object") << "list@example.com" << "pw" << unreachable << true;
}

void TestOstrelLogin::refusals_keep_the_dialog_open() {
  QFETCH(QString, email);
  QFETCH(QString, password);
  QFETCH(QString, error);
  QFETCH(bool, sent);
  Dialog dlg(nullptr);
  const int before = login_requests(*maker);
  // The suffix makes the password a string that ordinary log text would not contain, which "pw"
  // alone might. An empty password stays empty, or its row would no longer test the missing one.
  dlg.sign_in(email, password.isEmpty() ? QString() : password + "Zq9!");
  QVERIFY(QTest::qWaitFor([&] { return !dlg.error0().isEmpty(); }, ostrel::test::deadline_ms(15000)));
  QCOMPARE(dlg.error0(), error);
  // The difference shows both that a local refusal sent nothing and that an answered one was not
  // silently tried again.
  QCOMPARE(login_requests(*maker) - before, sent ? 1 : 0);
  QCOMPARE(dlg.d->_signin_btn->text(), QString("Sign In"));
  QVERIFY(dlg.d->_signin_btn->isEnabled());
  QVERIFY(dlg.d->isVisible());
  QCOMPARE(dlg.finished->count(), 0);
  // The field keeps what was typed, not the trimmed form: the first row still finds its two blanks
  // here.
  QCOMPARE(dlg.d->_email->text(), email);
  QVERIFY(test::off_the_window(&_get_ostrel_jwt).isEmpty());
  // The password is never logged, whatever the outcome.
  for (const QString& m : logs->messages()) QVERIFY2(!m.contains("Zq9!"), qPrintable(m));
}

// A refusal whose words read as markup naming a picture is shown as the words it is: the
// picture (a pipe here, which would hold the window's thread until someone writes) is never
// opened, nor decoded there.
void TestOstrelLogin::a_refusal_in_markup_opens_nothing_it_names() {
  test::WatchedPipe pipe(QStringLiteral("ostrel-login"));
  QVERIFY(pipe.made());
  g_markup_picture = pipe.path().toStdString();
  {
    // The inner block ends the dialog and its workers before the pipe is asked, so a late opening
    // would still be noticed.
    Dialog dlg(nullptr);
    dlg.sign_in("markup@example.com", "pw");
    QVERIFY(QTest::qWaitFor([&] { return !dlg.error0().isEmpty(); }, ostrel::test::deadline_ms(15000)));
    QVERIFY2(dlg.error0().startsWith("<img src="), qPrintable(dlg.error0()));
    // Laid out and drawn as the window shows it.
    dlg.d->_err->adjustSize();
    // Drawing is what would make a rich-text label load its picture, so checking the text alone
    // would not be enough.
    dlg.d->_err->grab();
  }
  QVERIFY2(!pipe.finish(), "the picture the refusal named was opened");
}

// Walks through the second factor in one dialog: empty code, wrong code, back and forth, a
// repeated demand, then the right code. Each step starts from the state the one before it left.
void TestOstrelLogin::two_factor_page() {
  QSettings settings(QDir::homePath() + "/s2.ini", QSettings::IniFormat);
  Dialog dlg(&settings);
  dlg.sign_in("2fa@example.com", "pw");
  QVERIFY(QTest::qWaitFor([&] { return dlg.d->_stack->currentIndex() == 1; }, ostrel::test::deadline_ms(15000)));
  QCOMPARE(dlg.d->_code->text(), QString());
  // The padded code typed below is nine characters long (2 blanks, 6 digits, 1 blank), so it fits
  // the limit and reaches the trimming uncut.
  QCOMPARE(dlg.d->_code->maxLength(), 10);
  QCOMPARE(dlg.d->_signin_btn->text(), QString("Sign In"));
  // The error is expected at once, without waiting, so the empty code must be caught before any
  // request.
  dlg.d->_verify_btn->click();
  QCOMPARE(dlg.error1(), QString("Please enter a code."));
  dlg.d->_code->setText("  999999 ");
  dlg.d->_verify_btn->click();
  QCOMPARE(dlg.d->_verify_btn->text(), QString("Verifying..."));
  QVERIFY(!dlg.d->_verify_btn->isEnabled());
  QVERIFY(QTest::qWaitFor([&] { return dlg.error1() == "Invalid code"; }, ostrel::test::deadline_ms(15000)));
  QVERIFY(dlg.d->_verify_btn->isEnabled());
  QCOMPARE(dlg.d->_verify_btn->text(), QString("Verify"));
  const Json body = Json::parse(maker->requests().back().body);
  // The second request repeats the email and password beside the trimmed code, as the service is
  // given nothing else that links it to the first.
  QCOMPARE(body, Json::parse(R"({"email": "2fa@example.com", "password": "pw", "totp_code": "999999"})"));
  // Back keeps what was typed.
  dlg.d->_back_btn->click();
  QCOMPARE(dlg.d->_stack->currentIndex(), 0);
  QCOMPARE(dlg.d->_email->text(), QString("2fa@example.com"));
  QCOMPARE(dlg.d->_password->text(), QString("pw"));
  dlg.d->_signin_btn->click();
  QVERIFY(QTest::qWaitFor([&] { return dlg.d->_stack->currentIndex() == 1; }, ostrel::test::deadline_ms(15000)));
  // A service that asks for a code again has not taken this one.
  dlg.d->_code->setText("again");
  dlg.d->_verify_btn->click();
  // Waits for this exact text, because the label may still hold the earlier "Invalid code". The
  // repeated demand carries no message, so the general one is shown.
  QVERIFY(QTest::qWaitFor([&] { return dlg.error1() == "Login failed."; }, ostrel::test::deadline_ms(15000)));
  QVERIFY(dlg.d->_verify_btn->isEnabled());
  dlg.d->_code->setText("123456");
  // Stands for pressing Enter in the code field, which must verify just as the button does.
  emit dlg.d->_code->returnPressed();
  QVERIFY(dlg.wait_done());
  QCOMPARE(dlg.finished->first().first().toInt(), int(QDialog::Accepted));
  QCOMPARE(test::off_the_window(&_get_ostrel_username), QString("2fa@example.com"));
  QCOMPARE(settings.value("ostrel_username").toString(), QString("twofa"));
}

// Covers the replies that look like a success but leave no usable sign-in, then the successes with
// less account data than usual.
void TestOstrelLogin::success_needs_a_stored_token() {
  QSettings settings(QDir::homePath() + "/s3.ini", QSettings::IniFormat);
  {
    Dialog dlg(&settings);
    dlg.sign_in("notoken@example.com", "pw");
    QVERIFY(QTest::qWaitFor([&] { return !dlg.error0().isEmpty(); }, ostrel::test::deadline_ms(15000)));
    QCOMPARE(dlg.error0(), QString("Sign-in failed: the server sent no account token."));
    QCOMPARE(dlg.finished->count(), 0);
    // The file is new to this test, so a name in it could only come from the failed sign-in.
    QVERIFY(!settings.contains("ostrel_username"));
  }
  {
    // A credential store that refuses the token: signed out, and the dialog says so.
    g_store->refuse = true;
    Dialog dlg(&settings);
    dlg.sign_in("ok@example.com", "pw");
    QVERIFY(QTest::qWaitFor([&] { return !dlg.error0().isEmpty(); }, ostrel::test::deadline_ms(15000)));
    // Why, in the keyring's own words.
    QCOMPARE(dlg.error0(), QString("Could not save the sign-in: the keyring answered: the keyring is locked."));
    QCOMPARE(dlg.finished->count(), 0);
    QVERIFY(!test::off_the_window(&_is_ostrel_logged_in));
    g_store->refuse = false;
  }
  // The order of the pairs counts: the first leaves an address in the settings, so the empty name
  // expected from the second shows that the old one does not survive.
  for (const auto& [email, user] : {std::pair<QString, QString>{"mail@example.com", "mail@example.com"},
                                    std::pair<QString, QString>{"noname@example.com", ""}}) {
    Dialog dlg(&settings);
    dlg.sign_in(email, "pw");
    QVERIFY(dlg.wait_done());
    QCOMPARE(settings.value("ostrel_username").toString(), user);
  }
  // Without a settings store the token is still stored and the dialog accepted.
  test::off_the_window(&_del_ostrel_jwt);
  // The token of the loop's last sign-in was removed just above, so the one found at the end must
  // come from this dialog.
  Dialog bare(nullptr);
  bare.sign_in("ok@example.com", "pw");
  QVERIFY(bare.wait_done());
  QCOMPARE(bare.finished->first().first().toInt(), int(QDialog::Accepted));
  QVERIFY(test::off_the_window(&_is_ostrel_logged_in));
}

// The address handed to the browser and the polls must carry the same code, since that is what
// joins the two halves of the sign-in.
void TestOstrelLogin::browser_sign_in() {
  poll_mode = 1;
  QSettings settings(QDir::homePath() + "/s4.ini", QSettings::IniFormat);
  Dialog dlg(&settings);
  // Set before the click that starts the wait. At 50 ms, the third poll, which succeeds, comes
  // quickly.
  dlg.d->_poll_interval_ms = 50;
  dlg.d->_google_btn->click();
  QCOMPARE(dlg.d->_signin_btn->text(), QString("Waiting for browser..."));
  const QStringList urls = opened(opened_file, 1);
  QCOMPARE(urls.size(), 1);
  const QString prefix = maker->base() + "/dashboard/auth/app-auth.php?code=";
  QVERIFY2(urls[0].startsWith(prefix), qPrintable(urls[0]));
  const QString code = urls[0].mid(prefix.size());
  // 43 characters are what 32 bytes take in unpadded base64url: 256 bits at 6 per character,
  // rounded up.
  QVERIFY2(QRegularExpression("^[A-Za-z0-9_-]{43}$").match(code).hasMatch(), qPrintable(code));
  QVERIFY(dlg.wait_done());
  QCOMPARE(dlg.finished->first().first().toInt(), int(QDialog::Accepted));
  // No email was typed here and the reply names only "webuser", so this address must have been
  // read out of the token.
  QCOMPARE(test::off_the_window(&_get_ostrel_username), QString("web@example.com"));
  QCOMPARE(settings.value("ostrel_username").toString(), QString("webuser"));
  bool polled_code = false;
  for (const auto& r : maker->requests())
    if (r.path == "/dashboard/api/auth/app-poll.php") polled_code |= r.query == "code=" + code.toStdString();
  QVERIFY(polled_code);
  // Codes are fresh every time.
  QSet<QString> codes;
  // A set drops duplicates, so a single repeated code would leave fewer than 20.
  for (int i = 0; i < 20; ++i) codes.insert(_new_browser_code());
  QCOMPARE(codes.size(), 20);
}

void TestOstrelLogin::browser_sign_in_times_out_and_restarts() {
  // Counts the polls of one code in the fake's whole list. As codes differ between sign-ins,
  // earlier rounds do not disturb the number.
  const auto polls_for = [&](const QString& code) {
    int n = 0;
    for (const auto& r : maker->requests())
      if (r.path == "/dashboard/api/auth/app-poll.php" && r.query == "code=" + code.toStdString()) ++n;
    return n;
  };
  for (int mode : {0, 3}) {  // always pending; polls that fail to reach the service
    poll_mode = mode;
    QFile::remove(opened_file);
    Dialog dlg(nullptr);
    // A short interval lets the full number of polls pass quickly; the limit is a count, not a
    // span of time.
    dlg.d->_poll_interval_ms = 5;
    dlg.d->_apple_btn->click();
    QVERIFY(QTest::qWaitFor([&] { return !dlg.error0().isEmpty(); }, ostrel::test::deadline_ms(60000)));
    QCOMPARE(dlg.error0(), QString("Sign in timed out. Please try again."));
    QCOMPARE(dlg.d->_signin_btn->text(), QString("Sign In"));
    const QString code = opened(opened_file, 1)[0].section("code=", 1);
    // The last poll's worker may still be on its way to the service when the time-out shows:
    // its request is awaited before the workers are stopped, then no poll more is made.
    QVERIFY(QTest::qWaitFor([&] { return polls_for(code) >= OstrelLoginDialog::POLL_LIMIT; }, ostrel::test::deadline_ms(20000)));
    QVERIFY(_stop_market_workers(20000));
    // Equality catches a poll too many as well as one too few, and the workers have stopped, so
    // the number can no longer grow.
    QCOMPARE(polls_for(code), OstrelLoginDialog::POLL_LIMIT);
  }
  // A second browser sign-in while one waits: a new code, the count from 0, the old code
  // no longer polled.
  poll_mode = 0;
  QFile::remove(opened_file);
  Dialog dlg(nullptr);
  dlg.d->_poll_interval_ms = 40;
  dlg.d->_google_btn->click();
  const QString first = opened(opened_file, 1)[0].section("code=", 1);
  // Lets the first wait get under way, so that the count of 0 checked after the second click
  // really is a restart.
  QVERIFY(QTest::qWaitFor([&] { return polls_for(first) >= 3; }, ostrel::test::deadline_ms(15000)));
  dlg.d->_google_btn->click();
  // Read before the event loop runs again: the new wait's first tick may come at any moment after.
  QCOMPARE(dlg.d->_poll_count, 0);
  const QString polled = dlg.d->_poll_code;
  // Polls of the old code already on their way may still arrive; no worker started later does.
  const int old_polls = polls_for(first) + _market_worker_count();
  const QStringList both = opened(opened_file, 2);
  QCOMPARE(both.size(), 2);
  const QString second = both[1].section("code=", 1);
  QVERIFY(second != first);
  QCOMPARE(polled, second);
  // Waiting for five polls more than that bound gives an old wait that was still ticking time to
  // exceed it. With a bound of 4, this means nine polls of the new code.
  QVERIFY(QTest::qWaitFor([&] { return polls_for(second) >= old_polls + 5; }, ostrel::test::deadline_ms(30000)));
  QVERIFY(polls_for(first) <= old_polls);
  // A refused browser sign-in ends the wait with the service's message.
  poll_mode = 2;
  QVERIFY(QTest::qWaitFor([&] { return !dlg.error0().isEmpty(); }, ostrel::test::deadline_ms(15000)));
  QCOMPARE(dlg.error0(), QString("Code expired"));
  QCOMPARE(dlg.d->_signin_btn->text(), QString("Sign In"));
  // A stopped timer is what ends the wait: the message alone could be shown while polling went on.
  QVERIFY(!dlg.d->_poll_timer->isActive());
}

void TestOstrelLogin::links_open_the_maker_site() {
  Dialog dlg(nullptr);
  dlg.d->_forgot_btn->click();
  dlg.d->_create_btn->click();
  // Each link starts its own browser process, so the two may write in either order.
  QStringList urls = opened(opened_file, 2);
  // Sorting puts forgot-password before register, whichever process wrote first.
  urls.sort();
  QCOMPARE(urls, (QStringList{maker->base() + "/dashboard/auth/forgot-password", maker->base() + "/dashboard/auth/register"}));
}

void TestOstrelLogin::screenshots_data() {
  QTest::addColumn<QString>("theme");
  QTest::addColumn<int>("page");
  QTest::newRow("dark sign-in") << "dark" << 0;
  QTest::newRow("dark second factor") << "dark" << 1;
  QTest::newRow("light sign-in") << "light" << 0;
  QTest::newRow("light second factor") << "light" << 1;
}

// Saves one picture for each theme and page. The page and its contents are set directly, so no
// request is involved.
void TestOstrelLogin::screenshots() {
  QFETCH(QString, theme);
  QFETCH(int, page);
  apply_theme(theme);
  Dialog dlg(nullptr);
  dlg.d->_stack->setCurrentIndex(page);
  if (page == 0) {
    dlg.d->_email->setText("ada@example.com");
    dlg.d->_password->setText("secret");
    // Calls the dialog's own error display for page 0, so the picture shows the message as a real
    // refusal would.
    dlg.d->_show_error(QStringLiteral("Wrong email or password"), 0);
  } else {
    dlg.d->_code->setText("123");
  }
  dlg.d->adjustSize();
  // Shown, and laid out again for the page and the message (nothing here animates).
  QVERIFY(ostrel::test::window_exposed(dlg.d.data()));
  // Delivers layout requests that are still queued, so that the grab does not catch the old
  // geometry.
  QCoreApplication::sendPostedEvents();
  const QImage img = dlg.d->grab().toImage();
  const QString dir = QDir(test::build_dir()).filePath(QStringLiteral("screenshots"));
  QDir().mkpath(dir);
  // The row "dark second factor", for example, gives ostrel_login_dark_2fa.png.
  QVERIFY(img.save(QDir(dir).filePath(QStringLiteral("ostrel_login_%1_%2.png").arg(theme, page ? "2fa" : "signin"))));
  // The theme belongs to the process, not to this dialog, so a light row must not leave it changed
  // for what follows.
  apply_theme(QStringLiteral("dark"));
}

OSTREL_QTEST_MAIN(TestOstrelLogin)
