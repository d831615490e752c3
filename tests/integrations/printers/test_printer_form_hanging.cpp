// The printer form against peers that accept and never answer (a printer, the Bambu Lab cloud,
// a keyring, Bambu Studio's file on a disk that keeps the reader waiting): the window's thread
// stays free while a request is out, the form says what it waits for and keeps that button
// from a second press, closing the form ends the request at once, and Save and Forget never
// wait for a thread still connecting the cached printer client.
#include "core/credential_store.h"
#include "core/off_gui.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "integrations/printers/bambu_client.h"
#include "integrations/printers/bambu_cloud_api.h"
#include "integrations/printers/bambu_cloud_client.h"
#include "integrations/printers/printer_client_cache.h"
#include "integrations/printers/printer_login_dialog.h"
#include "support/contrast_kit.h"
#include "support/gui_stall_probe.h"
#include "support/hanging_services.h"
#include "support/memory_credential_store.h"
#include "support/slow_file.h"
#include "support/test_env.h"
#include "support/test_tls.h"
#include "ui/animated_combo_box.h"

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

using namespace ostrel;

namespace {
const QString kTesting = QStringLiteral("Testing\u2026");

// Ends a closed form's deferred delete, which a test outside a running event loop must nudge.
bool gone(const QPointer<PrinterLoginDialog>& d) {
  return test::wait_until(
      [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return d.isNull();
      },
      3000);
}
}  // namespace

class TestPrinterFormHanging : public QObject {
  Q_OBJECT
  std::unique_ptr<QSettings> _s;
  std::unique_ptr<test::SilentListener> _silent;

 private slots:
  void initTestCase() {
    _silent = std::make_unique<test::SilentListener>();
    // The cloud of the China region is the silent peer, its web calls and its broker alike.
    BambuRegion where;
    where.api_base = _silent->base();
    where.mqtt_host = QStringLiteral("127.0.0.1");
    where.mqtt_port = _silent->port();
    _set_bambu_region(QStringLiteral("china"), where);
  }
  void cleanupTestCase() {
    _reset_bambu_regions();
    _silent->stop();
  }
  void init() {
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
    _s = open_settings();
    _s->clear();
    _reset_printer_client();
  }
  void cleanup() {
    _reset_printer_client();
    set_credential_store(nullptr);
  }

