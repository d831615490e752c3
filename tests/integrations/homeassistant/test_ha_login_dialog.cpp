/*
 * Drives the login dialog as a user would, by filling its fields and triggering its actions, then
 * reads the status label, the stored values and the cached client. The URL lives in the settings
 * and the token in the credential store; both are cleared together with the cached client before
 * each test, so no test depends on another. Connection tests run against loopback servers and
 * finish through the event loop, so the tests wait for the label to change.
 */
#include "core/secrets.h"
#include "core/settings.h"
#include "fake_home_assistant.h"
#include "integrations/homeassistant/ha_login_dialog.h"
#include "integrations/homeassistant/home_assistant_client.h"
#include "support/memory_credential_store.h"
#include "core/off_gui.h"
#include "support/gui_stall_probe.h"
#include "support/fake_tcp_server.h"
#include "support/test_env.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

using namespace ostrel;
using ostrel::test::find_button;
using ostrel::test::FakeHomeAssistant;

class TestHaLoginDialog : public QObject {
  Q_OBJECT
  std::unique_ptr<QSettings> _s;

 private slots:
  // The store in memory must be in place before init() first deletes a token, which would
  // otherwise go to whichever store is the default.
  void initTestCase() {
    set_credential_store(std::make_shared<ostrel::test::MemoryCredentialStore>());
    _s = open_settings();
  }
  void init() {
    _s->remove("ha_url");
    _del_secret("ha_token");
    _reset_ha_client();
  }

  // Forget is offered only when there is both a URL and a token. An empty URL is written as a
  // present but empty setting, so this also shows that the mere presence of the key is not enough.
  void forgetOnlyWithBothStored() {
    struct Case {
      const char* url;
      const char* token;
      bool forget;
    } cases[] = {{"", "", false}, {"https://h", "", false}, {"", "t0k3n", false}, {"https://h", "t0k3n", true}};
    for (const auto& c : cases) {
      _s->setValue("ha_url", c.url);
      if (*c.token) _set_secret("ha_token", c.token); else _del_secret("ha_token");
      HALoginDialog dlg(_s.get());
      QCOMPARE(find_button(&dlg, "Forget") != nullptr, c.forget);
      QCOMPARE(dlg._url_edit->text(), QString(c.url));
      QVERIFY(dlg._token_edit->text().isEmpty());  // the stored token is never put in the field
      QCOMPARE(dlg._token_edit->echoMode(), QLineEdit::Password);
      // The placeholder hints at a stored token with twelve bullets and its last four characters:
      // "t0k3n" shows as the bullets followed by "0k3n".
      QCOMPARE(dlg._token_edit->placeholderText(),
               *c.token ? QString(12, QChar(0x2022)) + "0k3n" : QString("Paste your token here"));
      QCOMPARE(dlg._content->findChildren<QLineEdit*>().size(), 2);  // the form lives in _content
    }
  }

  void testConnection() {
    FakeHomeAssistant fake;
    HALoginDialog dlg(_s.get());
    auto outcome = [&dlg] {
      dlg._test_connection();
      // The test runs beside the window; its answer replaces "Testing…".
      test::wait_until([&] { return dlg._status_lbl->text() != QStringLiteral("Testing\u2026"); }, 15000);
      return dlg._status_lbl->text();
    };
    QCOMPARE(outcome(), QString("Enter URL and token first"));
    // The spaces and the trailing slash must be tolerated, as the same text has to lead to
    // "Connected!" below. For now the token is still missing, so the message stays the same.
    dlg._url_edit->setText("  " + fake.url() + "/  ");
    QCOMPARE(outcome(), QString("Enter URL and token first"));

    _set_secret("ha_token", "tok");  // the stored token serves an empty field
    // The fake speaks plain HTTP, so a warning is due. It has to be announced before the call, and
    // QtTest fails the test if it never comes.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not HTTPS"));
    QCOMPARE(outcome(), QString("Connected!"));
    QCOMPARE(fake.requests().back().authorization, std::string("Bearer tok"));

    // Typed text takes precedence over the stored token: the store still holds the valid "tok",
    // yet the fake answers 401.
    dlg._token_edit->setText("wrong");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not HTTPS"));
    QCOMPARE(outcome(), QString("Connection failed: HTTP 401 (unauthorized)"));
    QVERIFY(!_get_ha_client());  // a test never touches the cached client
  }

