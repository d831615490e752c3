// Every setup page in both themes at the window's setup size, as the user sees it (window
// background, title bar and progress bar included), written under the build folder:
// screenshots/wizard/<theme>-<nn>-<page>.png.
#include "app/app_peers.h"
#include "app/main_window.h"
#include "core/credential_store.h"
#include "core/paths.h"
#include "support/fake_deck.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"
#include "support/animation_states.h"
#include "support/text_fit.h"
#include "ui/theme.h"
#include "support/modal_dialogs.h"
#include "ui/frameless_dialog.h"
#include "wizard_driver.h"

#include <QDir>
#include <QPainter>
#include <QSettings>
#include <QtTest>

using namespace ostrel;
using test::wait_until;

// How long after it shows each page starts its entrance.
constexpr int kWelcomeIntroDelayMs = 40;
constexpr int kCardsIntroDelayMs = 550;
constexpr int kTilesIntroDelayMs = 40;

// The pages() slot runs once per theme row and walks a single window through the setup. Its shots
// share _dir, _theme and _n, which together make up each file name.
class TestWizardScreenshots : public QObject {
  Q_OBJECT

  QString _dir;
  QString _theme;
  // Raised before use, so numbers start at 01. pages() sets it back to 0 so that each theme counts
  // on its own.
  int _n = 0;

  // The window with a dialog open over it, as the user sees the two.
  void shot_dialog(MainWindow* w, QWidget* dialog, const QString& name) {
    // The dialog is a window of its own, so grabbing the main window leaves it out and it has to
    // be painted on top. The difference of the two screen positions places it: a window at (100,
    // 50) and a dialog at (180, 250) give (80, 200).
    QPixmap pic = w->grab();
    QPainter p(&pic);
    p.drawPixmap(dialog->geometry().topLeft() - w->geometry().topLeft(), dialog->grab());
    // The painter must let go of the pixmap before it is saved.
    p.end();
    // The number is padded to two digits so that files sort in walking order, from
    // dark-01-welcome.png to dark-13-dialog-obs.png.
    const QString file = QDir(_dir).filePath(QString("%1-%2-%3.png").arg(_theme).arg(++_n, 2, 10, QChar('0')).arg(name));
    QVERIFY(pic.save(file));
  }

  void shot(MainWindow* w, const QString& name) {
    // A failed check here returns from shot() only: the test is marked failed, but pages() goes
    // on. The number is then not used up, so later pictures move down by one.
    QCOMPARE(w->size(), QSize(560, 780));
    const QString file = QDir(_dir).filePath(QString("%1-%2-%3.png").arg(_theme).arg(++_n, 2, 10, QChar('0')).arg(name));
    QVERIFY(w->grab().save(file));
  }

 private slots:
  void initTestCase() {
    _reset_paths_for_tests(test::source_dir() + "/resources");
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
    _dir = QDir(test::build_dir()).filePath("screenshots/wizard");
    QDir().mkpath(_dir);
  }

  void pages_data() {
    QTest::addColumn<QString>("theme");
    QTest::newRow("dark") << "dark";
    QTest::newRow("light") << "light";
  }

