// The Connections page's account card with the real sign-in form: a signed-out card opens
// the maker-account sign-in inline, a password sign-in against the maker service fake stores
// the token in a real gnome-keyring, closes the editor and shows the card connected; its EDIT
// then signs out again.
#include "core/account_token.h"
#include "core/credential_store.h"
#include "core/json.h"
#include "core/maker_api.h"
#include "core/paths.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "plugins/market_workers.h"
#include "plugins/ostrel_login_dialog.h"
#include "settings/account_sign_in.h"
#include "settings/connections_page.h"
#include "settings/settings_dialog.h"
#include "support/fake_maker_service.h"
#include "support/local_favicons.h"
#include "support/secret_service_fixture.h"
#include "support/keyring_calls.h"
#include "support/test_env.h"
#include "ui/primary_btn.h"
#include "ui/s5_service_card.h"

#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test;

// Runs one settings dialog through a refused sign-in, an accepted one and a sign-out, checking the
// card, the settings file and the keyring along the way. The keyring service and the maker fake
// are shared by the whole run: initTestCase starts the service first, then the fake, and stores
// the fake's address in the settings before a dialog exists. Requests from the form end in the
// handler installed there, whose answer depends on the password alone. The single test needs its
// steps in order, since the sign-out works on the session that the sign-in left behind.
class TestSettingsAccount : public QObject {
  Q_OBJECT
  SecretServiceFixture service;
  std::unique_ptr<FakeMakerService> maker;

 private slots:
  void initTestCase() {
    OSTREL_REQUIRE_TOOL("dbus-daemon");
    OSTREL_REQUIRE_TOOL("gnome-keyring-daemon");
    QVERIFY2(service.start(), qPrintable(service.error()));
    keep_favicons_local();
    _reset_paths_for_tests(source_dir() + QStringLiteral("/resources"));
    maker = std::make_unique<FakeMakerService>(QDir::homePath() + QStringLiteral("/maker"));
    QVERIFY2(maker->ok(), qPrintable(maker->error()));
    maker->trust_in_process();
    maker->set_handler("/dashboard/api/auth/app-login.php", [](const FakeMakerService::Request& r) {
      const Json body = Json::parse(r.body, nullptr, false);
      // Both outcomes answer with status 200, so a refusal shows only in the success flag and the
      // message of the body.
      if (body.value("password", "") != "right")
        return std::make_pair(std::string(R"({"success": false, "message": "Wrong email or password"})"), 200);
      const Json reply = {{"success", true},
                          {"data", {{"jwt_token", account_token_for("ada@example.com")}, {"username", "ada"}}}};
      return std::make_pair(reply.dump(), 200);
    });
    // The address can be read only from a constructed fake, so this comes after it is up.
    open_settings()->setValue(MAKER_BASE_URL_KEY, maker->base());
  }
  void cleanupTestCase() {
    // Workers get up to 15 seconds to stop while the fake still exists, and the credential store
    // is replaced before the keyring service goes down.
    _stop_market_workers(15000);
    maker.reset();
    set_credential_store(nullptr);
    service.stop();
  }

  void account_card_signs_in_and_out() {
    // Declared before the dialog, which holds a pointer to it, so it is destroyed after the
    // dialog.
    QSettings s(QDir(CONFIG_ROOT()).filePath(QStringLiteral("acct.ini")), QSettings::IniFormat);
    SettingsExtensions ext;
    ext.account_sign_in = &_account_sign_in_form;  // as the application wires it
    SettingsDialog view(&s, nullptr, ext);
    view._content->resize(820, 700);
    view._switch_page(2);
    ConnectionsPage* conn = view.connections();
    // Without this wait, the signed-out check below could pass on the card's initial state instead
    // of the probe's result.
    QVERIFY(wait_until([&] { return conn->probe_applied(); }, 10000));
    _S5ServiceCard* account = conn->_conn_cards.at(QStringLiteral("Ostrel Account"));
    QVERIFY(!account->is_connected());

    find_button(account, QStringLiteral("SIGN IN"))->click();
    auto* form = view.findChild<OstrelLoginDialog*>();
    QVERIFY(form);
    QWidget* content = form->_content;
    // Visibility is asked relative to the dialog's content, because the test itself never shows
    // the window.
    QVERIFY(content->isVisibleTo(view._content));
    // A refusal keeps the form where it is.
    form->_email->setText(QStringLiteral("ada@example.com"));
    form->_password->setText(QStringLiteral("wrong"));
    form->_signin_btn->click();
    // The wait keeps the event loop running, and the text must match the handler's message
    // exactly.
    QVERIFY(QTest::qWaitFor([&] { return form->_err->text() == QLatin1String("Wrong email or password"); }, ostrel::test::deadline_ms(15000)));
    QVERIFY(!account->is_connected());

    form->_password->setText(QStringLiteral("right"));
    form->_signin_btn->click();
    QVERIFY(QTest::qWaitFor([&] { return account->is_connected(); }, ostrel::test::deadline_ms(15000)));
    // Two different names are expected: the lookup gives the address the token was made for, while
    // the settings key holds the reply's username field, ada.
    QCOMPARE(test::off_the_window([] { return _get_ostrel_username(); }), QStringLiteral("ada@example.com"));
    QCOMPARE(s.value(QStringLiteral("ostrel_username")).toString(), QStringLiteral("ada"));
    const auto stored = test::off_the_window(
        [] { return credential_store()->read(QString::fromLatin1(_KEYRING_SERVICE), QStringLiteral("ostrel_jwt")); });
    QVERIFY(stored.ok);

    // Signed in, the card's EDIT signs out at once.
    account->_edit_btn->click();
    // Checked without waiting: the login state must already be false when the click returns,
    // whereas the user name and the card below are polled.
    QVERIFY(!test::off_the_window([] { return _is_ostrel_logged_in(); }));
    // The user name goes once the keyring has let the token go.
    QTRY_VERIFY(!s.contains(QStringLiteral("ostrel_username")));
    QTRY_VERIFY(!account->is_connected());
  }
};

OSTREL_QTEST_MAIN(TestSettingsAccount)
#include "test_settings_account.moc"
