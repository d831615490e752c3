// The whole application, in this process, quit from the tray while work is under way on other
// threads: a macro sleeping in a long delay and a device-initiated firmware download that the
// web service never finishes. Quit must end them all and the loop must come back well within
// the waits of a quit, with "REBOOT" still the device's last line and no thread of the
// application left behind once the application object is gone.
#include "app/app_main.h"
#include "app/main_window.h"
#include "core/credential_store.h"
#include "core/http_client.h"
#include "core/file_config.h"
#include "core/paths.h"
#include "macros/macro_config_manager.h"
#include "support/child_process.h"
#include "support/fake_deck.h"
#include "support/http_fake_server.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QtTest>


using namespace ostrel;
using ostrel::test::wait_until;

namespace {

// The threads of this process, by id, with their names.
QMap<QString, QString> live_threads() {
  QMap<QString, QString> out;
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& id : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(id + QStringLiteral("/comm")));
    out.insert(id, comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll()).trimmed() : QString());
  }
  return out;
}

}  // namespace

class TestQuitE2E : public QObject {
  Q_OBJECT

 private slots:
  void quit_ends_a_running_macro_and_a_firmware_download() {
    test::TestEnv env;
    // The single-instance segment lives in the temporary folder: keep it apart from other tests.
    const QString tmp = env.home() + QStringLiteral("/tmp");
    QDir().mkpath(tmp);
    qputenv("TMPDIR", tmp.toUtf8());
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());

    // The web service: an update exists, and its firmware sends a first part, then nothing.
    test::StalledBody firmware;
    QString firmware_url;  // set once the server has its port, before any request
    // Firmware only travels over https: the whole service is served that way.
    test::HttpsFakeServer web([&](httplib::Server& srv) {
      srv.Get("/dashboard/api/check-update.php", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"update_available": true, "latest_version": "2.0.0", "firmware_url": ")" +
                            firmware_url.toStdString() + R"("})",
                        "application/json");
      });
      srv.Get("/fw.bin", [&](const httplib::Request&, httplib::Response& res) {
        firmware.serve(res, std::string(4096, 'F'), 1 << 20, "application/octet-stream");
      });
    });
    web.before_stop([&] { firmware.release(); });
    test::ScopedTrust trust(web.ca_cert());
    firmware_url = web.url(QStringLiteral("/fw.bin"));

    test::FakeDeck deck;
    QVERIFY(deck.start());

    // Button 6 of the first page runs a macro that marks its start and then waits ten minutes.
    const QString marker = QDir(CONFIG_ROOT()).filePath(QStringLiteral("macro_started"));
    MacroConfigManager macros;
    MacroRecord record = {{"name", "Long wait"},
                          {"steps", Json::array({{{"type", "run_command"}, {"command", ("touch " + marker).toStdString()}},
                                                 {{"type", "delay"}, {"duration_ms", 600000}}})}};
    const QString id = macros.save_macro(record);
    _mac_set("mac_action_5", ("macro:" + id).toStdString());

    test::write_settings(env.settings_file(), {{"setup_complete", "true"},
                                               {"selected_port", deck.path()},
                                               {"maker_base_url", web.base()},
                                               {"profile_overlay_enabled", "false"}});

    // The server starts its worker threads as it begins listening: have them all running
    // before the count, by way of a first request.
    HttpClient().get(web.url(QStringLiteral("/warm-up")));
    const QMap<QString, QString> before = live_threads();

    bool shown = false, booted = false, macro_running = false, update_found = false, downloading = false;
    QElapsedTimer since_quit;
    auto drive = [&](QWidget* window) {
      auto* w = qobject_cast<MainWindow*>(window);
      QVERIFY(w);
      shown = true;
      QTimer::singleShot(0, w, [&, w] {
        booted = wait_until([&] { return deck.count(QStringLiteral("READY")) > 0; }, 60000);
        if (booted) {
          deck.send_line(QStringLiteral("MACRO:6:ON"));
          macro_running = wait_until([&] { return QFile::exists(marker); }, 10000);
          deck.send_line(QStringLiteral("CHECK_UPDATE"));
          update_found = wait_until(
              [&] { return deck.count(QStringLiteral("UPDATE_RESULT,AVAILABLE,2.0.0")) == 1; }, 10000);
          deck.send_line(QStringLiteral("FW_DO_UPDATE"));
          downloading = wait_until([&] { return firmware.started(); }, 10000);
        }
        since_quit.start();
        w->_tray_quit();
      });
    };

    char name[] = "ostrel-control";
    char* argv[] = {name, nullptr};
    const int rc = app_main(1, argv, drive);
    const qint64 quit_ms = since_quit.elapsed();

    // Without its window the program found another instance holding the single-instance lock.
    QVERIFY2(shown, qPrintable(QStringLiteral("the program ended at once with %1").arg(rc)));
    QVERIFY(booted);
    QVERIFY(macro_running);
    QVERIFY(update_found);
    QVERIFY(downloading);
    QCOMPARE(rc, 0);
    // The waits of a quit are a few seconds at most (200 ms after "REBOOT", up to 3 s for the
    // reader, ...); the macro had ten minutes to go and the download a 30 s time-out.
    // Stretched on a loaded machine, never as far as the download's time-out.
    QVERIFY2(quit_ms < test::deadline_below_ms(10000, 30000), qPrintable(QString::number(quit_ms)));

    // The download was given up, nothing of the firmware reached the device, and the device
    // heard "REBOOT" last.
    QVERIFY(wait_until([&] { return firmware.dropped(); }, 5000));
    QCOMPARE(deck.count(QStringLiteral("FW_UPDATE,1048576")), 0);
    QVERIFY(wait_until([&] { return deck.count(QStringLiteral("REBOOT")) == 1; }, 3000));
    QCOMPARE(deck.line_texts().last(), QStringLiteral("REBOOT"));

    // Every thread the application started has been joined.
    QMap<QString, QString> left = live_threads();
    for (const QString& tid : before.keys()) left.remove(tid);
    QStringList names;
    for (auto it = left.begin(); it != left.end(); ++it) names << it.key() + QLatin1Char(' ') + it.value();
    QVERIFY2(left.isEmpty(), qPrintable(names.join(QStringLiteral(", "))));

    set_credential_store(nullptr);
  }
};

// The application object is the program's own: the test runs without one.
OSTREL_TEST_MAIN_BEGIN(TestQuitE2E) {
  ::ostrel::test::TestEnv env;
  TestQuitE2E tc;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&tc, argc, argv);
}
OSTREL_TEST_MAIN_END(TestQuitE2E)

#include "test_quit_e2e.moc"
