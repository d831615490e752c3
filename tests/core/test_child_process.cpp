// Detached children: each argument reaches the program as it is (no shell), the child gets
// /dev/null for input and only the standard descriptors, runs in a session of its own, is
// reaped once it ends, and a program that cannot be started is reported, never taken as
// started.
#include "core/child_process.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace ostrel;
using ostrel::test::wait_until;

namespace {
bool gone(qint64 pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

QStringList fds_of(qint64 pid) {
  return QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries, QDir::Name);
}
QString link_of(const QString& path) {
  char buf[512];
  const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buf, sizeof buf - 1);
  return n > 0 ? QString::fromLocal8Bit(buf, static_cast<int>(n)) : QString();
}
QString target_of(qint64 pid, int fd) { return link_of(QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(fd)); }
}  // namespace

class TestChildProcess : public QObject {
  Q_OBJECT
 private slots:
  void cleanupTestCase() { _stop_child_reaper(); }

  void arguments_reach_the_program_as_they_are() {
    QTemporaryDir dir;
    const QString out = dir.filePath("args");
    const QStringList args = {"plain", "two words", "$HOME", "; touch " + dir.filePath("injected"), "'q' \"d\"",
                              "", "*", "ünï cødé", "-n"};
    // The child writes each argument it got, NUL-terminated.
    QStringList argv = {"-c", "out=$1; shift; for a; do printf '%s\\0' \"$a\"; done > \"$out\"", "sh", out};
    argv += args;
    QString error;
    const qint64 pid = _spawn_detached("sh", argv, ChildOutput::Inherit, &error);
    QVERIFY2(pid > 0, qPrintable(error));
    QVERIFY(wait_until([&] { return gone(pid); }, 5000));
    QFile f(out);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QList<QByteArray> raw = f.readAll().split('\0');
    QCOMPARE(raw.takeLast(), QByteArray());
    QStringList got;
    for (const QByteArray& a : raw) got << QString::fromUtf8(a);
    QCOMPARE(got, args);
    QVERIFY(!QFile::exists(dir.filePath("injected")));
  }

  void the_child_gets_null_input_its_own_session_and_no_descriptor_of_ours_data() {
    QTest::addColumn<bool>("discard");
    QTest::newRow("output inherited") << false;
    QTest::newRow("output discarded") << true;
  }
  void the_child_gets_null_input_its_own_session_and_no_descriptor_of_ours() {
    QFETCH(bool, discard);
    // A descriptor of ours without close-on-exec must still not reach the child.
    int leak[2];
    QCOMPARE(::pipe(leak), 0);
    const qint64 pid = _spawn_detached("sleep", {"30"}, discard ? ChildOutput::Discard : ChildOutput::Inherit);
    ::close(leak[0]);
    ::close(leak[1]);
    QVERIFY(pid > 0);
    // Past exec: the process goes by the program's name, no longer by ours.
    QVERIFY(wait_until(
        [&] {
          QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
          return comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "sleep";
        },
        5000));
    // The program itself may hold a file for a moment as it starts (its locale): what stays
    // open is what it was given.
    QVERIFY2(wait_until([&] { return fds_of(pid) == QStringList({"0", "1", "2"}); }, 5000),
             qPrintable(fds_of(pid).join(' ')));
    QCOMPARE(target_of(pid, 0), QStringLiteral("/dev/null"));
    if (discard) {
      QCOMPARE(target_of(pid, 1), QStringLiteral("/dev/null"));
      QCOMPARE(target_of(pid, 2), QStringLiteral("/dev/null"));
    } else {
      QCOMPARE(target_of(pid, 1), link_of(QStringLiteral("/proc/self/fd/1")));
    }
    QCOMPARE(static_cast<qint64>(::getsid(static_cast<pid_t>(pid))), pid);
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    QVERIFY(wait_until([&] { return gone(pid); }, 5000));
  }

  void an_ended_child_is_reaped() {
    // A child left unreaped stays a zombie that still answers kill(pid, 0).
    QList<qint64> pids;
    for (int i = 0; i < 5; ++i) pids << _spawn_detached("true", {});
    for (qint64 pid : pids) {
      QVERIFY(pid > 0);
      QVERIFY2(wait_until([&] { return gone(pid); }, 5000), qPrintable(QString::number(pid)));
    }
    // The reaper stops and starts again.
    _stop_child_reaper();
    const qint64 again = _spawn_detached("true", {});
    QVERIFY(again > 0);
    QVERIFY(wait_until([&] { return gone(again); }, 5000));
  }

  void what_cannot_be_started_is_reported_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("why");
    QTemporaryDir* dir = new QTemporaryDir;  // kept for the test's life
    QFile plain(dir->filePath("not-executable"));
    plain.open(QIODevice::WriteOnly);
    plain.write("#!/bin/sh\nexit 0\n");
    plain.close();
    QTest::newRow("empty") << QString() << "no program";
    QTest::newRow("no such name") << "ostrel-no-such-program-xyz" << "not found";
    QTest::newRow("no such path") << dir->filePath("missing") << "No such file";
    QTest::newRow("not executable") << plain.fileName() << "Permission denied";
    QTest::newRow("a folder") << dir->path() << "Permission denied";
  }
  void what_cannot_be_started_is_reported() {
    QFETCH(QString, program);
    QFETCH(QString, why);
    QString error;
    QCOMPARE(_spawn_detached(program, {"x"}, ChildOutput::Inherit, &error), qint64(-1));
    QVERIFY2(error.contains(why), qPrintable(error));
  }
};

OSTREL_QTEST_MAIN(TestChildProcess)
#include "test_child_process.moc"
