// The OBS connection dialog offscreen: Test against a fake server, Save and Forget with what
// they store, keep and drop.
#include "core/credential_store.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "integrations/obs/obs_client_cache.h"
#include "integrations/obs/obs_login_dialog.h"
#include "core/off_gui.h"
#include "support/fake_obs_server.h"
#include "support/gui_stall_probe.h"
#include "support/silent_listener.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"
#include "ui/palette.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QPushButton>
#include <QtTest>

#include <thread>

using namespace ostrel;

// Works the dialog through its own widgets and then reads back the settings, the credential store
// and the cached client. Each case begins in init with cleared settings, an in-memory store and no
// cached client, so the values it finds are ones it wrote itself. Cases that need a connection aim
// the form at a fake server, or at a listener that accepts and stays silent.
class TestObsLoginDialog : public QObject {
  Q_OBJECT
  std::unique_ptr<QSettings> _s;

  // Looks a button up by object name and gives null when there is none, which is how the absence
  // of Forget is checked.
  static QPushButton* button(QWidget* d, const char* name) { return d->findChild<QPushButton*>(QString::fromLatin1(name)); }

 private slots:
  // The in-memory store goes in first, so the passwords the cases set never reach the desktop's
  // own store. The cached client outlives a dialog, so it is cleared here too; otherwise one
  // case's client would be found by the next.
  void init() {
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
    _s = open_settings();
    _s->clear();
    _clear_obs_client();
  }
  void cleanup() { set_credential_store(nullptr); }

  void fields_show_stored_values_never_the_password() {
    // On the heap so that it can be destroyed before values are stored; the second dialog then
    // reads them as it is built.
    auto* fresh = new OBSLoginDialog(_s.get());
    QCOMPARE(fresh->_host_edit->text(), QStringLiteral("localhost"));
    QCOMPARE(fresh->_port_edit->text(), QStringLiteral("4455"));
    QCOMPARE(fresh->_pass_edit->placeholderText(), QStringLiteral("Leave blank if authentication is disabled"));
    QVERIFY(!button(fresh, "forget_btn"));
    QCOMPARE(fresh->size(), QSize(440, 360));
    QCOMPARE(fresh->windowTitle(), QStringLiteral("OBS Studio"));
    delete fresh;

    _s->setValue("obs_host", "studio.lan");
    _s->setValue("obs_port", "4460");
    _set_secret("obs_password", "secretpw1234");
    OBSLoginDialog d(_s.get());
    QCOMPARE(d._host_edit->text(), QStringLiteral("studio.lan"));
    QCOMPARE(d._port_edit->text(), QStringLiteral("4460"));
    QVERIFY(d._pass_edit->text().isEmpty());
    // Twelve bullets and the last four characters of the stored password. The secret here has
    // twelve characters and the hint sixteen, so the bullets do not stand one for one for hidden
    // characters.
    QCOMPARE(d._pass_edit->placeholderText(), QString(12, QChar(0x2022)) + QStringLiteral("1234"));
    QVERIFY(button(&d, "forget_btn"));
  }