  // A failed test says why, against servers that refuse, never answer, or speak no TLS where
  // https is asked for; the window keeps answering meanwhile.
  void failedTestNamesTheCause_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("shown");
    QTest::newRow("refused") << "refused" << "Connection failed: connection refused";
    QTest::newRow("hangs") << "hangs" << "Connection failed: timed out";
    QTest::newRow("bad TLS") << "bad tls" << "Connection failed: TLS handshake failed";
  }
  void failedTestNamesTheCause() {
    QFETCH(QString, server);
    QFETCH(QString, shown);
    test::FakeTcpServer silent([](const QString&) { return test::FakeTcpServer::Reply{QByteArray(), false}; });
    FakeHomeAssistant plain;
    QString url;
    // A port that was just free has no listener, so the connection is refused at once.
    if (server == QLatin1String("refused")) url = QStringLiteral("http://127.0.0.1:%1").arg(test::free_tcp_port());
    if (server == QLatin1String("hangs")) url = QStringLiteral("http://127.0.0.1:%1").arg(silent.port());
    // Asking for https on the port of a plain HTTP server makes the handshake fail after the
    // connection has succeeded.
    if (server == QLatin1String("bad tls")) url = plain.url().replace(QStringLiteral("http://"), QStringLiteral("https://"));
    HALoginDialog dlg(_s.get());
    dlg._url_edit->setText(url);
    dlg._token_edit->setText("tok");
    // Only the http addresses cause the warning; announcing it for the https case would fail that
    // case.
    if (!url.startsWith("https")) QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not HTTPS"));
    test::GuiStallProbe probe;
    probe.start();
    dlg._test_connection();
    // No events have been processed since the call, so this text shows that it returned without
    // waiting for the result.
    QCOMPARE(dlg._status_lbl->text(), QStringLiteral("Testing\u2026"));
    QTRY_COMPARE_WITH_TIMEOUT(dlg._status_lbl->text(), shown, 15000);
    if (server == QLatin1String("hangs")) QVERIFY(probe.ticks() > 0);  // the window ran meanwhile
    // The probe's longest gap bounds how long the window was blocked, also in the cases that fail
    // quickly.
    QVERIFY2(probe.longest_ms() < 1000, qPrintable(QString::number(probe.longest_ms())));
  }

  // Closing the dialog while its test waits on a silent server ends the test at once.
  void closingEndsAWaitingTest() {
    test::FakeTcpServer silent([](const QString&) { return test::FakeTcpServer::Reply{QByteArray(), false}; });
    auto* dlg = new HALoginDialog(_s.get());
    dlg->_url_edit->setText(QStringLiteral("http://127.0.0.1:%1").arg(silent.port()));
    dlg->_token_edit->setText("tok");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not HTTPS"));
    dlg->_test_connection();
    QTRY_VERIFY(_off_gui_running() >= 1);
    // The job is counted as running by now; the pause gives it time to connect and settle into
    // waiting for the answer.
    QTest::qWait(200);
    delete dlg;
    QTRY_VERIFY_WITH_TIMEOUT(_off_gui_running() == 0, 3000);  // well before the 5 s time-out
  }

  // An empty token field means "keep the stored one", while an empty URL field really clears the
  // URL. Either way saving must drop the cached client, which was built from the old values.
  void saveKeepsStoredTokenAndDropsCache() {
    _s->setValue("ha_url", "https://old");
    _set_secret("ha_token", "stored");
    auto before = _get_ha_client(_s.get());
    QVERIFY(before);
    QPointer<HALoginDialog> dlg = new HALoginDialog(_s.get());
    dlg->_url_edit->setText("  https://new  ");
    dlg->_save();
    QCOMPARE(_s->value("ha_url").toString(), QString("https://new"));
    QCOMPARE(_get_secret("ha_token"), QString("stored"));
    // Without settings the call can only return what is cached, so null shows that saving emptied
    // the cache. The next call passes the settings and builds a client anew.
    QVERIFY(!_get_ha_client());
    auto after = _get_ha_client(_s.get());
    QVERIFY(after && after != before);
    QCOMPARE(after->base_url(), QString("https://new"));

    dlg = new HALoginDialog(_s.get());
    dlg->_token_edit->setText(" fresh ");
    dlg->_url_edit->clear();
    dlg->_save();
    QCOMPARE(_get_secret("ha_token"), QString("fresh"));
    QCOMPARE(_s->value("ha_url").toString(), QString(""));
    // The fresh token alone is not enough: with an empty URL no client is built.
    QVERIFY(!_get_ha_client(_s.get()));
  }

  void forgetRemovesBoth() {
    _s->setValue("ha_url", "https://h");
    _set_secret("ha_token", "tok");
    // Fills the cache first, so that the check for null after Forget proves something.
    QVERIFY(_get_ha_client(_s.get()));
    QPointer<HALoginDialog> dlg = new HALoginDialog(_s.get());
    QSignalSpy finished(dlg.data(), &QDialog::finished);
    find_button(dlg, "Forget")->click();
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished[0][0].toInt(), int(QDialog::Accepted));
    QVERIFY(!_s->contains("ha_url"));
    QVERIFY(_get_secret("ha_token").isEmpty());
    // The first check looks at the cache alone, the second also tries to build a client from what
    // is still stored.
    QVERIFY(!_get_ha_client());
    QVERIFY(!_get_ha_client(_s.get()));
  }
};

OSTREL_QTEST_MAIN(TestHaLoginDialog)
#include "test_ha_login_dialog.moc"
