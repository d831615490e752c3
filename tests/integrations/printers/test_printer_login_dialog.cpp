// The printer dialog offscreen: what each type shows and stores, type switches that write at
// once, Save and Forget, the cloud sign-in steps against a loopback REST fake, and Test (the
// Bambu Lab LAN test against a private mosquitto broker whose authority only the CA file
// names).
#include "core/credential_store.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "integrations/printers/bambu_client.h"
#include "integrations/printers/bambu_cloud_api.h"
#include "integrations/printers/printer_client_cache.h"
#include "integrations/printers/printer_login_dialog.h"
#include "support/http_fake_server.h"
#include "support/memory_credential_store.h"
#include "support/mosquitto_broker.h"
#include "support/test_env.h"
#include "ui/animated_combo_box.h"
#include "ui/palette.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using namespace ostrel;

namespace {
// Twelve U+2022 bullets and the last four characters of a stored secret. Both "oldkey1234" and
// "code1234" end in 1234, so the API key test and the access code test share this hint.
const QString kHint1234 = QString(12, QChar(0x2022)) + QStringLiteral("1234");
}

// Drives the printer dialog through its own widgets and checks what ends up in the status label,
// the settings and the credential store. Each test starts with empty settings, a fresh in-memory
// store and no cached client, while one loopback REST fake serves the whole run. The "global"
// region points at that fake, so the cloud steps stay on this machine. Presses that may use the
// network go through answer(), because the reply arrives later, and the status text is read only
// after it returns.
class TestPrinterLoginDialog : public QObject {
  Q_OBJECT
  std::unique_ptr<QSettings> _s;
  std::unique_ptr<test::HttpFakeServer> _rest;
  // Read by the fake's handler on a server thread and written by the test, hence atomic. init()
  // does not reset it, so a test that changes it has to put 200 back.
  std::atomic<int> _send_status{200};

  // Searches by object name and gives null when no such child exists; the Forget test relies on
  // that to tell a missing button from a hidden one.
  static QPushButton* button(QWidget* d, const char* name) { return d->findChild<QPushButton*>(QString::fromLatin1(name)); }
  // Presses `b` and waits for the answer, which runs beside the window: the button is back once
  // it has come (at once when the form refused to ask).
  static void answer(QPushButton* b) {
    // click() does nothing on a disabled button, so the button must be enabled on entry. A timeout
    // in the QVERIFY below leaves only this helper: the failure is recorded, but the calling test
    // runs on.
    b->click();
    QVERIFY(test::wait_until([b] { return b->isEnabled(); }, 30000));
  }
  // isVisible() needs a shown dialog; offscreen the explicit flag is what Show/Hide set.
  static bool shown(QWidget* w) { return !w->isHidden(); }