  void pages() {
    QFETCH(QString, theme);
    _theme = theme;
    _n = 0;
    test::TestEnv env;
    _reset_paths_for_tests(test::source_dir() + "/resources");
    test::FakeDeck deck;
    QVERIFY(deck.start());
    // The version given here is the one the port page must show below as "Firmware v1.2.3".
    deck.set_identity("1.2.3", "SN");
    QSettings settings(env.settings_file(), QSettings::IniFormat);
    settings.setValue("theme_mode", theme);
    settings.setValue("obs_host", "localhost");
    apply_theme(theme);
    MainWindow::Options o;
    const QString path = deck.path();
    o.port_enumerator = [path] {
      PortInfo deck_port, other, serial;
      deck_port.name = path;
      deck_port.description = "Ostrel Deck";
      other.name = "/dev/ttyUSB0";
      other.description = "CP2102 USB to UART Bridge";
      serial.name = "/dev/ttyS0";
      return QList<PortInfo>{deck_port, other, serial};
    };
    // Declared after the settings and the deck, so it is destroyed before them; the window and its
    // peers hold a pointer to the settings.
    MainWindow w(&settings, std::make_unique<AppPeers>(&settings), o);
    w.show();
    test::WizardDriver d{&w};

    QVERIFY(d.on(MainWindow::P_WELCOME));
    QVERIFY(test::entrance_over(d.page<WelcomePage>(), kWelcomeIntroDelayMs));
    shot(&w, "welcome");

    // Pages are opened directly rather than through their buttons, so the terms need not be agreed
    // to first.
    w._show(MainWindow::P_TERMS, false);
    QVERIFY(test::settled_for_picture(&w));
    shot(&w, "terms");

    w._show(MainWindow::P_PORT, false);
    QVERIFY(d.port_lists("/dev/ttyS0"));
    shot(&w, "port");

    PortPage* port = d.page<PortPage>();
    // Two likely ports: the deck's is picked, as its user would.
    for (int i = 0; i < port->_list->count(); ++i) {
      QListWidgetItem* item = port->_list->item(i);
      if (!item->text().startsWith(path)) continue;
      // Scrolled into view first, because the click below is aimed at the row's place in the
      // viewport.
      port->_list->scrollToItem(item);
      QTest::mouseClick(port->_list->viewport(), Qt::LeftButton, {}, port->_list->visualItemRect(item).center());
    }
    QCOMPARE(port->_selected_port, path);
    d.click(port->_connect_btn);
    // Photographed before the wait for the next page, since a successful check moves on by itself.
    QVERIFY(d.port_shows("Firmware v1.2.3"));
    QVERIFY(test::settled_for_picture(&w));
    shot(&w, "port-firmware");
    QVERIFY(d.on(MainWindow::P_HWTEST, 5000));

    w._show(MainWindow::P_PORT, false);
    QVERIFY(d.port_lists(path));
    // Second visit, now with a deck that does not answer. The reply time is shortened before the
    // click that starts the check.
    deck.set_silent(true);
    port->_probe_reply_s = 0.4;
    d.click(port->_connect_btn);
    QVERIFY(d.port_shows("Skip this Step"));
    QVERIFY(wait_until([&] { return !port->_check_running; }, 3000));
    // A fixed row, counted from 0. If the rows above it change in number the click lands
    // elsewhere, which the _tips_shown check reports.
    d.click_port_row(4);  // the reason line folds out its tips
    QVERIFY(port->_tips_shown);
    shot(&w, "port-failed");
    deck.set_silent(false);

    w._show(MainWindow::P_HWTEST, false);
    QVERIFY(test::entrance_over(d.page<HardwareTestPage>(), kCardsIntroDelayMs));  // the cards' glide
    shot(&w, "response");

    w._show(MainWindow::P_MIDI, false);
    _MidiQR* qr = d.page<MidiSetupPage>()->_qr;
    // The timer is also idle before the reveal starts, so its state alone would not prove that the
    // code is fully drawn.
    QVERIFY(wait_until([&] { return qr->_revealed_once && !qr->_timer.isActive(); }, 5000));  // the reveal
    QVERIFY(test::settled_for_picture(&w));
    shot(&w, "midi");
    d.click(d.page<MidiSetupPage>()->_howto_btn);
    QVERIFY(test::settled_for_picture(&w));
    shot(&w, "midi-howto");

    w._show(MainWindow::P_CONNECTIONS, false);
    QVERIFY(test::entrance_over(d.page<ConnectionsSetupPage>(), kTilesIntroDelayMs));
    _ServiceCard* spotify = d.page<ConnectionsSetupPage>()->_cards["spotify"];
    QEvent enter(QEvent::Enter);
    // A sent event brings up the hover look without moving the real pointer.
    QCoreApplication::sendEvent(spotify, &enter);
    QVERIFY(test::settled_for_picture(&w));  // the hover's ease
    shot(&w, "connections");
    // The tiles' names and descriptions fit their tiles at the setup size.
    const QStringList cut = test::cut_texts(d.page<ConnectionsSetupPage>());
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join("; ")));
    // The service dialogs the tiles open, over the wizard.
    for (const char* key : {"spotify", "ha", "discord", "obs"}) {
      bool seen = false;
      // Registered before _open(), because the handler has to picture and close the dialog while
      // that call is still running; `seen` then proves that one came up.
      test::when_dialog_opens<FramelessDialog>([&](FramelessDialog* dlg) {
        QVERIFY(test::settled_for_picture(dlg));
        shot_dialog(&w, dlg, QStringLiteral("dialog-%1").arg(QLatin1String(key)));
        seen = true;
        dlg->reject();
      });
      d.page<ConnectionsSetupPage>()->_open(QLatin1String(key));
      QVERIFY(seen);
    }
    // The theme outlasts this row, so it is put back to dark.
    apply_theme("dark");
  }

  void cleanupTestCase() { set_credential_store(nullptr); }
};

OSTREL_QTEST_MAIN(TestWizardScreenshots)
#include "test_wizard_screenshots.moc"
