// The setup flow through the real window and pages, on the paths a first run can go wrong:
// a deck that does not answer, a port that vanished, Retry, Skip this Step, Back, and "Skip
// setup"; and what each of them leaves in the settings.
#include "app/app_peers.h"
#include "app/main_window.h"
#include "core/credential_store.h"
#include "core/paths.h"
#include "support/fake_deck.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"
#include "wizard/wizard_progress.h"
#include "wizard_driver.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QtTest>

#include <mutex>

using namespace ostrel;
using test::wait_until;

namespace {

struct FlowRig {
  std::unique_ptr<test::TestEnv> env = std::make_unique<test::TestEnv>();
  test::FakeDeck deck;
  std::mutex m;
  QList<PortInfo> ports;
  std::unique_ptr<QSettings> settings;
  std::unique_ptr<MainWindow> w;

  FlowRig() {
    _reset_paths_for_tests(test::source_dir() + "/resources");
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
  }
  ~FlowRig() {
    w.reset();
    set_credential_store(nullptr);
  }
  void offer(const QString& path) {
    PortInfo p;
    p.name = path;
    p.description = "Ostrel Deck";
    std::lock_guard<std::mutex> lk(m);
    ports = {p};
  }
  test::WizardDriver start() {
    settings = std::make_unique<QSettings>(env->settings_file(), QSettings::IniFormat);
    MainWindow::Options o;
    o.port_enumerator = [this] {
      std::lock_guard<std::mutex> lk(m);
      return ports;
    };
    w = std::make_unique<MainWindow>(settings.get(), std::make_unique<AppPeers>(settings.get()), o);
    w->show();
    return test::WizardDriver{w.get()};
  }
  // From the welcome page to the port page, with `path` listed.
  bool to_port_page(test::WizardDriver& d, const QString& path) {
    if (!d.on(MainWindow::P_WELCOME)) return false;
    d.click(d.page<WelcomePage>()->_start_btn);
    if (!d.on(MainWindow::P_TERMS) || !d.agree_to_terms() || !d.on(MainWindow::P_PORT)) return false;
    return d.port_lists(path);
  }
};

}  // namespace

class TestWizardFlow : public QObject {
  Q_OBJECT

 private slots:
  void a_silent_deck_then_retry() {
    FlowRig r;
    QVERIFY(r.deck.start());
    r.deck.set_silent(true);
    r.offer(r.deck.path());
    test::WizardDriver d = r.start();
    QVERIFY(r.to_port_page(d, r.deck.path()));
    auto* progress = d.page<WizardProgress>();
    QCOMPARE(progress->step(), 2);
    d.click(d.page<PortPage>()->_connect_btn);
    QCOMPARE(progress->step(), 3);  // "Firmware" while the check runs
    QVERIFY(d.port_shows("Retry"));
    QVERIFY(d.port_row(QString("No response from %1 (device not answering)   \u24D8").arg(r.deck.path())) >= 0);
    QCOMPARE(d.current(), int(MainWindow::P_PORT));
    QVERIFY(!r.settings->contains("selected_port"));

    r.deck.set_silent(false);
    QVERIFY(wait_until([&] { return !d.page<PortPage>()->_check_running; }, 3000));
    d.click_port_row(d.port_row("Retry"));
    QVERIFY(d.port_shows("Firmware v1.4.0"));
    QVERIFY(d.on(MainWindow::P_HWTEST));
    QCOMPARE(r.settings->value("selected_port").toString(), r.deck.path());
    QCOMPARE(progress->step(), 4);
  }

