/*
 * Drives the foreground watcher by hand: a lambda stands in for the system's foreground name, and
 * direct _poll() calls replace waiting for a timer. A signal spy then shows which name changes are
 * reported. The helpers that shape process names are checked on fixed input, and off Windows the
 * real lookups must come back empty.
 */
#include "audio/foreground_watcher.h"
#include "support/test_env.h"

#include <QSignalSpy>
#include <QtTest>

using namespace ostrel;

class TestForegroundWatcher : public QObject {
  Q_OBJECT

 private slots:
  void reports_changes_and_ignores_itself() {
    ForegroundWatcher w;
    QString front;
    // Captured by reference, so each assignment to front is what the next _poll() sees.
    w.set_name_source([&] { return front; });
    QSignalSpy spy(&w, &ForegroundWatcher::app_changed);
    w.start();
    QVERIFY(w.is_running());
    front = QStringLiteral("code.exe");
    w._poll();
    w._poll();
    // To this program's window and back to the same editor: nothing new.
    front = QStringLiteral("OSTREL-CONTROL.EXE");
    w._poll();
    front = QStringLiteral("code.exe");
    w._poll();
    // The desktop counts as an application here; an empty name changes nothing.
    front = QStringLiteral("explorer.exe");
    w._poll();
    front.clear();
    w._poll();
    // Six polls give two signals: the repeat, this program's own window, the return to code.exe
    // and the empty name add none.
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("code.exe"));
    QCOMPARE(spy.at(1).at(0).toString(), QStringLiteral("explorer.exe"));
    // stop() keeps the last name, start() forgets it: the same application is reported again.
    w.stop();
    QVERIFY(!w.is_running());
    QCOMPARE(w.last_name(), QStringLiteral("explorer.exe"));
    w.start();
    front = QStringLiteral("explorer.exe");
    w._poll();
    QCOMPARE(spy.count(), 3);
  }

  void window_list_rules() {
    QCOMPARE(_image_file_name(QStringLiteral("C:\\Program Files\\App\\App.exe")), QStringLiteral("App.exe"));
    QCOMPARE(_image_file_name(QStringLiteral("/usr/bin/thing")), QStringLiteral("thing"));
    // The shell's own processes drop out whatever their case, and the exact duplicate b.exe
    // collapses. a.exe and A.exe both stay, since only the ordering ignores case.
    QCOMPARE(_windowed_names({"b.exe", "Explorer.EXE", "a.exe", "b.exe", "SearchHost.exe", "A.exe",
                              "TextInputHost.exe", "ShellExperienceHost.exe"}),
             (QStringList{"a.exe", "A.exe", "b.exe"}));
  }

  void nothing_off_windows() {
#if !defined(Q_OS_WIN)
    QCOMPARE(_get_foreground_process_name(), QString());
    QVERIFY(_list_windowed_processes().isEmpty());
    ForegroundWatcher w;
    QSignalSpy spy(&w, &ForegroundWatcher::app_changed);
    w.start();
    // No name source is set here, so the poll gets the empty name and must stay silent.
    w._poll();
    QCOMPARE(spy.count(), 0);
#endif
  }
};

OSTREL_QTEST_MAIN(TestForegroundWatcher)
#include "test_foreground_watcher.moc"
