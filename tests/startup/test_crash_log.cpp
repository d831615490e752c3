// The crash log: record format, levels, its bounds (on the disk, and for any one source of
// records), and that an error escaping a slot is logged while the event loop carries on.
#include "core/contained_application.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/picture_decoder.h"
#include "support/huge_picture.h"
#include "support/test_env.h"

#include <QBuffer>
#include <QDateTime>
#include <QImage>
#include <QLoggingCategory>
#include <QScopeGuard>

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
Q_LOGGING_CATEGORY(test_library, "test.library")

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
  // of the disk: the full log becomes the one older generation and a new one starts. Many
  // sources, each within its share, fill it.
  void the_log_takes_a_bounded_part_of_the_disk() {
    constexpr qint64 kLimit = 64 * 1024;
    _set_crash_log_limit_for_tests(kLimit);
    const QString older = crash_log_path() + ".1";
    for (int i = 0; i < 120; ++i) qWarning("[Source%d] record %d %s", i % 60, i, QByteArray(700, 'x').constData());
    _set_crash_log_limit_for_tests(0);
    const qint64 now = QFileInfo(crash_log_path()).size(), before = QFileInfo(older).size();
    QVERIFY2(now <= kLimit && before <= kLimit, qPrintable(QStringLiteral("%1 and %2 bytes").arg(now).arg(before)));
    QVERIFY(read_log().contains("record 119 "));
    QVERIFY(QDir(QFileInfo(crash_log_path()).absolutePath()).entryList({"ostrel_crash.log*"}, QDir::Files).size() == 2);
  }

  // No single source rolls the log: a library that warns without end, a plugin that prints
  // without end, a part of the program that repeats itself write their share, then only the
  // first record of each kind; what was written before stays, and once their ten minutes are
  // over the log says how many were not written.
  void one_source_cannot_roll_the_log_data() {
    QTest::addColumn<QString>("source");
    QTest::newRow("a library's warning again and again") << "test.library";
    QTest::newRow("a plugin printing lines of every kind") << "plugin flood";
    QTest::newRow("the program's records of one tag") << "[Flood]";
  }
  void one_source_cannot_roll_the_log() {
    QFETCH(QString, source);
    qint64 now = QDateTime::currentMSecsSinceEpoch();
    _set_log_clock_for_tests([&now] { return now; });
    const auto restore = qScopeGuard([] { _set_log_clock_for_tests(nullptr); });
    _set_crash_log_limit_for_tests(0);
    QFile::remove(crash_log_path() + ".1");
    qWarning("[Before] what happened before the flood");
    const qint64 before = QFileInfo(crash_log_path()).size();
    constexpr int kFlood = 100'000;
    for (int i = 0; i < kFlood; ++i) {
      if (source == "test.library") {
        qCWarning(test_library, "libfoo warning: chunk %d: duplicate", i);
      } else if (source == "plugin flood") {
        const LogSource plugin(source);
        qWarning("line %s of the plugin's output", QByteArray::number(i, 36).replace('1', 'z').constData());
      } else {
        qWarning("[Flood] record %d", i);
      }
    }
    QVERIFY(!QFile::exists(crash_log_path() + ".1"));
    QVERIFY(read_log().contains("[Before] what happened before the flood"));
    const qint64 grown = QFileInfo(crash_log_path()).size() - before;
    QVERIFY2(grown <= CRASH_LOG_MAX_BYTES / LOG_SOURCE_SHARE + (LOG_KINDS_PAST_SHARE + 2) * 256, qPrintable(QString::number(grown)));
    now += LOG_SOURCE_WINDOW_MS;
    _flush_log_counts();
    const QRegularExpression counted(QStringLiteral("\\[Log\\] (\\d+) records of %1 were not written between")
                                         .arg(QRegularExpression::escape(source)));
    const QRegularExpressionMatch m = counted.match(read_log());
    QVERIFY2(m.hasMatch(), qPrintable(read_log().right(2000)));
    QVERIFY2(m.captured(1).toInt() > kFlood * 9 / 10, qPrintable(m.captured(0)));
  }

  // A library's warnings about one picture are written once each, with how many times they
  // came and which picture they were about.
  void what_a_library_says_about_one_picture_is_written_once() {
    {
      LogGather gathered(QStringLiteral("decoding a test picture"));
      for (int i = 0; i < 10'000; ++i) qCWarning(test_library, "libfoo warning: bad chunk");
      for (int i = 0; i < 3; ++i) qCWarning(test_library, "libfoo warning: gamma out of range");
      for (int i = 0; i < 20; ++i) qCWarning(test_library, "libfoo warning: kind %d", i);
    }
    {
      LogGather dropped(QStringLiteral("decoding a refused picture"));
      qCWarning(test_library, "libfoo warning: said about a refused picture");
      dropped.drop();
    }
    const QString log = read_log();
    QCOMPARE(log.count("libfoo warning: bad chunk"), 1);
    QVERIFY2(log.contains("libfoo warning: bad chunk (10000 times, decoding a test picture)"), qPrintable(log.right(2000)));
    QVERIFY(log.contains("libfoo warning: gamma out of range (3 times, decoding a test picture)"));
    QVERIFY(log.contains("libfoo warning: kind 5 (decoding a test picture)"));
    QVERIFY(log.contains("14 more warnings of other kinds (decoding a test picture)"));
    QVERIFY(!log.contains("said about a refused picture"));
  }

  // A PNG of 400,000 repeated chunks (each of which made its library warn) is decoded, and
  // leaves at most a record of them: the log keeps what it held.
  void a_picture_of_repeated_chunks_leaves_the_log_as_it_was() {
    _set_crash_log_limit_for_tests(0);
    QFile::remove(crash_log_path() + ".1");
    qWarning("[Before] the record before the picture");
    QImage img(16, 16, QImage::Format_RGB32);
    img.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    QVERIFY(img.save(&buf, "PNG"));
    const QByteArray phys = test::png_chunk("pHYs", QByteArray("\x00\x00\x0b\x13\x00\x00\x0b\x13\x01", 9));
    QByteArray repeated;
    repeated.reserve(phys.size() * 400'000);
    for (int i = 0; i < 400'000; ++i) repeated += phys;
    png.insert(8 + 25, repeated);
    QImage decoded;
    std::thread([&] { decoded = _decode_picture_bytes(png, QSize(), QStringLiteral("the repeated chunks")); }).join();
    QCOMPARE(decoded.size(), QSize(16, 16));
    QVERIFY(!QFile::exists(crash_log_path() + ".1"));
    const QString log = read_log();
    QVERIFY(log.contains("[Before] the record before the picture"));
    QVERIFY2(log.count("pHYs") <= 1, qPrintable(QString::number(log.count("pHYs"))));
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
