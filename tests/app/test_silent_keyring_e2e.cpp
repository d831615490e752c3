// The whole program, in this process, with a Secret Service that takes every call and never
// answers (a keyring whose unlock prompt waits for the user, or one that hangs): the deck's page
// and widget changes whose feeds need a token (the music page and its source request, the smart
// home, stocks and printer widgets) leave the window's thread answering and the deck's heartbeat
// going, and quit does not wait for the keyring.
#include "app/app_main.h"
#include "app/main_window.h"
#include "core/credential_store.h"
#include "core/secret_keeper.h"
#include "support/fake_deck.h"
#include "support/gui_stall_probe.h"
#include "support/hanging_services.h"
#include "support/test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

using namespace ostrel;
using ostrel::test::wait_until;

class TestSilentKeyringE2E : public QObject {
  Q_OBJECT

 private slots:
  void deck_page_and_widget_changes_keep_the_window_and_the_heartbeat() {
    OSTREL_REQUIRE_TOOL("dbus-daemon");
    test::TestEnv env;
    // The single-instance segment lives in the temporary folder: keep it apart from other tests.
    const QString tmp = env.home() + QStringLiteral("/tmp");
    QDir().mkpath(tmp);
    qputenv("TMPDIR", tmp.toUtf8());
    test::SilentSecretService keyring;
    QVERIFY2(keyring.start(), qPrintable(keyring.error()));
    set_credential_store(nullptr);  // the system's store: the silent one on the private bus

    // Every web service the feeds would reach accepts and never answers; none is reached
    // before its token, which never comes.
    test::SilentListener web;
    test::FakeDeck deck;
    QVERIFY(deck.start());
    const QString b = web.base();
    test::write_settings(env.settings_file(), test::services_at(b) +
                                              QList<QPair<QString, QString>>{
                                               {"setup_complete", "true"},
                                               {"selected_port", deck.path()},
                                               {"profile_overlay_enabled", "false"},
                                               {"stats_ping_host", "127.0.0.1"},
                                               {"widget_music_source", "smtc"},
                                               {"widget_ha_entity_0", "light.kitchen"},
                                               {"widget_stocks_provider", "finnhub"},
                                               {"widget_stocks_main", "AAPL"},
                                               {"printer_type", "octoprint"},
                                               {"printer_octoprint_host", QStringLiteral("127.0.0.1:%1").arg(web.port())}});

    bool booted = false;
    int reads_waiting = 0, pings = 0, ticks = 0;
    qint64 longest = -1;
    QElapsedTimer since_quit;
    auto drive = [&](QWidget* window) {
      auto* w = qobject_cast<MainWindow*>(window);
      QVERIFY(w);
      QTimer::singleShot(0, w, [&, w] {
        booted = wait_until([&] { return deck.count(QStringLiteral("READY")) > 0; }, 60000);
        if (booted) {
          test::GuiStallProbe probe;
          probe.start();
          const int pings_before = deck.count(QStringLiteral("PING"));
          for (const char* line : {"STATE,PAGE,SPOTIFY", "MUSICMODE_REQUEST=spotify", "STATE,PAGE,MULTI",
                                   "STATE,WIDGET,SMARTHOME", "STATE,WIDGET,PRINTER", "STATE,WIDGET,STOCKS"}) {
            deck.send_line(QString::fromLatin1(line));
            QTest::qWait(400);
          }
          // The feeds ask for their keys as they start (the stocks feed a second after): wait
          // until four reads are out and unanswered, however late a busy machine starts them.
          wait_until([&] { return _secret_reads_pending() >= 4; }, 30000);
          reads_waiting = _secret_reads_pending();
          // The window is watched for at least five and a half seconds, and until two
          // heartbeats have come however late a busy machine sends them.
          QElapsedTimer watched;
          watched.start();
          wait_until([&] {
            return watched.elapsed() >= 5500 && deck.count(QStringLiteral("PING")) - pings_before >= 2;
          }, 60000);
          probe.stop();
          longest = probe.longest_ms();
          ticks = probe.ticks();
          pings = deck.count(QStringLiteral("PING")) - pings_before;
        }
        since_quit.start();
        w->_tray_quit();
      });
    };
    char name[] = "ostrel-control";
    char* argv[] = {name, nullptr};
    const int rc = app_main(1, argv, drive);
    const qint64 quit_ms = since_quit.elapsed();

    QVERIFY(booted);
    QCOMPARE(rc, 0);
    // The keyring was asked (the tokens of the music page, the smart home, stocks and printer
    // widgets) and is still silent: the feeds wait for it, the window does not.
    QVERIFY2(reads_waiting >= 4, qPrintable(QString::number(reads_waiting)));
    QVERIFY(ticks > 100);
    QVERIFY2(longest < test::kStallBoundMs, qPrintable(QString::number(longest)));
    QVERIFY2(pings >= 2, qPrintable(QString::number(pings)));
    // Stretched on a loaded machine, never as far as the keyring's 30 s time-out.
    QVERIFY2(quit_ms < test::deadline_below_ms(5000, 30000), qPrintable(QString::number(quit_ms)));
    QCOMPARE(_keyring_gui_calls(), 0);
    keyring.stop();
  }
};

// The application object is the program's own: the test runs without one.
OSTREL_TEST_MAIN_BEGIN(TestSilentKeyringE2E) {
  ::ostrel::test::TestEnv env;
  TestSilentKeyringE2E tc;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&tc, argc, argv);
}
OSTREL_TEST_MAIN_END(TestSilentKeyringE2E)

#include "test_silent_keyring_e2e.moc"
