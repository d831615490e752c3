// The program's first run, whole: an empty configuration, the fake deck offered by the port
// list the window is given (the port page's scans see the same list), and a user who goes
// through every setup page to the mixer. The main window's own reader then connects to the
// deck and runs the boot sync.
#include "app/app_main.h"
#include "core/credential_store.h"
#include "core/paths.h"
#include "integrations/obs/obs_login_dialog.h"
#include "support/fake_deck.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"
#include "wizard_driver.h"

#include <QDir>
#include <QLineEdit>
#include <QTimer>
#include <QScreen>
#include <QtTest>

using namespace ostrel;
using test::wait_until;

class TestWizardE2E : public QObject {
  Q_OBJECT

  void first_run(MainWindow* w, test::FakeDeck& deck) {
    test::WizardDriver d{w};
    QSettings* s = w->settings();
    QVERIFY(d.on(MainWindow::P_WELCOME));
    // The setup's size, as far as the screen holds it (the program's own screen here: the
    // offscreen platform's 800x600).
    QCOMPARE(w->size(), QSize(560, 780).boundedTo(w->screen()->availableGeometry().size()));
    QVERIFY(w->_wizard_progress()->isVisible());
    QVERIFY(!s->contains("setup_complete"));

    d.click(d.page<WelcomePage>()->_start_btn);
    QVERIFY(d.on(MainWindow::P_TERMS));
    QVERIFY(d.agree_to_terms());

    QVERIFY(d.on(MainWindow::P_PORT));
    PortPage* port = d.page<PortPage>();
    QVERIFY(d.port_lists(deck.path()));
    QCOMPARE(port->_selected_port, deck.path());  // the likely port is preselected
    d.click(port->_connect_btn);
    QVERIFY(d.port_shows("Firmware v1.2.3"));
    QVERIFY(d.on(MainWindow::P_HWTEST));
    QCOMPARE(s->value("selected_port").toString(), deck.path());

    // The Response page's own reader: asks, shows the deck's curve, sends the user's.
    HardwareTestPage* hw = d.page<HardwareTestPage>();
    QVERIFY(wait_until([&] { return deck.count("GET_CURVE") > 0; }, 5000));
    QVERIFY(wait_until([&] { return hw->_cards->currentIndex() == 1; }, 3000));
    QTest::mouseClick(hw->_cards, Qt::LeftButton, {}, QPoint(hw->_cards->width() / 2, 6 + 39));
    QVERIFY(wait_until([&] { return deck.count("SET_CURVE,0") > 0; }, 3000));
    QCOMPARE(deck.count("SET_CURVE,1"), 0);
    d.click(hw->_continue_btn);
    QVERIFY(d.on(MainWindow::P_MIDI));
    QCOMPARE(s->value("slider_curve").toInt(), 0);
    QVERIFY(s->value("setup_complete").toBool());
    QVERIFY(!hw->_reader);

    d.click(d.page<MidiSetupPage>()->_done_btn);
    QVERIFY(d.on(MainWindow::P_CONNECTIONS));
    ConnectionsSetupPage* conn = d.page<ConnectionsSetupPage>();
    QVERIFY(conn->_continue_btn->isHidden());
    // OBS through its own dialog: the pointer brings up the tile's button.
    _ServiceCard* obs = conn->_cards["obs"];
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(obs, &enter);
    QVERIFY(wait_until([&] { return obs->_overlay->y() == 84; }, 2000));
    test::when_dialog_opens<OBSLoginDialog>([](OBSLoginDialog* dlg) {
      dlg->_host_edit->setText("127.0.0.1");
      QTest::mouseClick(dlg->findChild<QPushButton*>("save_btn"), Qt::LeftButton);
    });
    d.click(obs->_action);
    // The page reads the stores again off the window's thread.
    QVERIFY(wait_until([&] { return obs->is_connected(); }, 5000));
    QVERIFY(!conn->_continue_btn->isHidden());
    d.click(conn->_continue_btn);

    QVERIFY(d.on(MainWindow::P_MIXER));
    QVERIFY(!w->_wizard_progress()->isVisible());
    QCOMPARE(s->value("selected_port").toString(), deck.path());
    QCOMPARE(s->value("slider_curve").toInt(), 0);
    QVERIFY(s->value("setup_complete").toBool());
    QCOMPARE(w->session()->selected_port(), deck.path());
    // The window's reader on the chosen port, with the deck's boot sync.
    QVERIFY(wait_until([&] { return deck.count("READY") > 0; }, 60000));
    QVERIFY(w->session()->device_connected());
    QCOMPARE(w->session()->firmware_version(), QString("1.2.3"));
  }

 private slots:
  void first_run_to_the_mixer() {
    test::TestEnv env;
    _reset_paths_for_tests(test::source_dir() + "/resources");
    const QString tmp = env.home() + "/tmp";
    QDir().mkpath(tmp);
    qputenv("TMPDIR", tmp.toUtf8());
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());

    test::FakeDeck deck;
    QVERIFY(deck.start());
    deck.set_identity("1.2.3", "OSTREL-E2E");
    deck.set_curve(1);

    MainWindowOptions options;
    const QString path = deck.path();
    options.port_enumerator = [path] {
      PortInfo p;
      p.name = path;
      p.description = "Ostrel Deck";
      p.vid = 0x303A;
      p.interface_number = 0;
      return QList<PortInfo>{p};
    };
    bool shown = false;
    auto drive = [&](QWidget* window) {
      auto* w = qobject_cast<MainWindow*>(window);
      shown = w != nullptr;
      QTimer::singleShot(0, window, [&, w] {
        first_run(w, deck);
        w->_tray_quit();
      });
    };
    char name[] = "ostrel-control";
    char* argv[] = {name, nullptr};
    const int rc = app_main(1, argv, drive, options);
    QVERIFY2(shown, qPrintable(QString("the program ended at once with %1").arg(rc)));
    if (QTest::currentTestFailed()) return;
    QCOMPARE(rc, 0);
    QVERIFY2(wait_until([&] { return deck.count("REBOOT") == 1; }, 3000), qPrintable(deck.line_texts().join(" | ")));
    set_credential_store(nullptr);
  }
};

// The application object is the program's own: the test runs without one.
OSTREL_TEST_MAIN_BEGIN(TestWizardE2E) {
  ::ostrel::test::TestEnv env;
  TestWizardE2E tc;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&tc, argc, argv);
}
OSTREL_TEST_MAIN_END(TestWizardE2E)

#include "test_wizard_e2e.moc"
