// The crash log: record format, levels, and that an error escaping a slot is logged while
// the event loop carries on.
#include "core/contained_application.h"
#include "core/log.h"
#include "core/paths.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>
#include <stdexcept>
#include <thread>

using namespace ostrel;

namespace {
QString read_log() {
  QFile f(crash_log_path());
  if (!f.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(f.readAll());
}

class Thrower : public QObject {
  Q_OBJECT
 public slots:
  void boom() { throw std::runtime_error("slot failed on purpose"); }
};
}  // namespace

class TestCrashLog : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { _setup_logging(); }

  void records_warning_and_above_in_line_format() {
    qInfo("info never reaches the file");
    qWarning("disk almost full");
    std::thread([] { qCritical("from a worker thread"); }).join();
    const QString log = read_log();
    QVERIFY(!log.contains("info never reaches the file"));
    const QRegularExpression line(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[WARNING\] disk almost full$)",
        QRegularExpression::MultilineOption);
    QVERIFY2(line.match(log).hasMatch(), qPrintable(log));
    QVERIFY(log.contains("[ERROR] from a worker thread"));
  }

  void appends_never_truncates() {
    qWarning("first record");
    _setup_logging();  // a second start re-opens the same file
    qWarning("second record");
    const QString log = read_log();
    QVERIFY(log.indexOf("first record") >= 0);
    QVERIFY(log.indexOf("second record") > log.indexOf("first record"));
  }

  // Records without end (whatever outside input keeps the program warning) take a bounded part
  // of the disk: the full log becomes the one older generation and a new one starts.
  void the_log_takes_a_bounded_part_of_the_disk() {
    constexpr qint64 kLimit = 64 * 1024;
    _set_crash_log_limit_for_tests(kLimit);
    const QString older = crash_log_path() + ".1";
    for (int i = 0; i < 300; ++i) qWarning("record %d %s", i, QByteArray(1000, 'x').constData());
    _set_crash_log_limit_for_tests(0);
    const qint64 now = QFileInfo(crash_log_path()).size(), before = QFileInfo(older).size();
    QVERIFY2(now <= kLimit && before <= kLimit, qPrintable(QStringLiteral("%1 and %2 bytes").arg(now).arg(before)));
    QVERIFY(read_log().contains("record 299 "));
    QVERIFY(QDir(QFileInfo(crash_log_path()).absolutePath()).entryList({"ostrel_crash.log*"}, QDir::Files).size() == 2);
  }

  void throwing_slot_is_logged_and_loop_goes_on() {
    Thrower t;
    bool later_ran = false;
    QTimer::singleShot(0, &t, &Thrower::boom);
    QTimer::singleShot(20, [&] { later_ran = true; });
    QVERIFY(test::wait_until([&] { return later_ran; }, 5000));
    const QString log = read_log();
    QVERIFY2(log.contains("[CRITICAL] Unhandled exception:\n"), qPrintable(log));
    QVERIFY(log.contains("std::runtime_error: slot failed on purpose"));
  }

  void contained_thread_body() {
    bool ok = true;
    std::thread([&] {
      ok = run_contained([] { throw std::logic_error("worker body failed"); }, "worker");
    }).join();
    QVERIFY(!ok);
    QVERIFY(read_log().contains("std::logic_error: worker body failed"));
  }
};

OSTREL_TEST_MAIN_BEGIN(TestCrashLog) {
  ostrel::test::TestEnv env;
  ContainedApplication app(argc, argv);
  TestCrashLog tc;
  return QTest::qExec(&tc, argc, argv);
}
OSTREL_TEST_MAIN_END(TestCrashLog)
#include "test_crash_log.moc"
