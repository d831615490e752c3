// The setup window as a new user meets it on a small screen (1280x720) and a large one
// (1920x1080), in both themes: the window and every dialog it opens lie within the screen's free
// area with their title bars on it, and every text is whole (or shortened with "…" and its whole
// text as a tooltip) on each page, in the states a user brings about: the port's check failed
// with its tips out, the MIDI guide folded out, each service card's dialog with its connection
// test failed (or its sign-in waiting for the browser), and the message that no program opens
// the guide's page. Pictures go to build/screenshots/whole_texts/setup-<screen>-<theme>-*.png.
#include "app/app_peers.h"
#include "app/main_window.h"
#include "core/credential_store.h"
#include "core/paths.h"
#include "integrations/common/app_sign_in_dialog.h"
#include "integrations/homeassistant/ha_login_dialog.h"
#include "integrations/obs/obs_login_dialog.h"
#include "integrations/spotify/spotify_auth_worker.h"
#include "integrations/spotify/spotify_login_dialog.h"
#include "support/animation_states.h"
#include "support/fake_deck.h"
#include "support/memory_credential_store.h"
#include "support/modal_dialogs.h"
#include "support/screen_area.h"
#include "support/test_env.h"
#include "support/text_fit.h"
#include "ui/frameless_dialog.h"
#include "ui/theme.h"
#include "window_on_deck.h"
#include "wizard/connections_setup_page.h"
#include "wizard/midi_setup_page.h"
#include "wizard/port_page.h"

#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStackedWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// A loopback port where nothing listens: a connection test there fails at once.
quint16 closed_port() {
  QTcpServer probe;
  return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : quint16(1);
}

}  // namespace

class TestScreenFitE2E : public QObject {
  Q_OBJECT

  QString _tag;
  QStringList _faults;