  void test_connection_reports_in_colour() {
    test::FakeObsServer server;
    server.password = QStringLiteral("pw");
    QVERIFY(server.start());
    _set_secret("obs_password", "pw");
    OBSLoginDialog d(_s.get());
    // The test runs beside the window; its answer replaces "Connecting…".
    auto outcome = [&d] {
      // The click must set "Connecting…" before it returns: otherwise the wait would end at once
      // on the previous attempt's text and report that.
      d._test_btn->click();
      test::wait_until([&] { return d._status->text() != QStringLiteral("Connecting\u2026"); }, 15000);
      return d._status->text();
    };
    // The spaces around the host have to be trimmed, or the connection below could not succeed.
    d._host_edit->setText(" 127.0.0.1 ");
    d._port_edit->setText(QString::number(server.port()));
    QCOMPARE(outcome(), QStringLiteral("Connected!"));  // empty field: the stored password
    QVERIFY(d._status->styleSheet().contains(FramelessDialog::_on_glass(GREEN)));
    QVERIFY(!_get_obs_client());  // a client of its own, not the cached one

    // A typed password wins over the stored one, which is still the right one here.
    d._pass_edit->setText("wrong");
    QVERIFY(outcome().startsWith(QStringLiteral("Connection failed: authentication failed")));
    QVERIFY(d._status->styleSheet().contains(FramelessDialog::_on_glass(RED)));  // red, moved to read on the glass

    d._port_edit->setText(QString::number(test::free_tcp_port()));  // nothing listens there
    QCOMPARE(outcome(), QStringLiteral("Connection failed: connection refused"));

    d._port_edit->setText("44x5");
    // No wait is needed: the port is checked before any connection starts, so the text is there
    // when the click returns.
    d._test_btn->click();
    QCOMPARE(d._status->text(), QStringLiteral("Invalid port"));
  }

  void save_stores_and_drops_the_cached_client() {
    test::FakeObsServer server;
    QVERIFY(server.start());
    _s->setValue("obs_host", "127.0.0.1");
    _s->setValue("obs_port", QString::number(server.port()));
    _set_secret("obs_password", "keepme");
    // Fills the cache, so that the empty cache after Save shows a client being dropped and not one
    // that was never there.
    auto cached = _get_obs_client(_s.get());
    QVERIFY(cached);

    QPointer<OBSLoginDialog> d = new OBSLoginDialog(_s.get());
    d->_host_edit->setText("  ");
    d->_port_edit->setText("");
    button(d, "save_btn")->click();
    QCOMPARE(_s->value("obs_host").toString(), QStringLiteral("localhost"));
    QCOMPARE(_s->value("obs_port").toString(), QStringLiteral("4455"));
    QCOMPARE(_get_secret("obs_password"), QStringLiteral("keepme"));  // empty field keeps it
    QVERIFY(!_get_obs_client());
    QCOMPARE(d->result(), int(QDialog::Accepted));
    delete d;

    OBSLoginDialog d2(_s.get());
    d2._pass_edit->setText(" newpw ");
    // Ports end at 65535, so 70000 is refused. The form stays usable, and the same dialog saves
    // once the port is corrected to 4456.
    d2._port_edit->setText("70000");
    button(&d2, "save_btn")->click();
    QCOMPARE(d2._status->text(), QStringLiteral("Invalid port"));  // not stored
    QCOMPARE(_s->value("obs_port").toString(), QStringLiteral("4455"));
    d2._port_edit->setText("4456");
    button(&d2, "save_btn")->click();
    // The blanks around the typed password are gone: " newpw " is stored as "newpw".
    QCOMPARE(_get_secret("obs_password"), QStringLiteral("newpw"));
    QCOMPARE(_s->value("obs_port").toString(), QStringLiteral("4456"));
  }

  // Forget takes host, port and password together and closes the form as accepted, as Save does.
  void forget_removes_everything() {
    _s->setValue("obs_host", "studio.lan");
    _s->setValue("obs_port", "4455");
    _set_secret("obs_password", "pw");
    OBSLoginDialog d(_s.get());
    button(&d, "forget_btn")->click();
    QVERIFY(!_s->contains("obs_host"));
    QVERIFY(!_s->contains("obs_port"));
    QVERIFY(_get_secret("obs_password").isEmpty());
    QCOMPARE(d.result(), int(QDialog::Accepted));
  }