 private slots:
  void initTestCase() {
    _rest = std::make_unique<test::HttpFakeServer>([this](httplib::Server& s) {
      s.Post("/v1/user-service/user/sendemail/code",
             [this](const httplib::Request&, httplib::Response& res) { res.status = _send_status.load(); });
      // Three outcomes chosen by the code: "123456" gives a token, "000000" gives a successful
      // reply with an empty token, and the rest, including a body without a code, gives HTTP 400.
      s.Post("/v1/user-service/user/login", [](const httplib::Request& r, httplib::Response& res) {
        const Json body = Json::parse(r.body);
        if (body.value("code", std::string()) == "123456")
          res.set_content(R"({"accessToken": "cloud-token-9876"})", "application/json");
        else if (body.value("code", std::string()) == "000000")
          res.set_content(R"({"accessToken": ""})", "application/json");
        else
          res.status = 400;
      });
      // The list is given only for the token that the login handler hands out, so a successful
      // fetch also proves that the dialog sent that token as a bearer header.
      s.Get("/v1/iot-service/api/user/bind", [](const httplib::Request& r, httplib::Response& res) {
        if (r.get_header_value("Authorization") != "Bearer cloud-token-9876") {
          res.status = 401;
          return;
        }
        res.set_content(R"({"devices": [{"dev_id": "SN-A", "name": "Garage"}, {"dev_id": "SN-B", "name": "Office"}]})",
                        "application/json");
      });
      // Answers the Moonraker connection check in test_connection_per_type; an empty 200 is enough
      // there.
      s.Get("/server/info", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    });
    // Replaces the region for the whole process, which is why cleanupTestCase() has to undo it.
    // The port is only known after the fake has started, so this must follow its creation.
    BambuRegion where;
    where.api_base = _rest->base();
    where.mqtt_host = QStringLiteral("127.0.0.1");
    where.mqtt_port = test::free_tcp_port();
    _set_bambu_region(QStringLiteral("global"), where);
  }
  void cleanupTestCase() { _reset_bambu_regions(); }
  // Runs before each test, so secrets, settings and the cached client cannot carry over. APPDATA
  // is removed because the auto-detect test points it at a temporary folder that is gone once that
  // test ends.
  void init() {
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
    _s = open_settings();
    _s->clear();
    _reset_printer_client();
    qunsetenv("APPDATA");
  }
  void cleanup() { set_credential_store(nullptr); }

  void rows_follow_the_type_and_method() {
    PrinterLoginDialog d(_s.get());
    QCOMPARE(d.size(), QSize(460, 580));
    // No printer_type is stored here, so the dialog falls back to the first entry.
    QCOMPARE(d._type_combo->currentIndex(), 0);
    // `serial` also stands for the CA file row, and `cloud` for the sign-in method, printer,
    // region and e-mail rows, since these appear and vanish together while e-mail is the method.
    struct Row {
      int index;
      bool host, api, code, serial, cloud;
    };
    for (const Row& r : {Row{0, true, true, false, false, false}, Row{1, true, false, false, false, false},
                         Row{2, true, false, true, true, false}, Row{3, false, false, false, false, true},
                         Row{4, true, false, false, false, false}}) {
      d._type_combo->setCurrentIndex(r.index);
      QCOMPARE(shown(d._host_row), r.host);
      QCOMPARE(shown(d._api_key_row), r.api);
      QCOMPARE(shown(d._access_code_row), r.code);
      QCOMPARE(shown(d._serial_row), r.serial);
      QCOMPARE(shown(d._ca_file_row), r.serial);
      QCOMPARE(shown(d._auth_row), r.cloud);
      QCOMPARE(shown(d._printer_row), r.cloud);
      QCOMPARE(shown(d._region_row), r.cloud);
      QCOMPARE(shown(d._email_row), r.cloud);  // e-mail is the default method
      QVERIFY(!shown(d._token_row));
    }
    // The method matters only within the cloud type: choosing the token method swaps the e-mail
    // and code rows for the token row.
    d._type_combo->setCurrentIndex(3);
    d._auth_combo->setCurrentIndex(1);
    QVERIFY(shown(d._token_row));
    QVERIFY(!shown(d._email_row) && !shown(d._code_row));
    d._type_combo->setCurrentIndex(1);
    QCOMPARE(d._host_edit->placeholderText(), QStringLiteral("e.g. 192.168.1.100:7125"));
    d._type_combo->setCurrentIndex(4);
    QCOMPARE(d._host_edit->placeholderText(), QStringLiteral("e.g. 192.168.1.100 (port 8899)"));
    QCOMPARE(d._code_edit->maxLength(), 6);
  }

  // The host and key edits are shared between types, so leaving a type has to store its values
  // before the edits are refilled for the next one.
  void switching_types_writes_at_once_and_restores() {
    _s->setValue("printer_type", "octoprint");
    _set_secret("printer_octoprint_api_key", "oldkey1234");
    {
      PrinterLoginDialog d(_s.get());
      // A stored secret is never loaded into the edit, only hinted at in the placeholder.
      QCOMPARE(d._api_key_edit->placeholderText(), kHint1234);
      d._host_edit->setText(" octo.lan ");
      d._api_key_edit->setText("newkey5678");
      d._type_combo->setCurrentIndex(1);  // to Moonraker
      // Written by the switch alone, before any Save, and trimmed: " octo.lan " becomes
      // "octo.lan".
      QCOMPARE(_s->value("printer_octoprint_host").toString(), QStringLiteral("octo.lan"));
      QCOMPARE(_get_secret("printer_octoprint_api_key"), QStringLiteral("newkey5678"));
      // Moonraker has no stored host, so the shared edit must come up empty and not keep
      // OctoPrint's.
      QVERIFY(d._host_edit->text().isEmpty());
      d._type_combo->setCurrentIndex(0);  // back
      QCOMPARE(d._host_edit->text(), QStringLiteral("octo.lan"));
      // The new key was stored and the edit emptied; only the hint moves, from 1234 to 5678.
      QVERIFY(d._api_key_edit->text().isEmpty());
      QCOMPARE(d._api_key_edit->placeholderText(), QString(12, QChar(0x2022)) + QStringLiteral("5678"));
      button(&d, "cancel_btn")->click();
      QCOMPARE(d.result(), int(QDialog::Rejected));
    }
    QCOMPARE(_s->value("printer_type").toString(), QStringLiteral("octoprint"));
    // Cancel does not roll back what a type switch has already written.
    QCOMPARE(_s->value("printer_octoprint_host").toString(), QStringLiteral("octo.lan"));
  }

  void save_keeps_untyped_secrets_and_resets_the_client() {
    _s->setValue("printer_type", "moonraker");
    _s->setValue("printer_moonraker_host", "klipper.lan");
    _set_secret("printer_bambu_access_code", "code1234");
    // Fills the client cache first; without this the last check would pass even if Save left the
    // cache alone.
    QVERIFY(_get_printer_client(_s.get()));
    PrinterLoginDialog d(_s.get());
    d._type_combo->setCurrentIndex(2);
    QCOMPARE(d._access_code_edit->placeholderText(), kHint1234);
    d._host_edit->setText("10.0.0.8");
    d._serial_edit->setText(" SN123 ");
    button(&d, "save_btn")->click();
    QCOMPARE(d.result(), int(QDialog::Accepted));
    QCOMPARE(_s->value("printer_type").toString(), QStringLiteral("bambu"));
    QCOMPARE(_s->value("printer_bambu_host").toString(), QStringLiteral("10.0.0.8"));
    QCOMPARE(_s->value("printer_bambu_serial").toString(), QStringLiteral("SN123"));
    // The access code edit was left empty, which means "keep the stored code", not "erase it".
    QCOMPARE(_get_secret("printer_bambu_access_code"), QStringLiteral("code1234"));
    QVERIFY(!_get_printer_client());
  }

  void forget_removes_only_the_selected_type() {
    _s->setValue("printer_type", "moonraker");
    _s->setValue("printer_moonraker_host", "klipper.lan");
    _s->setValue("printer_octoprint_host", "octo.lan");
    _set_secret("printer_octoprint_api_key", "k");
    PrinterLoginDialog d(_s.get());
    QCOMPARE(d._type_combo->currentIndex(), 1);
    button(&d, "forget_btn")->click();
    QVERIFY(!_s->contains("printer_moonraker_host"));
    // The forgotten type was also the active one, so printer_type goes with it. OctoPrint's host
    // and key stay.
    QVERIFY(!_s->contains("printer_type"));
    QCOMPARE(_s->value("printer_octoprint_host").toString(), QStringLiteral("octo.lan"));
    QCOMPARE(_get_secret("printer_octoprint_api_key"), QStringLiteral("k"));

    // Second case: the selected type is not the stored one, so its fields go but printer_type has
    // to stay "octoprint". The Forget button exists because OctoPrint's host is still stored.
    _s->setValue("printer_type", "octoprint");
    PrinterLoginDialog cloud(_s.get());
    cloud._type_combo->setCurrentIndex(3);  // stores the (empty) cloud fields, then forget them
    // Stored after the dialog was built, so Forget has to clear the credential store itself and
    // not just what the dialog loaded.
    _set_secret("printer_bambu_cloud_token", "t");
    button(&cloud, "forget_btn")->click();
    QVERIFY(!_s->contains("printer_bambu_cloud_serial"));
    QVERIFY(!_s->contains("printer_bambu_cloud_region"));
    QVERIFY(_get_secret("printer_bambu_cloud_token").isEmpty());
    QCOMPARE(_s->value("printer_type").toString(), QStringLiteral("octoprint"));
  }

  // Secrets alone do not bring up the button. A cloud serial does, even though no printer_type is
  // stored and the dialog opens on OctoPrint.
  void forget_needs_a_stored_host_or_cloud_serial() {
    _set_secret("printer_octoprint_api_key", "k");
    _set_secret("printer_bambu_cloud_token", "t");
    {
      PrinterLoginDialog d(_s.get());
      QVERIFY(!button(&d, "forget_btn"));
    }
    _s->setValue("printer_bambu_cloud_serial", "SN");
    PrinterLoginDialog d(_s.get());
    QVERIFY(button(&d, "forget_btn"));
  }

  void cloud_sign_in_fetch_and_typed_serial() {
    PrinterLoginDialog d(_s.get());
    d._type_combo->setCurrentIndex(3);
    // The e-mail is empty, so the form refuses without a request and answer() returns at once.
    answer(d._send_code_btn);
    QCOMPARE(d._status->text(), QStringLiteral("Enter your email first"));
    d._email_edit->setText(" me@example.org ");
    answer(d._send_code_btn);
    QCOMPARE(d._status->text(), QStringLiteral("Code sent! Check your email"));
    QVERIFY(d._status->styleSheet().contains(FramelessDialog::_on_glass(GREEN)));
    _send_status = 429;
    answer(d._send_code_btn);
    QCOMPARE(d._status->text(), QStringLiteral("Failed to send code (HTTP 429)"));
    _send_status = 200;

    // The e-mail is filled in by now but the code is not, and both are required.
    answer(d._verify_btn);
    QCOMPARE(d._status->text(), QStringLiteral("Enter email and code"));
    // 999999 makes the fake reply 400, while 000000 gives 200 with an empty token. The dialog must
    // tell a rejected code from a reply that carries no token.
    d._code_edit->setText("999999");
    answer(d._verify_btn);
    QCOMPARE(d._status->text(), QStringLiteral("Login failed — check code"));
    d._code_edit->setText("000000");
    answer(d._verify_btn);
    QCOMPARE(d._status->text(), QStringLiteral("No token in response"));

    // Fetch before any token: refused; a serial typed by hand is what gets stored.
    answer(d._fetch_btn);
    QCOMPARE(d._status->text(), QStringLiteral("Login with email code or paste a token first"));
    d._printer_combo->setEditText(" SN-B ");
    QCOMPARE(d._selected_cloud_serial(), QStringLiteral("SN-B"));

    d._code_edit->setText("123456");
    answer(d._verify_btn);
    QCOMPARE(d._status->text(), QStringLiteral("Logged in! Now fetch printers below"));
    // Verify stores the token at once, without Save, and also fills the masked token edit.
    QCOMPARE(_get_secret("printer_bambu_cloud_token"), QStringLiteral("cloud-token-9876"));
    QCOMPARE(d._token_edit->text(), QStringLiteral("cloud-token-9876"));
    QCOMPARE(d._token_edit->echoMode(), QLineEdit::Password);

    // A serial typed before the fetch is matched against the list: SN-B is the second device, so
    // index 1 is selected. With an empty text, as below, the first device is taken.
    d._printer_combo->setEditText("SN-B");
    answer(d._fetch_btn);
    QCOMPARE(d._status->text(), QStringLiteral("Found 2 printer(s)"));
    QCOMPARE(d._printer_combo->itemText(0), QStringLiteral("Garage  (SN-A)"));
    QCOMPARE(d._printer_combo->currentIndex(), 1);
    QCOMPARE(d._selected_cloud_serial(), QStringLiteral("SN-B"));
    d._printer_combo->setEditText("");
    answer(d._fetch_btn);
    QCOMPARE(d._printer_combo->currentIndex(), 0);

    button(&d, "cancel_btn")->click();
    // The token from the sign-in stays, even though the dialog was cancelled.
    QCOMPARE(_get_secret("printer_bambu_cloud_token"), QStringLiteral("cloud-token-9876"));
  }

  void cloud_save_stores_its_fields() {
    PrinterLoginDialog d(_s.get());
    d._type_combo->setCurrentIndex(3);
    d._auth_combo->setCurrentIndex(1);
    // The surrounding spaces must not reach the stored token.
    d._token_edit->setText(" pasted-token ");
    d._printer_combo->setEditText("SN-TYPED");
    // Stored as the region's name, "china", and not as the combo index. The serial is typed and
    // saved without a fetch.
    d._region_combo->setCurrentIndex(1);
    button(&d, "save_btn")->click();
    QCOMPARE(_s->value("printer_type").toString(), QStringLiteral("bambu_cloud"));
    QCOMPARE(_s->value("printer_bambu_cloud_auth").toString(), QStringLiteral("token"));
    QCOMPARE(_s->value("printer_bambu_cloud_serial").toString(), QStringLiteral("SN-TYPED"));
    QCOMPARE(_s->value("printer_bambu_cloud_region").toString(), QStringLiteral("china"));
    QCOMPARE(_get_secret("printer_bambu_cloud_token"), QStringLiteral("pasted-token"));
  }

  void auto_detect_reads_bambu_studio() {
    QTemporaryDir appdata;
    // An empty folder at first, so the first press finds nothing. The file is created between the
    // two presses, so the second must look at the disk again.
    qputenv("APPDATA", appdata.path().toUtf8());
    PrinterLoginDialog d(_s.get());
    d._type_combo->setCurrentIndex(3);
    d._auth_combo->setCurrentIndex(1);
    answer(d._detect_btn);
    QCOMPARE(d._status->text(), QStringLiteral("No token found — make sure Bambu Studio is logged in"));
    QDir().mkpath(appdata.path() + "/BambuStudio");
    QFile f(appdata.path() + "/BambuStudio/cameratools.json");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(R"({"token": "studio-token"})");
    // Closing flushes QFile's buffer; before that the dialog could read an empty file.
    f.close();
    answer(d._detect_btn);
    QCOMPARE(d._status->text(), QStringLiteral("Token found in Bambu Studio!"));
    QCOMPARE(d._token_edit->text(), QStringLiteral("studio-token"));
  }

  void bambu_ca_file_is_tested_stored_used_and_forgotten() {
    OSTREL_REQUIRE_TOOL("mosquitto");
    OSTREL_REQUIRE_TOOL("mosquitto_passwd");
    OSTREL_REQUIRE_TOOL("openssl");
    QTemporaryDir dir;
    test::MosquittoBroker broker;
    QString error;
    QVERIFY2(broker.start(dir.path(), {{"bblp", "12345678"}}, &error), qPrintable(error));
    _s->setValue("printer_type", "bambu");
    {
      PrinterLoginDialog d(_s.get());
      // The broker listens on a port of its own, so the dialog's port is overridden; the access
      // code serves as the password of the broker's user "bblp".
      d._bambu_port = broker.tls_port;
      d._host_edit->setText("127.0.0.1");
      d._access_code_edit->setText("12345678");
      d._serial_edit->setText("SN1");
      answer(d._test_btn);
      QCOMPARE(d._status->text(), QStringLiteral("MQTT connection failed"));  // no system store holds it
      // The spaces test trimming: the connection works, and the stored path below has none.
      d._ca_file_edit->setText(" " + broker.tls.ca_cert + " ");
      answer(d._test_btn);
      QCOMPARE(d._status->text(), QStringLiteral("Connected!"));
      button(&d, "save_btn")->click();
    }
    QCOMPARE(_s->value("printer_bambu_ca_file").toString(), broker.tls.ca_cert);
    auto c = std::dynamic_pointer_cast<BambuClient>(_get_printer_client(_s.get()));
    QVERIFY(c);
    QCOMPARE(c->ca_file, broker.tls.ca_cert);
    // The port is not among the settings written here, so the client made from them needs the
    // broker's port set by hand.
    c->port = broker.tls_port;
    QVERIFY(c->check_connection().first);
    // This file is never created; the changed path alone must make the cache give out a different
    // client.
    _s->setValue("printer_bambu_ca_file", dir.path() + "/other.pem");
    QVERIFY(_get_printer_client(_s.get()) != c);  // another authority is another client
    _s->setValue("printer_bambu_ca_file", broker.tls.ca_cert);
    _reset_printer_client();

    PrinterLoginDialog d(_s.get());
    QCOMPARE(d._ca_file_edit->text(), broker.tls.ca_cert);
    // Leaving for OctoPrint empties the CA edit and coming back reloads the stored path, so the
    // switch must not overwrite it with an empty one.
    d._type_combo->setCurrentIndex(0);
    QVERIFY(d._ca_file_edit->text().isEmpty());
    d._type_combo->setCurrentIndex(2);
    QCOMPARE(d._ca_file_edit->text(), broker.tls.ca_cert);
    button(&d, "forget_btn")->click();
    QVERIFY(!_s->contains("printer_bambu_ca_file"));
  }

  void test_connection_per_type() {
    PrinterLoginDialog d(_s.get());
    answer(d._test_btn);
    QCOMPARE(d._status->text(), QStringLiteral("Enter a host"));
    d._type_combo->setCurrentIndex(1);
    d._host_edit->setText(_rest->base());
    answer(d._test_btn);
    QCOMPARE(d._status->text(), QStringLiteral("Connected!"));
    // A port that was free a moment ago, so a connection to it should be refused.
    const quint16 dead = test::free_tcp_port();
    d._type_combo->setCurrentIndex(4);
    d._host_edit->setText(QStringLiteral("127.0.0.1:%1").arg(dead));
    answer(d._test_btn);
    // Only the start of the message is compared; the reason that follows is left open.
    QVERIFY2(d._status->text().startsWith(QStringLiteral("Cannot reach 127.0.0.1:%1").arg(dead)), qPrintable(d._status->text()));
    QVERIFY(d._status->styleSheet().contains(FramelessDialog::_on_glass(RED)));  // red, moved to read on the glass
    d._type_combo->setCurrentIndex(3);
    d._printer_combo->setEditText("");
    answer(d._test_btn);
    QCOMPARE(d._status->text(), QStringLiteral("Login or paste a token first, then select a printer"));
    QVERIFY(!_get_printer_client());  // the cached client is never touched by a test
  }
};

// Q_OBJECT is used in a .cpp here, so the .moc include below is needed to bring in the class's
// meta-object code.
OSTREL_QTEST_MAIN(TestPrinterLoginDialog)
#include "test_printer_login_dialog.moc"
