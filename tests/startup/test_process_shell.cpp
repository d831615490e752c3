// The built program as a user starts it: one instance at a time, even after a crash.
#include "support/child_process.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace ostrel;

namespace {
bool crash_log_exists(const test::TestEnv& env) {
  return QFile::exists(env.config_root() + "/ostrel_crash.log");
}
}  // namespace

class TestProcessShell : public QObject {
  Q_OBJECT
 private slots:
  void init() { env = std::make_unique<test::TestEnv>(); }
  void cleanup() { env.reset(); }

  void second_instance_exits_zero_and_first_keeps_running() {
    test::AppProcess first;
    QVERIFY(first.start());
    // Up once its crash log exists and it has had a moment to take the lock.
    QVERIFY(first.process().wait_ready([&] { return crash_log_exists(*env); }, 20000));
    QTest::qWait(500);

    test::AppProcess second;
    QVERIFY(second.start());
    QCOMPARE(second.process().wait_exit(20000), 0);
    QVERIFY(first.process().running());
    first.stop();
  }

  void start_after_kill_9_succeeds() {
    test::AppProcess first;
    QVERIFY(first.start());
    QVERIFY(first.process().wait_ready([&] { return crash_log_exists(*env); }, 20000));
    QTest::qWait(500);
    first.process().kill_hard();  // leaves its shared-memory segment behind

    test::AppProcess next;
    QVERIFY(next.start());
    QTest::qWait(1500);
    QVERIFY2(next.process().running(), qPrintable(next.output()));
    next.stop();
  }

 private:
  std::unique_ptr<test::TestEnv> env;
};

OSTREL_QTEST_CORE_MAIN(TestProcessShell)
#include "test_process_shell.moc"
