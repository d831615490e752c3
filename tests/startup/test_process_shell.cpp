// The built program as a user starts it: one instance at a time, even after a crash.
#include "support/child_process.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QSharedMemory>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ostrel;

namespace {
bool crash_log_exists(const test::TestEnv& env) {
  return QFile::exists(env.config_root() + "/ostrel_crash.log");
}

// Users of one machine: each runs the program as its own uid with its own home and runtime
// folder, and all share one temporary folder (sticky and world-writable, as /tmp is).
constexpr uid_t kUserA = 65533;
constexpr uid_t kUserB = 65534;

class Machine {
 public:
  Machine() {
    _root.setAutoRemove(true);
    ::chmod(QFile::encodeName(_root.path()).constData(), 0755);
    QDir().mkpath(tmp());
    ::chmod(QFile::encodeName(tmp()).constData(), 01777);
  }
  QString tmp() const { return _root.path() + "/tmp"; }
  QString home(uid_t uid) const { return _root.path() + QStringLiteral("/home-%1").arg(uid); }
  bool ready(uid_t uid) const { return QFile::exists(home(uid) + "/.config/Ostrel/ostrel_crash.log"); }

  // The built program started by `uid` (through setpriv, which becomes the program).
  bool start(test::ChildProcess& proc, uid_t uid) {
    const QString h = home(uid);
    for (const QString& d : {h + "/.config", h + "/run"}) QDir().mkpath(d);
    for (const QString& d : {h, h + "/.config", h + "/run"}) {
      const QByteArray path = QFile::encodeName(d);
      if (::chown(path.constData(), uid, uid) != 0) return false;
      ::chmod(path.constData(), 0700);
    }
    const QStringList env = {"QT_QPA_PLATFORM=offscreen", "HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config",
                             "XDG_RUNTIME_DIR=" + h + "/run", "TMPDIR=" + tmp(),
                             "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    return proc.start(test::find_tool("setpriv"),
                      {QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid), "--clear-groups",
                       test::build_dir() + "/ostrel-control"},
                      env, h + QStringLiteral("-out.log"));
  }

  // Up once its crash log exists, plus a moment to take its lock; then it must keep running.
  bool runs(test::ChildProcess& proc, uid_t uid) {
    if (!proc.wait_ready([&] { return ready(uid); }, 20000)) return false;
    QTest::qWait(1500);
    return proc.running();
  }

 private:
  QTemporaryDir _root{QDir::tempPath() + "/ostrel-users-XXXXXX"};
};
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

  // One user's instance, running or ended by a signal as a logout ends it, never stops
  // another user's start.
  void another_users_instance_never_stops_a_start() {
    if (::geteuid() != 0) QSKIP("needs root to run the program as two users");
    OSTREL_REQUIRE_TOOL("setpriv");
    Machine m;
    test::ChildProcess a;
    QVERIFY(m.start(a, kUserA));
    QVERIFY(m.runs(a, kUserA));

    test::ChildProcess b;
    QVERIFY(m.start(b, kUserB));
    QVERIFY2(m.runs(b, kUserB), "user B's start ended while user A's instance runs");
    QVERIFY(a.running());
    b.stop();

    a.stop();  // SIGTERM: nothing of A's is cleaned up by A
    test::ChildProcess b2;
    QVERIFY(m.start(b2, kUserB));
    QVERIFY2(m.runs(b2, kUserB), "user B's start ended after user A's instance was stopped");
    b2.stop();
  }

  // What an older build leaves in the shared temporary folder (its key file, owned by that
  // user with mode 0640, and a segment no one is attached to) does not stop anyone.
  void leftover_key_file_of_another_uid_does_not_stop_a_start() {
    if (::geteuid() != 0) QSKIP("needs root to leave another user's key file");
    OSTREL_REQUIRE_TOOL("setpriv");
    Machine m;
    const QByteArray old_tmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(m.tmp()));
    const QString key_file = QSharedMemory(QStringLiteral("OstrelControlSingleInstance")).nativeKey();
    if (old_tmp.isNull()) qunsetenv("TMPDIR"); else qputenv("TMPDIR", old_tmp);
    QVERIFY2(key_file.startsWith(m.tmp()), qPrintable(key_file));
    {
      QFile f(key_file);
      QVERIFY(f.open(QIODevice::WriteOnly));
    }
    const QByteArray path = QFile::encodeName(key_file);
    QCOMPARE(::chown(path.constData(), kUserA, kUserA), 0);
    QCOMPARE(::chmod(path.constData(), 0640), 0);
    const key_t key = ::ftok(path.constData(), 'Q');
    QVERIFY(key != -1);
    const int id = ::shmget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
    QVERIFY2(id != -1, strerror(errno));
    struct Cleanup {
      int id;
      ~Cleanup() { ::shmctl(id, IPC_RMID, nullptr); }
    } cleanup{id};
    shmid_ds ds{};
    QCOMPARE(::shmctl(id, IPC_STAT, &ds), 0);
    ds.shm_perm.uid = kUserA;
    ds.shm_perm.gid = kUserA;
    QCOMPARE(::shmctl(id, IPC_SET, &ds), 0);

    test::ChildProcess b;
    QVERIFY(m.start(b, kUserB));
    QVERIFY2(m.runs(b, kUserB), "a leftover of user A stopped user B's start");
    b.stop();
  }

 private:
  std::unique_ptr<test::TestEnv> env;
};

OSTREL_QTEST_CORE_MAIN(TestProcessShell)
#include "test_process_shell.moc"