  // An OBS that accepts and never answers: the test waits beside the window, and closing the
  // form ends it well before its 5 s time-out.
  void closing_ends_a_waiting_test() {
    test::SilentListener silent;
    QPointer<OBSLoginDialog> d = new OBSLoginDialog(_s.get());
    d->_host_edit->setText("127.0.0.1");
    d->_port_edit->setText(QString::number(silent.port()));
    test::GuiStallProbe probe;
    probe.start();
    d->_test_btn->click();
    QCOMPARE(d->_status->text(), QStringLiteral("Connecting\u2026"));
    QVERIFY(test::wait_until([&] { return silent.accepted() == 1; }, 5000));
    // Gives the probe time to notice a blocked window while the connection attempt is still open.
    QTest::qWait(200);
    QCOMPARE(_off_gui_running(), 1);  // still waiting
    QVERIFY2(probe.longest_ms() < test::kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
    d->reject();
    // The 2.5 s bound lies below the attempt's own 5 s time-out, so a job that merely ran out of
    // time would fail here.
    QVERIFY2(test::wait_until([] { return _off_gui_running() == 0; }, 2500), "the test went on after the form");
    // The job's end is not enough; its socket must be closed as well.
    QVERIFY(test::wait_until([&] { return silent.open_now() == 0; }, 1000));
  }

  // Another caller holds the cached client's lock, connecting to an OBS that never answers:
  // Save and Forget return at once, the cached client is gone for every caller from then on,
  // and Save's settings, unchanged, connect a new client.
  void save_and_forget_never_wait_for_a_connecting_caller_data() {
    QTest::addColumn<QString>("which");
    QTest::newRow("save") << "save_btn";
    QTest::newRow("forget") << "forget_btn";
  }
  void save_and_forget_never_wait_for_a_connecting_caller() {
    QFETCH(QString, which);
    test::FakeObsServer server;
    QVERIFY(server.start());
    test::SilentListener silent;
    _s->setValue("obs_host", "127.0.0.1");
    _s->setValue("obs_port", QString::number(server.port()));
    const auto cached = _get_obs_client(_s.get());
    QVERIFY(cached);
    QPointer<OBSLoginDialog> d = new OBSLoginDialog(_s.get());

    QTemporaryDir dir;
    // A second settings file sends the other caller to the silent listener and leaves the dialog's
    // own settings untouched.
    QSettings elsewhere(dir.filePath("elsewhere.ini"), QSettings::IniFormat);
    elsewhere.setValue("obs_host", "127.0.0.1");
    elsewhere.setValue("obs_port", QString::number(silent.port()));
    CancelFlag connecting_cancel;
    std::thread connecting([&elsewhere, connecting_cancel] {
      CancelScope scope(connecting_cancel);
      _get_obs_client(&elsewhere);
    });
    // A failed check returns from the function early, and destroying a thread that is still
    // joinable ends the process. This guard is declared after the thread and so destroyed before
    // it; it raises the flag first, because the join would otherwise wait for the whole connection
    // attempt.
    struct Ends {
      CancelFlag flag;
      std::thread& t;
      ~Ends() {
        flag.raise();
        if (t.joinable()) t.join();
      }
    } ends{connecting_cancel, connecting};
    QVERIFY(test::wait_until([&] { return silent.accepted() == 1; }, 5000));  // it holds the lock now

    QElapsedTimer t;
    t.start();
    button(d, qPrintable(which))->click();
    // Read straight after the click, so that only the button's own work is timed.
    const qint64 took = t.elapsed();
    QVERIFY2(took < test::kStallBoundMs, qPrintable(QString::number(took)));
    // The other caller is ended before the cache is looked at, so the check also covers what its
    // cancelled attempt leaves behind.
    connecting_cancel.raise();
    connecting.join();
    QVERIFY(!_get_obs_client());
    if (which == "save_btn") {
      const auto next = _get_obs_client(_s.get());
      QVERIFY(next);
      QVERIFY(next != cached);
    }
  }

  // The edited host must not reach the settings when the form is cancelled.
  void cancel_rejects() {
    OBSLoginDialog d(_s.get());
    d._host_edit->setText("other");
    button(&d, "cancel_btn")->click();
    QCOMPARE(d.result(), int(QDialog::Rejected));
    QVERIFY(!_s->contains("obs_host"));
  }
};

OSTREL_QTEST_MAIN(TestObsLoginDialog)
#include "test_obs_login_dialog.moc"