  // Every request of the form, each against the silent peer: the form says what it waits for,
  // the window goes on, and closing the form ends the request (and its connection) well before
  // its own time-out (3 s for the LAN printer's broker, 5 s and more for the others).
  void each_request_waits_beside_the_window_data() {
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("busy");
    QTest::newRow("send code") << "send code" << QStringLiteral("Sending code\u2026");
    QTest::newRow("verify") << "verify" << QStringLiteral("Logging in\u2026");
    QTest::newRow("fetch printers") << "fetch" << QStringLiteral("Fetching printers\u2026");
    QTest::newRow("test OctoPrint") << "octoprint" << kTesting;
    QTest::newRow("test Moonraker") << "moonraker" << kTesting;
    QTest::newRow("test FlashForge") << "flashforge" << kTesting;
    QTest::newRow("test Bambu Lab LAN") << "bambu" << kTesting;
    QTest::newRow("test Bambu Lab cloud") << "bambu_cloud" << kTesting;
  }
  void each_request_waits_beside_the_window() {
    QFETCH(QString, request);
    QFETCH(QString, busy);
    QTemporaryDir dir;
    QPointer<PrinterLoginDialog> d = new PrinterLoginDialog(_s.get());
    const QString host = QStringLiteral("127.0.0.1:%1").arg(_silent->port());
    QPushButton* button = d->_test_btn;
    if (request == "send code" || request == "verify" || request == "fetch" || request == "bambu_cloud") {
      d->_type_combo->setCurrentIndex(3);
      d->_region_combo->setCurrentIndex(1);
      d->_email_edit->setText("me@example.org");
      d->_code_edit->setText("123456");
      d->_token_edit->setText("tok");
      d->_printer_combo->setEditText("SN1");
      if (request == "send code") button = d->_send_code_btn;
      if (request == "verify") button = d->_verify_btn;
      if (request == "fetch") button = d->_fetch_btn;
    } else if (request == "bambu") {
      OSTREL_REQUIRE_TOOL("openssl");
      const test::TestTls tls = test::make_test_tls(dir.path());
      QVERIFY2(tls.error.isEmpty(), qPrintable(tls.error));
      d->_type_combo->setCurrentIndex(2);
      d->_host_edit->setText("127.0.0.1");
      d->_bambu_port = _silent->port();
      d->_access_code_edit->setText("12345678");
      d->_serial_edit->setText("SN1");
      d->_ca_file_edit->setText(tls.ca_cert);
    } else {
      d->_type_combo->setCurrentIndex(PrinterLoginDialog::_IDX_MAP(request));
      d->_host_edit->setText(request == "flashforge" ? host : QStringLiteral("http://") + host);
      d->_api_key_edit->setText("key");
    }
    const int before = _silent->accepted();
    test::GuiStallProbe probe;
    probe.start();
    auto ink = [&] {
      const QImage img = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
      return test::ink_contrast(img, img.rect());
    };
    const double idle_ink = ink();
    button->click();
    QCOMPARE(d->_status->text(), busy);
    QVERIFY(!button->isEnabled());  // not pressed twice
    // and seen to be out of use
    QVERIFY2(ink() < idle_ink - 1.0, qPrintable(QStringLiteral("%1 vs %2").arg(ink()).arg(idle_ink)));
    QVERIFY(test::wait_until([&] { return _silent->accepted() > before; }, 5000));  // the peer has it
    QTest::qWait(300);
    QCOMPARE(d->_status->text(), busy);  // still waiting, and the window with it
    {
      // The busy line reads wherever the form's glass lies at its lightest (over a white
      // window, or lifted onto the settings' panel where the background shines brightest).
      QImage img(d->_status->size(), QImage::Format_RGB32);
      img.fill(FramelessDialog::_glass_ground());
      d->_status->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
      const double c = test::ink_contrast(img, img.rect());
      QVERIFY2(c >= 4.5, qPrintable(QStringLiteral("%1:1").arg(c, 0, 'f', 2)));
    }
    QVERIFY(probe.ticks() > 0);
    QVERIFY2(probe.longest_ms() < test::kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));

