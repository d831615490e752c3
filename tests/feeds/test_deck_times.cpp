// Every time and date the deck shows, built while the desktop speaks another language: the
// deck gets English AM/PM and names and Latin digits all the same. The program runs once per
// language (the test's environment names it), since Qt's own formats follow the system's.
#include "feeds/clock_feed.h"
#include "feeds/deck_time.h"
#include "feeds/printer_feed.h"
#include "feeds/screenshot_feed.h"
#include "feeds/sun_time_fetcher.h"
#include "support/test_env.h"

#include <QLocale>
#include <QtTest>

using namespace ostrel;

class TestDeckTimes : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    // Only meaningful when Qt itself would have written the time otherwise.
    const QString lang = QString::fromLocal8Bit(qgetenv("LC_ALL")).section('.', 0, 0);
    QCOMPARE(QLocale::system().name(), lang);
    QVERIFY2(QTime(15, 43).toString("h:mm AP") != "3:43 PM", qPrintable(QTime(15, 43).toString("h:mm AP")));
  }

  void times_and_dates_on_the_deck() {
    const QDateTime now(QDate(2024, 3, 5), QTime(15, 13, 7));
    PrinterStatus s;
    s.filename = "part.gcode";
    s.status = "printing";
    s.eta = 1800;
    QCOMPARE(_multi_printer_line(s, now).section('|', 7, 7), QString("done@3:43 PM"));
    s.eta = 9 * 3600;
    QCOMPARE(_multi_printer_line(s, now).section('|', 7, 7), QString("done@12:13 AM"));
    QCOMPARE(_multi_time_line(now, false, true, "6:01 AM", "7:12 PM"),
             QString("MULTITIME=3:13|Tuesday, Mar 5|PM|6:01 AM|7:12 PM"));
    QCOMPARE(_multi_time_line(now, true, false, "--", "--"), QString("MULTITIME=15:13|||--|--"));
    QCOMPARE(_format_sun_time("06:01"), QString("6:01 AM"));
    QCOMPARE(_clock_12(QTime(0, 5)), QString("12:05 AM"));
    QCOMPARE(_hour_12(15), QString("3 PM"));
    QCOMPARE(_shot_meta_line(now, QSize(1920, 1080), "Copied"), QString("SHOTMETA=15:13:07|1920x1080|Copied\n"));
  }
};

OSTREL_QTEST_CORE_MAIN(TestDeckTimes)
#include "test_deck_times.moc"
