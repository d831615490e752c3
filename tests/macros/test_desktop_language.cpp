// What the program writes for itself while the desktop speaks a language with digits of its
// own (Arabic, Persian): the macro clock's "HH:MM", screenshot file names, log lines and the
// names of files kept aside all use Latin digits, as the user's stored bounds and every other
// run's file names do. The program runs once per language (the test's environment names it),
// since Qt's own formats follow the system's.
#include "core/file_config.h"
#include "core/log.h"
#include "core/paths.h"
#include "device/screen_capture.h"
#include "macros/service_steps/condition_evaluator.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using namespace ostrel;

Q_DECLARE_METATYPE(std::function<QString()>)

class TestDesktopLanguage : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    // Only meaningful when Qt itself would have written other digits.
    const QString lang = QString::fromLocal8Bit(qgetenv("LC_ALL")).section('.', 0, 0);
    QCOMPARE(QLocale::system().name(), lang);
    QVERIFY2(QTime(15, 43).toString("HH:mm") != "15:43", qPrintable(QTime(15, 43).toString("HH:mm")));
  }

  void macro_clock_data() {
    QTest::addColumn<QTime>("now");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("met");
    QTest::newRow("inside the day") << QTime(12, 30) << "09:00" << "17:00" << true;
    QTest::newRow("at the start") << QTime(9, 0) << "09:00" << "17:00" << true;
    QTest::newRow("after the end") << QTime(17, 1) << "09:00" << "17:00" << false;
    QTest::newRow("past midnight") << QTime(23, 30) << "22:00" << "06:00" << true;
    QTest::newRow("night range at noon") << QTime(12, 0) << "22:00" << "06:00" << false;
  }
  void macro_clock() {
    QFETCH(QTime, now);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(bool, met);
    ConditionEnvironment env;
    const QDateTime at(QDate(2026, 12, 14), now);
    env.now = [at] { return at; };
    env.process_names = [] { return std::vector<QString>{}; };
    env.host = [] { return std::shared_ptr<MacroHostState>(); };
    const Json step{{"type", "condition"}, {"condition", "time_between"}, {"value", to_std(from)},
                    {"value2", to_std(to)}, {"negate", false}, {"skip_count", 1}};
    QCOMPARE(_evaluate_condition(step, env), met);
  }

  // Each name or line as written, against the Latin-digit form it must have.
  void file_names_and_log_lines_data() {
    using Made = std::function<QString()>;
    QTest::addColumn<Made>("made");
    QTest::addColumn<QString>("pattern");
    const auto now = [] { return QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7)); };
    QTest::newRow("screenshot") << Made([now] {
      QTemporaryDir dir;
      return QFileInfo(_screenshot_file_path(dir.path(), now)).fileName();
    }) << "ostrel_20260304_050607\\.png";
    QTest::newRow("screenshot beside another") << Made([now] {
      QTemporaryDir dir;
      QFile(dir.filePath("ostrel_20260304_050607.png")).open(QIODevice::WriteOnly);
      return QFileInfo(_screenshot_file_path(dir.path(), now)).fileName();
    }) << "ostrel_20260304_050607_1\\.png";
    QTest::newRow("log line") << Made([] { return format_log_record("WARNING", "x"); })
                              << "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[WARNING\\] x";
    QTest::newRow("store kept aside") << Made([] {
      QDir().mkpath(CONFIG_DIR());
      const QString store = QDir(CONFIG_DIR()).filePath("slider_config.json");
      QFile f(store);
      if (!f.open(QIODevice::WriteOnly)) return QString("cannot write");
      f.write("{ not json");
      f.close();
      _read_json_file(store, Json::value_t::object);
      return QDir(CONFIG_DIR()).entryList({"slider_config.json.corrupt-*"}).join('|');
    }) << "slider_config\\.json\\.corrupt-[0-9]{8}-[0-9]{6}";
  }
  void file_names_and_log_lines() {
    QFETCH(std::function<QString()>, made);
    QFETCH(QString, pattern);
    const QString text = made();
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch(), qPrintable(text));
  }
};

OSTREL_QTEST_CORE_MAIN(TestDesktopLanguage)
#include "test_desktop_language.moc"