    QElapsedTimer closing;
    closing.start();
    d->reject();
    // The printers' requests allow 3 to 5 s: a close that waited for one takes as long.
    QVERIFY2(closing.elapsed() < test::deadline_below_ms(1000, 3000), qPrintable(QString::number(closing.elapsed())));
    QVERIFY(gone(d));
    QVERIFY2(test::wait_until([] { return _off_gui_running() == 0; }, 1500), "the request went on after the form");
    QVERIFY(test::wait_until([&] { return _silent->open_now() == 0; }, 1500));
  }

  // With the key field empty the test reads the stored key first: a keyring that never
  // answers holds the request, not the window, and closing the form ends that read too.
  void closing_ends_a_test_waiting_for_the_keyring() {
    OSTREL_REQUIRE_TOOL("dbus-daemon");
    test::SilentSecretService silent_keyring;
    struct StoreBack {
      test::SilentSecretService* service;
      ~StoreBack() {
        service->stop();
        set_credential_store(std::make_shared<test::MemoryCredentialStore>());
      }
    } store_back{&silent_keyring};
    QPointer<PrinterLoginDialog> d = new PrinterLoginDialog(_s.get());  // its hints from the memory store
    QVERIFY2(silent_keyring.start(), qPrintable(silent_keyring.error()));
    set_credential_store(nullptr);  // the system's store: the silent one on the private bus
    d->_host_edit->setText(_silent->base());
    test::GuiStallProbe probe;
    probe.start();
    d->_test_btn->click();
    QCOMPARE(d->_status->text(), kTesting);
    QTRY_VERIFY(_off_gui_running() >= 1);
    QTest::qWait(300);
    QCOMPARE(_off_gui_running(), 1);  // still waiting for the keyring
    QVERIFY2(probe.longest_ms() < test::kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
    d->reject();
    QVERIFY(gone(d));
    QVERIFY2(test::wait_until([] { return _off_gui_running() == 0; }, 3000), "the keyring read went on");
  }

  // Bambu Studio's token file on a disk that keeps its reader waiting: the form waits beside
  // the window and then shows what it found.
  void auto_detect_reads_a_slow_file_beside_the_window() {
    QTemporaryDir appdata;
    qputenv("APPDATA", appdata.path().toUtf8());
    QVERIFY(QDir().mkpath(appdata.path() + "/BambuStudio"));
    // Bambu Studio's file comes 2.5 s late.
    test::SlowFile file(appdata.path() + "/BambuStudio/cameratools.json", R"({"token": "studio-token"})", 2500);
    QVERIFY(file.made);
    PrinterLoginDialog d(_s.get());
    d._type_combo->setCurrentIndex(3);
    d._auth_combo->setCurrentIndex(1);
    test::GuiStallProbe probe;
    probe.start();
    d._detect_btn->click();
    const QString shown = d._status->text();
    const bool waiting = !d._detect_btn->isEnabled();
    QTRY_COMPARE_WITH_TIMEOUT(d._status->text(), QStringLiteral("Token found in Bambu Studio!"), 15000);
    QCOMPARE(shown, QStringLiteral("Looking in Bambu Studio\u2026"));
    QVERIFY(waiting);
    QVERIFY(d._detect_btn->isEnabled());
    QCOMPARE(d._token_edit->text(), QStringLiteral("studio-token"));
    QVERIFY2(probe.longest_ms() < test::kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
    qunsetenv("APPDATA");
  }

  // A poll is connecting the cached cloud client while the silent cloud keeps its user-name
  // call waiting (the client is held for up to 10 s): Save and Forget return at once, the
  // client counts as gone for every caller from then on and is stopped, and Save's settings,
  // unchanged, still build a new client.
  void save_and_forget_never_wait_for_the_cached_client_data() {
    QTest::addColumn<QString>("button");
    QTest::newRow("save") << "save_btn";
    QTest::newRow("forget") << "forget_btn";
  }
  void save_and_forget_never_wait_for_the_cached_client() {
    QFETCH(QString, button);
    _s->setValue("printer_type", "bambu_cloud");
    _s->setValue("printer_bambu_cloud_serial", "SN1");
    _s->setValue("printer_bambu_cloud_region", "china");
    _set_secret("printer_bambu_cloud_token", "tok");
    const std::shared_ptr<PrinterClient> cached = _get_printer_client(_s.get());
    auto* cloud = dynamic_cast<BambuCloudClient*>(cached.get());
    QVERIFY(cloud);
    QPointer<PrinterLoginDialog> d = new PrinterLoginDialog(_s.get());
    const int before = _silent->accepted();
    CancelFlag poll_cancel;
    std::thread poll([cached, poll_cancel] {
      CancelScope scope(poll_cancel);
      cached->get_status();
    });
    struct PollEnds {
      CancelFlag flag;
      std::thread& t;
      ~PollEnds() {
        flag.raise();
        if (t.joinable()) t.join();
      }
    } poll_ends{poll_cancel, poll};
    QVERIFY(test::wait_until([&] { return _silent->accepted() > before; }, 5000));

    QElapsedTimer t;
    t.start();
    d->findChild<QPushButton*>(button)->click();
    const qint64 took = t.elapsed();
    QVERIFY2(took < test::kStallBoundMs, qPrintable(QString::number(took)));
    QVERIFY(!_get_printer_client());  // gone for callers without settings at once
    poll_cancel.raise();
    poll.join();
    QVERIFY(test::wait_until([&] { return cloud->is_stopped(); }, 3000));
    if (button == "save_btn") {
      const std::shared_ptr<PrinterClient> next = _get_printer_client(_s.get());
      QVERIFY(next);
      QVERIFY(next != cached);
    } else {
      QVERIFY(!_get_printer_client(_s.get()));
    }
  }
};

OSTREL_QTEST_MAIN(TestPrinterFormHanging)
#include "test_printer_form_hanging.moc"
