// The whole application, in this process, with old-format plugins in its plugins folder: the
// notice comes up over the shown window, modally, listing them; closed with Escape (not with
// OK), it still counts as shown, and the setting that keeps it from coming back is stored.
#include "app/app_main.h"
#include "app/main_window.h"
#include "core/credential_store.h"
#include "core/paths.h"
#include "plugins/legacy_plugin_notice_dialog.h"
#include "support/child_process.h"
#include "support/fake_deck.h"
#include "support/memory_credential_store.h"
#include "support/plugin_package_kit.h"
#include "support/test_env.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QSettings>
#include <QTimer>
#include <QtTest>

using namespace ostrel;

// Prepares a home folder with settings, two old plugins and a fake deck, then runs the program's
// own main function until it quits. That call blocks, so the test acts from inside it: a callback
// receives the window and starts a timer, which notes what the notice shows, dismisses it, waits
// for the stored setting and quits. The findings are kept in local variables and checked after the
// program has returned.
class TestLegacyNoticeE2E : public QObject {
  Q_OBJECT

 private slots:
  void notice_shown_once_however_it_is_closed() {
    test::TestEnv env;
    const QString tmp = env.home() + QStringLiteral("/tmp");
    QDir().mkpath(tmp);
    qputenv("TMPDIR", tmp.toUtf8());
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
    test::FakeDeck deck;
    QVERIFY(deck.start());
    // One plugin is a single file and the other a folder; they are written in the reverse of the
    // order expected in the notice.
    test::write_bytes(PLUGINS_DIR() + "/zeta.py", "x = 1\n");
    test::write_bytes(PLUGINS_DIR() + "/alpha/__init__.py", "x = 1\n");
    test::write_settings(env.settings_file(), {{"setup_complete", "true"},
                                               {"selected_port", deck.path()},
                                               {"profile_overlay_enabled", "false"}});

    const QString settings_file = env.settings_file();
    QStringList labels;
    bool modal = false, stored = false;
    auto drive = [&](QWidget* window) {
      auto* w = qobject_cast<MainWindow*>(window);
      QVERIFY(w);
      auto* poll = new QTimer(w);
      QElapsedTimer waited;
      waited.start();
      // The window, timer and clock are captured by value because the callback has returned by the
      // first tick; the rest are locals of the test, which outlive app_main.
      QObject::connect(poll, &QTimer::timeout, w, [&, w, poll, waited] {
        if (auto* d = qobject_cast<LegacyPluginNoticeDialog*>(QApplication::activeModalWidget())) {
          modal = d->isModal() && d->parentWidget() == w;
          for (auto* l : d->findChildren<QLabel*>()) labels << l->text();
          QTest::keyClick(d, Qt::Key_Escape);
          return;
        }
        stored = QSettings(settings_file, QSettings::IniFormat)
                     .value("legacy_plugin_notice_shown")
                     .toString() == "1";
        // After 20 seconds it quits anyway, so a setting that is never stored fails the check
        // below instead of leaving the program running.
        if (stored || waited.elapsed() > 20000) {
          poll->stop();
          w->_tray_quit();
        }
      });
      poll->start(50);
    };

    char name[] = "ostrel-control";
    char* argv[] = {name, nullptr};
    QCOMPARE(app_main(1, argv, drive), 0);
    QVERIFY(modal);
    // indexOf gives -1 for a missing label, so the first test is needed: without alpha, -1 + 1
    // would match a zeta.py at index 0.
    QVERIFY(labels.indexOf("alpha") >= 0 && labels.indexOf("alpha") + 1 == labels.indexOf("zeta.py"));
    QVERIFY(labels.contains("2 old-format plugin file(s) were found and are no longer loaded. Plugins are now folder "
                            "packages."));
    QVERIFY(stored);
    set_credential_store(nullptr);
  }
};

// The application object is the program's own: the test runs without one.
OSTREL_TEST_MAIN_BEGIN(TestLegacyNoticeE2E) {
  ::ostrel::test::TestEnv env;
  TestLegacyNoticeE2E tc;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&tc, argc, argv);
}
OSTREL_TEST_MAIN_END(TestLegacyNoticeE2E)

#include "test_legacy_notice_e2e.moc"