  // `window`'s faults: off the screen, or a text cut. A dialog is pictured over the window.
  void check(const QString& where, QWidget* window, QWidget* under = nullptr) {
    // Shown, laid out, and the event loop turned: widgets a layout took in show on a later turn.
    if (!settled_for_picture(window) || !at_rest({window})) _faults << where + QStringLiteral(": never settled");
    for (const QString& f : off_screen_faults(window)) _faults << where + QStringLiteral(": ") + f;
    for (const QString& f : text_faults(window)) _faults << where + QStringLiteral(": ") + f;
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots/whole_texts"));
    QDir().mkpath(dir);
    QPixmap pic = under ? under->grab() : window->grab();
    if (under) {
      QPainter p(&pic);
      p.drawPixmap(window->frameGeometry().topLeft() - under->geometry().topLeft(), window->grab());
    }
    QString name = where;
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("-"));
    pic.save(QDir(dir).filePath(QStringLiteral("setup-%1-%2.png").arg(_tag, name)));
  }

  // The message that no program opens a page, shown by `link` (a link of `dialog`), walked.
  void walk_not_opened(const QString& where, QAbstractButton* link, QWidget* under) {
    QTemporaryDir bin;  // a PATH with no xdg-open on it
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.path().toUtf8());
    bool seen = false;
    QTimer poll;
    poll.setInterval(20);
    connect(&poll, &QTimer::timeout, this, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || seen) return;
      seen = true;
      check(where, box, under);
      box->button(QMessageBox::Ok)->click();
    });
    poll.start();
    QTest::mouseClick(link, Qt::LeftButton);
    if (!wait_until([&] { return seen; }, 10000)) _faults << where + QStringLiteral(": no message came");
    qputenv("PATH", path);
  }

  // A service card's dialog with its test failed (or its sign-in waiting), walked.
  void walk_card_dialog(FramelessDialog* dlg, const QString& where, QWidget* under) {
    const QString loopback = QStringLiteral("127.0.0.1:%1").arg(closed_port());
    if (auto* ha = qobject_cast<HALoginDialog*>(dlg)) {
      QTest::keyClicks(ha->_url_edit, QStringLiteral("http://") + loopback);
      QTest::keyClicks(ha->_token_edit, QStringLiteral("walk-token"));
      QTest::mouseClick(ha->_test_btn, Qt::LeftButton);
      if (!wait_until([&] { return ha->_status_lbl->text().startsWith(QLatin1String("Connection failed")); }, 15000))
        _faults << where + QStringLiteral(": the test never failed");
      check(where + QStringLiteral(" test failed"), dlg, under);
      walk_not_opened(where + QStringLiteral(" guide not opened"), ha->_guide_btn, under);
    } else if (auto* obs = qobject_cast<OBSLoginDialog*>(dlg)) {
      obs->_port_edit->clear();
      QTest::keyClicks(obs->_port_edit, QString::number(closed_port()));
      obs->_host_edit->clear();
      QTest::keyClicks(obs->_host_edit, QStringLiteral("127.0.0.1"));
      QTest::mouseClick(obs->_test_btn, Qt::LeftButton);
      if (!wait_until([&] { return obs->_test_btn->isEnabled() && !obs->_status->text().isEmpty() &&
                                   !obs->_status->text().startsWith(QLatin1String("Connecting")); },
                      15000))
        _faults << where + QStringLiteral(": the test never answered");
      check(where + QStringLiteral(" test failed"), dlg, under);
    } else if (auto* spotify = qobject_cast<SpotifyLoginDialog*>(dlg)) {
      const quint16 port = closed_port();
      spotify->_configure_worker = [port](_SpotifyAuthWorker* worker) {
        worker->set_listen_port(port);
        worker->set_url_opener([](const QUrl&) {});
      };
      QTest::keyClicks(spotify->_id_edit, QStringLiteral("walk-client"));
      QTest::mouseClick(spotify->_auth_btn, Qt::LeftButton);
      if (!wait_until([&] { return spotify->_status_lbl->text().startsWith(QLatin1String("Waiting")); }, 10000))
        _faults << where + QStringLiteral(": never waited for the browser");
      check(where + QStringLiteral(" waiting"), dlg, under);
    } else if (auto* app = qobject_cast<AppSignInDialog*>(dlg)) {
      // Discord: its sign-in asks the Discord program, which is not running here.
      QTest::keyClicks(app->_id_edit, QStringLiteral("123456789012345678"));
      if (app->_secret_edit) QTest::keyClicks(app->_secret_edit, QStringLiteral("walk-secret"));
      QTest::mouseClick(app->_auth_btn, Qt::LeftButton);
      if (!wait_until([&] { return app->_auth_btn->isEnabled() && !app->_status_lbl->text().isEmpty() &&
                                   !app->_status_lbl->text().startsWith(QLatin1String("Starting")); },
                      15000))
        _faults << where + QStringLiteral(": the sign-in never answered");
      check(where + QStringLiteral(" sign-in failed"), dlg, under);
    }
  }

 private slots:
  void initTestCase() {
    _reset_paths_for_tests(source_dir() + QStringLiteral("/resources"));
    set_credential_store(std::make_shared<MemoryCredentialStore>());
  }
  void cleanupTestCase() {
    set_credential_store(nullptr);
    use_test_screen();
    apply_theme(QStringLiteral("dark"));
  }

  void setup_window_data() {
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QString>("theme");
    for (const QSize& screen : {QSize(1280, 720), QSize(1920, 1080)})
      for (const char* theme : {"dark", "light"})
        QTest::addRow("%dx%d %s", screen.width(), screen.height(), theme) << screen << QString::fromLatin1(theme);
  }
  void setup_window() {
    QFETCH(QSize, screen);
    QFETCH(QString, theme);
    QVERIFY(set_screen_area(QRect(QPoint(0, 0), screen)));
    _tag = QStringLiteral("%1x%2-%3").arg(screen.width()).arg(screen.height()).arg(theme);
    _faults.clear();
    TestEnv env;
    _reset_paths_for_tests(source_dir() + QStringLiteral("/resources"));
    FakeDeck deck;
    QVERIFY(deck.start());
    deck.set_identity(QStringLiteral("1.2.3"), QStringLiteral("SN"));
    QSettings settings(env.settings_file(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("theme_mode"), theme);
    offline_window(settings);
    apply_theme(theme);
    MainWindow::Options o;
    const QString path = deck.path();
    o.port_enumerator = [path] {
      PortInfo deck_port, bridge;
      deck_port.name = path;
      deck_port.description = QStringLiteral("Ostrel Deck");
      bridge.name = QStringLiteral("/dev/ttyUSB0");
      bridge.description = QStringLiteral("CP2102N USB to UART Bridge Controller");
      return QList<PortInfo>{deck_port, bridge};
    };
    MainWindow w(&settings, std::make_unique<AppPeers>(&settings), o);
    w.show();
    QVERIFY(window_exposed(&w));
    auto* stack = w.findChild<QStackedWidget*>(QStringLiteral("page_stack"));
    QVERIFY(stack);
    for (int i = 0; i < MainWindow::P_MIXER; ++i) {
      if (i == MainWindow::P_VERCHECK) continue;  // no step of the setup shows it
      w._show(i, false);
      const QString name = QString::fromLatin1(kPageNames[i]);
      if (i == MainWindow::P_PORT) {
        PortPage* port = w.findChild<PortPage*>();
        QVERIFY(wait_until([&] { return port->_list->count() >= 3; }, 6000));
        check(name, &w);
        // The check that failed, its tips folded out.
        deck.set_silent(true);
        port->_probe_reply_s = 0.4;
        port->_list->setCurrentRow(0);
        port->_connect();
        QVERIFY(wait_until([&] { return !port->_check_running && port->_check_shown; }, 45000));
        for (int r = 0; r < port->_list->count(); ++r)
          if (port->_list->item(r)->text().contains(QChar(0x24D8))) {
            QTest::mouseClick(port->_list->viewport(), Qt::LeftButton, {},
                              port->_list->visualItemRect(port->_list->item(r)).center());
            break;
          }
        QVERIFY(wait_until([&] { return port->_tips_shown; }, 4000));
        check(name + QStringLiteral(" check failed"), &w);
        deck.set_silent(false);
      } else if (i == MainWindow::P_MIDI) {
        check(name, &w);
        QTest::mouseClick(w.findChild<MidiSetupPage*>()->_howto_btn, Qt::LeftButton);
        check(name + QStringLiteral(" how to"), &w);
      } else if (i == MainWindow::P_CONNECTIONS) {
        check(name, &w);
        auto* page = w.findChild<ConnectionsSetupPage*>();
        for (const QString& key : page->_cards.keys()) {
          bool seen = false;
          when_dialog_opens<FramelessDialog>([&](FramelessDialog* dlg) {
            seen = true;
            check(name + QStringLiteral(" ") + key, dlg, &w);
            walk_card_dialog(dlg, name + QStringLiteral(" ") + key, &w);
            dlg->reject();
          });
          page->_open(key);
          if (!seen) _faults << QStringLiteral("the %1 card opened no dialog").arg(key);
        }
      } else {
        check(name, &w);
      }
    }
    for (const QString& f : _faults) qInfo().noquote() << "fault:" << f;
    QVERIFY2(_faults.isEmpty(), qPrintable(_faults.join(QLatin1Char('\n'))));
  }

 private:
  static constexpr const char* kPageNames[MainWindow::P_MIXER] = {"welcome", "terms", "port", "firmware",
                                                                   "response", "midi", "connections"};
};

OSTREL_QTEST_MAIN(TestScreenFitE2E)
#include "test_screen_fit_e2e.moc"
