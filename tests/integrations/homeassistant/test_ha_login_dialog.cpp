#include "core/secrets.h"
#include "core/settings.h"
#include "fake_home_assistant.h"
#include "integrations/homeassistant/ha_login_dialog.h"
#include "integrations/homeassistant/home_assistant_client.h"
#include "support/memory_credential_store.h"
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
  void initTestCase() {
    set_credential_store(std::make_shared<ostrel::test::MemoryCredentialStore>());
    _s = open_settings();
  }
  void init() {
    _s->remove("ha_url");
    _del_secret("ha_token");
    _reset_ha_client();
  }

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
      QCOMPARE(dlg._token_edit->placeholderText(),
               *c.token ? QString(12, QChar(0x2022)) + "0k3n" : QString("Paste your token here"));
      QCOMPARE(dlg._content->findChildren<QLineEdit*>().size(), 2);  // the form lives in _content
    }
  }

  void testConnection() {
    FakeHomeAssistant fake;
    HALoginDialog dlg(_s.get());
    dlg._test_connection();
    QCOMPARE(dlg._status_lbl->text(), QString("Enter URL and token first"));
    dlg._url_edit->setText("  " + fake.url() + "/  ");
    dlg._test_connection();
    QCOMPARE(dlg._status_lbl->text(), QString("Enter URL and token first"));

    _set_secret("ha_token", "tok");  // the stored token serves an empty field
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not HTTPS"));
    dlg._test_connection();
    QCOMPARE(dlg._status_lbl->text(), QString("Connected!"));
    QCOMPARE(fake.requests().back().authorization, std::string("Bearer tok"));

    dlg._token_edit->setText("wrong");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not HTTPS"));
    dlg._test_connection();
    QCOMPARE(dlg._status_lbl->text(), QString("Connection failed"));
    QVERIFY(!_get_ha_client());  // a test never touches the cached client
  }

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
    QVERIFY(!_get_ha_client(_s.get()));
  }

  void forgetRemovesBoth() {
    _s->setValue("ha_url", "https://h");
    _set_secret("ha_token", "tok");
    QVERIFY(_get_ha_client(_s.get()));
    QPointer<HALoginDialog> dlg = new HALoginDialog(_s.get());
    QSignalSpy finished(dlg.data(), &QDialog::finished);
    find_button(dlg, "Forget")->click();
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished[0][0].toInt(), int(QDialog::Accepted));
    QVERIFY(!_s->contains("ha_url"));
    QVERIFY(_get_secret("ha_token").isEmpty());
    QVERIFY(!_get_ha_client());
    QVERIFY(!_get_ha_client(_s.get()));
  }
};

OSTREL_QTEST_MAIN(TestHaLoginDialog)
#include "test_ha_login_dialog.moc"