  void a_vanished_port_then_skip() {
    FlowRig r;
    QVERIFY(r.deck.start());
    // The deck under a name of its own: pseudo-terminal numbers are reused at once by other
    // programs, so unplugging removes the name rather than the terminal.
    const QString path = QDir::home().filePath("ttyACM-deck");
    QVERIFY(QFile::link(r.deck.path(), path));
    r.offer(path);
    test::WizardDriver d = r.start();
    QVERIFY(r.to_port_page(d, path));
    QVERIFY(QFile::remove(path));  // unplugged after the scan
    d.click(d.page<PortPage>()->_connect_btn);
    QVERIFY(d.port_shows("Skip this Step"));
    QVERIFY(d.port_row(QString("%1 not found — check the cable   \u24D8").arg(path)) >= 0);
    QVERIFY(wait_until([&] { return !d.page<PortPage>()->_check_running; }, 3000));
    d.click_port_row(d.port_row("Skip this Step"));
    QVERIFY(d.on(MainWindow::P_HWTEST));
    // Nothing chosen: no reader on the Response page, and nothing stored.
    QVERIFY(!d.page<HardwareTestPage>()->_reader);
    QVERIFY(!r.settings->contains("selected_port"));
    QVERIFY(r.w->session()->selected_port().isEmpty());

    // Back leads to the port page, whose view is restored.
    d.click(static_cast<QAbstractButton*>(d.page<HardwareTestPage>()->_back_btn));
    QVERIFY(d.on(MainWindow::P_PORT));
    QVERIFY(!d.page<PortPage>()->_connect_btn->isHidden());
    QVERIFY(d.page<PortPage>()->_searching);
  }

  void back_from_the_port_page_and_again() {
    FlowRig r;
    QVERIFY(r.deck.start());
    r.offer(r.deck.path());
    test::WizardDriver d = r.start();
    QVERIFY(r.to_port_page(d, r.deck.path()));
    d.click(d.page<PortPage>()->_back_btn);
    QVERIFY(d.on(MainWindow::P_WELCOME));  // not the terms page
    d.click(d.page<WelcomePage>()->_start_btn);
    QVERIFY(d.on(MainWindow::P_TERMS));
    // Agreed once: ready at once.
    QCOMPARE(d.page<TermsPage>()->_primary->text(), QString("I Agree & Continue"));
    d.click(d.page<TermsPage>()->_primary);
    QVERIFY(d.on(MainWindow::P_PORT));
  }

  void leaving_the_port_page_mid_check_does_not_move_on() {
    FlowRig r;
    QVERIFY(r.deck.start());
    r.offer(r.deck.path());
    test::WizardDriver d = r.start();
    QVERIFY(r.to_port_page(d, r.deck.path()));
    // The deck holds its answer until the user has left the page.
    r.deck.set_silent(true);
    d.click(d.page<PortPage>()->_connect_btn);
    QVERIFY(wait_until([&] { return r.deck.count("VER") == 1; }, 10000));
    d.click(d.page<PortPage>()->_back_btn);
    QVERIFY(d.on(MainWindow::P_WELCOME));
    r.deck.send_line("VER,1.4.0");
    QTest::qWait(2000);  // the probe reads the answer; it must lead nowhere
    QCOMPARE(d.current(), int(MainWindow::P_WELCOME));
    QVERIFY(!r.settings->contains("selected_port"));
  }

  void skip_setup_writes_only_setup_complete() {
    FlowRig r;
    {
      QSettings pre(r.env->settings_file(), QSettings::IniFormat);
      pre.setValue("slider_curve", 1);
    }
    test::WizardDriver d = r.start();
    QVERIFY(d.on(MainWindow::P_WELCOME));
    d.click(d.page<WelcomePage>()->_skip_btn);
    QVERIFY(d.on(MainWindow::P_TERMS));  // still through the terms
    QVERIFY(d.agree_to_terms());
    QVERIFY(d.on(MainWindow::P_MIXER));
    QVERIFY(r.settings->value("setup_complete").toBool());
    QCOMPARE(r.settings->value("slider_curve").toInt(), 1);
    QVERIFY(!r.settings->contains("selected_port"));
    QCOMPARE(r.settings->allKeys().size(), 2);
  }

  void quitting_on_the_midi_page_opens_the_mixer_next_time() {
    FlowRig r;
    test::WizardDriver d = r.start();
    QVERIFY(d.on(MainWindow::P_WELCOME));
    r.w->_show(MainWindow::P_HWTEST, false);
    d.click(d.page<HardwareTestPage>()->_continue_btn);
    QVERIFY(d.on(MainWindow::P_MIDI));
    r.w->_tray_quit();
    r.w.reset();
    test::WizardDriver again = r.start();
    QVERIFY(again.on(MainWindow::P_MIXER));
  }
};

OSTREL_QTEST_MAIN(TestWizardFlow)
#include "test_wizard_flow.moc"
